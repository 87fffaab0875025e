"""A picture drawn once, as layers of shapes and paints (icons.shapes),
and the three ways it is turned into an image file's content: palette
indices at the picture's own size (the crisp tray image), anti-aliased
RGBA at any icon size, and SVG."""

from icons.shapes import Ramp, hex_rgb


class Picture:
    """`layers`: (shape, paint) pairs, each painted over the ones before it.
    `view`: (x, y, side), the square of drawing coordinates that an icon
    shows. `width`, `height`, `palette` and `background` (a palette index)
    are needed only for the indexed rendering."""

    def __init__(self, layers, view, palette=(), width=None, height=None, background=None):
        self.layers = list(layers)
        self.view = view
        self.palette = list(palette)
        self.width, self.height, self.background = width, height, background

    def colour(self, paint, y):
        """The (r, g, b) a paint gives at height `y`."""
        if isinstance(paint, str):
            return hex_rgb(paint)
        return self.palette[self.index(paint, y)]

    @staticmethod
    def index(paint, y):
        return paint.index_at(y) if isinstance(paint, Ramp) else paint

    def indexed(self):
        """Palette indices, row by row: a pixel takes the paint of the last
        layer whose shape holds its centre, (x, y) in drawing coordinates."""
        pixels = bytearray([self.background]) * (self.width * self.height)
        for shape, paint in self.layers:
            x0, y0, x1, y1 = shape.bounds()
            for y in range(max(0, int(y0)), min(self.height, int(y1) + 1)):
                for x in range(max(0, int(x0)), min(self.width, int(x1) + 1)):
                    if shape.contains(x, y):
                        pixels[y * self.width + x] = self.index(paint, y)
        return pixels

    def rgba(self, size):
        """A size x size icon of the view: (r, g, b, a) per pixel, from 0 to
        1, each layer blended over the ones before it by how much of the
        pixel its shape covers."""
        vx, vy, side = self.view
        scale = size / side
        pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
        for shape, paint in self.layers:
            x0, y0, x1, y1 = shape.bounds()
            for py in range(
                max(0, int((y0 - vy) * scale) - 1), min(size, int((y1 - vy) * scale) + 2)
            ):
                y = vy + (py + 0.5) / scale
                r, g, b = (c / 255.0 for c in self.colour(paint, y))
                for px in range(
                    max(0, int((x0 - vx) * scale) - 1), min(size, int((x1 - vx) * scale) + 2)
                ):
                    d = shape.distance(vx + (px + 0.5) / scale, y) * scale
                    cover = min(1.0, max(0.0, 0.5 - d))
                    if cover <= 0.0:
                        continue
                    dst = pixels[py * size + px]
                    a = cover + dst[3] * (1.0 - cover)
                    for i, c in enumerate((r, g, b)):
                        dst[i] = (c * cover + dst[i] * dst[3] * (1.0 - cover)) / a
                    dst[3] = a
        return pixels

    def svg(self, side=256):
        """The view as an SVG document `side` units wide; a ramp becomes a
        linear gradient from its first colour to its last."""
        vx, vy, view_side = self.view

        def length(v):
            return "%g" % round(v * side / view_side, 2)

        def place(v, axis):
            return length(v - (vx, vy)[axis])

        def hex_of(rgb):
            return "#%02x%02x%02x" % tuple(rgb)

        gradients, parts = [], []
        for shape, paint in self.layers:
            if isinstance(paint, Ramp):
                name = "ramp%d" % len(gradients)
                gradients.append(
                    '<linearGradient id="%s" gradientUnits="userSpaceOnUse" x1="0" y1="%s" '
                    'x2="0" y2="%s"><stop offset="0" stop-color="%s"/>'
                    '<stop offset="1" stop-color="%s"/></linearGradient>'
                    % (
                        name,
                        place(paint.top, 1),
                        place(paint.bottom, 1),
                        hex_of(self.palette[paint.first]),
                        hex_of(self.palette[paint.first + paint.steps - 1]),
                    )
                )
                fill = "url(#%s)" % name
            elif isinstance(paint, str):
                fill = paint
            else:
                fill = hex_of(self.palette[paint])
            parts.append(shape.svg(fill, place, length))
        head = [
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'viewBox="0 0 %d %d">' % (side, side, side, side)
        ]
        if gradients:
            head.append("<defs>" + "".join(gradients) + "</defs>")
        return "\n".join(head + parts + ["</svg>"]) + "\n"
