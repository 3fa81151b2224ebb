#!/usr/bin/python3
# Reads every file of a producers' manifest with epsfilter and compares what
# it delivers with the image the file was made from.
#
#   check.py --manifest DIR/manifest.tsv --tool EPSFILTER
#            [--expected-pass FILE] [-j N] [--markdown] [--all]
#            [--reference ghostscript]
#
# For each file: `epsfilter info --json`, then `epsfilter load FILE out.tif`
# (TIFF keeps what the filter delivers: 1-bit, grey, palette, RGB, CMYK), and
# a comparison with the manifest's expected image, turned as the page shows
# it: the kind (1-bit, grey, rgb, cmyk), the size (the full resolution of the
# source, never a rendering of the page), and every sample, exactly or within
# the manifest's tolerance.
#
# The exit status is 1 when a file listed in the expected-pass file does not
# pass (so that list only grows as the readers learn more) or when the tool
# crashes, hangs or draws a sanitizer report on any file, 77 when every
# listed file passes but some producer was skipped for want of its program
# (ctest shows the test as skipped; with CI=true a skipped listed file fails
# instead), and 0 otherwise.  Files that pass without being listed are named
# at the end, to be added to the list.
#
# --reference ghostscript checks the manifest itself: each file is rendered
# by Ghostscript at the resolution that gives one device pixel an image
# pixel, and the rendering must show the expected image in the manifest's
# orientation.  It needs no epsfilter.
import argparse
import concurrent.futures
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prerequisites import require_numpy_and_pillow  # noqa: E402

require_numpy_and_pillow()

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from sources import ORIENTATIONS  # noqa: E402

def reader_of(info):
    """The reader that read a file: named by `info` where the tool says it;
    else format 63 is the TIFF preview, and format 16 is the statement
    analysis where the compression is its "None", the evaluator (which
    names the data's encoding there) otherwise."""
    if info.get("reader"):
        return info["reader"]
    if info.get("format") == 63:
        return "preview"
    if info.get("format") == 16:
        return "analysis" if info.get("compression") == "None" else "evaluator"
    return f"format {info.get('format')}"


@dataclass
class Result:
    line: dict
    read: str = "no"        # the reader that read it, "no", or "-" when not made
    size: str = "-"         # "ok", "no" or "-"
    pixels: str = "-"       # "ok", "no", "n/a" or "-"
    reason: str = ""
    passed: bool = False
    fault: str = ""         # a crash, a sanitizer report or a hang: always a failure


def load_manifest(path):
    header, rows, columns = [], [], None
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#"):
                header.append(line)
            elif columns is None:
                columns = line.split("\t")
            elif line:
                rows.append(dict(zip(columns, line.split("\t"))))
    return header, rows


def load_expected_pass(path):
    ids = []
    if path and os.path.exists(path):
        with open(path) as f:
            for raw in f:
                word = raw.split("#", 1)[0].strip()
                if word:
                    ids.append(word)
    return ids


def open_image(path):
    """Opens an image from memory (Pillow's libtiff decoder closes a file
    descriptor it is given, which is unsafe with threads) and returns the
    kind and an array (rows, columns, components) of 8-bit samples."""
    with open(path, "rb") as f:
        return decode_image(f.read())


