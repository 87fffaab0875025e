#!/usr/bin/env bash
# The real program without a client that serves it: its one box is answered
# with a real key press, and the program must then end by itself with exit
# status 0.
# Usage: failed_open_exit.sh path/to/velmora [MODE]   (under tests/with-x.sh)
#   no MODE: nobody listens; else the listener of unserving_peer.py MODE.
set -euo pipefail
velmora=$1
mode=${2:-}

folder=$(mktemp -d)
chmod 0700 "$folder"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "${PEER_PID:-}" ] && kill "$PEER_PID" 2>/dev/null || true
  rm -rf "$folder"
}
trap cleanup EXIT

if [ -n "$mode" ]; then
  coproc PEER { "$(dirname "$0")/unserving_peer.py" "$mode" "$folder/velmora"; }
  read -r -t 10 ready <&"${PEER[0]}" || true
  if [ "${ready:-}" != ready ]; then echo "the $mode listener did not start" >&2; exit 1; fi
fi

started=$(date +%s%N)
ZARNEX_VC_DIR=$folder "$velmora" &
pid=$!

box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Open virtual channel$' | head -n1)
if [ -z "$box" ]; then echo "no box titled 'Open virtual channel'" >&2; exit 1; fi
waited_ms=$(( ($(date +%s%N) - started) / 1000000 ))
# Only one box, and the main window is not up yet.
if xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1; then
  echo "main window shown before the box was answered" >&2; exit 1
fi
xdotool windowfocus --sync "$box"
xdotool key --clearmodifiers Return

status=0
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then echo "velmora still running after the box" >&2; exit 1; fi
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then echo "exit status $status, wanted 0" >&2; exit 1; fi
echo "velmora showed its box after ${waited_ms} ms${mode:+ (listener: $mode)} and ended with status 0"
