# The source images the producers' EPS files are made from, and the
# orientations a page may show them in.  Shared by the generator and the
# checker, so that both agree on every pixel.
#
# The images are small, of odd sizes (row padding shows at every bit depth),
# smooth like photographs rather than noise, and asymmetric under every turn
# and mirror, so that a file read upside down or turned can never pass.
import numpy as np

WIDTH, HEIGHT = 37, 23


def _grid(width, height):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    return x / (width - 1), y / (height - 1)


def grey(width=WIDTH, height=HEIGHT):
    """8-bit grey: a diagonal ramp with a soft ripple and a dark corner."""
    u, v = _grid(width, height)
    g = 30 + 170 * u + 45 * np.sin(6.0 * (u + 2 * v)) + 20 * v
    g -= 60 * np.exp(-((u - 0.15) ** 2 + (v - 0.2) ** 2) / 0.02)
    return np.clip(np.rint(g), 0, 255).astype(np.uint8)


def rgb(width=WIDTH, height=HEIGHT):
    """24-bit colour: three different smooth fields, so that a swap of two
    components, a turn or a mirror each change the pixels."""
    u, v = _grid(width, height)
    r = 20 + 220 * u
    g = 235 - 200 * v + 15 * np.sin(9 * u)
    b = 128 + 100 * np.sin(4.5 * u + 1) * np.cos(3.5 * v)
    out = np.stack([r, g, b], axis=-1)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def bilevel(width=WIDTH, height=HEIGHT):
    """1-bit: the grey picture through a 4x4 ordered dither; True is white."""
    bayer = np.array([[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]])
    threshold = (bayer + 0.5) * 16
    ys, xs = np.mgrid[0:height, 0:width]
    return grey(width, height) > threshold[ys % 4, xs % 4]


def cmyk(width=WIDTH, height=HEIGHT):
    """32-bit CMYK, ink amounts (0 = no ink), each component its own field."""
    u, v = _grid(width, height)
    c = 230 * u
    m = 200 * v + 20 * np.sin(7 * u)
    y = 120 + 100 * np.cos(5 * u + 3 * v)
    k = 90 * u * v
    out = np.stack([c, m, y, k], axis=-1)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def quantised_rgb(width=WIDTH, height=HEIGHT):
    """The colour picture in the 216 colours of a 6x6x6 cube, so that a
    palette format such as GIF holds it exactly."""
    return ((rgb(width, height).astype(np.int32) + 25) // 51 * 51).astype(np.uint8)


# Orientations: how the page shows the source.  Each maps a source array
# (rows, columns[, components]) to the array as the page shows it.
ORIENTATIONS = {
    "none": lambda a: a,
    "rot90cw": lambda a: np.rot90(a, -1),
    "rot180": lambda a: np.rot90(a, 2),
    "rot90ccw": lambda a: np.rot90(a, 1),
    "mirror-lr": lambda a: a[:, ::-1],
    "mirror-tb": lambda a: a[::-1],
    "transpose": lambda a: np.swapaxes(a, 0, 1),
    "transverse": lambda a: np.rot90(a, 2).swapaxes(0, 1),
}
