"""What the walk-throughs of tools/velmora_session.py and
tools/tovrel_session.py share: bounded waits and stopping what they started."""

import signal
import subprocess
import time


class Failure(Exception):
    """A step of the walk-through did not happen as it should."""


def wait_until(what, predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def stop_process(process, grace=5):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode
