"""Bounded waits, and the one error every step of a walk-through raises."""

import time


# How long a wait for the program, a peer or the X server may last: on a
# loaded machine with two cores a window can take many seconds to appear,
# and only a wait that fails ever takes this long.
DEADLINE = 60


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
