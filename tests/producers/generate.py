#!/usr/bin/python3
# Makes EPS files with real outside programs, from small source images, and
# a manifest that says for each file what it must be read as.
#
#   generate.py --out DIR [--tool EPSFILTER] [-j N] [--only SUBSTRING]
#
# DIR receives src/ (the source images and the producers' inputs), ref/ (the
# images a file is compared with where that is not the source itself: a
# JPEG's own decode, a producer's own colour conversion), eps/ (one file per
# manifest line) and manifest.tsv.  Nothing here is committed: the files hold
# other programs' PostScript and are made afresh at every run.
#
# A producer whose program (or Python module) is missing is listed with the
# status "skipped: ..." and a message on standard error; a producer that
# fails on its input is listed as "failed: ..." with its message.
#
# Run with Debian's /usr/bin/python3: the Python producers are Debian's
# python3-* packages.
import argparse
import base64
import concurrent.futures
import importlib
import os
import re
import shutil
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from typing import Callable, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prerequisites import require_numpy_and_pillow  # noqa: E402

require_numpy_and_pillow()

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import sources  # noqa: E402

# Columns of manifest.tsv, in order.
COLUMNS = ["id", "producer", "mode", "source", "kind", "eps", "expected",
           "orient", "tolerance", "resamples", "reader", "dpi", "status"]

W, H = sources.WIDTH, sources.HEIGHT


@dataclass
class Entry:
    producer: str
    mode: str                 # the options or settings, as a user gives them
    source: str               # source image: bit grey rgb cmyk rgbq rgbtall
    kind: str                 # what the file paints: 1-bit grey rgb cmyk
    reader: str               # analysis, evaluator or preview
    make: Callable[["Entry", str], None]
    needs: List[str] = field(default_factory=list)   # programs / py:modules
    orient: str = "none"      # how the page shows the source
    tolerance: str = "exact"  # or max=N[,mean=M] per sample
    resamples: bool = False   # pixels not comparable; size and kind only
    dpi: object = 72.0        # device resolution of one image pixel per dot
                              # (or "XxY"); 0 where the page does not show
                              # the image pixel for pixel
    expected: str = ""        # image to compare with, if not the source's
    expected_from: Optional[Callable[["Entry", str], np.ndarray]] = None
    serial: str = ""          # entries sharing a name never run at once
    status: str = "ok"
    eps: str = ""

    @property
    def ident(self):
        slug = re.sub(r"[^A-Za-z0-9=.+-]+", "_", self.mode).strip("_") or "default"
        return f"{self.producer}/{slug}/{self.source}"


class Generator:
    def __init__(self, out, tool, jobs):
        self.out = os.path.abspath(out)
        self.tool = tool
        self.jobs = jobs
        self.src = os.path.join(self.out, "src")
        self.ref = os.path.join(self.out, "ref")
        self.epsdir = os.path.join(self.out, "eps")
        self.locks = {}
        self.lock = threading.Lock()

    # -- helpers ------------------------------------------------------------

    def s(self, name):
        return os.path.join(self.src, name)

    def serial_lock(self, name):
        with self.lock:
            return self.locks.setdefault(name, threading.Lock())


def run(argv, stdout_path=None, cwd=None, stdin_text=None, timeout=120):
    """Runs a producer; raises RuntimeError with its message on failure.
    Standard output, when it is the file, is collected and written here."""
    p = subprocess.run(argv, stdout=subprocess.PIPE if stdout_path else subprocess.DEVNULL,
                       stderr=subprocess.PIPE, cwd=cwd,
                       input=stdin_text.encode() if stdin_text else None,
                       timeout=timeout)
    if p.returncode != 0:
        msg = p.stderr.decode(errors="replace").strip().splitlines()
        raise RuntimeError(f"{os.path.basename(argv[0])} exit {p.returncode}: "
                           + (msg[-1] if msg else "no message"))
    if stdout_path:
        with open(stdout_path, "wb") as f:
            f.write(p.stdout)


def have(need):
    if need.startswith("py:"):
        try:
            importlib.import_module(need[3:])
            return True
        except Exception:
            return False
    return shutil.which(need) is not None


def save_image(array, path):
    """Writes an expected image: PNG for 1-bit, grey and RGB, TIFF for CMYK."""
    if array.dtype == bool:
        Image.fromarray(array).convert("1").save(path)
    elif array.ndim == 3 and array.shape[2] == 4:
        Image.fromarray(array, "CMYK").save(path)
    else:
        Image.fromarray(array).save(path)


# -- sources -----------------------------------------------------------------