def decode_image(data):
    with Image.open(io.BytesIO(data)) as im:
        im.load()
        if im.mode == "1":
            return "1-bit", np.where(np.array(im), 255, 0).astype(np.uint8)[..., None]
        if im.mode == "L":
            return "grey", np.array(im)[..., None]
        if im.mode in ("I;16", "I;16B", "I"):
            a = np.array(im).astype(np.uint32)
            return "grey", ((a * 255 + 32767) // 65535).astype(np.uint8)[..., None]
        if im.mode == "P":
            a = np.array(im.convert("RGB"))
            if (a[..., 0] == a[..., 1]).all() and (a[..., 1] == a[..., 2]).all():
                return "grey", a[..., :1]
            return "rgb", a
        if im.mode == "RGB":
            return "rgb", np.array(im)
        if im.mode == "CMYK":
            return "cmyk", np.array(im)
        return im.mode, np.array(im.convert("RGB"))


def parse_tolerance(text):
    limits = {"max": 0, "mean": None}
    if text != "exact":
        for part in text.split(","):
            name, value = part.split("=")
            limits[name] = float(value)
    return limits


def within(got, want, limits):
    d = np.abs(got.astype(np.int16) - want.astype(np.int16))
    ok = d.max() <= limits["max"] and (limits["mean"] is None or d.mean() <= limits["mean"])
    return ok, d


def dims(a):
    return f"{a.shape[1]}x{a.shape[0]}"


def kinds_agree(got_kind, got, want_kind, want):
    """The kind the file paints against the kind delivered.  Black and white
    may come as 1 bit or as two grey levels: the samples decide."""
    if got_kind == want_kind:
        return True
    pair = {got_kind, want_kind}
    if pair == {"1-bit", "grey"}:
        grey = got if got_kind == "grey" else want
        return bool(np.isin(grey, (0, 255)).all())
    return False


def compare(got_kind, got, line, base):
    """Kind, size and samples of a delivered image against the manifest's
    expected image.  Returns (size, pixels, reason)."""
    want_kind, source = open_image(os.path.join(base, line["expected"]))
    orient = line["orient"]
    want = ORIENTATIONS[orient](source)
    if not kinds_agree(got_kind, got, line["kind"], want):
        return ("ok" if got.shape[:2] == want.shape[:2] else "no", "no",
                f"delivered {got_kind}, the file paints {line['kind']}")
    if got.shape[:2] != want.shape[:2]:
        hint = " (width and height exchanged)" if got.shape[:2] == want.shape[1::-1] else ""
        if got.shape[2] == want.shape[2]:
            for name, f in ORIENTATIONS.items():
                other = f(source)
                if other.shape == got.shape and within(got, other, parse_tolerance(line["tolerance"]))[0]:
                    hint = f" (the rows are the source {name}; the page shows it {orient})"
                    break
        return "no", "-", f"size {dims(got)}, expected {dims(want)}{hint}"
    if line["resamples"] == "yes":
        return "ok", "n/a", "the producer resamples: size and kind only"
    if got.shape[2] != want.shape[2]:
        # 1-bit against grey: both are one component of 0 or 255.
        got = got[..., :1]
        want = want[..., :1]
    limits = parse_tolerance(line["tolerance"])
    ok, d = within(got, want, limits)
    if ok:
        note = "" if line["tolerance"] == "exact" else f"max diff {int(d.max())}"
        return "ok", "ok", note
    for name, f in ORIENTATIONS.items():
        other = f(source)
        if name != orient and other.shape == got.shape and within(got, other, limits)[0]:
            return "ok", "no", f"rows are the source {name}; the page shows it {orient}"
    wrong = int((d > limits["max"]).any(axis=2).sum())
    return "ok", "no", (f"{wrong} of {d.shape[0] * d.shape[1]} pixels differ, "
                        f"max {int(d.max())}, mean {d.mean():.2f}")


def run(argv, timeout=60):
    try:
        p = subprocess.run(argv, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout} s"
    return p, p.stderr.decode(errors="replace").strip()


SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def fault_of(what, p, err):
    """How the tool broke on a file, or "": a hang, a signal, an exit
    status it never gives (0, 1 and 2 are its own), a sanitizer report.
    Whatever a file holds, none of these may happen."""
    if p is None:
        return f"{what} {err}"
    if p.returncode < 0:
        return f"{what} killed by signal {-p.returncode}"
    if p.returncode not in (0, 1, 2):
        return f"{what} exit status {p.returncode}"
    for marker in SANITIZER_REPORTS:
        if marker in err:
            at = err.index(marker)
            return f"{what}: " + err[at:at + 160].splitlines()[0]
    return ""


def check_with_tool(line, base, tool, work):
    r = Result(line)
    eps = os.path.join(base, line["eps"])
    p, err = run([tool, "info", "--json", eps])
    r.fault = fault_of("info", p, err)
    if r.fault:
        r.reason = "FAULT: " + r.fault
        return r
    try:
        info = json.loads(p.stdout)[0]
    except (ValueError, IndexError):
        r.reason = f"info printed no JSON (exit {p.returncode}): {err}"
        return r
    if not info.get("ok"):
        r.reason = info.get("error", "not read")
        return r
    reader = reader_of(info)
    out = os.path.join(work, line["id"].replace("/", "__") + ".tif")
    p, err = run([tool, "load", "-q", "-f", eps, out])
    r.fault = fault_of("load", p, err)
    if r.fault:
        r.reason = "FAULT: " + r.fault
        return r
    if p.returncode != 0:
        r.reason = f"described by {reader}, load failed: " + (err.splitlines()[-1] if err else "?")
        return r
    r.read = reader
    try:
        kind, got = open_image(out)
    except Exception as ex:
        r.reason = f"the loaded image cannot be opened: {ex}"
        return r
    r.size, r.pixels, r.reason = compare(kind, got, line, base)
    if reader != line["reader"] and r.pixels in ("ok", "n/a"):
        r.reason = (r.reason + "; " if r.reason else "") + f"read by {reader}, meant for {line['reader']}"
    r.passed = r.size == "ok" and r.pixels in ("ok", "n/a")
    return r


def bounding_box(path):
    """The %%BoundingBox of a file (of its PostScript section for a DOS EPS
    file, which comes after the header), or None."""
    with open(path, "rb") as f:
        head = f.read(1 << 20)
    m = re.search(rb"%%BoundingBox:\s*(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)", head)
    return tuple(float(v) for v in m.groups()) if m else None


def tiff_preview(path):
    """The TIFF section of a DOS EPS file, decoded, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\xc5\xd0\xd3\xc6" or len(data) < 30:
        return None
    start, length = struct.unpack("<II", data[20:28])
    if length == 0 or start + length > len(data):
        return None
    return decode_image(data[start:start + length])


def check_preview(line, base):
    """A DOS EPS file's reader reads its TIFF preview: Pillow's decode of it
    must be the expected image."""
    r = Result(line, read="pillow")
    _, source = open_image(os.path.join(base, line["expected"]))
    preview = tiff_preview(os.path.join(base, line["eps"]))
    if preview is None:
        r.reason = "no TIFF preview"
        return r
    kind, got = preview
    r.size, r.pixels, r.reason = compare(kind, got, line, base)
    r.reason = "TIFF preview: " + (r.reason or "as expected")
    r.passed = r.size == "ok" and r.pixels in ("ok", "n/a")
    return r


def check_with_ghostscript(line, base, work):
    """Renders the file on a fixed page at one device pixel an image pixel
    and looks for the expected image, in every orientation, near the page's
    lower left corner and the bounding box's upper left corner."""
    r = Result(line)
    eps = os.path.join(base, line["eps"])
    _, source = open_image(os.path.join(base, line["expected"]))
    # One resolution, or one a side ("XxY") where the page scales the two
    # sides differently; 0 where the page does not show the image pixel for
    # pixel (scaled into a plot, or clipped).
    dpis = [float(v) for v in line["dpi"].split("x")]
    dpi_x, dpi_y = dpis[0], dpis[-1]
    device, ext = {"cmyk": ("tiff32nc", "tif"), "rgb": ("ppmraw", "ppm")}.get(
        line["kind"], ("pgmraw", "pgm"))
    out = os.path.join(work, line["id"].replace("/", "__") + "." + ext)
    bbox = bounding_box(eps)
    sx, sy = (dpi_x or 72.0) / 72.0, (dpi_y or 72.0) / 72.0
    side = max(source.shape[:2])
    urx, ury = (bbox[2], bbox[3]) if bbox else (0.0, 0.0)
    width = int((max(urx, 0) + 8) * sx) + side + 8
    height = int((max(ury, 0) + 8) * sy) + side + 8
    p, err = run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dFIXEDMEDIA",
                  f"-r{dpi_x or 72}x{dpi_y or 72}", f"-g{width}x{height}", f"-sDEVICE={device}",
                  "-o", out, eps])
    if p is None or p.returncode != 0:
        r.reason = "gs failed: " + (err.splitlines()[-1] if err else "?")
        return r
    r.read = "gs"
    _, page_img = open_image(out)
    limits = parse_tolerance(line["tolerance"])
    limits["max"] += 2   # Ghostscript's colour conversions and rounding
    best = None
    for name, f in ORIENTATIONS.items():
        want = f(source)
        if want.shape[2] != page_img.shape[2]:
            want = want[..., :1] if page_img.shape[2] == 1 else np.repeat(want[..., :1], 3, axis=2)
        h, w = want.shape[:2]
        anchors = [(height - h, 0)]
        if bbox:
            anchors.append((int(round(height - bbox[3] * sy)), int(round(bbox[0] * sx))))
        for ay, ax in anchors:
            # Every placement within 8 dots of the anchor at once.
            y0, x0 = max(0, ay - 8), max(0, ax - 8)
            y1, x1 = min(height - h, ay + 8), min(width - w, ax + 8)
            if y1 < y0 or x1 < x0:
                continue
            region = page_img[y0:y1 + h, x0:x1 + w].astype(np.int16)
            windows = np.lib.stride_tricks.sliding_window_view(region, want.shape)[:, :, 0]
            d = np.abs(windows - want.astype(np.int16))
            dmax, dmean = d.max(axis=(2, 3, 4)), d.mean(axis=(2, 3, 4))
            order = np.lexsort((dmean.ravel(), dmax.ravel()))[0]
            y, x = np.unravel_index(order, dmax.shape)
            score = (float(dmax[y, x]), float(dmean[y, x]))
            if best is None or score < best[0]:
                best = (score, name, y0 + y, x0 + x)
    (dmax, dmean), name, y, x = best
    r.size = "ok"
    r.reason = f"best match {name}, max {dmax:.0f} mean {dmean:.2f}"
    if dpi_x == 0 or line["resamples"] == "yes":
        r.pixels = "n/a"
        r.reason = ("the producer resamples" if line["resamples"] == "yes" else
                    "the page scales or clips the image") + "; " + r.reason
    else:
        ok = dmax <= limits["max"] and (limits["mean"] is None or dmean <= limits["mean"] + 1)
        r.pixels = "ok" if ok and name == line["orient"] else "no"
        if name != line["orient"]:
            r.reason += f"; the manifest says {line['orient']}"
    r.passed = r.pixels in ("ok", "n/a")
    return r


