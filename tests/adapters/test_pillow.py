#!/usr/bin/python3
"""The Pillow plug-in in Pillow: after epsfilter.pillow.register(),
Image.open(...).load() gives the source pixels at the file's own size and
mode for 1-bit, grey, palette, RGB, CMYK and DOS EPS files, and Ghostscript
never runs; hostile files give an OSError.  The package is installed first
with pip (offline, from a copy of python/) into a private folder, and the
test imports it from there."""
import os
import shutil
import subprocess
import sys

import clients

MODES = {"bilevel": "1", "grey": "L", "indexed": "P", "rgb": "RGB", "cmyk": "CMYK"}

CHILD = r'''
import os, sys, json
# A sanitizer's runtime preloaded for this process is not for the programs
# it starts (the recording gs among them).
os.environ.pop("LD_PRELOAD", None)
sys.path.insert(0, os.environ["TEST_HERE"])
import fixtures
from PIL import Image
import epsfilter, epsfilter.pillow
assert os.path.dirname(epsfilter.__file__).startswith(os.environ["TEST_SITE"]), epsfilter.__file__
MODES = json.loads(os.environ["TEST_MODES"])
records = fixtures.load(os.environ["TEST_FIXTURES"])
what = sys.argv[1]
failures = []

def expect(cond, words):
    if not cond:
        failures.append(words)

if what == "pillow-own":
    # Without register(): Pillow's own plug-in, which starts Ghostscript.
    try:
        Image.open(records[0]["path"]).load()
    except Exception as e:
        print("Pillow's own plug-in:", type(e).__name__, e)
elif what == "read":
    epsfilter.pillow.register()
    for r in records:
        im = Image.open(r["path"])
        expect(im.format == "EPS", "%s: format %s" % (r["name"], im.format))
        expect(type(im).__name__ == "EpsfilterImageFile", "%s: opened by %s" % (r["name"], type(im)))
        expect(im.size == (r["width"], r["height"]), "%s: size %s" % (r["name"], im.size))
        expect(im.mode == MODES[r["kind"]], "%s: mode %s" % (r["name"], im.mode))
        im.load()
        expect(im.fp is None, "%s: the file Image.open opened is still open" % r["name"])
        got = im.tobytes()
        want = fixtures.read(r["native"] if im.mode in ("1", "RGB", "CMYK") else r["levels"])
        expect(got == want, "%s: %d of %d bytes differ" % (
            r["name"], sum(a != b for a, b in zip(got, want)) + abs(len(got) - len(want)), len(want)))
        if im.mode != "CMYK":  # Pillow converts CMYK by its own formula
            expect(im.convert("RGB").tobytes() == fixtures.read(r["rgb"]), "%s: RGB differs" % r["name"])
        if im.mode == "P":
            flat = [v for e in r["palette"] for v in e]
            expect(im.getpalette()[:len(flat)] == flat, "%s: palette differs" % r["name"])
        # From a file object with no name, too.
        with open(r["path"], "rb") as f:
            again = Image.open(f)
            again.load()
            expect(again.tobytes() == got, "%s: from a file object" % r["name"])
    print("read %d files" % len(records))
elif what == "hostile":
    epsfilter.pillow.register()
    refused = 0
    for path in json.loads(os.environ["TEST_HOSTILE"]):
        try:
            im = Image.open(path)
            im.load()
        except OSError as e:
            refused += 1
        except Exception as e:  # anything else is not Pillow's normal error
            failures.append("%s: %s %s" % (path, type(e).__name__, e))
    print("refused %d hostile files with OSError" % refused)
    expect(refused > 20, "too few refusals: %d" % refused)
elif what == "fallback":
    epsfilter.pillow.register(fallback=True)
    im = Image.open(records[2]["path"])
    expect(type(im).__name__ == "EpsfilterImageFile", "raster went to %s" % type(im))
    vector = os.environ["TEST_VECTOR"]
    im = Image.open(vector)   # left to Pillow's plug-in; not loaded
    expect(type(im).__name__ == "EpsImageFile", "vector went to %s" % type(im))
    print("fallback: raster through epsfilter, vector left to Pillow's plug-in")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
'''


def main():
    python = "/usr/bin/python3"
    if subprocess.run([python, "-c", "import PIL"], capture_output=True).returncode != 0:
        clients.skip("Debian's Pillow (python3-pil) is not installed for /usr/bin/python3")
    build, source = clients.paths()
    work = clients.workdir("pillow")
    try:
        records = clients.make_fixtures(work)
        # pip, offline, from a copy (pip builds inside the folder it is given).
        copy = os.path.join(work, "python")
        shutil.copytree(os.path.join(source, "python"), copy)
        site = os.path.join(work, "site")
        pip = clients.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                           "--no-index", "--no-deps", "--target", site, copy],
                          capture_output=True, text=True)
        if pip.returncode != 0:
            print(pip.stdout, pip.stderr)
            return 1
        # A gs that records each call, first on the PATH.
        fakebin = os.path.join(work, "bin")
        os.makedirs(fakebin)
        record = os.path.join(work, "gs-called")
        with open(os.path.join(fakebin, "gs"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\nexit 1\n" % record)
        os.chmod(os.path.join(fakebin, "gs"), 0o755)
        vector = os.path.join(work, "vector.eps")
        with open(vector, "w") as f:
            f.write("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 9\n0 0 moveto 9 9 lineto stroke\n")
        import json
        env = clients.client_env(
            PATH=fakebin + os.pathsep + os.environ.get("PATH", ""),
            PYTHONPATH=site,
            EPSFILTER_LIBRARY=os.path.join(build, "lib", "libepsfilter-host.so.0"),
            TEST_HERE=clients.HERE, TEST_SITE=site, TEST_MODES=json.dumps(MODES),
            TEST_FIXTURES=os.path.join(work, "fixtures"), TEST_VECTOR=vector,
            TEST_HOSTILE=json.dumps(clients.hostile_inputs(work)))
        status = 0
        # The record works: Pillow's own plug-in is caught starting gs.
        clients.run([python, "-c", CHILD, "pillow-own"], env=env)
        if not os.path.exists(record):
            print("FAIL: the recording gs was not reached by Pillow's own plug-in")
            return 1
        os.remove(record)
        for what in ("read", "hostile", "fallback"):
            r = clients.run([python, "-c", CHILD, what], env=env)
            if r.returncode != 0:
                print("FAIL: %s (exit status %d)" % (what, r.returncode))
                status = 1
        if os.path.exists(record):
            print("FAIL: Ghostscript was started:", open(record).read())
            status = 1
        else:
            print("no gs process was started")
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
