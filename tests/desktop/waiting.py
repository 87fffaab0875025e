"""Bounded waits, and the one error every step of a walk-through raises."""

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
