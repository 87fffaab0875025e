#!/usr/bin/env bash
# By hand, as root: the Debian packages, as dpkg-buildpackage makes them,
# installed with apt on clean Debian 12 roots, the way a user installs them,
# and both programs started from them.
#   1. a server with the zarnex suite (its libzarnexapi.so.0 already in
#      /usr/local/lib/zarnex): velmora and tovrel install beside it and leave
#      it byte for byte as it was; velmora loads that library and reaches a
#      client through it; the stand-in package refuses to replace it;
#   2. a machine without the suite: velmora with the stand-in package, which
#      velmora then loads, and velmora-client-sim at the other end.
# Each case runs on an overlay over one debootstrap --variant=minbase root,
# made once and kept (CLEAN_ROOT_BASE). The programs show their windows on
# an Xvfb of this machine, whose socket the roots share.
#
# Usage: tools/check-clean-root.sh [DEB_DIR]
#   DEB_DIR holds the packages dpkg-buildpackage made; without it, they are
#   built first from the working tree as it is (packaging/make-packages.sh),
#   in CLEAN_ROOT_DIR/debs.
#   CLEAN_ROOT_DIR  the roots, logs and packages, default build/clean-root
# Ends with "clean root: N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${CLEAN_ROOT_DIR:-$top/build/clean-root}
base=${CLEAN_ROOT_BASE:-$work/base}
library=/usr/local/lib/zarnex/libzarnexapi.so.0

