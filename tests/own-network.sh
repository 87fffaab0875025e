#!/usr/bin/env bash
# Runs a command in a network namespace of its own, whose only interface is
# its own loopback (brought up): no program outside can take a port the test
# picked, its outgoing connections cannot take anyone else's, and nothing it
# does reaches any other network. As root through unshare --net; otherwise in
# a user namespace of its own (unshare --net --map-root-user), where the
# system allows them. Where neither works it says so and runs the command in
# the shared namespace, where the tests' ports stay held but a program that
# binds a fixed port could still meet them.
# The command and what it starts carry ZARNEX_OWN_NETWORK, the namespace they
# run in; called again inside it, the script runs the command as it is.
# An X server's abstract socket belongs to the network namespace, its socket
# file to the file system: Xvfb picks its display number by the sockets it can
# make, which in a new namespace it always can, so numbers repeat from one
# namespace to the next, and a socket file in the shared /tmp/.X11-unix would
# replace another server's (and programs that look for the file first would
# reach that one); the keyboard map it compiles at start is a file named by
# the display number too, in /var/lib/xkb. So the namespace comes with a mount
# namespace in which both folders are its own.
# Usage: tests/own-network.sh command [args...]
set -euo pipefail

current=$(readlink /proc/self/ns/net)
if [ "${ZARNEX_OWN_NETWORK:-}" = "$current" ]; then
  exec "$@"
fi

# Inside the new namespace: loopback up, the mark set, then the command.
inside='ip link set lo up || { echo "own-network.sh: cannot bring up loopback (ip link set lo up)" >&2; exit 1; }
for folder in /tmp/.X11-unix /var/lib/xkb; do
  [ -d "$folder" ] || continue
  mount -t tmpfs -o mode=$(stat -c %a "$folder") own-x-files "$folder" ||
    { echo "own-network.sh: cannot mount a $folder of its own" >&2; exit 1; }
done
ZARNEX_OWN_NETWORK=$(readlink /proc/self/ns/net) exec "$@"'

mkdir -p -m 1777 /tmp/.X11-unix 2>/dev/null || true
if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  exec unshare --net --mount -- bash -c "$inside" own-network.sh "$@"
fi
if unshare --net --mount --map-root-user true 2>/dev/null; then
  exec unshare --net --mount --map-root-user -- bash -c "$inside" own-network.sh "$@"
fi
echo "own-network.sh: no network namespace of its own for this test (run as root, or allow" \
  "user namespaces: sysctl kernel.unprivileged_userns_clone=1); it runs in the shared one" >&2
ZARNEX_OWN_NETWORK=$current exec "$@"
