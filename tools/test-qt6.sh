#!/usr/bin/env bash
# Builds velmora against Qt 6 (Debian's qt6-base-dev) in ./build-qt6 (or
# $QT6_BUILD_DIR) and runs its tests there, so that the code stays ready for
# the toolkit's next version. tovrel has no part in it and is left out.
# Usage: tools/test-qt6.sh [extra ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QT6_BUILD_DIR:-$top/build-qt6}

"$top/tools/install-packages.sh" qt6

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_QT_MAJOR=6 -DZARNEX_BUILD_TOVREL=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -R '^velmora' --output-on-failure -j "$(nproc)" "$@"