def print_summary(results):
    """Per producer: files made, files read by the tool, files that pass,
    and the readers that read them (Markdown)."""
    print("| producer | files | read | pass | read by |")
    print("|---|---|---|---|---|")
    order = []
    for r in results:
        if r.line["producer"] not in order:
            order.append(r.line["producer"])
    for name in order:
        mine = [r for r in results if r.line["producer"] == name and r.line["status"] == "ok"]
        read = [r for r in mine if r.read not in ("no", "-")]
        readers = sorted({r.read for r in read})
        print(f"| {name} | {len(mine)} | {len(read)} | {sum(r.passed for r in mine)} | "
              f"{', '.join(readers) or '-'} |")
    print()


def print_table(results, expected, markdown):
    cols = ["producer", "mode", "source", "kind", "read", "size", "pixels", "reason"]
    rows = []
    for r in results:
        l = r.line
        mark = ("*" if l["id"] in expected else "")
        rows.append([l["producer"], l["mode"] or "(default)", l["source"] + mark, l["kind"],
                     r.read, r.size, r.pixels, r.reason])
    if markdown:
        print("| " + " | ".join(cols) + " |")
        print("|" + "---|" * len(cols))
        for row in rows:
            print("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |")
        return
    widths = [max(len(c), *(len(row[i]) for row in rows)) if rows else len(c)
              for i, c in enumerate(cols)]
    widths[-1] = 0
    fmt = "  ".join(f"{{:<{w}}}" for w in widths)
    print(fmt.format(*[c.upper() for c in cols]).rstrip())
    for row in rows:
        print(fmt.format(*row).rstrip())


