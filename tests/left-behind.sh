#!/usr/bin/env bash
# Fails when processes marked by a run are still there: every process whose
# environment holds NAME=VALUE, the PIDs given aside. Waits up to 10 s for
# them to end on their own; those still there then are named on standard
# error and ended.
# The caller exports the mark to what it starts and runs this script
# without it (env -u NAME), so that the script does not find itself.
# Usage: tests/left-behind.sh NAME=VALUE [PID...]
set -uo pipefail
mark=$1
shift
spared=" $* "

# "PID command" of each marked process.
marked() {
  local file pid
  for file in $(grep -lsxzF "$mark" /proc/[0-9]*/environ); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    case $spared in *" $pid "*) continue ;; esac
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

left=""
for _ in $(seq 100); do
  left=$(marked)
  [ -z "$left" ] && exit 0
  sleep 0.1
done
echo "processes left behind by the tests (now ended):" >&2
echo "$left" | sed 's/^/  /' >&2
pids=$(echo "$left" | cut -d' ' -f1)
kill $pids 2>/dev/null
sleep 1
kill -KILL $pids 2>/dev/null
exit 1
