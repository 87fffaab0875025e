#!/usr/bin/python3
"""The Clear figure's method without an X server: numbers read from a band
of glyphs, the bound on what a restarted counter can show, and the timing of
one click against a relay simulated in steps of the reading's clock, where a
Clear that does not restart both counters comes back as not seen."""

import os
import sys
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import clear_figure  # noqa: E402
from clear_figure import COUNT_CEILING, SEEN, TOO_LATE, WAITING, Counts  # noqa: E402

HEIGHT = 4
ADVANCE = clear_figure.DIGIT_ADVANCE
WINDOWS = 14  # the band of the window holds 41, and 2 pixels more
WHITE = b"\xff\xff\xff\x00"


def glyph(shade):
    """One window of pixels, each row `ADVANCE` pixels, unlike any other shade's."""
    return [
        b"".join(bytes((shade, (shade * (x + 3) + row) % 256, 40, 0)) for x in range(ADVANCE))
        for row in range(HEIGHT)
    ]


GLYPHS = {c: glyph(10 + 20 * i) for i, c in enumerate("0123456789-")}
BLANK = [WHITE * ADVANCE] * HEIGHT


def band(text, spare_pixels=2, damaged=None):
    """The pixels of a band showing `text` from its left edge; the window
    `damaged` has its right half blank, as a glyph drawn in part."""
    windows = [GLYPHS[c] for c in text] + [BLANK] * (WINDOWS - len(text))
    if damaged is not None:
        half = ADVANCE // 2 * 4
        windows[damaged] = [g[:half] + b[half:] for g, b in zip(GLYPHS[text[damaged]], BLANK)]
    return b"".join(
        b"".join(window[row] for window in windows) + WHITE * spare_pixels for row in range(HEIGHT)
    )


SAMPLE = band(clear_figure.SAMPLE_TEXT)


class Digits(unittest.TestCase):
    def test_reads_what_the_band_shows(self):
        reader = clear_figure.DigitReader(SAMPLE, HEIGHT)
        # (text shown, the window drawn in part if any, the number read)
        cases = [
            ("0", None, 0),
            ("7", None, 7),
            ("2147483647", None, 2147483647),
            ("1010101", None, 1010101),
            ("0000000000", None, 0),
            ("", None, None),
            ("-5", None, None),  # a sign: no count tovrel shows
            ("12-3", None, None),
            ("2147483647", 9, None),
            ("9" * WINDOWS, None, None),  # no end to the number in the band
        ]
        for text, damaged, value in cases:
            with self.subTest(text=text, damaged=damaged):
                self.assertEqual(reader.read(band(text, damaged=damaged)), value)

    def test_ink_after_the_number_is_no_number(self):
        reader = clear_figure.DigitReader(SAMPLE, HEIGHT)
        windows = [GLYPHS["1"], GLYPHS["2"], BLANK, GLYPHS["3"]] + [BLANK] * (WINDOWS - 4)
        data = b"".join(b"".join(w[row] for w in windows) + WHITE * 2 for row in range(HEIGHT))
        self.assertIsNone(reader.read(data))

    def test_a_sample_not_drawn_whole_is_refused(self):
        cases = [
            ("the closing 0 not drawn yet", band("0123456789")),
            ("two places alike", band("0123456780")),
            ("the closing 0 drawn in part", band("01234567890", damaged=10)),
            ("no blank at its end", band("01234567890" + "1" * (WINDOWS - 11))),
            ("too narrow", band("0123456789")[: HEIGHT * 10 * ADVANCE * 4]),
        ]
        for what, data in cases:
            with self.subTest(what):
                with self.assertRaises(clear_figure.SampleError):
                    clear_figure.DigitReader(data, HEIGHT)


class Bound(unittest.TestCase):
    def test_relayed_since_takes_each_counters_direction(self):
        # Local port recv stats counts what comes from the server, Remote port
        # recv stats what comes from the client; unequal figures tell them apart.
        before = Counts(client_sent=1000, client_received=300, server_sent=700, server_received=50)
        now = Counts(client_sent=9000, client_received=800, server_sent=4000, server_received=600)
        self.assertEqual(clear_figure.relayed_since(before, now), (4000 - 300, 9000 - 50))

    def test_judge(self):
        c = COUNT_CEILING
        cases = [
            ("both restarted", (10, 20), (100, 100), SEEN),
            ("both at their bound", (100, 100), (100, 100), SEEN),
            ("one not restarted yet", (10, c), (100, 100), WAITING),
            ("neither restarted yet", (c, c), (100, 100), WAITING),
            ("above what came since", (101, 20), (100, 100), WAITING),
            ("one shows no number", (None, 20), (100, 100), WAITING),
            ("as much came as shown at the click", (10, 20), (c, 100), TOO_LATE),
            ("more came than shown at the click", (10, 20), (100, c + 5), TOO_LATE),
        ]
        for what, shown, relayed, verdict in cases:
            with self.subTest(what):
                self.assertEqual(clear_figure.judge(shown, relayed, (c, c)), verdict)


