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

from Xlib import X, display, protocol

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


def close_window(window_id):
    d = display.Display()
    window = d.create_resource_object("window", window_id)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event)
    d.flush()
    d.close()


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
        xdotool("windowfocus", "--sync", window)
        time.sleep(0.3)

        # Keyboard focus starts in "Local port"; Tab walks the entries, then
        # the two counters, then reaches "Start listening".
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

        close_window(int(window))
        try:
            status = proxy.wait(timeout=10)
        except subprocess.TimeoutExpired:
            if os.environ.get("E2E_DEBUG"):
                print(xdotool("search", "--name", "^%s$" % TITLE), "window", window)
                subprocess.run(["gdb", "-q", "-batch", "-p", str(proxy.pid), "-ex", "thread apply all bt 12", "-ex", "print (void*)gtk_grab_get_current()", "-ex", "print (int)gtk_widget_get_sensitive(g_btn_start)"])
            raise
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
