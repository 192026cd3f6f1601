#!/usr/bin/env bash
#SBATCH --job-name=trevask-frames
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# One task of a chunked frame export: the chunk of the task's index.
#
#   FRAMES_DOCUMENT=shot.json FRAMES_RANGE=1-100 FRAMES_CHUNK=10 \
#   FRAMES_OUTPUT='frames/shot.####.vdx' TASK_INDEX=3 scripts/farm/frames_task.sh
#
# exports frames 31 to 40 (task indexes count from 0). Under a Slurm job
# array the index is SLURM_ARRAY_TASK_ID; any other farm manager sets
# TASK_INDEX (or passes the frames to c4dhost_run itself). Settings, from the
# environment:
#   FRAMES_DOCUMENT  the document (required)
#   FRAMES_RANGE     FIRST-LAST or FIRST-LAST:STEP (required)
#   FRAMES_CHUNK     frames per task (default 10)
#   FRAMES_OUTPUT    the files' name with the frame number, shot.####.vdx (required)
#   FRAMES_PROGRAM   the host program (default: c4dhost_run of the build
#                    beside this script, build/plain/bin/c4dhost_run)
#   FRAMES_SKIP_EXISTING  1 (default): frames whose file exists are left, so a
#                    retried task writes only what is missing; 0: all again
# The exit status is the host program's: 0 every frame written or skipped, 1
# a frame failed (the others stay), 2 a wrong setting, 130/143 stopped by
# SIGINT/SIGTERM after the frame being written.
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//; /^SBATCH/d'
  exit 0
fi

fail() {
  echo "frames_task.sh: $*" >&2
  exit 2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Under Slurm the script runs from a copy in the spool folder: the submit
# script names the program explicitly.
program=${FRAMES_PROGRAM:-$here/../../build/plain/bin/c4dhost_run}
document=${FRAMES_DOCUMENT:?FRAMES_DOCUMENT is not set}
range=${FRAMES_RANGE:?FRAMES_RANGE is not set (FIRST-LAST or FIRST-LAST:STEP)}
output=${FRAMES_OUTPUT:?FRAMES_OUTPUT is not set (e.g. frames/shot.####.vdx)}
chunk=${FRAMES_CHUNK:-10}
index=${SLURM_ARRAY_TASK_ID:-${TASK_INDEX:-}}
[ -n "$index" ] || fail "no task index: SLURM_ARRAY_TASK_ID or TASK_INDEX"

[[ $range =~ ^(-?[0-9]+)-(-?[0-9]+)(:([0-9]+))?$ ]] || fail "FRAMES_RANGE $range: not FIRST-LAST[:STEP]"
first=${BASH_REMATCH[1]}
last=${BASH_REMATCH[2]}
step=${BASH_REMATCH[4]:-1}
[[ $chunk =~ ^[0-9]+$ ]] && [ "$chunk" -ge 1 ] || fail "FRAMES_CHUNK $chunk: not a count of 1 or more"
[[ $index =~ ^[0-9]+$ ]] || fail "task index $index: not a whole number"
[ "$step" -ge 1 ] && [ "$last" -ge "$first" ] || fail "FRAMES_RANGE $range: FIRST after LAST, or STEP 0"

a=$((first + index * chunk * step))
[ "$a" -le "$last" ] || fail "task $index lies past the range $range (chunks of $chunk)"
b=$((a + (chunk - 1) * step))
[ "$b" -le "$last" ] || b=$last

args=("$document" --command Export --frames "$a-$b:$step" --output "$output" --no-progress)
[ "${FRAMES_SKIP_EXISTING:-1}" = "0" ] || args+=(--skip-existing)
echo "task $index: frames $a to $b (step $step) of $range on $(hostname)"
exec "$program" "${args[@]}"
