#!/usr/bin/python3
"""Test images for the adapters: text EPS files in the shape the filter's
statement analysis reads (1-bit and 8-bit `image`, 3- and 4-component
`colorimage` with hexadecimal rows), each beside the pixels it holds.

    make_eps.py DIR

writes, for each kind, DIR/KIND.eps and DIR/KIND.raw (the rows as the
filter delivers them: packed 1-bit rows, one byte a grey pixel, three an RGB
pixel, four a CMYK pixel) and DIR/KIND.txt ("width height bits").  The
pixels follow a pattern with sharp edges and every level, so that a lost
row, a swapped channel or an inverted bit shows.
"""
import os
import sys

W, H = 37, 23  # odd sizes: rows of 1-bit images end inside a byte


def pattern(x, y, c):
    # Four quadrants of distinct colours, plus a gradient on every channel.
    q = (x * 2 // W) + 2 * (y * 2 // H)
    return (q * 61 + c * 97 + x * 7 + y * 3 + (x ^ y) * c) & 0xFF


def rows_of(kind):
    rows = []
    for y in range(H):
        if kind == "bilevel":
            bits = [1 if ((x // 3 + y // 2) % 3) else 0 for x in range(W)]
            bits[0] = 0          # a black left edge
            bits[-1] = 1         # a white right edge
            row = bytearray((W + 7) // 8)
            for x, b in enumerate(bits):
                if b:
                    row[x // 8] |= 0x80 >> (x % 8)
        else:
            n = {"grey": 1, "rgb": 3, "cmyk": 4}[kind]
            row = bytearray(pattern(x, y, c) for x in range(W) for c in range(n))
            if kind == "cmyk":
                # Keep some pixels inkless and some fully black.
                for x in range(0, W, 9):
                    row[4 * x:4 * x + 4] = b"\0\0\0\0"
                if y == 0:
                    row[0:4] = b"\0\0\0\xff"
        rows.append(bytes(row))
    return rows


def statement(kind):
    if kind == "bilevel":
        return ("/row w 7 add 8 idiv string def\n"
                "w h 1 [w 0 0 h neg 0 h] {currentfile row readhexstring pop} image\n")
    if kind == "grey":
        return ("/row w string def\n"
                "w h 8 [w 0 0 h neg 0 h] {currentfile row readhexstring pop} image\n")
    n = {"rgb": 3, "cmyk": 4}[kind]
    return ("/row w %d mul string def\n" % n +
            "w h 8 [w 0 0 h neg 0 h] {currentfile row readhexstring pop} false %d colorimage\n" % n)


BITS = {"bilevel": 1, "grey": 8, "rgb": 24, "cmyk": 32}


def write(directory, kind):
    rows = rows_of(kind)
    text = ["%!PS-Adobe-3.0 EPSF-3.0",
            "%%%%BoundingBox: 0 0 %d %d" % (W, H),
            "%%Creator: adapters test generator",
            "%%EndComments",
            "/w %d def" % W,
            "/h %d def" % H,
            "gsave",
            "w h scale"]
    body = "\n".join(text) + "\n" + statement(kind)
    hexrows = []
    for row in rows:
        digits = row.hex().upper()
        hexrows.extend(digits[i:i + 72] for i in range(0, len(digits), 72))
    body += "\n".join(hexrows) + "\ngrestore\nshowpage\n%%EOF\n"
    with open(os.path.join(directory, kind + ".eps"), "w") as f:
        f.write(body)
    with open(os.path.join(directory, kind + ".raw"), "wb") as f:
        f.write(b"".join(rows))
    with open(os.path.join(directory, kind + ".txt"), "w") as f:
        f.write("%d %d %d\n" % (W, H, BITS[kind]))


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for kind in BITS:
        write(directory, kind)


if __name__ == "__main__":
    main()
