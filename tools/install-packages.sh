#!/usr/bin/env bash
# Installs the Debian packages a group of the project's jobs needs, with
# apt-get as root or through password-less sudo; otherwise prints the
# apt-get line to run and fails. The one list of the project's packages.
# Usage: tools/install-packages.sh GROUP...
#   main  the build, the demo, the tests, the packages' checks (tools/setup.sh)
#   qt6   velmora's build on Qt 6 (tools/test-qt6.sh)
set -euo pipefail

main=(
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
qt6=(qt6-base-dev)

wanted=()
for group in "$@"; do
  case $group in
    main) wanted+=("${main[@]}") ;;
    qt6) wanted+=("${qt6[@]}") ;;
    *) echo "unknown group: $group (main or qt6)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
