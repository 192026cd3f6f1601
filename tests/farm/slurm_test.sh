#!/usr/bin/env bash
# The farm recipe on a real scheduler: a single-node Slurm of the test's own
# (munged, slurmctld and slurmd from Debian, configured in a temporary folder,
# on loopback) runs scripts/farm/submit_frames.sh as a job array in chunks;
# every frame's file must equal a local run's byte for byte. Then a retry of
# two tasks with frames missing writes just those, and a task with a failed
# frame ends the array with status 1. Every daemon started is stopped.
#
#   tests/farm/slurm_test.sh HOST_PROGRAM REPOSITORY
#
# Exit status 77 (skipped, the reason on standard output) when the daemons
# are not installed or cannot start here.
set -euo pipefail

program=$1
repo=$2
document=$repo/examples/frames.json
frames=0-23

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

for tool in munged slurmctld slurmd sbatch sinfo scontrol; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (scripts/install-deps.sh installs munge, slurmctld, slurmd and slurm-client)"
done
[ "$(id -u)" -eq 0 ] || skip "slurmd starts every job as its user and needs root; this test runs as $(id -un)"

dir=$(mktemp -d /tmp/trevask-slurm.XXXXXX)
# munged wants every folder above its socket searchable by all.
chmod 711 "$dir"
mkdir -p "$dir/run" "$dir/state" "$dir/spool" "$dir/logs"

