"""Bounded waits, the one error every step of a walk-through raises, and the
end of a test that has used up its own time."""

import contextlib
import os
import signal
import threading
import time


# How long a wait for the program, a peer or the X server may last: on a
# loaded machine with two cores a window can take many seconds to appear,
# and only a wait that fails ever takes this long.
DEADLINE = 60
# Seconds of a test's CTest time-out kept back for what follows once the
# test's own time is up: stopping the programs it started, which get a few
# seconds each to end, and tests/with-x.sh ending its servers.
ENDING = 30


class Failure(Exception):
    """A step of the walk-through did not happen as it should."""


class OutOfTime(BaseException):
    """The test's own time is up. Raised where the test waits, past every
    handler of Failure or Exception (a table of cases goes on after those),
    so that the test ends by its own name, saying what it waited for,
    before CTest ends it with nothing said."""


_waiting = threading.local()
_time_is_up = threading.Event()


@contextlib.contextmanager
def waiting_for(what):
    """Names what the block waits for, should the test's time be up in it."""
    outer = getattr(_waiting, "what", None)
    _waiting.what = what
    try:
        yield
    finally:
        _waiting.what = outer


def wait_until(what, predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    with waiting_for(what):
        while True:
            if _time_is_up.is_set():
                raise OutOfTime(f"the test's time was up before it could wait for {what}")
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise Failure(f"timed out after {timeout:g} s waiting for {what}")
            time.sleep(interval)


def _end_within_the_test_time_out():
    """With ZARNEX_TEST_TIMEOUT, the seconds CTest gives the test, the main
    thread gets OutOfTime once all of them but ENDING have passed."""
    given = os.environ.get("ZARNEX_TEST_TIMEOUT")
    if not given or threading.current_thread() is not threading.main_thread():
        return
    seconds = max(1.0, float(given) - ENDING)

    def up(signum, frame):
        _time_is_up.set()
        what = getattr(_waiting, "what", None)
        raise OutOfTime(
            f"the test's {seconds:g} s (its CTest time-out less {ENDING} s) were up while it"
            + (f" waited for {what}" if what else " was at the end of this traceback")
        )

    signal.signal(signal.SIGALRM, up)
    signal.setitimer(signal.ITIMER_REAL, seconds)


_end_within_the_test_time_out()
