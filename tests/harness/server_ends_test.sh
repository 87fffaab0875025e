#!/usr/bin/env bash
# A server of tests/with-x.sh that ends under the test fails it, and says
# which; a test that passes with its servers up passes and says nothing of
# them; one that fails on its own is not blamed on them.
# Usage: server_ends_test.sh path/to/with-x.sh
set -u
with_x=$1
failed=0

# Ends the window manager and returns once it has ended (a zombie of
# with-x.sh's, which reaps it only later).
end_wm='kill "$ZARNEX_WM_PID"
for _ in $(seq 1200); do
  if [ ! -e "/proc/$ZARNEX_WM_PID" ] || grep -qs "^State:[[:space:]]*Z" "/proc/$ZARNEX_WM_PID/status"; then
    exit 0
  fi
  sleep 0.05
done
echo "the window manager did not end within 60 s"'

check() { # name, command under with-x.sh --wm, status wanted (0 or 1), text wanted, text not wanted
  local name=$1 command=$2 status=$3 wanted=$4 unwanted=$5 output rc problem=""
  output=$("$with_x" --wm sh -c "$command" 2>&1)
  rc=$?
  if [ "$status" = 0 ] && [ $rc -ne 0 ]; then problem="exit status $rc, wanted 0"; fi
  if [ "$status" != 0 ] && [ $rc -eq 0 ]; then problem="exit status 0, wanted a failure"; fi
  if [ -n "$wanted" ] && ! grep -qF -- "$wanted" <<<"$output"; then
    problem="$problem; no \"$wanted\""
  fi
  if [ -n "$unwanted" ] && grep -qF -- "$unwanted" <<<"$output"; then
    problem="$problem; \"$unwanted\" shown"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: $name: $problem; output:"
    sed 's/^/  /' <<<"$output"
    failed=1
  fi
}

check "the window manager ended" "$end_wm" 1 \
  "tests/with-x.sh: the window manager (openbox) ended while the test ran" ""
check "the test failed" "exit 3" 1 "" "ended while the test ran"
check "the test passed" "exit 0" 0 "" "ended while the test ran"
exit $failed
