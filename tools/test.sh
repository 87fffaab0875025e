#!/usr/bin/env bash
# Builds everything and runs every test. Tests that need a display start their
# own Xvfb (tests/with-x.sh), so they can run in parallel; the summary is CTest's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/tools/setup.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
