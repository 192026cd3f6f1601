#!/usr/bin/env bash
# Every script of scripts/ and tools/ answers --help (and -h) with its usage
# on standard output (as text, not the script's comment lines) and exit
# status 0, and does nothing else: it runs none
# of the build, package or cluster tools (stand-ins on PATH record any
# call), makes no temporary file and changes no file of the repository.
#   help_test.sh REPO
set -uo pipefail
repo=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/tmp"
for tool in cmake ctest make ninja apt-get sudo dpkg-query assimp sbatch srun squeue scontrol \
  munged slurmctld slurmd clang-format; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 0\n' "$tool" "$scratch" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
marker=$scratch/marker
touch "$marker"
sleep 1 # file times of one second apart at least, on every file system
failed=0
scripts=$(cd "$repo" && find scripts tools -type f \( -name '*.sh' -o -name '*.py' \) | sort)
[ -n "$scripts" ] || { echo "no scripts found below $repo"; exit 1; }
for script in $scripts; do
  for flag in --help -h; do
    case "$script" in
      *.py) run=(python3 "$repo/$script" "$flag") ;;
      *) run=(bash "$repo/$script" "$flag") ;;
    esac
    out=$( cd "$scratch/tmp" && PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp" "${run[@]}" \
      2>"$scratch/err" </dev/null )
    status=$?
    problem=""
    [ "$status" -eq 0 ] || problem="exit status $status"
    [ -n "$out" ] || problem="${problem:+$problem; }no usage on standard output"
    # The usage as text: no comment markers or lines of the script's own code.
    if grep -qE '^(#|set -[a-z]+)' <<<"$out"; then
      problem="${problem:+$problem; }usage shows the script's source: $(grep -m1 -E '^(#|set -[a-z]+)' <<<"$out")"
    fi
    [ ! -e "$scratch/calls" ] || problem="${problem:+$problem; }ran $(tr '\n' ';' <"$scratch/calls")"
    [ -z "$(ls -A "$scratch/tmp")" ] || problem="${problem:+$problem; }left $(ls -A "$scratch/tmp")"
    if [ -n "$problem" ]; then
      echo "FAIL $script $flag: $problem"
      sed 's/^/  stderr: /' "$scratch/err" | head -5
      failed=1
    fi
    rm -rf "$scratch/calls" "$scratch/tmp"/* "$scratch/tmp"/.[!.]* 2>/dev/null
  done
done
# No file of the repository (its build folders and git data aside) changed.
changed=$(cd "$repo" && find . \( -path ./build -o -path ./.git \) -prune -o \
  -newer "$marker" -type f -print | head -5)
if [ -n "$changed" ]; then
  echo "FAIL files changed: $changed"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "every script answers --help and -h without side effects"
exit "$failed"
