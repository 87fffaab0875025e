"""The demo's HTTP server on loopback, the remote end of a relayed
connection, and the curl command that uploads and downloads through the
relay over one connection."""

import hashlib
import http.server
import os
import re
import sys
import threading

DOWNLOAD_NAME = "sample.bin"
UPLOAD_PATH = "/upload/"
# Only plain names are stored, so an upload can never leave the served folder.
UPLOAD_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")


def without_proxies(environment=None):
    """curl must talk to the relay itself, never to a proxy from the environment."""
    return {k: v for k, v in (environment or os.environ).items() if "proxy" not in k.lower()}


class DemoHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the folder and stores PUT /upload/NAME in its uploads/ folder.
    HTTP/1.1 keeps the connection open, so that an upload and a download can
    share the relay's one connection."""

    protocol_version = "HTTP/1.1"
    quiet = True

    def do_PUT(self):
        if not self.path.startswith(UPLOAD_PATH) or not UPLOAD_NAME.match(
            self.path[len(UPLOAD_PATH) :]
        ):
            self.send_error(404, "uploads go to /upload/NAME")
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.send_error(411, "a Content-Length is needed")
            return
        if length < 0:
            self.send_error(400, "bad Content-Length")
            return
        folder = os.path.join(self.directory, "uploads")
        os.makedirs(folder, exist_ok=True)
        digest = hashlib.sha256()
        received = 0
        with open(os.path.join(folder, self.path[len(UPLOAD_PATH) :]), "wb") as stored:
            while received < length:
                chunk = self.rfile.read(min(65536, length - received))
                if not chunk:
                    break
                stored.write(chunk)
                digest.update(chunk)
                received += len(chunk)
        if received != length:
            self.close_connection = True
            return
        body = f"received {received} bytes, sha256 {digest.hexdigest()}\n".encode()
        self.send_response(201)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        if not self.quiet:
            sys.stderr.write("demo server: " + (format % args) + "\n")


class DemoServer:
    """The HTTP server on 127.0.0.1 in a thread of this process."""

    def __init__(self, directory, quiet=True):
        handler = type("Handler", (DemoHandler,), {"quiet": quiet})
        self.directory = directory
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: handler(*a, directory=directory)
        )
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def uploaded(self, name):
        with open(os.path.join(self.directory, "uploads", name), "rb") as f:
            return f.read()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)


def curl_both_ways(local_port, upload_file, upload_name, download_to, rate=None):
    """The curl command that uploads `upload_file` and then downloads the
    sample into `download_to`, both through the relay on `local_port`; curl
    keeps one connection for both."""
    base = f"http://127.0.0.1:{local_port}"
    # --next starts the options afresh for the second transfer.
    each = ["-sS", "--fail", "--noproxy", "*", "--max-time", "120"]
    if rate:
        each += ["--limit-rate", str(rate)]
    return [
        "curl",
        *each,
        "-T",
        upload_file,
        "-o",
        os.devnull,
        f"{base}{UPLOAD_PATH}{upload_name}",
        "--next",
        *each,
        "-o",
        download_to,
        f"{base}/{DOWNLOAD_NAME}",
    ]
