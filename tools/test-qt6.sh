#!/usr/bin/env bash
# Builds velmora against Qt 6 (Debian's qt6-base-dev) in ./build-qt6 (or
# $QT6_BUILD_DIR) and runs its tests there, so that the code stays ready for
# the toolkit's next version. tovrel has no part in it and is left out.
# Usage: tools/test-qt6.sh [extra ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QT6_BUILD_DIR:-$top/build-qt6}

if ! dpkg-query -W -f='${Status}' qt6-base-dev 2>/dev/null | grep -q 'ok installed'; then
  if [ "$(id -u)" -eq 0 ]; then apt_get=(apt-get)
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then apt_get=(sudo apt-get)
  else
    echo "Qt 6 is missing. Install it with: sudo apt-get install qt6-base-dev" >&2
    exit 1
  fi
  echo "Installing: qt6-base-dev"
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" update -q
  "${apt_get[@]}" install -y -q --no-install-recommends qt6-base-dev
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_QT_MAJOR=6 -DZARNEX_BUILD_TOVREL=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -R '^velmora' --output-on-failure -j "$(nproc)" "$@"
