#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need
# (tools/install-packages.sh), then configures and builds the project in
# ./build (or $BUILD_DIR).
# Usage: tools/setup.sh [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/tools/install-packages.sh" main

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