# The daemons started, as "name:pid", read from their pid files once up;
# also in $dir/started for the watchdog below.
started=()
remember() {
  local pid
  for _ in $(seq 50); do
    [ -s "$dir/run/$1.pid" ] && break
    sleep 0.1
  done
  pid=$(cat "$dir/run/$1.pid" 2>/dev/null) || return 0
  started+=("$1:$pid")
  printf '%s\n' "${started[@]}" >"$dir/started"
}
alive() { kill -0 "$1" 2>/dev/null; }
pid_of() {
  local entry
  for entry in "${started[@]}"; do
    [ "${entry%%:*}" = "$1" ] && echo "${entry#*:}"
  done
  return 0
}
# Ends one daemon: SIGTERM, then SIGKILL after 10 s.
end_daemon() {
  local name=$1 pid=$2
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "$name (process $pid) did not end on SIGTERM; killed"
  kill -9 "$pid" 2>/dev/null || true
}
# Ends the daemons named (all, last started first, without a name).
stop() {
  local i entry keep=()
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    entry=${started[i]}
    if [ $# -eq 0 ] || [[ " $* " == *" ${entry%%:*} "* ]]; then
      end_daemon "${entry%%:*}" "${entry#*:}"
    else
      keep=("$entry" "${keep[@]}")
    fi
  done
  started=("${keep[@]}")
  printf '%s\n' "${started[@]}" >"$dir/started"
}
cleanup() {
  stop
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Should this script be killed outright (a test timeout sends SIGKILL), a
# watchdog of its own session ends the daemons it had started and removes
# the folder; after a normal end it finds the folder gone and only leaves.
setsid bash -c '
  while kill -0 "$1" 2>/dev/null; do sleep 1; done
  [ -f "$2/started" ] || exit 0
  tac "$2/started" | while IFS=: read -r _ pid; do kill "$pid" 2>/dev/null; done
  sleep 10
  tac "$2/started" | while IFS=: read -r _ pid; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$2"
' watchdog "$$" "$dir" </dev/null >/dev/null 2>&1 &

# A free loopback port: nothing answers on it. Another program may still
# take it before the daemon binds it; the start below then tries others.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  skip "no free loopback port found"
}

log_tail() { tail -n 5 "$1" 2>/dev/null | sed 's/^/    /'; }

# munge: a key of the test's own.
head -c 1024 /dev/urandom >"$dir/munge.key"
chmod 600 "$dir/munge.key"
munged --socket="$dir/run/munge.sock" --key-file="$dir/munge.key" --log-file="$dir/munged.log" \
  --pid-file="$dir/run/munged.pid" --seed-file="$dir/munged.seed" ||
  skip "munged did not start:
$(log_tail "$dir/munged.log")"
remember munged

cpus=$(nproc)
[ "$cpus" -le 4 ] || cpus=4
cluster=trevask$$
write_conf() {
  cat >"$dir/slurm.conf" <<CONF
ClusterName=$cluster
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/run/munge.sock
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=1000 State=UNKNOWN
PartitionName=frames Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
}
export SLURM_CONF=$dir/slurm.conf

# The controller and the node, on two free ports; a port taken in the
# meantime makes a daemon end at once, and the start is tried again on
# other ports. The node must be idle within 30 s.
start_slurm() {
  local pid deadline state=
  rm -f "$dir/run/slurmctld.pid" "$dir/run/slurmd.pid" "$dir/slurmctld.log" "$dir/slurmd.log"
  slurmctld -i || return 1
  remember slurmctld
  pid=$(pid_of slurmctld)
  sleep 1
  [ -n "$pid" ] && alive "$pid" || return 1
  slurmd -N localhost || return 1
  remember slurmd
  deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    state=$(timeout 5 sinfo -h -N -o %t 2>/dev/null || true)
    [ "$state" = "idle" ] && return 0
    pid=$(pid_of slurmd)
    [ -n "$pid" ] && alive "$pid" || return 1
    sleep 0.2
  done
  return 1
}
up=
for attempt in 1 2 3 4 5; do
  ctl_port=$(free_port)
  node_port=$(free_port)
  while [ "$node_port" = "$ctl_port" ]; do node_port=$(free_port); done
  write_conf
  if start_slurm; then
    up=1
    break
  fi
  stop slurmd slurmctld
  grep -qs 'Address already in use' "$dir/slurmctld.log" "$dir/slurmd.log" || break
  echo "attempt $attempt: a port was taken; trying others"
done
[ -n "$up" ] || skip "Slurm did not come up on this machine:
  slurmctld.log:
$(log_tail "$dir/slurmctld.log")
  slurmd.log:
$(log_tail "$dir/slurmd.log")"
echo "slurm up: controller on 127.0.0.1:$ctl_port, node on :$node_port, $cpus CPUs"

# The local run, and the same frames on the farm in chunks of 5 (5 tasks).
mkdir -p "$dir/local"
"$program" "$document" --command Export --frames "$frames" --output "$dir/local/frames.####.vdx" \
  --no-progress >"$dir/local.log" || fail "the local run failed: $(tail -n 3 "$dir/local.log")"
submit=(timeout 240 "$repo/scripts/farm/submit_frames.sh" --wait --chunk 5 --program "$program" --logs "$dir/logs")
"${submit[@]}" "$document" "$frames" "$dir/farm/frames.####.vdx" >/dev/null ||
  fail "the array ended with status $?: $(cat "$dir"/logs/*.log)"

compare() {
  local expected
  expected=$(cd "$dir/local" && ls)
  [ "$(cd "$dir/farm" && ls)" = "$expected" ] || fail "the farm wrote other files:
$(cd "$dir/farm" && ls | tr '\n' ' ')"
  for f in $expected; do
    cmp -s "$dir/local/$f" "$dir/farm/$f" || fail "$f differs from the local run's"
  done
  echo "$(echo "$expected" | wc -l) frames equal to the local run's"
}
compare
[ "$(ls "$dir/farm" | wc -l)" -eq 24 ] || fail "not 24 frames"
grep -q "Trevask Export of frames 20 to 23: 4 written, 0 skipped, 0 failed." "$dir"/logs/frames-*_4.log ||
  fail "task 4's log lacks its summary: $(cat "$dir"/logs/frames-*_4.log)"

# A retry of tasks 1 and 3 after frames 7 and 17 went missing: only those
# two are written again.
rm "$dir/farm/frames.0007.vdx" "$dir/farm/frames.0017.vdx"
before=$(stat -c %Y.%i "$dir/farm/frames.0006.vdx")
"${submit[@]}" --tasks 1,3 "$document" "$frames" "$dir/farm/frames.####.vdx" >/dev/null ||
  fail "the retry ended with status $?"
compare
[ "$(stat -c %Y.%i "$dir/farm/frames.0006.vdx")" = "$before" ] || fail "the retry wrote frame 6 again"
grep -q "4 skipped, 0 failed." "$dir"/logs/frames-*_3.log || fail "task 3 of the retry skipped nothing"

# A frame that cannot be written: the task, and so the array, ends with 1;
# the other frames of the chunk are written.
mkdir -p "$dir/bad/frames.0002.vdx"
status=0
"${submit[@]}" --tasks 0 "$document" "$frames" "$dir/bad/frames.####.vdx" >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "an array with a failed frame ended with status $status, not 1"
[ "$(ls "$dir/bad" | wc -l)" -eq 5 ] || fail "the failed task's other frames are missing"

ran=("${started[@]}")
stop
for entry in "${ran[@]}"; do
  ! kill -0 "${entry#*:}" 2>/dev/null || fail "${entry%%:*} still runs"
done
[ ${#ran[@]} -eq 3 ] || fail "only ${#ran[@]} daemons were seen running: ${ran[*]}"
echo "${#ran[@]} daemons started and stopped: ${ran[*]}"
