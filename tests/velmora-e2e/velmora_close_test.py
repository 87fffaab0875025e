#!/usr/bin/python3
"""Closing velmora's window, as the window manager's close button does
(WM_DELETE_WINDOW), with and without a tray on the desktop.

Where there is no tray, nothing could bring a hidden window back or end the
program, so a close ends it like Quit: exit status 0, the channel closed once.
Where there is one, a close hides the window. Whether there is one is asked
at the close, not at start: trayer may come after velmora, or go.

Usage: velmora_close_test.py VELMORA SIM [unittest arguments]  (under tests/with-x.sh,
without a tray host)
"""

import sys
import unittest

from desktop.processes import stop_process
from desktop.screen import start_trayer
from desktop.velmora import VelmoraWindow, choose_from_tray, list_devices, start_unmount
from desktop.waiting import DEADLINE, wait_until
from velmoracase import VelmoraCase


class CloseTest(VelmoraCase):
    def test_without_a_tray_a_close_ends_the_program(self):
        run, window = self.start()
        self.screen.request_close(window)
        self.assertEndedLikeQuit(run, "the close request")

    def test_a_close_during_an_unmount_waits_for_the_answer(self):
        # The wait does not run the event loop: the close stays queued, the
        # client's answer is read, and only then does the program end.
        run, window_id = self.start("--device", "slow-disk", "--delay", "slow-disk=2.5")
        window = VelmoraWindow(self.screen, window_id)
        mark = start_unmount(window, run.sim, 0, list_devices(self.screen, window, run.sim, 1))
        run.sim.wait_line(r"^waiting 2.5 s before answering$", DEADLINE, mark)
        self.screen.request_close(window_id)
        self.assertEndedLikeQuit(run, "the answer")
        exchanged = [
            line
            for line in run.sim.lines[mark:]
            if line.startswith(("request", "answer", "disconnected"))
        ]
        self.assertEqual(
            exchanged,
            [
                'request: unmount "slow-disk"',
                'answer: unmount "slow-disk" status 0 UNMOUNT_OK',
                "disconnected",
            ],
        )

    def test_with_a_tray_that_came_later_a_close_hides(self):
        run, window = self.start()
        trayer = start_trayer(self.workdir)
        self.addCleanup(stop_process, trayer)
        # Qt docks the icon once it sees the tray appear.
        icons = wait_until("velmora's icon in the tray", self.screen.tray_icons, DEADLINE)
        self.assertEqual(len(icons), 1, icons)

        self.close_to_tray(window)
        choose_from_tray(self.screen, 0)  # "Launch Velmora"
        wait_until("the window to come back", lambda: self.screen.viewable(window), DEADLINE)
        self.assertTrue(run.running())
        self.assertNotIn("disconnected", run.sim.lines)

        # Once the tray has gone, the next close ends the program.
        stop_process(trayer)
        wait_until("the tray to go", lambda: self.screen.tray_owner() == 0, DEADLINE)
        self.screen.request_close(window)
        self.assertEndedLikeQuit(run, "the close request without a tray")


if __name__ == "__main__":
    VelmoraCase.velmora, VelmoraCase.sim = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
