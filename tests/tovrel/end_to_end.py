"""tovrel as a user meets it: the real program under X, its entries typed in
and Start pressed with real key events, curl fetching a file through the
relay from a local HTTP server, the file checked byte for byte. Then the
window is closed the way a window manager asks, and tovrel must exit 0.

Usage: end_to_end.py PATH_TO_TOVREL (DISPLAY must name a running X server)
"""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time

TITLE = "Tcp Proxy Version 1.0"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True while some socket listens on the port (IPv4 table)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def click(window, x, y):
    xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")


def main():
    tovrel = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tovrel-e2e-")
    blob = os.urandom(3 * 1024 * 1024 + 777)
    with open(os.path.join(work, "blob"), "wb") as f:
        f.write(blob)

    http_port, local_port = free_port(), free_port()
    while local_port == http_port:
        local_port = free_port()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", work, str(http_port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxy = subprocess.Popen([tovrel], stdin=subprocess.DEVNULL, env=env)
    try:
        wait_for("the HTTP server", lambda: listening(http_port), 10)
        window = xdotool("search", "--sync", "--name", "^%s$" % TITLE).split()[0]
        geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).split())
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        xdotool("windowfocus", "--sync", window)

        # "Local port" is the top entry, at the right of the window; from it
        # Tab walks the entries, then the two counters, then reaches "Start
        # listening".
        click(window, width - 60, 16)
        xdotool("type", "--delay", "20", str(local_port))
        xdotool("key", "Tab")
        xdotool("type", "--delay", "20", "127.0.0.1")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "20", str(http_port))
        xdotool("key", "Tab", "Tab", "Tab", "space")
        wait_for("tovrel to listen on port %d" % local_port, lambda: listening(local_port), 10)

        out = os.path.join(work, "fetched")
        subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "60", "-o", out,
                        "http://127.0.0.1:%d/blob" % local_port], check=True, env=env)
        with open(out, "rb") as f:
            fetched = f.read()
        if hashlib.sha256(fetched).digest() != hashlib.sha256(blob).digest():
            sys.exit("fetched %d bytes that differ from the %d served" % (len(fetched), len(blob)))
        if listening(local_port):
            sys.exit("tovrel still listens after serving its one client")

        # "Quit application" is the right-hand end of the button row, which
        # sits right above the status bar.
        click(window, width - 30, height - 42)
        status = proxy.wait(timeout=10)
        if status != 0:
            sys.exit("tovrel exited with %d after its window was closed" % status)
        print("relayed %d bytes unchanged; tovrel exited 0" % len(blob))
    finally:
        for p in (proxy, server):
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
