#!/usr/bin/python3
"""Test images for the adapters, made at test time: each one an EPS file
beside the pixels it holds.

    fixtures.py BUILD_DIR OUT_DIR

writes OUT_DIR/manifest.json, a list of records:
    name, path           the EPS file
    width, height, kind  kind: bilevel, grey, indexed, rgb, cmyk
    native               file of the rows as the filter delivers them (packed
                         1-bit rows, 4- or 8-bit grey, indices, RGB, CMYK)
    levels               file of one byte a sample: grey levels 0..255,
                         palette indices, colour samples as they are
    rgb                  file of the rows as 8-bit RGB
    palette              for indexed: [[r, g, b], ...]

Text EPS files are written here in the shape the filter's statement
analysis reads (`/w 37 def`, `{currentfile row readhexstring pop} image`);
one grey file is written by our own `epsfilter save`; DOS EPS files get their
TIFF preview from epstool (rendered by Ghostscript, or a palette TIFF that
Pillow writes).  "quadrants" is a larger RGB image of four flat colours, for
the clients that show or scale what they read.
"""
import json
import os
import subprocess
import sys

W, H = 37, 23  # odd sizes: 1- and 4-bit rows end inside a byte
QUADRANT_COLOURS = [(200, 30, 60), (20, 180, 90), (40, 70, 210), (230, 200, 20)]
QW, QH = 240, 160


