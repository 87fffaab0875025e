"""Ports for the tests: free ones, ones held so that no other program can
take them, one that refuses connections; and who listens where, read from
the kernel's IPv4 table (/proc/net/tcp) or from ss."""

import contextlib
import os
import random
import socket
import subprocess

from desktop.waiting import Failure


def free_port(avoid=()):
    """A port nothing uses, below the system's range of ephemeral ports, so
    that no outgoing connection can take it before tovrel binds it. The
    tests run in a network namespace of their own (tests/own-network.sh), so
    no other test's program can take it either."""
    while True:
        port = random.randrange(20000, 32000)
        if port in avoid:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port


def free_ports(count):
    """Ports nothing uses, all different, each one as free_port() finds it."""
    ports = []
    while len(ports) < count:
        ports.append(free_port(avoid=ports))
    return ports


@contextlib.contextmanager
def held_ports(count):
    """Ports below the range of ephemeral ports, all different, each held
    bound on all addresses while the block runs and never listening. A bind
    without address reuse proves a port free; reuse is turned on after it,
    so that tovrel and relay_peer, which bind with address reuse, can bind
    and listen there meanwhile, while any other bind fails and no outgoing
    connection takes the port."""
    holders = []
    try:
        while len(holders) < count:
            holder = socket.socket()
            try:
                holder.bind(("0.0.0.0", random.randrange(20000, 32000)))
            except OSError:
                holder.close()
                continue
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holders.append(holder)
        yield [holder.getsockname()[1] for holder in holders]
    finally:
        for holder in holders:
            holder.close()


@contextlib.contextmanager
def held_port():
    """One port of held_ports()."""
    with held_ports(1) as ports:
        yield ports[0]


@contextlib.contextmanager
def refusing_port():
    """A port on 127.0.0.1 that refuses connections, and that no other
    program can take while the block runs: bound, never listening."""
    placeholder = socket.socket()
    try:
        placeholder.bind(("127.0.0.1", 0))
        yield placeholder.getsockname()[1]
    finally:
        placeholder.close()


def tcp_table():
    """(local port, remote port, state, inode) of every IPv4 TCP socket."""
    rows = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            rows.append(
                (
                    int(fields[1].split(":")[1], 16),
                    int(fields[2].split(":")[1], 16),
                    fields[3],
                    fields[9],
                )
            )
    return rows


def listening(port, pid=None):
    """True while a socket listens on the port, read from the kernel's IPv4
    table, since a probing connection would be taken for the relay's one
    client. With `pid`, only a socket of that process counts, since a port
    picked as free may be taken by another program before tovrel binds it."""
    inodes = {inode for local, _, state, inode in tcp_table() if local == port and state == "0A"}
    if pid is None or not inodes:
        return bool(inodes)
    links = socket_links(pid)
    return any(f"socket:[{inode}]" in links for inode in inodes)


def socket_links(pid):
    """What the open descriptors of process `pid` point at; none once it has gone."""
    try:
        return {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return set()


def listening_ports(pid):
    """Ports on which a socket of process `pid` listens, from the kernel's table."""
    links = socket_links(pid)
    return {
        local
        for local, _, state, inode in tcp_table()
        if state == "0A" and f"socket:[{inode}]" in links
    }


def anything_listens_on(port):
    """What ss -ltn says about the port, whoever listens there."""
    found = subprocess.run(
        ["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, timeout=10
    )
    if found.returncode != 0:
        raise Failure(f"ss failed: {found.stderr.strip()}")
    return bool(found.stdout.strip())
