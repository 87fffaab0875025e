"""The Clear figure: how long after a click on "Clear receive stats" both of
tovrel's counters show, on the X server's pixels, a count begun after the
click, while both ends of its connection send and read without pause.

A count begun after the click holds no more than the bytes the relay can
have received in its direction since: what the sending end has sent by the
time the screen is read, less what the other end had received before the
click (the relay had received at least that much by then). The click comes
once both counters show COUNT_CEILING, where tovrel stops counting; left as
it was, a counter shows that value from then on (one that went on counting
past it instead would show a sign, or more, until as much again had gone).
So while fewer bytes than COUNT_CEILING can have gone each way since the
click, a counter that shows no more than what went its way has restarted.
Once as many can have gone some way, a restarted count could be back at
COUNT_CEILING: a click whose restart has not shown by then is not seen.

Nothing here touches the X server: run_bench.py reads the screen and the
peers and hands the figures to these functions."""

import collections
import time

# tovrel's counters are 32-bit signed and stop at the largest such value.
COUNT_CEILING = 2147483647
# How long a click may take to show before it counts as not seen, should
# the relay slow down so much that the bytes never end the wait.
SEEN_WITHIN_S = 10.0
# Typed into an entry of the window, it shows each digit as the window's font
# draws it, and the first one twice, so that a text still being drawn is told
# from a finished one.
SAMPLE_TEXT = "01234567890"
# Pixels per digit in the window's font (DejaVu Sans, 10 pt); every digit
# has the same advance. The same as tests/desktop/tovrel_screen.py's, kept
# here so that this module needs no X libraries.
DIGIT_ADVANCE = 9

SEEN, WAITING, TOO_LATE = "seen", "waiting", "too late"

# What the peers tell: bytes sent and received by each end so far.
Counts = collections.namedtuple("Counts", "client_sent client_received server_sent server_received")


class SampleError(Exception):
    pass


def cut(data, height, advance=DIGIT_ADVANCE):
    """The pixels of a text band (32 bits each, `height` rows) cut into
    windows one advance wide, from the band's left edge; each window's rows
    follow each other."""
    stride = len(data) // height
    step = 4 * advance
    return [
        b"".join(
            data[row * stride + i * step : row * stride + (i + 1) * step] for row in range(height)
        )
        for i in range(stride // step)
    ]


class DigitReader:
    """Reads whole numbers from a text band of the window, from the band's
    pixels showing SAMPLE_TEXT in the same font and column.

    A digit's ink lies within one advance that begins a pixel left of the
    digit's place: a 0, a 4, an 8 or a 9 reaches a pixel into the place of
    the digit before. With the band grabbed from a pixel left of the text,
    each window of one advance holds one digit alone, drawn alike whatever
    stands beside it, and is compared whole with the sample's."""

    def __init__(self, sample, height):
        windows = cut(sample, height)
        if len(windows) < len(SAMPLE_TEXT) + 1:
            raise SampleError("the sample band is too narrow for %s" % SAMPLE_TEXT)
        digits, blank = windows[:10], windows[-1]
        if len(set(digits)) != 10 or windows[10] != windows[0]:
            raise SampleError("the sample band does not show %s whole" % SAMPLE_TEXT)
        if blank in digits:
            raise SampleError("the sample band ends in a digit")
        self.height = height
        self.blank = blank
        self.digit_of = {glyph: digit for digit, glyph in zip("0123456789", digits)}

    def read(self, data):
        """The number the band shows, or None when it shows anything else: no
        text, a sign, a glyph other than the sample's digits or part of one,
        or ink after the number."""
        windows = cut(data, self.height)
        text = ""
        for i, window in enumerate(windows):
            if window == self.blank:
                break
            digit = self.digit_of.get(window)
            if digit is None:
                return None
            text += digit
        else:
            return None
        if not text or any(window != self.blank for window in windows[i + 1 :]):
            return None
        return int(text)


def relayed_since(before, now):
    """The most each counter can have counted between two readings of the
    peers, local then remote: "Local port recv stats" counts what the relay
    receives from the remote end (the server), "Remote port recv stats" what
    it receives from the local client."""
    return (
        now.server_sent - before.client_received,
        now.client_sent - before.server_received,
    )


def judge(shown, relayed, at_click):
    """SEEN when both counters show a count begun after the click; TOO_LATE
    once that can no longer be told, since as much has gone some way as its
    counter showed at the click; WAITING otherwise. `shown` holds None for a
    counter that shows no number that can be read."""
    if any(most >= before for most, before in zip(relayed, at_click)):
        return TOO_LATE
    if all(value is not None and value <= most for value, most in zip(shown, relayed)):
        return SEEN
    return WAITING


def time_clear(press, shown, counts, at_click, clock=time.monotonic, within=SEEN_WITHIN_S):
    """Milliseconds from the click that `press` makes (it returns the click's
    time on `clock`) to the first reading of the screen, `shown`, at which
    both counters show a count begun after it; None when that is not seen.
    The peers are read, with `counts`, before the click and after each
    reading of the screen, so that what they tell bounds what the relay can
    have received in between."""
    before = counts()
    clicked = press()
    while True:
        values = shown()
        read_at = clock()
        verdict = judge(values, relayed_since(before, counts()), at_click)
        if verdict == SEEN:
            return (read_at - clicked) * 1000
        if verdict == TOO_LATE or read_at - clicked > within:
            return None
