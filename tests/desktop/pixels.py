"""Reading a grabbed screen area: its colours, the bands of rows that hold
text or a highlight, and where a large white area starts."""

from desktop.waiting import Failure


class Image:
    """A grabbed screen area: 32 bits per pixel, blue, green, red, unused."""

    def __init__(self, data, width, height):
        if len(data) != width * height * 4:
            raise Failure(f"unexpected screen format: {len(data)} bytes for {width}x{height}")
        self.data, self.width, self.height = data, width, height

    def rgb(self, x, y):
        i = (y * self.width + x) * 4
        return (self.data[i + 2], self.data[i + 1], self.data[i])

    def is_white(self, x, y):
        return min(self.rgb(x, y)) >= 254  # the tab page itself is a near white

    def is_ink(self, x, y):
        """Dark enough to be text drawn on a light background."""
        return max(self.rgb(x, y)) < 128

    def bands(self, x0, x1, y0, y1, test):
        """Runs of rows [start, end) in which some pixel of x0..x1 passes `test`."""
        runs, start = [], None
        for y in range(y0, y1):
            hit = any(test(x, y) for x in range(x0, x1))
            if hit and start is None:
                start = y
            elif not hit and start is not None:
                runs.append((start, y))
                start = None
        if start is not None:
            runs.append((start, y1))
        return runs

    def white_area(self, min_width, min_height):
        """Top-left corner of the first white area of at least that size."""
        for y in range(self.height - min_height):
            x = 0
            while x < self.width - min_width:
                if not self.is_white(x, y):
                    x += 1
                    continue
                run = 0
                while x + run < self.width and self.is_white(x + run, y):
                    run += 1
                if run >= min_width and all(
                    self.is_white(x + dx, y + dy)
                    for dy in range(0, min_height, 7)
                    for dx in range(0, min_width, 13)
                ):
                    return (x, y)
                x += run
        return None
