"""A test case of velmora against the stand-in on the X display of
tests/with-x.sh, started without a tray host: the tests share the screen,
and each has a work folder of its own, below the working folder, in which
the programs' output stays and a failing test leaves a screenshot.

The test file sets VelmoraCase.velmora and VelmoraCase.sim to the programs.
"""

import functools
import os
import unittest

from desktop.screen import Screen
from desktop.velmora import WINDOW_SIZE, VelmoraRun
from desktop.waiting import DEADLINE, wait_until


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


class VelmoraCase(unittest.TestCase):
    velmora = sim = None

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

    def start(self, *sim_args, environment=None):
        """velmora with its window up; (the run, the window)."""
        run = VelmoraRun(self.velmora, self.sim, self.workdir, sim_args, environment)
        self.addCleanup(run.stop)
        window = self.screen.find_window("Velmora", WINDOW_SIZE)
        self.assertEqual(self.screen.tray_owner(), 0, "an XEmbed tray is on the display")
        return run, window

    def close_to_tray(self, window):
        """A close request, which must hide the window."""
        self.screen.request_close(window)
        wait_until("the window to hide", lambda: not self.screen.viewable(window), DEADLINE)

    def assertEndedLikeQuit(self, run, after):
        """Exit status 0, and the client saw one connection end once."""
        self.assertEqual(run.wait_exit(DEADLINE, after), 0)
        run.sim.wait_line(r"^disconnected$", DEADLINE)
        run.sim.stop()
        self.assertEqual(run.sim.lines.count("connected"), 1, run.sim.lines)
        self.assertEqual(run.sim.lines.count("disconnected"), 1, run.sim.lines)