SOURCE_IMAGES = {
    "bit": sources.bilevel,
    "grey": sources.grey,
    "rgb": sources.rgb,
    "cmyk": sources.cmyk,
    "rgbq": sources.quantised_rgb,
    "rgbtall": lambda: sources.rgb(H, W),
    # Wide enough that tiff2ps -2 and -3 paint them in bands of rows, one
    # image operator a band.
    "rgbwide": lambda: sources.rgb(311, 29),
    "greywide": lambda: sources.grey(311, 29),
    # Stored a row a strip, so that tiff2ps -2 and -3 paint it in 6000
    # bands: a filter or two a band, far past the evaluator's memory unless
    # each gives its buffers back once it has ended.
    "greytall": lambda: sources.grey(5, 6000),
}
SOURCE_FILES = {"bit": "bit.png", "grey": "grey.png", "rgb": "rgb.png",
                "cmyk": "cmyk.tif", "rgbq": "rgbq.png", "rgbtall": "rgbtall.png",
                "rgbwide": "rgbwide.png", "greywide": "greywide.png",
                "greytall": "greytall.png"}


def paint_cairo(surface_cls_args, array, level=None, eps=False):
    """Paints an 8-bit grey or RGB array at one point a pixel on a cairo
    surface (PostScript or PDF) and finishes it."""
    import cairo
    rgb = array if array.ndim == 3 else np.dstack([array] * 3)
    h, w = rgb.shape[:2]
    img = cairo.ImageSurface(cairo.FORMAT_RGB24, w, h)
    buf = np.ndarray((h, img.get_stride() // 4, 4), np.uint8, img.get_data())
    buf[:, :w, 0] = rgb[..., 2]
    buf[:, :w, 1] = rgb[..., 1]
    buf[:, :w, 2] = rgb[..., 0]
    buf[:, :w, 3] = 255
    img.mark_dirty()
    cls, path = surface_cls_args
    surface = cls(path, w, h)
    if eps:
        surface.set_eps(True)
    if level is not None:
        surface.restrict_to_level(level)
    cr = cairo.Context(surface)
    cr.set_source_surface(img, 0, 0)
    cr.paint()
    surface.finish()


def make_sources(g):
    os.makedirs(g.src, exist_ok=True)
    os.makedirs(g.ref, exist_ok=True)
    arrays = {k: f() for k, f in SOURCE_IMAGES.items()}
    for key, name in SOURCE_FILES.items():
        save_image(arrays[key], g.s(name))
    Image.fromarray(arrays["bit"]).convert("1").save(g.s("bit.pbm"))
    Image.fromarray(arrays["grey"]).save(g.s("grey.pgm"))
    Image.fromarray(arrays["rgb"]).save(g.s("rgb.ppm"))
    Image.fromarray(arrays["rgbtall"]).save(g.s("rgbtall.ppm"))
    Image.fromarray(arrays["rgbq"]).save(g.s("rgbq.gif"))
    Image.fromarray(arrays["rgb"]).save(g.s("rgb.jpg"), quality=90)
    Image.fromarray(arrays["grey"]).save(g.s("grey.jpg"), quality=90)
    arrays["grey"].tofile(g.s("grey.bin"))
    arrays["rgb"].tofile(g.s("rgb.bin"))
    # Uncompressed TIFFs, recompressed by libtiff's own tiffcp.
    Image.fromarray(arrays["bit"]).convert("1").save(g.s("bit.tif"))
    Image.fromarray(arrays["grey"]).save(g.s("grey.tif"))
    Image.fromarray(arrays["rgb"]).save(g.s("rgb.tif"))
    Image.fromarray(arrays["cmyk"], "CMYK").save(g.s("cmyk.tif"))
    Image.fromarray(arrays["rgbwide"]).save(g.s("rgbwide_none.tif"))
    Image.fromarray(arrays["greywide"]).save(g.s("greywide_none.tif"))
    tiffs = []
    if have("tiffcp"):
        for key in ("bit", "grey", "rgb", "cmyk"):
            for comp in ("none", "lzw", "packbits", "jpeg"):
                if comp == "jpeg" and key in ("bit", "cmyk"):
                    continue
                tiffs.append((["tiffcp", "-c", comp, g.s(key + ".tif"),
                               g.s(f"{key}_{comp}.tif")]))
        Image.fromarray(arrays["greytall"]).save(g.s("greytall.tif"))
        for comp in ("none", "zip"):
            tiffs.append((["tiffcp", "-c", comp, "-r", "1", g.s("greytall.tif"),
                           g.s(f"greytall_{comp}.tif")]))
    pdfs = []
    if have("py:cairo"):
        import cairo
        for key in ("grey", "rgb"):
            pdfs.append((key, g.s(key + ".pdf")))
            paint_cairo((cairo.PDFSurface, g.s(key + ".pdf")), arrays[key])
    with concurrent.futures.ThreadPoolExecutor(g.jobs) as pool:
        for f in [pool.submit(run, argv) for argv in tiffs]:
            f.result()
    return arrays


# -- expected images derived from the sources --------------------------------

def luma(rgb):
    r, gg, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((299 * r + 587 * gg + 114 * b + 500) // 1000).astype(np.uint8)


def grey_of_bits(bits):
    return np.where(bits, 255, 0).astype(np.uint8)


def decoded(path, mode):
    """An image as Pillow (libjpeg, libtiff) decodes it: the reference for
    a producer that passes JPEG data through or decodes a JPEG TIFF."""
    # From memory: given a file, Pillow's libtiff decoder closes the file's
    # descriptor itself, and the second close can hit another thread's file.
    import io
    with open(path, "rb") as f:
        data = f.read()
    with Image.open(io.BytesIO(data)) as im:
        return np.array(im.convert(mode))


def embedded_jpeg(eps_path, mode):
    """The first JPEG stream of a file's ASCII85 data, decoded: what a DCT
    filter must deliver."""
    import io

    def jpeg(raw):
        with Image.open(io.BytesIO(raw)) as im:
            return np.array(im.convert(mode))
    a85_line = re.compile(rb"[!-uz]*(~>)?")
    run_lines = []
    data = open(eps_path, "rb").read()
    for line in data.splitlines():
        line = line.strip()
        m = a85_line.fullmatch(line)
        if not m or not line:
            run_lines = []
            continue
        run_lines.append(line)
        if not m.group(1):
            continue
        # A run may begin with words such as "image" that look like data.
        for start in range(len(run_lines)):
            try:
                raw = base64.a85decode(b"".join(run_lines[start:]), adobe=True)
            except ValueError:
                continue
            if raw.startswith(b"\xff\xd8"):
                return jpeg(raw)
        run_lines = []
    # Binary data: the JPEG stream as it is.
    at = data.find(b"\xff\xd8\xff")
    if at >= 0:
        return jpeg(data[at:])
    raise RuntimeError("no JPEG stream found in the file")


def multiplied_rgb(cmyk):
    """GraphicsMagick's CMYK to RGB: R = (1 - C)(1 - K), ..."""
    c = cmyk.astype(np.float64)
    return np.rint((255 - c[..., :3]) * (255 - c[..., 3:]) / 255).astype(np.uint8)


def mpl_grey_map(grey):
    """matplotlib's grey colour map over 0..255, as imshow paints it."""
    from matplotlib import cm, colors
    mapper = cm.ScalarMappable(norm=colors.Normalize(0, 255), cmap="gray")
    return mapper.to_rgba(grey, bytes=True)[..., :3]


def poppler_grey(rgb):
    """Poppler's DeviceRGB to grey: 0.3 R + 0.59 G + 0.11 B."""
    a = rgb.astype(np.float64)
    return np.clip(np.rint(0.3 * a[..., 0] + 0.59 * a[..., 1] + 0.11 * a[..., 2]),
                   0, 255).astype(np.uint8)


def rgb_to_cmyk_poppler(rgb):
    """Poppler's DeviceRGB to CMYK: C = 1 - R, ..., K = min, C -= K, ..."""
    cmy = 255 - rgb.astype(np.int32)
    k = cmy.min(axis=2, keepdims=True)
    return np.concatenate([cmy - k, k], axis=2).astype(np.uint8)


# -- producers ---------------------------------------------------------------

def entries(g, arrays):
    tool = g.tool
    out = []
    add = out.append
    src_ext = {"bit": "pbm", "grey": "pgm", "rgb": "ppm", "rgbtall": "ppm"}

    # Our own saves.  By default the tool saves each image in its own kind
    # (1-bit, grey, RGB), which the statement analysis reads exactly; with
    # --grey it saves 8-bit grey through the module's writer: colour by its
    # Rec. 601 luma, 1-bit as 0 and 255.  Compressed saves are Level 2 data
    # for the evaluator; DOS EPS saves are read through their preview.
    def own_save(e, path):
        extra = e.mode.split()[1:]
        run([tool, "save", "-q", "-f"] + extra + [g.s(e.source + "." + src_ext[e.source]), path])
    kinds = {"grey": "grey", "rgb": "rgb", "bit": "1-bit"}
    # Its page is 1.25 points a pixel, truncated to whole points.
    own_dpi = f"{72 * W / (W * 5 // 4):.4f}x{72 * H / (H * 5 // 4):.4f}"
    for key in ("grey", "rgb", "bit"):
        add(Entry("epsfilter", "save", key, kinds[key], "analysis", own_save, needs=[tool],
                  dpi=own_dpi))
        e = Entry("epsfilter", "save --grey", key, "grey", "analysis", own_save, needs=[tool],
                  dpi=own_dpi)
        if key == "rgb":
            e.expected_from = lambda e, p: luma(arrays["rgb"])
        elif key == "bit":
            e.expected_from = lambda e, p: grey_of_bits(arrays["bit"])
        add(e)
        for mode in ("save --compress flate", "save --compress rle"):
            add(Entry("epsfilter", mode, key, kinds[key], "evaluator", own_save, needs=[tool],
                      dpi=own_dpi))
        add(Entry("epsfilter", "save --preview tiff", key, kinds[key], "preview", own_save,
                  needs=[tool], dpi=own_dpi))

    # netpbm pnmtops: every option that changes the PostScript.  Without
    # -noturn a landscape image is turned a quarter counter-clockwise on the
    # portrait page; at its default 75 dpi one pixel is 0.96 point.
    def pnmtops(e, path):
        run(["pnmtops"] + e.mode.split() + [g.s(e.source + "." + src_ext[e.source])], path)
    pnm_modes = ["", "-noturn", "-rle", "-noturn -rle", "-psfilter",
                 "-psfilter -ascii85", "-psfilter -flate",
                 "-psfilter -flate -ascii85", "-psfilter -rle",
                 "-psfilter -ascii85 -rle", "-level 1", "-level 2", "-level 3",
                 "-level 3 -psfilter -flate", "-dict", "-vmreclaim", "-setpage",
                 "-noturn -nocenter -equalpixels -dpi 72",
                 "-psfilter -level 2 -bitspersample=12"]
    for mode in pnm_modes:
        for key in ("bit", "grey", "rgb"):
            if key == "rgb" and mode == "-level 1":
                continue  # pnmtops: colour needs level 2
            if key == "bit" and "bitspersample" in mode:
                continue
            kind = {"bit": "1-bit", "grey": "grey", "rgb": "rgb"}[key]
            e = Entry("pnmtops", mode, key, kind, "evaluator", pnmtops, needs=["pnmtops"])
            e.orient = "none" if "-noturn" in mode else "rot90ccw"
            e.dpi = 72.0 if "-dpi 72" in mode else 75.0
            add(e)
    e = Entry("pnmtops", "", "rgbtall", "rgb", "evaluator", pnmtops, needs=["pnmtops"], dpi=75.0)
    add(e)
    # 4 bits a sample: pnmtops quantises the 8-bit source.
    for key in ("grey", "rgb"):
        e = Entry("pnmtops", "-psfilter -level 2 -bitspersample=4 -noturn", key,
                  {"grey": "grey", "rgb": "rgb"}[key], "evaluator", pnmtops,
                  needs=["pnmtops"], tolerance="max=9", dpi=75.0)
        add(e)

    # netpbm pbmtopsg3: CCITT Group 3 in ASCII85, a PostScript page (no
    # bounding box) at 72 dpi.
    def pbmtopsg3(e, path):
        run(["pbmtopsg3", "-dpi=72", g.s("bit.pbm")], path)
    add(Entry("pbmtopsg3", "-dpi=72", "bit", "1-bit", "evaluator", pbmtopsg3, needs=["pbmtopsg3"]))

    # libtiff tiff2ps: levels 1 to 3 of uncompressed, LZW, PackBits and JPEG
    # TIFFs.  A JPEG TIFF is compared with libtiff's own decode of it.
    def tiff2ps(e, path):
        level, comp = e.mode.split()[0], e.mode.split()[1]
        run(["tiff2ps", "-e", level, g.s(f"{e.source}_{comp}.tif")], path)
    for level in ("-1", "-2", "-3"):
        for key in ("bit", "grey", "rgb", "cmyk"):
            for comp in ("none", "lzw", "packbits", "jpeg"):
                if comp == "jpeg" and key in ("bit", "cmyk"):
                    continue
                kind = {"bit": "1-bit", "grey": "grey", "rgb": "rgb", "cmyk": "cmyk"}[key]
                e = Entry("tiff2ps", f"{level} {comp}", key, kind, "evaluator", tiff2ps,
                          needs=["tiff2ps", "tiffcp"])
                if comp == "jpeg":
                    e.tolerance = "max=2"
                    e.expected_from = (lambda k: lambda e, p: decoded(
                        g.s(f"{k}_jpeg.tif"), "L" if k == "grey" else "RGB"))(key)
                add(e)
    # Level 2 and 3 paint a wide image in bands of rows, one image operator
    # a band, in a repeat loop: the picture is all of them.
    for level in ("-2", "-3"):
        for key, kind in (("rgbwide", "rgb"), ("greywide", "grey")):
            add(Entry("tiff2ps", f"{level} none", key, kind, "evaluator", tiff2ps,
                      needs=["tiff2ps"]))
    # A row a strip: level 2 uncompressed, level 3 of a Deflate TIFF (a
    # Flate filter a band on an ASCII85 one, only the ASCII85 one flushed).
    for level, comp in (("-2", "none"), ("-3", "zip")):
        add(Entry("tiff2ps", f"{level} {comp}", "greytall", "grey", "evaluator", tiff2ps,
                  needs=["tiff2ps", "tiffcp"]))

    # GraphicsMagick: each PostScript coder, and the compressions of levels
    # 2 and 3.  Its level 1 coders write CMYK as RGB, each component times
    # the black; ept* are DOS EPS files with a TIFF preview.
    gm_ext = {"bit": "pbm", "grey": "pgm", "rgb": "ppm", "cmyk": "tif"}

    def gm(e, path):
        words = e.mode.split()
        run(["gm", "convert", g.s(e.source + "." + gm_ext[e.source])] + words[1:]
            + [words[0] + ":" + path])

    gm_modes = ["eps", "epsf", "epsi", "ps", "eps2", "eps3", "ps2", "ps3",
                "eps -compress rle", "eps2 -compress lzw", "eps2 -compress rle",
                "eps3 -compress zip", "eps2 -compress jpeg", "eps3 -compress jpeg",
                "ept", "ept2", "ept3"]
    for mode in gm_modes:
        for key in ("bit", "grey", "rgb", "cmyk"):
            fmt = mode.split()[0]
            level1 = fmt in ("eps", "epsf", "epsi", "ps", "ept")
            kind = {"bit": "1-bit", "grey": "grey", "rgb": "rgb", "cmyk": "cmyk"}[key]
            if key == "cmyk" and level1:
                kind = "rgb"
            e = Entry("gm", mode, key, kind,
                      "preview" if fmt.startswith("ept") else "evaluator", gm, needs=["gm"])
            if key == "cmyk" and level1:
                e.tolerance = "max=1"
                e.expected_from = lambda e, p: multiplied_rgb(arrays["cmyk"])
            elif key == "cmyk" and fmt in ("eps2", "ps2"):
                # GraphicsMagick 1.3's level 2 coder writes a CMYK TIFF's
                # inks under the Decode array [1 0 1 0 1 0 1 0] (level 3
                # does not): the page shows every ink inverted, and a reader
                # delivers what the page shows.  (ept2's TIFF preview, which
                # is what its reader reads, holds the inks as they are.)
                e.expected_from = lambda e, p: 255 - arrays["cmyk"]
            if "jpeg" in mode:
                if key in ("bit", "cmyk"):
                    continue
                e.tolerance = "max=2"
                e.expected_from = (lambda k: lambda e, p: embedded_jpeg(
                    p, "L" if k == "grey" else "RGB"))(key)
            add(e)
    for mode in ("eps3 -compress fax", "eps3 -compress group4"):
        add(Entry("gm", mode, "bit", "1-bit", "evaluator", gm, needs=["gm"]))

    # Pillow's EPS writer: L, RGB and CMYK (it refuses 1-bit images, which
    # are saved as L).
    def pillow(e, path):
        a = arrays[e.source]
        im = Image.fromarray(a, "CMYK") if e.source == "cmyk" else Image.fromarray(a)
        if im.mode == "1":
            im = im.convert("L")
        im.save(path, "EPS")
    for key in ("bit", "grey", "rgb", "cmyk"):
        kind = {"bit": "grey", "grey": "grey", "rgb": "rgb", "cmyk": "cmyk"}[key]
        e = Entry("pillow", "EPS", key, kind, "evaluator", pillow, needs=["py:PIL"])
        if key == "bit":
            e.expected_from = lambda e, p: grey_of_bits(arrays["bit"])
        add(e)

    # matplotlib imshow, saved as EPS with its PostScript backend; with
    # interpolation "none" the image is written at its own resolution.  Grey
    # goes through the grey colour map (whose table rounds some levels by
    # one) and is written as RGB: compared with the colour map's own output.
    def mpl(e, path):
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_ps import FigureCanvasPS
        fig = Figure(figsize=(W / 72.0, H / 72.0), dpi=72)
        FigureCanvasPS(fig)
        ax = fig.add_axes([0, 0, 1, 1])
        ax.set_axis_off()
        kw = dict(cmap="gray", vmin=0, vmax=255) if e.source == "grey" else {}
        interpolation = e.mode.split("=")[-1] if "=" in e.mode else "none"
        ax.imshow(arrays[e.source], interpolation=interpolation, aspect="auto", **kw)
        fig.savefig(path, format="eps")
    for key in ("grey", "rgb"):
        e = Entry("matplotlib", "imshow eps", key, "rgb", "evaluator", mpl,
                  needs=["py:matplotlib"], serial="matplotlib")
        if key == "grey":
            e.expected_from = lambda e, p: mpl_grey_map(arrays["grey"])
        add(e)
    # Any other interpolation resamples the image to the figure's 72 dpi
    # (here the source's own size) and smooths it: size and kind only.
    add(Entry("matplotlib", "imshow eps interpolation=bilinear", "rgb", "rgb", "evaluator",
              mpl, needs=["py:matplotlib"], serial="matplotlib", resamples=True))

    # cairo's PostScript surface in EPS mode, at levels 2 and 3: it writes a
    # grey image as DeviceGray and a black-and-white one at 1 bit.
    def cairo_eps(e, path):
        import cairo
        level = cairo.PS_LEVEL_2 if e.mode.endswith("2") else cairo.PS_LEVEL_3
        a = arrays[e.source]
        if a.dtype == bool:
            a = grey_of_bits(a)
        paint_cairo((cairo.PSSurface, path), a, level=level, eps=True)
    for mode in ("eps level 2", "eps level 3"):
        for key in ("bit", "grey", "rgb"):
            kind = {"bit": "1-bit", "grey": "grey", "rgb": "rgb"}[key]
            add(Entry("cairo", mode, key, kind, "evaluator", cairo_eps,
                      needs=["py:cairo", "py:numpy"]))

    # gnuplot: rgbimage (and a grey image through a grey palette) plotted to
    # fill a 37 x 23 point plot, with the postscript terminal at its levels
    # and with epscairo (cairo writes the grey picture as DeviceGray).
    def gnuplot(e, path):
        term = {"postscript eps": "postscript eps color",
                "postscript eps level1": "postscript eps color level1",
                "postscript eps level3": "postscript eps color level3",
                "epscairo": "epscairo"}[e.mode]
        if e.source == "rgb":
            plot = (f"plot '{g.s('rgb.bin')}' binary array=({W},{H}) "
                    "format='%uchar%uchar%uchar' flipy with rgbimage")
        else:
            # Gamma 1: the grey palette's default gamma goes to the device
            # as a transfer function, not into the samples.
            plot = ("set palette gray gamma 1; set cbrange [0:255]\n"
                    f"plot '{g.s('grey.bin')}' binary array=({W},{H}) "
                    "format='%uchar' flipy with image")
        script = (f"set terminal {term} size {W}/72.,{H}/72.\n"
                  f"set output '{path}'\n"
                  "unset border; unset tics; unset key; unset colorbox\n"
                  "set margins 0,0,0,0\n"
                  f"set xrange [-0.5:{W - 0.5}]; set yrange [-0.5:{H - 0.5}]\n"
                  + plot + "\n")
        run(["gnuplot"], stdin_text=script)
    for mode in ("postscript eps", "postscript eps level1", "postscript eps level3", "epscairo"):
        for key in ("grey", "rgb"):
            e = Entry("gnuplot", mode, key, key, "evaluator", gnuplot, needs=["gnuplot"])
            if mode == "epscairo":
                e.dpi = 0  # the plot area is a little smaller than the image
            if key == "grey":
                e.tolerance = "max=1"
            add(e)

    # fig2dev: a Fig picture object of each picture format, drawn one point
    # a pixel.  PNG and GIF go out as Flate data; JPEG is passed through as
    # DCT data, compared with libjpeg's decode of the JPEG file.  Grey and
    # 1-bit PNG become an 8-bit indexed grey image.
    def fig2dev(e, path):
        picture = g.s(e.mode.split()[-1])
        x1, y1 = round(W * 1200 / 72), round(H * 1200 / 72)
        fig = ("#FIG 3.2  Produced by the test generator\nLandscape\nCenter\n"
               "Inches\nLetter\n100.00\nSingle\n-2\n1200 2\n"
               "2 5 0 1 0 -1 50 -1 -1 0.000 0 0 -1 0 0 5\n"
               f"\t0 {picture}\n"
               f"\t 0 0 {x1} 0 {x1} {y1} 0 {y1} 0 0\n")
        figpath = path + ".fig"
        with open(figpath, "w") as f:
            f.write(fig)
        try:
            run(["fig2dev", "-L", "eps", figpath, path])
        finally:
            os.remove(figpath)
    for picture, key, kind in (("rgb.png", "rgb", "rgb"), ("grey.png", "grey", "grey"),
                               ("bit.png", "bit", "grey"), ("rgbq.gif", "rgbq", "rgb"),
                               ("rgb.jpg", "rgb", "rgb"), ("grey.jpg", "grey", "grey")):
        e = Entry("fig2dev", "-L eps " + picture, key, kind, "evaluator", fig2dev,
                  needs=["fig2dev"])
        if key == "bit":
            e.expected_from = lambda e, p: grey_of_bits(arrays["bit"])
        if picture.endswith(".jpg"):
            e.tolerance = "max=2"
            e.expected_from = (lambda pic, mode: lambda e, p: decoded(g.s(pic), mode))(
                picture, "L" if key == "grey" else "RGB")
        add(e)

    # poppler pdftops -eps at each level, of a PDF cairo made with the image
    # at one point a pixel.  Level 1 writes colour as poppler's grey of it;
    # level 1 separable writes every image as CMYK (four procedures).
    def pdftops(e, path):
        run(["pdftops", "-eps", e.mode.split()[-1], g.s(e.source + ".pdf"), path])
    for level in ("-level1", "-level1sep", "-level2", "-level2sep", "-level3", "-level3sep"):
        for key in ("grey", "rgb"):
            e = Entry("pdftops", "-eps " + level, key, key, "evaluator", pdftops,
                      needs=["pdftops", "py:cairo"])
            if level == "-level1" and key == "rgb":
                e.kind, e.tolerance = "grey", "max=1"
                e.expected_from = lambda e, p: poppler_grey(arrays["rgb"])
            elif level == "-level1sep":
                e.kind, e.tolerance = "cmyk", "max=1"
                e.expected_from = (lambda k: lambda e, p: rgb_to_cmyk_poppler(
                    arrays[k] if k == "rgb" else np.dstack([arrays[k]] * 3)))(key)
            add(e)

    # poppler pdftocairo -eps: cairo's PostScript of the same PDFs.
    # Its bounding box of a landscape page is the page turned (23 x 37 from
    # y 13 for a 37 x 23 page), which clips the image: dpi 0.
    def pdftocairo(e, path):
        run(["pdftocairo"] + e.mode.split() + [g.s(e.source + ".pdf"), path])
    for mode in ("-eps",):
        for key in ("grey", "rgb"):
            add(Entry("pdftocairo", mode, key, key, "evaluator", pdftocairo,
                      needs=["pdftocairo", "py:cairo"], dpi=0))

    # ReportLab's renderPS: an Image shape at its own size, at PostScript
    # levels 1 and 2.  Level 1 writes every image as RGB colorimage; its
    # level 2 writer cannot take 1-bit images, which are saved as L.
    def reportlab(e, path):
        from reportlab.graphics.shapes import Drawing, Image as RLImage
        from reportlab.graphics import renderPS
        im = Image.fromarray(arrays[e.source])
        if im.mode == "1":
            im = im.convert("L")
        d = Drawing(W, H)
        d.add(RLImage(0, 0, W, H, im))
        level = 1 if e.mode.endswith("1") else 2
        c = renderPS.PSCanvas((W, H), PostScriptLevel=level)
        renderPS.draw(d, c, 0, 0)
        c.save(path)
    for mode in ("renderPS level 1", "renderPS level 2"):
        for key in ("bit", "grey", "rgb"):
            level1 = mode.endswith("1")
            kind = "rgb" if level1 or key == "rgb" else "grey"
            e = Entry("reportlab", mode, key, kind, "evaluator", reportlab,
                      needs=["py:reportlab"], serial="reportlab")
            grey = (lambda e, p: grey_of_bits(arrays["bit"])) if key == "bit" else \
                   (lambda e, p: arrays["grey"])
            if key != "rgb":
                e.expected_from = (lambda f: lambda e, p: np.dstack([f(e, p)] * 3))(grey) \
                    if level1 else grey
            add(e)

    # PyX bitmap: Flate (its default), no compression, and DCT (compared
    # with libjpeg's decode of the JPEG stream it embeds).
    def pyx_eps(e, path):
        import pyx
        a = arrays[e.source]
        im = Image.fromarray(a, "CMYK") if e.source == "cmyk" else Image.fromarray(a)
        cm = {"Flate": "Flate", "None": None, "DCT": "DCT"}[e.mode.split()[-1]]
        c = pyx.canvas.canvas()
        c.insert(pyx.bitmap.bitmap(0, 0, im, width=W * pyx.unit.t_pt, compressmode=cm))
        c.writeEPSfile(path)
    for cm in ("Flate", "None", "DCT"):
        for key in ("grey", "rgb", "cmyk"):
            if cm == "DCT" and key == "cmyk":
                continue
            e = Entry("pyx", "bitmap compressmode " + cm, key, key, "evaluator", pyx_eps,
                      needs=["py:pyx"], serial="pyx")
            if cm == "DCT":
                e.tolerance = "max=2"
                e.expected_from = (lambda k: lambda e, p: embedded_jpeg(
                    p, "L" if k == "grey" else "RGB"))(key)
            add(e)

    # Ghostscript eps2write of the cairo PDFs: its default (it picks the
    # image filter itself), and with the images left unencoded (ASCII85).
    def eps2write(e, path):
        opts = [] if e.mode == "default" else e.mode.split()
        run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=eps2write"]
            + opts + ["-o", path, g.s(e.source + ".pdf")])
    for mode in ("default", "-dEncodeColorImages=false -dEncodeGrayImages=false"):
        for key in ("grey", "rgb"):
            add(Entry("eps2write", mode, key, key, "evaluator", eps2write,
                      needs=["gs", "py:cairo"]))

    # epstool: a TIFF preview rendered by Ghostscript at 72 dpi, one pixel a
    # point of tiff2ps's EPS, put in front as a DOS EPS file.  The
    # monochrome devices get the 1-bit source, which they render exactly.
    def epstool(e, path):
        device = e.mode.split()[-1]
        inner = path + ".in.eps"
        run(["tiff2ps", "-e", "-1", g.s(e.source + "_none.tif")], inner)
        try:
            run(["epstool", "--quiet", "--add-tiff-preview", "--device", device,
                 "--dpi", "72", inner, path])
        finally:
            os.remove(inner)
    for device, key, kind in (("tiffg3", "bit", "1-bit"), ("tiffg4", "bit", "1-bit"),
                              ("tiffpack", "bit", "1-bit"), ("tifflzw", "bit", "1-bit"),
                              ("tiffgray", "grey", "grey"), ("tiff24nc", "rgb", "rgb"),
                              ("tiff32nc", "cmyk", "cmyk")):
        e = Entry("epstool", "--add-tiff-preview --device " + device, key, kind, "preview",
                  epstool, needs=["epstool", "gs", "tiff2ps", "tiffcp"])
        add(e)
    return out


# -- versions ----------------------------------------------------------------

PACKAGES = ["netpbm", "libtiff-tools", "graphicsmagick", "python3-pil",
            "python3-matplotlib", "python3-cairo", "gnuplot-nox", "fig2dev",
            "poppler-utils", "python3-reportlab", "python3-pyx", "python3-numpy",
            "ghostscript", "epstool", "libjpeg62-turbo", "libtiff6", "libcairo2"]


def versions():
    lines = []
    for p in PACKAGES:
        v = ""
        if shutil.which("dpkg-query"):
            q = subprocess.run(["dpkg-query", "-W", "-f=${Version}\\n", p],
                               capture_output=True, text=True)
            found = sorted(set(q.stdout.split())) if q.returncode == 0 else []
            v = " ".join(found)
        lines.append(f"# version {p} {v or 'not installed'}")
    for mod in ("PIL", "numpy", "matplotlib", "cairo", "reportlab", "pyx"):
        try:
            m = importlib.import_module(mod)
            v = getattr(m, "__version__", None) or getattr(m, "version", None) \
                or getattr(m, "Version", "?")
        except Exception:
            v = "not importable"
        lines.append(f"# module {mod} {v}")
    for argv in (["gs", "--version"], ["gm", "-version"], ["pdftops", "-v"],
                 ["gnuplot", "--version"], ["fig2dev", "-V"]):
        if shutil.which(argv[0]):
            q = subprocess.run(argv, capture_output=True, text=True)
            text = (q.stdout or q.stderr).strip().splitlines()
            lines.append(f"# program {argv[0]} {text[0] if text else '?'}")
    return lines


# -- driver ------------------------------------------------------------------

def produce(g, e):
    path = os.path.join(g.epsdir, e.ident.replace("/", "__") + ".eps")
    e.eps = os.path.relpath(path, g.out)
    missing = [n for n in e.needs if not have(n)]
    if missing:
        e.status = "skipped: no " + ", ".join(m.replace("py:", "python module ") for m in missing)
        return e
    lock = g.serial_lock(e.serial) if e.serial else None
    try:
        if lock:
            with lock:
                e.make(e, path)
        else:
            e.make(e, path)
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            raise RuntimeError("the producer wrote no file")
        if e.expected_from:
            ref = os.path.join(g.ref, e.ident.replace("/", "__")
                               + (".tif" if e.kind == "cmyk" else ".png"))
            save_image(e.expected_from(e, path), ref)
            e.expected = os.path.relpath(ref, g.out)
        else:
            e.expected = os.path.join("src", SOURCE_FILES[e.source])
    except Exception as ex:  # the producer's own failure, reported per line
        e.status = "failed: " + str(ex).replace("\t", " ").replace("\n", " ")
    return e


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tool", default="epsfilter")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--only", default="", help="only entries whose id contains this")
    args = ap.parse_args()
    g = Generator(args.out, os.path.abspath(args.tool) if os.sep in args.tool else args.tool,
                  max(1, args.jobs))
    for sub in ("eps", "ref"):
        shutil.rmtree(os.path.join(g.out, sub), ignore_errors=True)
    os.makedirs(g.epsdir, exist_ok=True)
    arrays = make_sources(g)
    todo = [e for e in entries(g, arrays) if args.only in e.ident]
    ids = [e.ident for e in todo]
    dup = {i for i in ids if ids.count(i) > 1}
    if dup:
        sys.exit("generate: duplicate ids: " + ", ".join(sorted(dup)))
    with concurrent.futures.ThreadPoolExecutor(g.jobs) as pool:
        done = list(pool.map(lambda e: produce(g, e), todo))
    skipped = sorted({e.status for e in done if e.status.startswith("skipped")})
    for s in skipped:
        n = sum(1 for e in done if e.status == s)
        print(f"generate: SKIP {n} files: {s[len('skipped: '):]}", file=sys.stderr)
    for e in done:
        if e.status.startswith("failed"):
            print(f"generate: {e.ident}: {e.status}", file=sys.stderr)
    manifest = os.path.join(g.out, "manifest.tsv")
    with open(manifest + ".tmp", "w") as f:
        f.write("# EPS files made by outside producers; made by tests/producers/generate.py\n")
        for line in versions():
            f.write(line + "\n")
        f.write("\t".join(COLUMNS) + "\n")
        for e in done:
            row = {"id": e.ident, "producer": e.producer, "mode": e.mode, "source": e.source,
                   "kind": e.kind, "eps": e.eps, "expected": e.expected, "orient": e.orient,
                   "tolerance": e.tolerance, "resamples": "yes" if e.resamples else "no",
                   "reader": e.reader,
                   "dpi": e.dpi if isinstance(e.dpi, str) else f"{e.dpi:g}", "status": e.status}
            f.write("\t".join(row[c] for c in COLUMNS) + "\n")
    os.replace(manifest + ".tmp", manifest)
    made = sum(1 for e in done if e.status == "ok")
    print(f"generate: {made} files made, {len(done) - made} not, manifest {manifest}")


if __name__ == "__main__":
    main()
