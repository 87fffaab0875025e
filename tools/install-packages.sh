#!/usr/bin/env bash
# Installs the Debian packages a group of the project's jobs needs, with
# apt-get as root or through password-less sudo; otherwise prints the
# apt-get lines to run and fails. Each package is named once: the build's
# in debian/control (Build-Depends, installed with `apt-get build-dep`), the
# autopkgtests' in debian/tests/control, and the rest here.
# Usage: tools/install-packages.sh GROUP...
#   main  the build, the package build, the demo, the tests, the packages'
#         checks (tools/setup.sh)
#   qt6   velmora's build on Qt 6 (tools/test-qt6.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The packages the autopkgtests need, less the project's own.
test_depends() {
  awk '/^Depends:/ { on = 1; sub(/^Depends:/, "") } /^[^ ]/ && !/^Depends:/ { on = 0 } on' \
    "$top/debian/tests/control" | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//' |
    grep -vxE '|@|@builddeps@|velmora|tovrel|zarnexapi-standin' | sort -u
}

main=(
  dpkg-dev clang-14 libclang-rt-14-dev libgtest-dev
  xauth socat netcat-openbsd dbus-daemon python3-gi gir1.2-glib-2.0
  desktop-file-utils file clang-format-14 binutils man-db lintian appstream fakeroot
  debootstrap devscripts diffoscope-minimal autopkgtest git gdb black pyflakes3
  dbus-x11 at-spi2-core libatk-adaptor libgail-common python3-pyatspi
)
mapfile -t autopkgtest_depends < <(test_depends)
main+=("${autopkgtest_depends[@]}")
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
# dpkg-checkbuilddeps (dpkg-dev) says whether debian/control's Build-Depends
# are all there.
build_deps=0
if [[ " $* " == *" main "* ]]; then
  command -v dpkg-checkbuilddeps >/dev/null &&
    (cd "$top" && dpkg-checkbuilddeps >/dev/null 2>&1) || build_deps=1
fi
[ ${#missing[@]} -eq 0 ] && [ $build_deps -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then apt_get=(apt-get)
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then apt_get=(sudo apt-get)
else
  [ ${#missing[@]} -gt 0 ] && echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  [ ${#missing[@]} -gt 0 ] && echo "  sudo apt-get install ${missing[*]}" >&2
  [ $build_deps -eq 1 ] && echo "  sudo apt-get build-dep $top" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
if [ $build_deps -eq 1 ]; then
  echo "Installing the build dependencies of $top/debian/control"
  "${apt_get[@]}" build-dep -y -q --no-install-recommends "$top"
fi
