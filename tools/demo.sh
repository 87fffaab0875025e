#!/usr/bin/env bash
# The tools' main job: builds the project (tools/setup.sh), starts the client
# stand-in with a few sample devices on a private channel folder, and runs
# velmora connected to it.
#  - With DISPLAY set: velmora runs on your desktop until you choose "Quit"
#    from its tray menu; the stand-in prints every request and answer here.
#  - Without a display: a short walk-through under a private Xvfb with a tray
#    host refreshes the list, unmounts one device, saves a screenshot, prints
#    its path and ends, leaving no process behind.
# Usage: tools/demo.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/tools/setup.sh"

velmora=$build/velmora/velmora
sim=$build/tools/velmora-client-sim/velmora-client-sim
devices=(--device usb-stick --device 'caf\xe9-card' --device backup-disk)

if [ -z "${DISPLAY:-}" ]; then
  workdir=$build/demo
  mkdir -p "$workdir"
  screenshot=$workdir/velmora-demo.png
  rm -f "$screenshot"
  timeout 180 "$top/tests/with-x.sh" --tray /usr/bin/python3 "$top/tools/velmora_session.py" \
    --velmora "$velmora" --sim "$sim" "${devices[@]}" --unmount 1 \
    --screenshot "$screenshot" --workdir "$workdir"
  echo "Screenshot of velmora after the unmount: $screenshot"
  exit 0
fi

channel_dir=$(mktemp -d)
chmod 700 "$channel_dir"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$channel_dir"
}
trap cleanup EXIT

"$sim" --dir "$channel_dir" "${devices[@]}" &
sim_pid=$!
for _ in $(seq 100); do
  [ -S "$channel_dir/velmora" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "the client stand-in did not start" >&2; exit 1; }
  sleep 0.05
done
[ -S "$channel_dir/velmora" ] || { echo "the client stand-in is not listening" >&2; exit 1; }

echo "velmora is running; choose \"Quit\" from its tray menu to end the demo."
ZARNEX_VC_DIR=$channel_dir "$velmora"
