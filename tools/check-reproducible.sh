#!/usr/bin/env bash
# Builds the Debian packages twice with dpkg-buildpackage
# (packaging/make-packages.sh), from two clean copies of one tree in folders
# whose names differ in length, and compares every package, binary and
# source, byte for byte: a reproducible build gives the same bytes whatever
# folder and time it is built in. Where two differ, diffoscope (package
# diffoscope-minimal) says how. One build runs after the other.
#
# Usage: tools/check-reproducible.sh [REVISION]
#   (default: the working tree as it is, uncommitted changes included)
#   REPRODUCIBLE_DIR  where the builds go, default $BUILD_DIR/reproducible,
#                     BUILD_DIR defaulting to build (emptied first)
#   JOBS              build parallelism, default the number of cores
# The first build is kept in REPRODUCIBLE_DIR/a, where the packaging tests
# find it and take its packages rather than build the same tree again.
# Ends with "reproducible: N packages identical" or a list of the differing ones.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${REPRODUCIBLE_DIR:-${BUILD_DIR:-$top/build}/reproducible}
make_packages=$top/packaging/make-packages.sh

rm -rf --one-file-system "$work"
mkdir -p "$work"
# One tree for both builds, whatever changes in the checkout meanwhile.
tree=$("$make_packages" tree "$@") || exit 2

# Two folders of different name lengths, so that nothing that follows the
# build folder's name or its length goes unseen.
first=$work/a second=$work/a-clone-with-a-much-longer-folder-name
"$make_packages" build "$first" "$tree" || exit 1
"$make_packages" build "$second" "$tree" || exit 1

outputs() { (cd "$1" && ls -- *.deb *.dsc *.tar.* 2>/dev/null); }
packages=$(outputs "$first")
[ -n "$packages" ] || { echo "the first build made no packages" >&2; exit 1; }
[ "$packages" = "$(outputs "$second")" ] ||
  { echo "the builds made different packages: $packages / $(outputs "$second")" >&2; exit 1; }

same=0
differing=()
for package in $packages; do
  a=$first/$package
  b=$second/$package
  if cmp -s "$a" "$b"; then
    echo "identical: $package ($(sha256sum <"$a" | cut -c1-16))"
    same=$((same + 1))
  else
    differing+=("$package")
    echo "DIFFERS: $package"
    if command -v diffoscope >/dev/null; then
      diffoscope --text "$work/$package.diff" "$a" "$b" >/dev/null 2>&1
      head -200 "$work/$package.diff"
    else
      echo "  (no diffoscope here: tools/setup.sh installs diffoscope-minimal)"
    fi
  fi
done
if [ ${#differing[@]} -gt 0 ]; then
  echo "reproducible: FAILED, ${#differing[@]} of $((same + ${#differing[@]})) packages differ: ${differing[*]}"
  exit 1
fi
echo "reproducible: $same packages identical"
