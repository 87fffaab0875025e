#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. velmora built on Qt 6, with its tests (tools/test-qt6.sh);
#   2. the sanitizer builds and the fuzzers (tools/test-hardened.sh);
#   3. the packages built twice with dpkg-buildpackage, from two copies of
#      the working tree, and compared byte for byte
#      (tools/check-reproducible.sh);
#   4. the normal build's whole suite, last, so that the run ends with its
#      CTest summary; its packaging tests check the packages of step 3
#      rather than build them a third time.
# Tests that need a display start their own Xvfb (tests/with-x.sh), so they
# run in parallel. Exits non-zero when any step failed, or when a process
# that the run started is still there at its end.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
# Carried by every process the run starts, so that what is left can be found.
export ZARNEX_TEST_RUN="$$.$(date +%s%N)"

"$top/tools/setup.sh" || exit 1

failed=()
"$top/tools/test-qt6.sh" || failed+=("Qt 6 build and tests (tools/test-qt6.sh)")
"$top/tools/test-hardened.sh" || failed+=("sanitizers and fuzzers (tools/test-hardened.sh)")
"$top/tools/check-reproducible.sh" || failed+=("reproducible packages (tools/check-reproducible.sh)")
[ ${#failed[@]} -gt 0 ] && printf 'FAILED: %s\n' "${failed[@]}"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || failed+=("test suite")
env -u ZARNEX_TEST_RUN "$top/tests/left-behind.sh" "ZARNEX_TEST_RUN=$ZARNEX_TEST_RUN" ||
  { failed+=("processes left behind"); printf 'FAILED: %s\n' "processes left behind"; }
[ ${#failed[@]} -eq 0 ]
