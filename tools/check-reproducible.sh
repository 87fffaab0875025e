#!/usr/bin/env bash
# Builds the Debian packages of one commit twice, from two clones in folders
# whose names differ in length, and compares every package byte for byte:
# a reproducible build gives the same bytes whatever folder and time it is
# built in. Where two packages differ, diffoscope (package
# diffoscope-minimal) says how. Only what the packages need is built
# (BUILD_TESTING=OFF), one build after the other.
#
# Usage: tools/check-reproducible.sh [REVISION]   (default HEAD: committed work only)
#   REPRODUCIBLE_DIR  where the clones go, default build/reproducible (emptied first)
#   JOBS              build parallelism, default the number of cores
# Ends with "reproducible: N packages identical" or a list of the differing ones.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-HEAD}
work=${REPRODUCIBLE_DIR:-$top/build/reproducible}
jobs=${JOBS:-$(nproc)}
commit=$(git -C "$top" rev-parse --verify --quiet "$revision^{commit}") ||
  { echo "no commit $revision in $top" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
# The time every stamp takes comes from the changelog, not from the caller.
unset SOURCE_DATE_EPOCH

build_packages() { # folder name
  local clone=$work/$1 log=$work/$1.log
  {
    git clone --quiet --no-hardlinks "$top" "$clone" &&
      git -C "$clone" checkout --quiet --detach "$commit" &&
      cmake -S "$clone" -B "$clone/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF &&
      cmake --build "$clone/build" -j "$jobs" &&
      (cd "$clone/build" && cpack -G DEB)
  } >"$log" 2>&1 || { tail -30 "$log"; echo "the build in $clone failed (log: $log)" >&2; return 1; }
}

# Two names of different lengths, so that nothing that follows the build
# folder's name or its length goes unseen.
first=a
second=a-clone-with-a-much-longer-folder-name
build_packages "$first" || exit 1
build_packages "$second" || exit 1

packages=$(cd "$work/$first/build" && ls -- *.deb 2>/dev/null)
[ -n "$packages" ] || { echo "the first build made no packages" >&2; exit 1; }
others=$(cd "$work/$second/build" && ls -- *.deb 2>/dev/null)
[ "$packages" = "$others" ] ||
  { echo "the builds made different packages: $packages / $others" >&2; exit 1; }

same=0
differing=()
for package in $packages; do
  a=$work/$first/build/$package
  b=$work/$second/build/$package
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
