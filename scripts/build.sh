#!/usr/bin/env bash
# Configures and builds one variant: scripts/build.sh [plain|sanitize] (default plain).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
jobs=$(nproc)
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "${CI:-}" = "true" ] && args+=(-DTREVASK_WERROR=ON)
case "$variant" in
  plain) ;;
  sanitize) args+=(-DTREVASK_SANITIZE=ON -DTREVASK_BENCHMARKS=OFF) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" "${args[@]}" >/dev/null
cmake --build "build/$variant" -j "$jobs"
