#!/usr/bin/python3
"""velmora's tray where the desktop hosts tray icons over D-Bus
(StatusNotifierItem, menus over com.canonical.dbusmenu), as KDE Plasma and
GNOME with the AppIndicator extension do. The desktop is played by
statusnotifier.py on a private session bus; there is no XEmbed tray.

Usage: velmora_statusnotifier_test.py VELMORA SIM [unittest arguments]
(under tests/with-x.sh, without a tray host)
"""

import os
import subprocess
import sys
import unittest

from desktop.velmora import PopupWatch, menu_entries, wait_popup
from desktop.waiting import DEADLINE, wait_until
from statusnotifier import StatusNotifierDesktop
from velmoracase import VelmoraCase

LAUNCH, QUIT = "Launch Velmora", "Quit"


def entry_id(layout, label):
    return next(entry for entry, properties in layout if properties.get("label") == label)


class StatusNotifierTest(VelmoraCase):
    def start_on_bus(self, serve_now=True):
        """The desktop's bus and velmora on it; (desktop, run, main window)."""
        desktop = StatusNotifierDesktop(self.workdir, serve_now).start()
        self.addCleanup(desktop.close)
        environment = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=desktop.address)
        if "ASAN_OPTIONS" in environment:
            # What Qt makes for the menu it exports belongs to the tray icon,
            # which lives until the end by design. The fast unwinder stops in
            # Qt's code, which keeps no frame pointers, so the leak report's
            # stacks would not reach the suppression that names the icon.
            environment["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        run, window = self.start(environment=environment)
        return desktop, run, window

    def test_item_menu_and_balloon(self):
        desktop, _, _ = self.start_on_bus()
        item = desktop.wait_item(10)
        layout = desktop.menu_layout(item)
        shown = [properties.get("label", properties.get("type")) for _, properties in layout]
        self.assertEqual(shown, [LAUNCH, "separator", QUIT])
        for _, properties in layout:
            self.assertTrue(properties.get("visible", True), properties)
            self.assertNotIn("shortcut", properties)

        (balloon,) = desktop.wait_notifications(1, 10)
        self.assertEqual(balloon.summary, "Velmora")
        self.assertEqual(balloon.body, "Click on the velmora icon to launch velmora")
        self.assertEqual(balloon.app_icon, "dialog-information")  # the information icon
        self.assertEqual(balloon.expire_timeout, 3000)
        # Once only, at start.
        desktop.menu_layout(item)
        self.assertEqual(len(desktop.notifications), 1, desktop.notifications)

    def test_each_activation_pops_up_the_menu_at_the_cursor(self):
        desktop, run, _ = self.start_on_bus()
        item = desktop.wait_item(10)
        # A left click, a middle click and a context request on the host's
        # icon, which the host places apart from the cursor: the menu comes
        # up where the cursor is, whatever the host says.
        icon = (1200, 12)
        for method, cursor in (
            ("Activate", (300, 400)),
            ("SecondaryActivate", (520, 260)),
            ("ContextMenu", (700, 610)),
        ):
            with self.subTest(method=method):
                subprocess.run(
                    ["xdotool", "mousemove", "--sync", *map(str, cursor)], check=True, timeout=10
                )
                before = self.screen.top_level_popups()
                # Each menu but the first opens right after Escape closed the
                # one before, as a user who opens it again quickly does.
                watch = PopupWatch()
                self.addCleanup(watch.close)
                desktop.activate(item, method, *icon)
                try:
                    menu = wait_popup(self.screen, before, watch=watch)
                    self.assertEqual(self.screen.geometry(menu)[:2], cursor)
                    menu_entries(self.screen, menu, 2, watch=watch)  # "Launch Velmora", "Quit"
                finally:
                    subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=10)
                    wait_until(
                        "the menu to close",
                        lambda: not self.screen.top_level_popups() - before,
                        DEADLINE,
                    )
        self.assertTrue(run.running())

    def test_launch_brings_the_window_back_and_quit_ends(self):
        desktop, run, window = self.start_on_bus()
        item = desktop.wait_item(10)
        layout = desktop.menu_layout(item)
        self.close_to_tray(window)
        self.assertTrue(run.running())

        desktop.menu_clicked(item, entry_id(layout, LAUNCH))
        wait_until("the window to come back", lambda: self.screen.viewable(window), DEADLINE)

        self.close_to_tray(window)
        desktop.menu_clicked(item, entry_id(layout, QUIT))
        self.assertEndedLikeQuit(run, '"Quit"')

    def test_a_host_that_comes_after_velmora_gets_no_item(self):
        # Qt asks for a host once, when the icon is made; without one, and
        # without an XEmbed tray, the first close ends the program.
        desktop, run, window = self.start_on_bus(serve_now=False)
        desktop.serve()
        self.screen.request_close(window)
        self.assertEndedLikeQuit(run, "the close request")
        self.assertEqual(desktop.items, [])


if __name__ == "__main__":
    VelmoraCase.velmora, VelmoraCase.sim = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
