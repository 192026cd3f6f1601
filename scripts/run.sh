#!/usr/bin/env bash
# The main job: installs what is missing, configures and builds the plugin and
# the host program, then runs the plugin's Export command on a document and
# prints the command's report.
#
#   scripts/run.sh                      the bundled example document
#   scripts/run.sh DOCUMENT [OUTPUT]    your document; OUTPUT defaults to
#                                       out/<document name>.vdx
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [DOCUMENT [OUTPUT.vdx]]

Installs the Debian packages the build needs when they are missing, builds
the plugin and the host program in build/plain, and exports DOCUMENT
(default: examples/tree.json) to OUTPUT (default: out/<document name>.vdx)
with the plugin's Export command. The exit status is the host program's:
0 written, 1 failed, 130 or 143 cancelled by Ctrl-C or SIGTERM. More:
build/plain/bin/c4dhost_run --help.
TEXT
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -?*) echo "scripts/run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then
  usage >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
example="$root/examples/tree.json"

# Paths given by the user are taken relative to where they called us from.
absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}
doc=$(absolute "${1:-$example}")
if [ ! -f "$doc" ]; then
  echo "scripts/run.sh: no document at $doc" >&2
  exit 1
fi
name=$(basename "$doc")
name=${name%.*}
out=$(absolute "${2:-$root/out/$name.vdx}")

cd "$root"
scripts/install-deps.sh
build="build/plain"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "${CI:-}" = "true" ] && args+=(-DTREVASK_WERROR=ON)
mkdir -p "$build"
log="$build/run-build.log"
echo "Building the plugin and the host program (log: $log)"
if ! { cmake -S . -B "$build" "${args[@]}" && cmake --build "$build" -j "${JOBS:-$(nproc)}" --target c4dhost_run vdx; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "scripts/run.sh: the build failed; the whole log is in $log" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
echo "Exporting $doc"
exec "$build/bin/c4dhost_run" "$doc" --command Export --output "$out"