def level(x, y, c):
    q = (x * 2 // W) + 2 * (y * 2 // H)
    return (q * 61 + c * 97 + x * 7 + y * 3 + (x ^ y) * c) & 0xFF


def pack(values, bits, width):
    """Rows of `bits`-bit samples packed most significant first."""
    rows = []
    per_row = len(values) // H if width is None else width
    for y in range(len(values) // per_row):
        acc = bytearray((per_row * bits + 7) // 8)
        for x in range(per_row):
            v = values[y * per_row + x]
            bit = x * bits
            acc[bit // 8] |= v << (8 - bits - bit % 8)
        rows.append(bytes(acc))
    return b"".join(rows)


def cmyk_to_rgb(c, m, y, k):
    return tuple(0 if v + k >= 255 else 255 - v - k for v in (c, m, y))


def text_eps(path, width, height, bits, comps, native):
    if comps == 1:
        string = "/row w %d mul 7 add 8 idiv string def\n" % bits
        statement = "w h %d [w 0 0 h neg 0 h] {currentfile row readhexstring pop} image\n" % bits
    else:
        string = "/row w %d mul string def\n" % comps
        statement = ("w h 8 [w 0 0 h neg 0 h] {currentfile row readhexstring pop} "
                     "false %d colorimage\n" % comps)
    digits = native.hex().upper()
    lines = "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    with open(path, "w") as f:
        f.write("%%!PS-Adobe-3.0 EPSF-3.0\n"
                "%%%%BoundingBox: 0 0 %d %d\n"
                "%%%%Creator: epsfilter adapter tests\n"
                "%%%%EndComments\n"
                "/w %d def\n/h %d def\n"
                "gsave\nw h scale\n" % (width, height, width, height))
        f.write(string + statement + lines + "\ngrestore\nshowpage\n%%EOF\n")


class Writer:
    def __init__(self, build, out):
        self.build = build
        self.out = out
        self.records = []

    def add(self, name, path, kind, width, height, native, levels, rgb, palette=None):
        files = {}
        for what, data in (("native", native), ("levels", levels), ("rgb", rgb)):
            files[what] = os.path.join(self.out, "%s.%s" % (name, what))
            with open(files[what], "wb") as f:
                f.write(data)
        assert len(rgb) == 3 * width * height, name
        self.records.append(dict(name=name, path=path, kind=kind, width=width, height=height,
                                 palette=palette or [], **files))

    def path(self, name):
        return os.path.join(self.out, name)


def make(build, out):
    os.makedirs(out, exist_ok=True)
    w = Writer(build, out)
    tool = os.path.join(build, "bin", "epsfilter")

    # 1-bit: stripes, a black left edge and a white right edge.
    bits = [0 if x == 0 else 1 if x == W - 1 else (1 if (x // 3 + y // 2) % 3 else 0)
            for y in range(H) for x in range(W)]
    native = pack(bits, 1, W)
    text_eps(w.path("bilevel.eps"), W, H, 1, 1, native)
    levels = bytes(255 * b for b in bits)
    w.add("bilevel", w.path("bilevel.eps"), "bilevel", W, H, native, levels,
          bytes(v for v in levels for _ in range(3)))

    # 4-bit grey: every level.
    grey4 = [(x + 3 * y) % 16 for y in range(H) for x in range(W)]
    native = pack(grey4, 4, W)
    text_eps(w.path("grey4.eps"), W, H, 4, 1, native)
    levels = bytes(17 * v for v in grey4)
    w.add("grey4", w.path("grey4.eps"), "grey", W, H, native, levels,
          bytes(v for v in levels for _ in range(3)))

    # 8-bit grey, RGB and CMYK.
    grey = bytes(level(x, y, 0) for y in range(H) for x in range(W))
    text_eps(w.path("grey.eps"), W, H, 8, 1, grey)
    w.add("grey", w.path("grey.eps"), "grey", W, H, grey, grey,
          bytes(v for v in grey for _ in range(3)))

    rgb = bytes(level(x, y, c) for y in range(H) for x in range(W) for c in range(3))
    text_eps(w.path("rgb.eps"), W, H, 8, 3, rgb)
    w.add("rgb", w.path("rgb.eps"), "rgb", W, H, rgb, rgb, rgb)

    cmyk = bytearray(level(x, y, c) for y in range(H) for x in range(W) for c in range(4))
    for i in range(0, W * H, 9):
        cmyk[4 * i:4 * i + 4] = b"\0\0\0\0"       # no ink: white
    cmyk[4:8] = b"\0\0\0\xff"                     # full black
    cmyk = bytes(cmyk)
    text_eps(w.path("cmyk.eps"), W, H, 8, 4, cmyk)
    w.add("cmyk", w.path("cmyk.eps"), "cmyk", W, H, cmyk, cmyk,
          b"".join(bytes(cmyk_to_rgb(*cmyk[i:i + 4])) for i in range(0, len(cmyk), 4)))

    # Grey written by our own tool, from a PGM.
    pgm = w.path("saved-source.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (W, H) + grey[::-1])
    subprocess.run([tool, "save", "-q", pgm, w.path("saved.eps")], check=True)
    w.add("saved", w.path("saved.eps"), "grey", W, H, grey[::-1], grey[::-1],
          bytes(v for v in grey[::-1] for _ in range(3)))

    # DOS EPS: previews rendered by Ghostscript through epstool...
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["epstool", "--quiet", "--add-tiff-preview", "--device", "tiff24nc",
                    w.path("rgb.eps"), w.path("dos-rgb.eps")], **quiet)
    w.add("dos-rgb", w.path("dos-rgb.eps"), "rgb", W, H, rgb, rgb, rgb)
    subprocess.run(["epstool", "--quiet", "--add-tiff-preview", "--device", "tiffgray",
                    w.path("grey.eps"), w.path("dos-grey.eps")], **quiet)
    w.add("dos-grey", w.path("dos-grey.eps"), "grey", W, H, grey, grey,
          bytes(v for v in grey for _ in range(3)))
    # ...and a palette preview of our own making.
    from PIL import Image
    indexed = Image.frombytes("RGB", (W, H), rgb).quantize(16)
    indexed.save(w.path("palette.tif"))
    palette = indexed.getpalette()[:3 * 256]
    indices = indexed.tobytes()
    entries = [palette[3 * i:3 * i + 3] for i in range(len(palette) // 3)]
    subprocess.run(["epstool", "--quiet", "--add-user-preview", w.path("palette.tif"),
                    w.path("rgb.eps"), w.path("dos-palette.eps")], **quiet)
    w.add("dos-palette", w.path("dos-palette.eps"), "indexed", W, H, indices, indices,
          b"".join(bytes(entries[i]) for i in indices), palette=entries)

    # Four flat colours, for the clients that show or scale the image.
    quad = bytes(c for y in range(QH) for x in range(QW)
                 for c in QUADRANT_COLOURS[(x * 2 // QW) + 2 * (y * 2 // QH)])
    text_eps(w.path("quadrants.eps"), QW, QH, 8, 3, quad)
    w.add("quadrants", w.path("quadrants.eps"), "rgb", QW, QH, quad, quad, quad)

    # Each file checked with our own tool: described as the record says.
    for r in w.records:
        info = subprocess.run([tool, "info", "--json", r["path"]], capture_output=True,
                              text=True, check=True).stdout
        described = json.loads(info)
        described = described[0] if isinstance(described, list) else described
        assert (described["width"], described["height"]) == (r["width"], r["height"]), (r, info)

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(w.records, f, indent=1)
    return w.records


def load(out):
    with open(os.path.join(out, "manifest.json")) as f:
        return json.load(f)


def read(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    make(sys.argv[1], sys.argv[2])
