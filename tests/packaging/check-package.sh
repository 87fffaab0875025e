#!/usr/bin/env bash
# Builds the Debian package of a build tree into a scratch folder, unpacks it
# into a scratch root and checks what a user would get from it.
# Usage: check-package.sh BUILD_DIR QT_MAJOR TOOL...
set -euo pipefail

build=$1
qt=$2
shift 2
tools=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
has_tool() {
  local t
  for t in "${tools[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack did not build the package" >&2
  exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
dpkg-deb -x "$deb" "$scratch/root"
prefix=$scratch/root/usr/local

# Everything lands under /usr/local, where velmora's search path points.
outside=$(cd "$scratch/root" && find . -mindepth 1 -not -path ./usr -not -path './usr/local' -not -path './usr/local/*')
[ -z "$outside" ] || fail "files outside /usr/local: $outside"

# Exactly the tools go to bin: no test programs, no client stand-in.
expected_bin=$(printf '%s\n' "${tools[@]}" | sort)
actual_bin=$(ls "$prefix/bin" 2>/dev/null | sort)
[ "$expected_bin" = "$actual_bin" ] || fail "bin holds [$actual_bin], expected [$expected_bin]"

for tool in "${tools[@]}"; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool missing or not executable"
  entry=$prefix/share/applications/$tool.desktop
  if [ ! -f "$entry" ]; then
    fail "share/applications/$tool.desktop missing"
    continue
  fi
  desktop-file-validate "$entry" || fail "$tool.desktop does not validate"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$prefix/bin/${exec_line%% *}" ] || fail "$tool.desktop runs '$exec_line', which the package does not install"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
    file -b "$png" 2>/dev/null | grep -q "^PNG image data, $size x $size," ||
      fail "icon $icon is not a ${size}x${size} PNG at ${png#"$scratch/root"}"
  done
  svg=$prefix/share/icons/hicolor/scalable/apps/$icon.svg
  grep -q '<svg ' "$svg" 2>/dev/null || fail "scalable icon $icon.svg missing"
done

# The channel library's one public header; its own headers stay unshipped.
headers=$(cd "$prefix" && find include -type f 2>/dev/null | sort)
[ "$headers" = include/zarnexapi.h ] || fail "include/ holds [$headers], expected [include/zarnexapi.h]"

depends=$(dpkg-deb -f "$deb" Depends)
needs() {
  grep -Eq "(^|, )$1( |,|$)" <<<"$depends" || fail "Depends lacks $1: $depends"
}

if has_tool velmora; then
  lib=$prefix/lib/zarnex/libzarnexapi.so.0
  if [ -f "$lib" ]; then
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libzarnexapi.so.0 ] || fail "library SONAME is '$soname'"
  else
    fail "lib/zarnex/libzarnexapi.so.0 missing"
  fi
  dynamic=$(readelf -d "$prefix/bin/velmora")
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  [ "$runpath" = /usr/local/lib/zarnex ] || fail "velmora's RUNPATH is '$runpath'"
  grep -q '(RPATH)' <<<"$dynamic" && fail "velmora carries an old-style RPATH"
  grep -q 'Shared library: \[libzarnexapi.so.0\]' <<<"$dynamic" || fail "velmora does not need libzarnexapi.so.0"
  if [ "$qt" = 6 ]; then
    needs libqt6widgets6; needs libqt6gui6; needs libqt6core6
  else
    needs libqt5widgets5; needs libqt5gui5; needs libqt5core5a
  fi
fi
if has_tool tovrel; then
  needs libgtk2.0-0
  needs libglib2.0-0
fi
# The channel library ships inside this package; no other package provides it.
grep -q zarnexapi <<<"$depends" && fail "Depends names the bundled channel library: $depends"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; package: $(basename "$deb")" >&2
  exit 1
fi
echo "ok: $(basename "$deb"); Depends: $depends"