class SimulatedRelay:
    """A relay under full two-way load, on a clock that moves on by `step`
    seconds at each reading of the screen. `rate` bytes a second go each
    way, `in_flight` of them sit in the sockets on each side of the relay.
    A Clear comes `clear_after` seconds after the click for the counters in
    `restarts`; the screen shows the counters as they were `paint_lag`
    seconds before. Counters stop at COUNT_CEILING unless they `wrap` as
    32-bit signed numbers; a negative one shows as no number, as a sign
    does on the screen."""

    def __init__(
        self,
        rate=1.3e9,
        in_flight=4 << 20,
        clear_after=0.002,
        paint_lag=0.035,
        restarts=("local", "remote"),
        wrap=False,
        step=0.0005,
    ):
        self.rate, self.in_flight, self.clear_after = rate, in_flight, clear_after
        self.paint_lag, self.restarts, self.wrap, self.step = paint_lag, restarts, wrap, step
        self.now, self.clicked = 100.0, None

    def clock(self):
        return self.now

    def press(self):
        self.clicked = self.now
        return self.now

    def received_by_relay(self, t):
        """What the relay has received each way by time t."""
        return self.rate * t

    def counts(self):
        got = self.received_by_relay(self.now)
        return Counts(
            client_sent=int(got + self.in_flight),
            client_received=int(got - self.in_flight),
            server_sent=int(got + self.in_flight),
            server_received=int(got - self.in_flight),
        )

    def counter(self, name, t):
        """A counter's value at time t: COUNT_CEILING at the click, and from
        then on more, or a count begun at its restart."""
        cleared_at = self.clicked + self.clear_after
        if name in self.restarts and t >= cleared_at:
            return int(self.received_by_relay(t) - self.received_by_relay(cleared_at))
        count = COUNT_CEILING + max(
            0, int(self.received_by_relay(t) - self.received_by_relay(self.clicked))
        )
        if self.wrap:
            count = (count + 2**31) % 2**32 - 2**31
            return count if count >= 0 else None
        return min(count, COUNT_CEILING)

    def shown(self):
        self.now += self.step
        painted = self.now - self.paint_lag
        return self.counter("local", painted), self.counter("remote", painted)


def time_clear(relay):
    ceiling = (COUNT_CEILING, COUNT_CEILING)
    return clear_figure.time_clear(relay.press, relay.shown, relay.counts, ceiling, relay.clock)


class OneClick(unittest.TestCase):
    def test_time_from_the_click_to_both_restarts_shown(self):
        cases = [
            ("shown at once", dict(clear_after=0.0005, paint_lag=0.0), 1.0),
            ("shown at the next repaint", {}, 37.0),
            ("a slow relay", dict(rate=50e6, paint_lag=0.1), 102.0),
            ("much in flight", dict(in_flight=64 << 20), 37.0),
        ]
        for what, setting, ms in cases:
            with self.subTest(what):
                self.assertAlmostEqual(time_clear(SimulatedRelay(**setting)), ms, delta=1.0)

    def test_a_restart_not_shown_is_not_seen(self):
        cases = [
            ("Clear restarts nothing", dict(restarts=())),
            ("Clear restarts the local counter alone", dict(restarts=("local",))),
            ("Clear restarts the remote counter alone", dict(restarts=("remote",))),
            ("counters that wrap, and a Clear that restarts nothing", dict(restarts=(), wrap=True)),
            ("shown only after the bound of bytes", dict(paint_lag=2.0)),
        ]
        for what, setting in cases:
            with self.subTest(what):
                relay = SimulatedRelay(**setting)
                self.assertIsNone(time_clear(relay))
                # Ended by the bytes: the restart could no longer be told.
                self.assertLess(relay.now - relay.clicked, COUNT_CEILING / relay.rate + 0.01)

    def test_a_relay_that_stalls_ends_the_wait_in_its_time(self):
        relay = SimulatedRelay(rate=1.0, clear_after=20.0, step=0.01)
        self.assertIsNone(time_clear(relay))
        waited = relay.now - relay.clicked
        self.assertGreater(waited, clear_figure.SEEN_WITHIN_S)
        self.assertLess(waited, clear_figure.SEEN_WITHIN_S + 0.05)


if __name__ == "__main__":
    unittest.main()
