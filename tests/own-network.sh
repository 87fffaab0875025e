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
# run in; called again inside it, the script runs the command as it is. In
# the shared namespace they carry ZARNEX_NETWORK_SHARED=1 as well. In a
# namespace of their own they carry TOVREL_IN_LOOPBACK_NETNS=1, by which the
# relay's name look-up test knows it needs no namespace of its own: its
# look-up can reach no other network.
# Usage: tests/own-network.sh command [args...]
set -euo pipefail

current=$(readlink /proc/self/ns/net)
if [ "${ZARNEX_OWN_NETWORK:-}" = "$current" ]; then
  exec "$@"
fi

# Inside the new namespace: loopback up, the mark set, then the command.
inside='ip link set lo up || { echo "own-network.sh: cannot bring up loopback (ip link set lo up)" >&2; exit 1; }
ZARNEX_OWN_NETWORK=$(readlink /proc/self/ns/net) TOVREL_IN_LOOPBACK_NETNS=1 exec "$@"'

if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c "$inside" own-network.sh "$@"
fi
if unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user -- bash -c "$inside" own-network.sh "$@"
fi
echo "own-network.sh: no network namespace of its own for this test (run as root, or allow" \
  "user namespaces: sysctl kernel.unprivileged_userns_clone=1); it runs in the shared one" >&2
ZARNEX_OWN_NETWORK=$current ZARNEX_NETWORK_SHARED=1 exec "$@"
