#!/usr/bin/env bash
# Submits a chunked frame export to Slurm as one job array, one task per
# chunk of frames (scripts/farm/frames_task.sh runs in each task).
#
#   scripts/farm/submit_frames.sh [options] DOCUMENT FIRST-LAST[:STEP] OUTPUT
#
# OUTPUT names the frames' files with the frame number: frames/shot.####.vdx
# (the run of # is the zero-padded width) or frames/shot.%04d.vdx. DOCUMENT
# and OUTPUT are made absolute here: every node must see them at the same
# path (a shared folder). Options:
#   --chunk N        frames per task (default 10)
#   --tasks LIST     submit only these task indexes (Slurm's --array list,
#                    e.g. 3,7-9), for a retry of the tasks that failed
#   --all-again      write every frame again (default: frames whose file
#                    exists are left, so a retried task writes what is missing)
#   --program PATH   the host program on the nodes (default: this checkout's
#                    build/plain/bin/c4dhost_run)
#   --wait           wait for the whole array to end; the exit status is then
#                    the highest of its tasks'
#   --logs DIR       the tasks' logs, DIR/frames-JOB_TASK.log (default: the
#                    folder of OUTPUT)
#   --dry-run        print the sbatch command line instead of running it
#   --help           this text
# Anything after -- goes to sbatch as it is (--partition, --time, ...).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
fail() {
  echo "submit_frames.sh: $*" >&2
  exit 2
}

chunk=10
tasks=
skip=1
program=$here/../../build/plain/bin/c4dhost_run
wait=
logs=
dry=
extra=()
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --chunk) [ $# -ge 2 ] || fail "--chunk needs a count"; chunk=$2; shift 2 ;;
    --tasks) [ $# -ge 2 ] || fail "--tasks needs a list"; tasks=$2; shift 2 ;;
    --all-again) skip=0; shift ;;
    --program) [ $# -ge 2 ] || fail "--program needs a path"; program=$2; shift 2 ;;
    --wait) wait=1; shift ;;
    --logs) [ $# -ge 2 ] || fail "--logs needs a folder"; logs=$2; shift 2 ;;
    --dry-run) dry=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -eq 3 ] || { usage >&2; exit 2; }
document=${positional[0]}
range=${positional[1]}
output=${positional[2]}

[[ $range =~ ^(-?[0-9]+)-(-?[0-9]+)(:([0-9]+))?$ ]] || fail "$range: not FIRST-LAST[:STEP]"
first=${BASH_REMATCH[1]}
last=${BASH_REMATCH[2]}
step=${BASH_REMATCH[4]:-1}
[ "$step" -ge 1 ] && [ "$last" -ge "$first" ] || fail "$range: FIRST after LAST, or STEP 0"
[[ $chunk =~ ^[0-9]+$ ]] && [ "$chunk" -ge 1 ] || fail "--chunk $chunk: not a count of 1 or more"
[ -f "$document" ] || fail "$document: no such document"
[ -x "$program" ] || fail "$program: no host program there (build it, or give --program)"
[[ $output == *'#'* || $output == *%*d* ]] || fail "$output: the name needs the frame number (shot.####.vdx)"

frames=$(((last - first) / step + 1))
count=$(((frames + chunk - 1) / chunk))
array=${tasks:-0-$((count - 1))}
document=$(realpath "$document")
output=$(realpath -m "$output")
program=$(realpath "$program")
logs=${logs:-$(dirname "$output")}

export FRAMES_DOCUMENT=$document FRAMES_RANGE=$first-$last:$step FRAMES_CHUNK=$chunk
export FRAMES_OUTPUT=$output FRAMES_PROGRAM=$program FRAMES_SKIP_EXISTING=$skip
cmd=(sbatch --parsable --array="$array" --output="$logs/frames-%A_%a.log" --export=ALL)
[ -z "$wait" ] || cmd+=(--wait)
cmd+=("${extra[@]}" "$here/frames_task.sh")
echo "submit_frames.sh: frames $first to $last (step $step), $frames frames in $count tasks of" \
  "$chunk${tasks:+; submitting tasks $tasks}" >&2
if [ -n "$dry" ]; then
  printf '%q ' env "FRAMES_DOCUMENT=$document" "FRAMES_RANGE=$first-$last:$step" \
    "FRAMES_CHUNK=$chunk" "FRAMES_OUTPUT=$output" "FRAMES_PROGRAM=$program" \
    "FRAMES_SKIP_EXISTING=$skip" "${cmd[@]}"
  echo
  exit 0
fi
mkdir -p "$(dirname "$output")" "$logs"
exec "${cmd[@]}"
