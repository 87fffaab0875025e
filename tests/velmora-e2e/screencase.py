"""A test case on the X display of tests/with-x.sh: the tests share the
screen, and each has a work folder of its own, below the working folder, in which the
programs' output stays and a failing test leaves a screenshot."""

import functools
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from velmora_session import Screen  # noqa: E402


def _screenshot_on_failure(test):
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            try:
                self.screen.screenshot(os.path.join(self.workdir, "failure.png"))
            except Exception:
                pass
            raise
    return run


class ScreenCase(unittest.TestCase):
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, member in list(vars(cls).items()):
            if name.startswith("test") and callable(member):
                setattr(cls, name, _screenshot_on_failure(member))

    # One connection for all the tests: when its last client leaves, the X
    # server resets, and a client that connects meanwhile is turned away.
    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()

    def setUp(self):
        self.workdir = os.path.join(os.getcwd(), type(self).__name__, self._testMethodName)
        os.makedirs(self.workdir, exist_ok=True)
