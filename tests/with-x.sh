#!/usr/bin/env bash
# Runs a command under a private Xvfb server, optionally with a system-tray
# host and a window manager (openbox), and tears them down afterwards. The display number is picked by Xvfb
# itself (-displayfd), so any number of these can run side by side.
# The command fails when it leaves a process behind: once it has ended,
# nothing it started may still run.
# Usage: tests/with-x.sh [--tray] [--wm] command [args...]
set -euo pipefail

tray=0
wm=0
while true; do
  case "${1:-}" in
    --tray) tray=1; shift ;;
    --wm) wm=1; shift ;;
    *) break ;;
  esac
done

tmp=$(mktemp -d)
xvfb_pid=""
tray_pid=""
wm_pid=""
stop_servers() {
  local pids="$tray_pid $wm_pid $xvfb_pid" pid
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  # A server that does not end on SIGTERM within 5 s (seen once in a few
  # thousand runs under load) must not hold the test until CTest's time-out.
  for _ in $(seq 50); do
    alive=""
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  tray_pid="" wm_pid="" xvfb_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$tmp"
}
trap cleanup EXIT

# The session bus is as private as the display: there is none. A program
# that finds no address for one (Qt looks, for tray icons and accessibility)
# starts its own through dbus-launch, which outlives the test; an address
# that names no socket makes it find none, and say nothing. A test that needs
# a bus starts its own and gives its address to the programs it runs.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-session-bus"

# Every process started from here on carries this mark in its environment:
# what still carries it once the command has ended, while the servers still
# run (a process that lives as long as the display would end with it
# unseen), the command left behind.
export ZARNEX_WITH_X_RUN="$tmp"
nothing_left_behind() {
  env -u ZARNEX_WITH_X_RUN "$(dirname "$0")/left-behind.sh" "ZARNEX_WITH_X_RUN=$tmp" \
    $xvfb_pid $tray_pid $wm_pid
}

mkfifo "$tmp/displayfd"
# -noreset: by default the server resets when its last client leaves, and a
# program connecting right after the readiness probe below would be refused.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 30 display <"$tmp/displayfd" || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

if [ "$tray" = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    >"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
  # The tray host owns the _NET_SYSTEM_TRAY_S0 selection once it is ready.
  for _ in $(seq 100); do
    /usr/bin/python3 - <<'PY' 2>/dev/null && break
from Xlib import display
d = display.Display()
raise SystemExit(0 if d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0")) != 0 else 1)
PY
    sleep 0.05
  done
fi

if [ "$wm" = 1 ]; then
  # A private configuration folder, so no user's openbox settings apply.
  XDG_CONFIG_HOME="$tmp" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  wm_pid=$!
  # The window manager announces itself on the root window once it runs.
  for _ in $(seq 200); do
    /usr/bin/python3 - <<'PY' 2>/dev/null && break
from Xlib import display
d = display.Display()
check = d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), 0)
raise SystemExit(0 if check and check.value else 1)
PY
    sleep 0.05
  done
fi

set +e
"$@"
rc=$?
set -e
if ! nothing_left_behind && [ $rc -eq 0 ]; then
  rc=1
fi
stop_servers
exit $rc
