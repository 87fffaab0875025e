"""The shapes the project's pictures are drawn with, and the paints that
fill them. Each shape answers two questions: whether a point lies in it,
edges included (a crisp picture lights the pixels whose centres do), and
how far a point lies from its edge, negative inside (an anti-aliased
picture blends by that distance). Coordinates are the drawing's own, y
growing downwards as in GIF, PNG and SVG.

A paint is a colour written "#rrggbb", the index of a colour in the
picture's palette, or a Ramp of palette entries.
"""

import math


class RoundedRect:
    def __init__(self, left, top, right, bottom, radius):
        self.left, self.top, self.right, self.bottom = left, top, right, bottom
        self.radius = radius

    def contains(self, x, y):
        if not (self.left <= x <= self.right and self.top <= y <= self.bottom):
            return False
        cx = min(max(x, self.left + self.radius), self.right - self.radius)
        cy = min(max(y, self.top + self.radius), self.bottom - self.radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= self.radius**2

    def distance(self, x, y):
        r = self.radius
        hx = (self.right - self.left) / 2 - r
        hy = (self.bottom - self.top) / 2 - r
        dx = abs(x - (self.left + self.right) / 2) - hx
        dy = abs(y - (self.top + self.bottom) / 2) - hy
        outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
        return outside + min(max(dx, dy), 0.0) - r

    def bounds(self):
        return self.left, self.top, self.right, self.bottom

    def svg(self, fill, place, length):
        return '<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"/>' % (
            place(self.left, 0),
            place(self.top, 1),
            length(self.right - self.left),
            length(self.bottom - self.top),
            length(self.radius),
            fill,
        )


class Circle:
    def __init__(self, cx, cy, radius):
        self.cx, self.cy, self.radius = cx, cy, radius

    def contains(self, x, y):
        return (x - self.cx) ** 2 + (y - self.cy) ** 2 <= self.radius**2

    def distance(self, x, y):
        return math.hypot(x - self.cx, y - self.cy) - self.radius

    def bounds(self):
        r = self.radius
        return self.cx - r, self.cy - r, self.cx + r, self.cy + r

    def svg(self, fill, place, length):
        return '<circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (
            place(self.cx, 0),
            place(self.cy, 1),
            length(self.radius),
            fill,
        )


class Polygon:
    """A convex polygon, its corners in either winding order."""

    def __init__(self, *points):
        self.points = tuple(points)

    def contains(self, x, y):
        def side(p, q):
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

        p, n = self.points, len(self.points)
        sides = [side(p[i], p[(i + 1) % n]) for i in range(n)]
        return not (any(s < 0 for s in sides) and any(s > 0 for s in sides))

    def distance(self, x, y):
        # The largest distance to the lines of its edges: exact inside, and
        # close enough outside for a one-pixel blend.
        p, n = self.points, len(self.points)
        area = sum(p[i][0] * p[(i + 1) % n][1] - p[(i + 1) % n][0] * p[i][1] for i in range(n))
        turn = 1.0 if area > 0 else -1.0
        worst = -1e9
        for i in range(n):
            (ax, ay), (bx, by) = p[i], p[(i + 1) % n]
            ex, ey = bx - ax, by - ay
            length = math.hypot(ex, ey)
            worst = max(worst, turn * ((x - ax) * ey - (y - ay) * ex) / length)
        return worst

    def bounds(self):
        xs, ys = [q[0] for q in self.points], [q[1] for q in self.points]
        return min(xs), min(ys), max(xs), max(ys)

    def svg(self, fill, place, length):
        points = " ".join("%s,%s" % (place(x, 0), place(y, 1)) for x, y in self.points)
        return '<polygon points="%s" fill="%s"/>' % (points, fill)


class Ramp:
    """`steps` consecutive palette entries from `first` on, shading a shape
    from `top` (the first entry) down to `bottom` (the last)."""

    def __init__(self, first, steps, top, bottom):
        self.first, self.steps, self.top, self.bottom = first, steps, top, bottom

    def index_at(self, y):
        t = min(1.0, max(0.0, (y - self.top) / (self.bottom - self.top)))
        return self.first + int(t * (self.steps - 1))


def hex_rgb(colour):
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))
