"""velmora's picture, a drive with an eject mark above it, drawn once: the
tray image (velmora/resources/images/tools.gif, written by
packaging/make-tray-image.py) is its crisp rendering at its own 171 x 183
pixels, and the application icons (packaging/make-icons.py) are its
anti-aliased renderings, centred in a square.

Drawing coordinates are the tray image's pixels: (x, y) is the centre of
the pixel in column x, row y.
"""

from icons import imagefiles
from icons.pictures import Picture
from icons.shapes import Circle, Polygon, Ramp, RoundedRect

WIDTH = 171
HEIGHT = 183
TRANSPARENT = 255

# Palette indices of the flat colours; the shaded ramps come after them.
OUTLINE = 0
SLOT = 1
LED = 2
LED_RIM = 3
EJECT = 4
EJECT_EDGE = 5
LABEL = 6
FLAT_COLOURS = [
    (28, 36, 52),  # outline
    (16, 20, 28),  # slot
    (90, 220, 110),  # led
    (30, 110, 50),  # led rim
    (240, 140, 30),  # eject mark
    (150, 70, 10),  # eject edge
    (225, 230, 238),  # label
]
BODY_RAMP = 16  # first index of the body's shading, top to bottom
BODY_STEPS = 64
FACE_RAMP = BODY_RAMP + BODY_STEPS
FACE_STEPS = 32


def build_palette():
    palette = list(FLAT_COLOURS)
    palette += [(0, 0, 0)] * (BODY_RAMP - len(palette))
    for i in range(BODY_STEPS):  # steel blue, lighter at the top
        t = i / (BODY_STEPS - 1)
        palette.append((int(120 - 70 * t), int(150 - 80 * t), int(200 - 90 * t)))
    for i in range(FACE_STEPS):  # the darker front face
        t = i / (FACE_STEPS - 1)
        palette.append((int(60 - 25 * t), int(72 - 30 * t), int(100 - 40 * t)))
    while len(palette) < TRANSPARENT:  # unused entries: a grey ramp
        g = (len(palette) * 37) % 256
        palette.append((g, g, g))
    palette.append((255, 0, 255))  # transparent; never shown
    assert len(palette) == 256
    return palette


# The drive: a rounded box in the lower half, a 3-pixel outline, shaded over
# the box's whole height, with a darker front face.
BODY = RoundedRect(6, 96, 164, 176, 14)
FACE = RoundedRect(16, 138, 154, 168, 6)
LAYERS = [
    (BODY, OUTLINE),
    (RoundedRect(9, 99, 161, 173, 11), Ramp(BODY_RAMP, BODY_STEPS, BODY.top, BODY.bottom)),
    (FACE, Ramp(FACE_RAMP, FACE_STEPS, FACE.top, FACE.bottom)),
    # The eject mark: a triangle over a bar, centred above the drive, each
    # with a darker edge.
    (Polygon((85, 6), (25, 62), (145, 62)), EJECT_EDGE),
    (Polygon((85, 12), (31, 59), (139, 59)), EJECT),
    (RoundedRect(25, 70, 145, 86, 3), EJECT_EDGE),
    (RoundedRect(28, 73, 142, 83, 1), EJECT),
    # Details on the front face: the slot, a label and the activity light.
    (RoundedRect(28, 150, 109, 155, 0), SLOT),
    (RoundedRect(22, 108, 99, 127, 0), LABEL),
    (Circle(134, 153, 7), LED_RIM),
    (Circle(134, 153, 20**0.5), LED),
]

SIDE = max(WIDTH, HEIGHT)
PICTURE = Picture(
    LAYERS,
    view=(-0.5 - (SIDE - WIDTH) / 2, -0.5 - (SIDE - HEIGHT) / 2, SIDE),
    palette=build_palette(),
    width=WIDTH,
    height=HEIGHT,
    background=TRANSPARENT,
)


def tray_image_bytes():
    """The tray image: a 171 x 183 GIF89a, one frame, a 256-colour global
    palette whose last entry, 255, is the transparent colour."""
    return imagefiles.gif_bytes(PICTURE.indexed(), WIDTH, HEIGHT, PICTURE.palette, TRANSPARENT)
