#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, then
# configures and builds the project in ./build (or $BUILD_DIR).
# Usage: tools/setup.sh [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(
  cmake g++ make pkg-config clang-14 libclang-rt-14-dev
  qtbase5-dev libgtk2.0-dev libgtest-dev
  xvfb xauth x11-utils xdotool trayer openbox imagemagick fonts-dejavu-core
  socat curl netcat-openbsd python3 python3-xlib
  dbus-daemon python3-gi gir1.2-glib-2.0
  iproute2 util-linux desktop-file-utils dpkg-dev file clang-format-14
  scdoc gzip binutils man-db lintian appstream fakeroot debootstrap
  devscripts diffoscope-minimal git gdb black pyflakes3
  dbus-x11 at-spi2-core libatk-adaptor libgail-common python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then apt_get=(apt-get)
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then apt_get=(sudo apt-get)
  else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" update -q
  "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
