#!/usr/bin/env bash
# Lays out a renderer installation tree with the doubles:
#   make_tree.sh BUILD_DIR ROOT [VERSION [floating]]
# BUILD_DIR is a configured and built build folder (with doubles/), ROOT
# the folder to become the install root (made when missing), VERSION the
# renderer's major version (default 9). Run the host program with
# TREVASK_INSTALL_ROOT=ROOT to use the tree.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR ROOT [VERSION [floating]]" >&2
  exit 2
fi
build=$1
root=$2
version=${3:-9}
variant=${4:-}
case "$version" in
  ''|*[!0-9]*) echo "version must be a number: $version" >&2; exit 2 ;;
esac
suffix=""
[ "$variant" = "floating" ] && suffix="_floating"
name=trevask
[ "$version" -le 6 ] && name="trevask$version"
library=keltrevasklive6.so
[ "$version" -le 5 ] && library=keltrevasklive.so
folder="$root/Applications/Trevask$version$suffix.app/Contents/MacOS"
mkdir -p "$folder" "$root/Library/Application Support/Trevask$version"
cp "$build/doubles/trevask_renderer_double" "$folder/$name$suffix"
cp "$build/doubles/keltrevasklive6.so" "$folder/$library"
echo "$folder"
