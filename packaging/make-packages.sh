#!/usr/bin/env bash
# Builds the Debian packages as a packager does, from a clean copy, so that
# nothing dpkg-buildpackage writes (obj-*, debian/tmp, debian/PACKAGE, the
# packages one folder up) ever lands in a checkout.
#
#   packaging/make-packages.sh tree [REVISION]
#       prints the git tree of REVISION, or of the working tree: every file
#       that git does not ignore, as it is now, committed or not
#   packaging/make-packages.sh build DIR [REVISION]
#       empties DIR, copies that tree into DIR/SOURCE-VERSION (the source
#       package's name and version, as dpkg-source names the folder in the
#       source package) and runs `dpkg-buildpackage -us -uc` there (source
#       and binary packages); the .dsc, .tar.xz, .deb and .changes files land
#       in DIR, the log in DIR/build.log, and DIR/tree names the tree once the
#       build succeeded
#
# The build parallelism is JOBS (default: every core). Only the working
# tree's form needs no commit: the package tests see uncommitted changes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

tree_of() { # [revision]
  if [ $# -gt 0 ] && [ -n "$1" ]; then
    git -C "$top" rev-parse --verify --quiet "$1^{tree}" || { echo "no commit $1 in $top" >&2; return 2; }
    return
  fi
  # A scratch index, so that the checkout's own stays as it is.
  local index
  index=$(mktemp)
  rm -f "$index"
  GIT_INDEX_FILE=$index git -C "$top" add --all . &&
    GIT_INDEX_FILE=$index git -C "$top" write-tree
  local status=$?
  rm -f "$index"
  return $status
}

case ${1:-} in
  tree)
    tree_of "${2:-}"
    ;;
  build)
    [ $# -ge 2 ] || { echo "usage: $0 build DIR [REVISION]" >&2; exit 2; }
    dir=$2
    tree=$(tree_of "${3:-}")
    changelog=$(git -C "$top" show "$tree:debian/changelog")
    name=$(dpkg-parsechangelog -l- -SSource <<<"$changelog")-$(dpkg-parsechangelog -l- -SVersion <<<"$changelog")
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir/$name"
    dir=$(cd "$dir" && pwd)
    git -C "$top" archive --format=tar "$tree" | tar -x -C "$dir/$name"
    # The time every stamp takes comes from debian/changelog, not from the caller.
    if ! (cd "$dir/$name" &&
      env -u SOURCE_DATE_EPOCH DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" \
        dpkg-buildpackage -us -uc) >"$dir/build.log" 2>&1; then
      tail -40 "$dir/build.log" >&2
      echo "dpkg-buildpackage failed in $dir/$name (log: $dir/build.log)" >&2
      exit 1
    fi
    echo "$tree" >"$dir/tree"
    ;;
  *)
    echo "usage: $0 tree [REVISION] | build DIR [REVISION]" >&2
    exit 2
    ;;
esac
