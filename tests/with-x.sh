#!/usr/bin/env bash
# Runs a command under a private Xvfb server, optionally with a system-tray
# host and a window manager (openbox), and tears them down afterwards. The display number is picked by Xvfb
# itself (-displayfd), so any number of these can run side by side.
# The command fails when it leaves a process behind: once it has ended,
# nothing it started may still run.
# It runs in a network namespace of its own (tests/own-network.sh), with the
# servers it starts: no test beside it can take its ports. X's and D-Bus's
# abstract sockets belong to the namespace, so the X server and every bus the
# command starts live in it too; its X socket file is in the namespace's own
# /tmp/.X11-unix.
# When the X server, the tray host or the window manager is not ready within
# its deadline, it fails with a message and runs nothing.
# Usage: tests/with-x.sh [--tray] [--wm] command [args...]
set -euo pipefail

if [ "${ZARNEX_OWN_NETWORK:-}" != "$(readlink /proc/self/ns/net)" ]; then
  exec "$(dirname "$0")/own-network.sh" "$0" "$@"
fi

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
  # A server that does not end on SIGTERM within 5 s, as a loaded machine
  # can keep one from doing, must not hold the test until CTest's time-out.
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

# Seconds each server may take to become ready: generous, since a loaded
# machine with two cores and a sanitizer build beside it is slow.
ready_within=${WITH_X_READY_SECONDS:-60}
# A server that has ended stays a zombie until it is waited for.
alive() { kill -0 "$1" 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"; }
# Where a server that is not ready waits in the kernel: a machine that
# stalls (a lock held for minutes elsewhere) shows here, not in the log.
kernel_wait() {
  [ -r "/proc/$1/wchan" ] || return 0
  echo "  it waits in the kernel at $(cat "/proc/$1/wchan" 2>/dev/null):" >&2
  sed 's/^/    /' "/proc/$1/stack" >&2 2>/dev/null || true
}
# Polls `check` (a command) until it succeeds; fails with `what` and the
# server's log when the server has ended or the deadline has passed.
wait_ready() { # what, log, pid, check...
  local what=$1 log=$2 pid=$3 deadline=$((SECONDS + ready_within)) problem=""
  shift 3
  until "$@" >/dev/null 2>&1; do
    alive "$pid" || problem="ended before it was ready"
    [ $SECONDS -ge $deadline ] && problem="was not ready within $ready_within s"
    if [ -n "$problem" ]; then
      echo "tests/with-x.sh: $what $problem; the test was not run" >&2
      [ -s "$log" ] && sed 's/^/  /' "$log" >&2
      alive "$pid" && kernel_wait "$pid"
      exit 1
    fi
    sleep 0.05
  done
}
x_property_set() { # python expression on d (the display) that must be true
  /usr/bin/python3 -c "from Xlib import display
d = display.Display()
raise SystemExit(0 if ($1) else 1)"
}

mkfifo "$tmp/displayfd"
# -noreset: by default the server resets when its last client leaves, and a
# program connecting right after the readiness probe below would be refused.
# -r: no key repeat. A test's key is pressed and released by two requests,
# and a sender the machine pauses for more than the repeat delay (660 ms)
# between them would type the key again and again: a port of 55555, or a
# Tab that skips an entry.
# -extension GLX: nothing here draws with OpenGL, and the server's GL driver
# would, as it starts, move the server onto every CPU of the machine in turn
# to learn their caches, so that one busy core anywhere (a test pinned there
# beside a hog) held up every X server starting on the machine. Qt loads the
# same driver (through EGL when there is no GLX) as it makes its first
# window, so its programs are told to use no GL at all.
export QT_XCB_GL_INTEGRATION=none
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -r -extension GLX \
  3>"$tmp/displayfd" \
  >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r -t "$ready_within" display <"$tmp/displayfd"; then
  problem="did not start within $ready_within s"
  alive "$xvfb_pid" || problem="ended before it was ready"
  echo "tests/with-x.sh: Xvfb $problem; the test was not run" >&2
  sed 's/^/  /' "$tmp/xvfb.log" >&2
  alive "$xvfb_pid" && kernel_wait "$xvfb_pid"
  exit 1
fi
export DISPLAY=":$display"
wait_ready "the X server on $DISPLAY" "$tmp/xvfb.log" "$xvfb_pid" xdpyinfo

if [ "$tray" = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    >"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
  # The tray host owns the _NET_SYSTEM_TRAY_S0 selection once it is ready.
  wait_ready "the tray host (trayer)" "$tmp/trayer.log" "$tray_pid" \
    x_property_set 'd.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0")) != 0'
fi

if [ "$wm" = 1 ]; then
  # A private configuration folder, so no user's openbox settings apply.
  XDG_CONFIG_HOME="$tmp" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  wm_pid=$!
  # A test whose window is never mapped tells what the window manager does.
  export ZARNEX_WM_PID=$wm_pid
  # The window manager announces itself on the root window once it runs.
  wait_ready "the window manager (openbox)" "$tmp/openbox.log" "$wm_pid" \
    x_property_set '(lambda c: bool(c and c.value))(d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), 0))'
fi

set +e
"$@"
rc=$?
set -e
if ! nothing_left_behind && [ $rc -eq 0 ]; then
  rc=1
fi
# A server that ended under the test (a window manager that died holding a
# window it was asked to map) fails it, and says so, with its log.
for server in "Xvfb:$xvfb_pid:xvfb" "the tray host (trayer):$tray_pid:trayer" \
              "the window manager (openbox):$wm_pid:openbox"; do
  IFS=: read -r what pid log <<<"$server"
  if [ -n "$pid" ] && ! alive "$pid"; then
    echo "tests/with-x.sh: $what ended while the test ran" >&2
    [ -s "$tmp/$log.log" ] && sed 's/^/  /' "$tmp/$log.log" >&2
    rc=1
  elif [ $rc -ne 0 ] && [ -n "$pid" ] && [ -s "$tmp/$log.log" ]; then
    echo "tests/with-x.sh: what $what said:" >&2
    sed 's/^/  /' "$tmp/$log.log" >&2
  fi
done
stop_servers
exit $rc
