#!/usr/bin/env bash
# Configures and builds one variant: scripts/build.sh [plain|sanitize|clang]
# (default plain). plain and sanitize use the system's C++ compiler (GCC on
# Debian), clang builds the same tree with Clang.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-plain}
jobs=$(nproc)
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "${CI:-}" = "true" ] && args+=(-DTREVASK_WERROR=ON)
case "$variant" in
  plain) ;;
  sanitize) args+=(-DTREVASK_SANITIZE=ON -DTREVASK_BENCHMARKS=OFF) ;;
  clang) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTREVASK_BENCHMARKS=OFF) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" "${args[@]}" >/dev/null
cmake --build "build/$variant" -j "$jobs"
