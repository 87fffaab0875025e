#!/usr/bin/env bash
# The tools' main job: builds the project (tools/setup.sh), then shows both
# tools at work on this machine alone:
#  - velmora against the client stand-in, which has a few sample devices on a
#    private channel folder: it lists them and unmounts one;
#  - tovrel relaying on loopback between curl and a small HTTP server, an
#    upload and a download over one connection, its counters moving.
# With DISPLAY set, both windows open on your desktop: velmora runs until you
# choose "Quit" from its tray menu, tovrel until you close it; tovrel comes up
# filled in for the demo server, and the curl command to send data through it
# is printed here. Ctrl+C ends everything at once.
# Without a display, the same walk-through runs under one private Xvfb with a
# tray host, saves screenshots into $BUILD_DIR/demo (build/demo by default),
# prints their paths and ends, leaving no process behind.
# Usage: tools/demo.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/tools/setup.sh"

velmora=$build/velmora/velmora
tovrel=$build/tovrel/tovrel
sim=$build/velmora-client-sim/velmora-client-sim
python=/usr/bin/python3
# The walk-throughs, the demo server and the entry filler are tests/desktop.
export PYTHONPATH=$top/tests
devices=(--device usb-stick --device 'caf\xe9-card' --device backup-disk)

if [ -z "${DISPLAY:-}" ]; then
  workdir=$build/demo
  mkdir -p "$workdir"
  velmora_shot=$workdir/velmora-after-unmount.png
  box_shot=$workdir/velmora-message-box.png
  menu_shot=$workdir/velmora-tray-menu.png
  during_shot=$workdir/tovrel-during-transfer.png
  after_shot=$workdir/tovrel-after-transfer.png
  rm -f "$workdir"/*.png
  # One display for both tools, one after the other, so that each window is
  # alone on the screen when it is photographed. curl is held to 1.5 MB/s so
  # that the counters are caught moving.
  headless_walk() {
    "$python" -m desktop.velmora --velmora "$velmora" --sim "$sim" \
      --device usb-stick --device 'caf\xe9-card' --device backup-disk --unmount 1 \
      --screenshot "$velmora_shot" --box-screenshot "$box_shot" \
      --menu-screenshot "$menu_shot" --workdir "$workdir" &&
    "$python" -m desktop.tovrel walk --tovrel "$tovrel" --rate 1500000 \
      --shot-during "$during_shot" --shot-after "$after_shot" --workdir "$workdir"
  }
  export -f headless_walk
  export python top velmora tovrel sim workdir velmora_shot box_shot menu_shot during_shot after_shot
  if ! timeout 180 "$top/tests/with-x.sh" --tray bash -c headless_walk; then
    echo "The demo failed (or ran out of its 180 s); the programs' output and any" >&2
    echo "failure.png are in $workdir" >&2
    exit 1
  fi
  echo
  echo "Screenshots:"
  echo "  $box_shot: velmora's \"Unmount device\" box, raised with no device selected"
  echo "  $velmora_shot: velmora after unmounting the second device"
  echo "  $menu_shot: velmora's tray menu open"
  echo "  $during_shot: tovrel while curl uploads through it"
  echo "  $after_shot: tovrel's counters after the upload and the download"
  exit 0
fi

scratch=$(mktemp -d)
chmod 700 "$scratch"
channel_dir=$scratch/channel
served=$scratch/served
mkdir -m 700 "$channel_dir" "$served"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for() {  # what, pid, test...
  local what=$1 pid=$2; shift 2
  for _ in $(seq 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$what ended before it was ready" >&2; exit 1; }
    sleep 0.05
  done
  echo "$what did not get ready within 10 s" >&2
  exit 1
}

"$sim" --dir "$channel_dir" "${devices[@]}" &
pids+=($!)
wait_for "the client stand-in" "${pids[-1]}" test -S "$channel_dir/velmora"

head -c $((4 * 1024 * 1024)) /dev/urandom >"$served/sample.bin"
"$python" -m desktop.tovrel serve --dir "$served" --port-file "$scratch/port" &
pids+=($!)
wait_for "the demo server" "${pids[-1]}" test -s "$scratch/port"
server_port=$(cat "$scratch/port")
local_port=$("$python" -c 'import sys
from desktop.ports import free_port; print(free_port({int(sys.argv[1])}))' "$server_port")

ZARNEX_VC_DIR=$channel_dir "$velmora" &
velmora_pid=$!
pids+=("$velmora_pid")
"$tovrel" &
tovrel_pid=$!
pids+=("$tovrel_pid")

echo "Filling in tovrel's entries; leave mouse and keyboard alone for a moment..."
if ! "$python" -m desktop.tovrel fill --local-port "$local_port" \
    --remote-port "$server_port"; then
  echo "Could not type into tovrel's window; enter these yourself:"
fi
url=http://127.0.0.1:$local_port
cat <<EOF

tovrel: Local port $local_port, Remote IP 127.0.0.1, Remote port $server_port (the demo
server). Press "Start listening", then send a file up and another down through the
relay, held to 1 MB/s so that you can watch its two counters:

  curl --noproxy '*' --limit-rate 1M -T $served/sample.bin -o /dev/null $url/upload/copy.bin \\
       --next --noproxy '*' --limit-rate 1M -o /dev/null $url/sample.bin

"Remote port recv stats" counts what curl sends, "Local port recv stats" what the server
sends back. Each press of "Start listening" relays one connection.

velmora: press "Get device list", pick a device, press "Unmount device"; the stand-in
prints every request and answer here.

The demo ends when velmora has quit (its tray menu, "Quit") and tovrel's window is
closed; Ctrl+C here ends everything at once.
EOF

wait "$velmora_pid" || true
if kill -0 "$tovrel_pid" 2>/dev/null; then
  echo "velmora has ended; close tovrel's window to end the demo."
fi
wait "$tovrel_pid" || true
echo "Both tools have ended; stopping the stand-in and the demo server."
