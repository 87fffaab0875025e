#!/usr/bin/python3
"""Only the drive the user picked is unmounted. Once an unmount has taken its
row out of the list, nothing in the list is current, so a press of "Unmount
device" that nobody aimed at a row (the second click of a double click, a
click made while the window waited for the client) raises the "Unmount
device" box and sends nothing; a row clicked during the wait is the one the
next press unmounts. Real clicks, under a window manager.

Usage: velmora_aim_test.py VELMORA SIM [unittest arguments]  (under tests/with-x.sh --wm)
"""

import sys
import time
import unittest

from desktop.velmora import VelmoraWindow, answer_box, fail_on_boxes, list_devices, select_row
from desktop.waiting import DEADLINE, wait_until
from velmoracase import VelmoraCase

DEVICES = ["alpha", "bravo", "charlie", "delta"]


class AimTest(VelmoraCase):
    def start_listed(self, *sim_args):
        args = [a for name in DEVICES for a in ("--device", name)] + list(sim_args)
        run, window_id = self.start(*args)
        window = VelmoraWindow(self.screen, window_id)
        rows = list_devices(self.screen, window, run.sim, len(DEVICES))
        return run, window, rows

    def requests(self, run, mark=0):
        return [line for line in run.sim.lines[mark:] if line.startswith("request")]

    def assertBoxAndOnlyTheRequest(self, run, mark, device):
        """The "Unmount device" box is up; once answered, the client has had
        one request since `mark`, for `device`."""
        box = self.screen.find_window("Unmount device", None)
        answer_box(self.screen, box)
        time.sleep(0.5)  # a request sent wrongly would have arrived by now
        self.assertEqual(self.requests(run, mark), [f'request: unmount "{device}"'])

    def assertClientStillHas(self, run, window, names):
        """The list on the screen, and the client's own when asked anew."""
        wait_until(
            f"{len(names)} rows in the list",
            lambda: len(window.text_rows()) == len(names),
            DEADLINE,
        )
        self.assertEqual(window.highlighted_rows(), [], "a row is shown selected")
        mark = run.sim.mark()
        list_devices(self.screen, window, run.sim, len(names))
        answer = run.sim.wait_line(r"^answer: list ", DEADLINE, mark)
        self.assertEqual(
            answer, f"answer: list of {len(names)} " + " ".join(f'"{name}"' for name in names)
        )

    def test_a_double_click_unmounts_the_picked_drive_alone(self):
        run, window, rows = self.start_listed()
        select_row(window, 0, rows)
        mark = run.sim.mark()
        window.press_unmount(repeat=2, delay_ms=120)
        run.sim.wait_line(r"^answer: unmount ", DEADLINE, mark)
        self.assertBoxAndOnlyTheRequest(run, mark, "alpha")
        self.assertClientStillHas(run, window, DEVICES[1:])

    def test_a_click_during_the_wait_raises_the_box(self):
        run, window, rows = self.start_listed("--delay", "alpha=5")
        select_row(window, 0, rows)
        mark = run.sim.mark()
        window.press_unmount()
        run.sim.wait_line(r"^waiting 5 s before answering$", DEADLINE, mark)
        time.sleep(2)
        window.press_unmount()
        self.assertFalse(
            any(line.startswith("answer") for line in run.sim.lines[mark:]),
            "the second click came after the answer",
        )
        run.sim.wait_line(r"^answer: unmount ", DEADLINE, mark)
        self.assertBoxAndOnlyTheRequest(run, mark, "alpha")
        self.assertClientStillHas(run, window, DEVICES[1:])

    def test_a_row_clicked_during_the_wait_is_unmounted_next(self):
        # The row clicked lies above the one taken out, so it stays in place.
        run, window, rows = self.start_listed("--delay", "charlie=3")
        select_row(window, 2, rows)
        mark = run.sim.mark()
        window.press_unmount()
        run.sim.wait_line(r"^waiting 3 s before answering$", DEADLINE, mark)
        top, bottom = rows[0]
        window.click_list_at((top + bottom) // 2)
        window.press_unmount()
        wait_until(
            "both unmounts answered",
            lambda: len(
                [line for line in run.sim.lines[mark:] if line.startswith("answer: unmount")]
            )
            == 2,
            DEADLINE,
        )
        self.assertEqual(
            self.requests(run, mark), ['request: unmount "charlie"', 'request: unmount "alpha"']
        )
        fail_on_boxes(self.screen)
        self.assertClientStillHas(run, window, ["bravo", "delta"])


if __name__ == "__main__":
    VelmoraCase.velmora, VelmoraCase.sim = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