[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap, chroot and mounts need it" >&2; exit 2; }
for c in debootstrap xdotool Xvfb; do
  command -v "$c" >/dev/null || { echo "no $c here: tools/setup.sh installs it" >&2; exit 2; }
done
if [ $# -gt 0 ]; then
  debs=$(cd "$1" && pwd) || exit 2
else
  debs=$work/debs
  mkdir -p "$work"
  echo "building the packages of the working tree in $debs"
  "$top/packaging/make-packages.sh" build "$debs" || exit 1
fi
velmora_deb=$(ls "$debs"/velmora_*.deb) && tovrel_deb=$(ls "$debs"/tovrel_*.deb) &&
  standin_deb=$(ls "$debs"/zarnexapi-standin_*.deb) || { echo "no packages in $debs" >&2; exit 2; }

passed=0
failed=0
check() { # description, command...
  if "${@:2}"; then
    echo "PASS: $1"
    passed=$((passed + 1))
  else
    echo "FAIL: $1"
    failed=$((failed + 1))
  fi
}
fails() { ! "$@"; }

mounts=()
pids=()
cleanup() {
  local pid m
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for ((m = ${#mounts[@]} - 1; m >= 0; m--)); do umount -l "${mounts[m]}" 2>/dev/null; done
}
trap cleanup EXIT

# Unmounts whatever an interrupted run left mounted below DIR, so that
# removing DIR can never reach this machine's /dev or X sockets.
unmount_below() { # dir
  findmnt -rn -o TARGET | grep "^$1/" | sort -r | xargs -r -n1 umount -l
}

# The base, from the mirror this machine's apt already uses.
if [ ! -x "$base/usr/bin/apt-get" ]; then
  mirror=$(sed -n 's/^URIs: *\(\S*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
  [ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\S*\/debian\) bookworm .*/\1/p' /etc/apt/sources.list | head -1)
  unmount_below "$base"
  rm -rf --one-file-system "$base"
  mkdir -p "$work" "$base"
  echo "debootstrap --variant=minbase bookworm $base $mirror"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 &&
    chroot "$base" apt-get update -q >>"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
fi

# A display for both cases, its socket shared with the roots.
display_fd=$(mktemp)
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$display_fd" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$display_fd" ] && break; sleep 0.1; done
display=:$(cat "$display_fd")
rm -f "$display_fd"

# Makes a fresh overlay root NAME over the base, in $root.
new_root() {
  local dir=$work/$1
  unmount_below "$dir"
  rm -rf --one-file-system "$dir"
  mkdir -p "$dir/upper" "$dir/work" "$dir/merged"
  chmod 0755 "$dir/upper" # the overlay's root takes this mode
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$dir/upper,workdir=$dir/work" "$dir/merged" &&
    mounts+=("$dir/merged")
  mount -t proc proc "$dir/merged/proc" && mounts+=("$dir/merged/proc")
  mount --rbind /dev "$dir/merged/dev" && mounts+=("$dir/merged/dev")
  mkdir -p "$dir/merged/tmp/.X11-unix" "$dir/merged/debs"
  mount --bind /tmp/.X11-unix "$dir/merged/tmp/.X11-unix" && mounts+=("$dir/merged/tmp/.X11-unix")
  mount --bind "$debs" "$dir/merged/debs" && mounts+=("$dir/merged/debs")
  cp /etc/resolv.conf "$dir/merged/etc/resolv.conf"
  root=$dir/merged
}

# What a root runs sees none of this machine's environment but the display.
root_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DISPLAY="$display"
  DEBIAN_FRONTEND=noninteractive XDG_RUNTIME_DIR=/run/user/0)

in_root() { # root, command...
  chroot "$1" "${root_env[@]}" "${@:2}"
}

apt_install() { # root, log, package files...
  in_root "$1" apt-get install -y -q --no-install-recommends "${@:3}" >"$2" 2>&1
}

# Starts a program in ROOT in the background; $! is then the program itself.
start_in_root() { # root, log, command...
  (
    exec chroot "$1" "${root_env[@]}" "${@:3}" >"$2" 2>&1
  ) &
  pids+=($!)
}

# velmora from ROOT against velmora-client-sim (SIM, a path inside ROOT):
# its window shows, the client sees it connect, and its memory map holds
# the library at $library with the inode that file has.
velmora_reaches_client() { # root, sim, log
  local root=$1 sim=$2 log=$3 sim_pid velmora_pid ok=1 maps inode
  in_root "$root" mkdir -p -m 0700 /run/user/0
  start_in_root "$root" "$log.sim" "$sim" --device usb1 --device cd
  sim_pid=$!
  for _ in $(seq 50); do grep -q '^listening' "$log.sim" && break; sleep 0.1; done
  start_in_root "$root" "$log.velmora" velmora
  velmora_pid=$!
  DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --name '^Velmora$' >/dev/null ||
    { echo "    no velmora window" >&2; ok=0; }
  grep -q '^connected' "$log.sim" || { echo "    the client saw no connection" >&2; ok=0; }
  maps=$(grep "$library" "/proc/$velmora_pid/maps" | head -1)
  inode=$(stat -c %i "$root$library")
  echo "velmora (pid $velmora_pid) maps: ${maps:-nothing of $library}; $library has inode $inode" >"$log.maps"
  [ -n "$maps" ] && [ "$(awk '{print $5}' <<<"$maps")" = "$inode" ] ||
    { echo "    velmora has not loaded $library" >&2; ok=0; }
  kill "$velmora_pid" "$sim_pid" 2>/dev/null
  wait "$velmora_pid" "$sim_pid" 2>/dev/null
  [ $ok -eq 1 ]
}

tovrel_window_shows() { # root, log
  local pid ok=0
  start_in_root "$1" "$2" tovrel
  pid=$!
  DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --name '^Tcp Proxy Version 1.0$' >/dev/null && ok=1
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ $ok -eq 1 ]
}

# 1. A server with the suite. The suite's library: a loadable one, unlike
# the stand-in byte for byte.
new_root with-suite
logs=$work/with-suite
mkdir -p "$root/usr/local/lib/zarnex"
dpkg-deb --fsys-tarfile "$standin_deb" | tar -xO ".$library" >"$root$library"
printf '\0zarnex suite library %s' "$(date +%s%N)" >>"$root$library"
before=$(sha256sum <"$root$library")
check "velmora and tovrel install with apt beside the suite's library" \
  apt_install "$root" "$logs.apt-velmora-tovrel" /debs/"$(basename "$velmora_deb")" /debs/"$(basename "$tovrel_deb")"
check "the suite's library is byte for byte as it was" test "$(sha256sum <"$root$library")" = "$before"
check "dpkg has the suite's library on record for no package" \
  sh -c "! chroot '$root' dpkg-query -S '$library' >/dev/null 2>&1"
in_root "$root" ldd /usr/bin/velmora >"$logs.ldd" 2>&1
check "ldd: velmora finds libzarnexapi.so.0 at $library" \
  grep -q "libzarnexapi.so.0 => $library " "$logs.ldd"
check "tovrel needs no Qt library" sh -c "! chroot '$root' ldd /usr/bin/tovrel | grep -qi qt"
check "the stand-in package refuses to replace the suite's library" \
  fails apt_install "$root" "$logs.apt-standin" /debs/"$(basename "$standin_deb")"
check "its message says so" grep -q "did not install it" "$logs.apt-standin"
check "the suite's library is still byte for byte as it was" test "$(sha256sum <"$root$library")" = "$before"
check "the stand-in is not installed" \
  sh -c "! chroot '$root' dpkg-query -W -f='\${db:Status-Abbrev}' zarnexapi-standin 2>/dev/null | grep -q '^i[iUFHW]'"
# A client for the suite's library: velmora-client-sim, unpacked by hand.
dpkg-deb --fsys-tarfile "$standin_deb" | tar -xO ./usr/bin/velmora-client-sim >"$root/usr/local/bin/client-sim"
chmod 0755 "$root/usr/local/bin/client-sim"
check "velmora from its package starts, loads the suite's library and reaches the client" \
  velmora_reaches_client "$root" /usr/local/bin/client-sim "$logs"
check "tovrel from its package shows its window" tovrel_window_shows "$root" "$logs.tovrel"

# 2. No suite: velmora with the stand-in.
new_root without-suite
logs=$work/without-suite
check "velmora and the stand-in install with apt on a root without the suite" \
  apt_install "$root" "$logs.apt" /debs/"$(basename "$velmora_deb")" /debs/"$(basename "$standin_deb")"
check "the stand-in's library is the one in its package" \
  sh -c "dpkg-deb --fsys-tarfile '$standin_deb' | tar -xO '.$library' | cmp -s - '$root$library'"
check "velmora starts, loads the stand-in and reaches velmora-client-sim" \
  velmora_reaches_client "$root" /usr/bin/velmora-client-sim "$logs"
check "the manual pages are installed" \
  in_root "$root" sh -c 'test -f /usr/share/man/man1/velmora.1.gz && test -f /usr/share/man/man1/velmora-client-sim.1.gz'

echo "logs in $work:"
cat "$work"/*.maps "$work"/with-suite.ldd 2>/dev/null
echo "clean root: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