def main():
    ap = argparse.ArgumentParser(description="Reads the producers' files and compares them.")
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--tool", default="epsfilter")
    ap.add_argument("--expected-pass", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "expected-pass.txt"))
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--markdown", action="store_true",
                    help="a summary by producer and the whole table, as Markdown (for the README)")
    ap.add_argument("--quiet", action="store_true", help="print only what fails and the summary")
    ap.add_argument("--reference", choices=["ghostscript"],
                    help="check the manifest against Ghostscript's rendering instead")
    args = ap.parse_args()

    base = os.path.dirname(os.path.abspath(args.manifest))
    if not os.path.exists(args.manifest):
        print(f"SKIPPED: no manifest {args.manifest}: run generate.py first", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    if args.reference and not shutil.which("gs"):
        print("SKIPPED: no gs (Debian: ghostscript) for the reference rendering", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    header, lines = load_manifest(args.manifest)
    expected = load_expected_pass(args.expected_pass) if not args.reference else []
    work = os.path.join(base, "gs" if args.reference else "loaded")
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    tool = os.path.abspath(args.tool) if os.sep in args.tool else args.tool

    def one(line):
        if line["status"] != "ok":
            r = Result(line, read="-", reason=line["status"])
            return r
        try:
            if args.reference and line["reader"] == "preview":
                return check_preview(line, base)
            if args.reference:
                return check_with_ghostscript(line, base, work)
            return check_with_tool(line, base, tool, work)
        except Exception as ex:  # a fault of the harness, shown on its line
            return Result(line, reason=f"checker error: {type(ex).__name__}: {ex}")

    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(one, lines))

    by_id = {r.line["id"]: r for r in results}
    in_ci = os.environ.get("CI") == "true"
    failures, skipped_listed = [], []
    for ident in expected:
        r = by_id.get(ident)
        if r is None:
            failures.append((ident, "not in the manifest"))
        elif r.line["status"].startswith("skipped"):
            skipped_listed.append(ident)
            if in_ci:
                failures.append((ident, r.line["status"] + " (CI installs every producer)"))
        elif not r.passed:
            failures.append((ident, r.reason))
    for r in results:
        if r.fault and r.line["id"] not in expected:
            failures.append((r.line["id"], r.fault))
    newly = [r.line["id"] for r in results if r.passed and r.line["id"] not in expected]
    skips = [r for r in results if r.line["status"].startswith("skipped")]

    shown = [r for r in results if not args.quiet or r.fault or
             (r.line["id"] in expected and not r.passed)]
    if not args.markdown:
        for h in header:
            if h.startswith(("# version", "# module", "# program")):
                print(h)
    if args.markdown:
        print_summary(results)
    print_table(shown, expected, args.markdown)
    made = [r for r in results if r.line["status"] == "ok"]
    print()
    what = ("agree with the manifest (Ghostscript's rendering; Pillow's decode of a TIFF preview)"
            if args.reference else "read and equal to the source")
    print(f"{sum(r.passed for r in made)} of {len(made)} files {what}; "
          f"{len(skips)} skipped, {len(results) - len(made) - len(skips)} not made by their producer")
    if not args.reference:
        print(f"expected to pass (* in the table): {len(expected)}, failing: {len(failures)}")
    for s in sorted({r.line['status'] for r in skips}):
        print(f"SKIPPED: {s[len('skipped: '):]}")
    for ident, why in failures:
        listed = "listed in expected-pass" if ident in expected else "the tool broke"
        print(f"FAIL ({listed}): {ident}: {why}")
    if newly and not args.reference:
        print("Passing but not listed in expected-pass.txt (add them):")
        for ident in newly:
            print(f"  {ident}")
    if args.reference:
        if not all(r.passed for r in made):
            return 1
        return 77 if skips else 0
    if failures:
        return 1
    return 77 if skips else 0


if __name__ == "__main__":
    sys.exit(main())
