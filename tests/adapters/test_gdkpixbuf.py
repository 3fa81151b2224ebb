#!/usr/bin/python3
"""The gdk-pixbuf loader in gdk-pixbuf's own clients, through a private
loader cache made by gdk-pixbuf-query-loaders from our module alone (the
PNG and JPEG codecs are built into gdk-pixbuf):
  - GdkPixbuf.Pixbuf.new_from_file gives the source pixels of every kind;
  - GdkPixbufLoader fed in chunks of 1 and of 4096 bytes gives them too,
    and so does a file whose name says nothing (the signature decides);
  - gdk-pixbuf-thumbnailer -s 128 makes a thumbnail of the right size and
    colours;
  - hostile files give a GLib.Error, never a crash."""
import json
import os
import shutil
import subprocess
import sys

import clients

CHILD = r'''
import os, sys, json
sys.path.insert(0, os.environ["TEST_HERE"])
import fixtures
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib

records = fixtures.load(os.environ["TEST_FIXTURES"])
failures = []

def pixels(p):
    """The pixbuf's rows as packed RGB."""
    assert p.get_n_channels() == 3 and not p.get_has_alpha() and p.get_bits_per_sample() == 8
    data = p.get_pixels()
    stride, w = p.get_rowstride(), p.get_width()
    return b"".join(data[y * stride:y * stride + 3 * w] for y in range(p.get_height()))

def check(r, p, how):
    if (p.get_width(), p.get_height()) != (r["width"], r["height"]):
        failures.append("%s %s: size %dx%d" % (r["name"], how, p.get_width(), p.get_height()))
        return
    got, want = pixels(p), fixtures.read(r["rgb"])
    if got != want:
        bad = sum(a != b for a, b in zip(got, want))
        failures.append("%s %s: %d of %d bytes differ" % (r["name"], how, bad, len(want)))

what = sys.argv[1]
if what == "read":
    names = [f.get_name() for f in GdkPixbuf.Pixbuf.get_formats()]
    if "eps" not in names:
        failures.append("no eps format among %s" % names)
    for r in records:
        check(r, GdkPixbuf.Pixbuf.new_from_file(r["path"]), "new_from_file")
        data = fixtures.read(r["path"])
        for chunk in (1, 4096):
            loader = GdkPixbuf.PixbufLoader()
            for i in range(0, len(data), chunk):
                loader.write(data[i:i + chunk])
            loader.close()
            if loader.get_format().get_name() != "eps":
                failures.append("%s: loaded by %s" % (r["name"], loader.get_format().get_name()))
            check(r, loader.get_pixbuf(), "loader chunks of %d" % chunk)
        # A name that says nothing: the content decides.
        anonymous = os.path.join(os.environ["TEST_WORK"], "anonymous.dat")
        with open(anonymous, "wb") as f:
            f.write(data)
        check(r, GdkPixbuf.Pixbuf.new_from_file(anonymous), "by content")
        # The size gdk_pixbuf_get_file_info reports.
        fmt, w, h = GdkPixbuf.Pixbuf.get_file_info(r["path"])
        if (w, h) != (r["width"], r["height"]):
            failures.append("%s: get_file_info %dx%d" % (r["name"], w, h))
    print("read %d files four ways" % len(records))
elif what == "hostile":
    refused = 0
    for path in json.loads(os.environ["TEST_HOSTILE"]):
        for feed in ("file", "loader"):
            try:
                if feed == "file":
                    GdkPixbuf.Pixbuf.new_from_file(path)
                else:
                    loader = GdkPixbuf.PixbufLoader.new_with_type("eps")
                    loader.write(fixtures.read(path) or b"%")
                    loader.close()
            except GLib.Error as e:
                refused += 1
    print("refused %d hostile inputs with a GError" % refused)
    if refused < 40:
        failures.append("too few refusals: %d" % refused)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
'''


def thumbnail_check(thumbnailer, env, record, work):
    """gdk-pixbuf-thumbnailer -s 128 on the four-colour image: a PNG whose
    longer side is 128, with each quadrant's colour at its centre."""
    from PIL import Image
    out = os.path.join(work, "thumb.png")
    r = clients.run([thumbnailer, "-s", "128", record["path"], out], env=env,
                    capture_output=True, text=True)
    if r.returncode != 0 or not os.path.exists(out):
        print("FAIL: gdk-pixbuf-thumbnailer: exit status %d %s" % (r.returncode, r.stderr))
        return False
    im = Image.open(out).convert("RGB")
    w, h = im.size
    want = (128, round(128 * record["height"] / record["width"]))
    ok = abs(w - want[0]) <= 1 and abs(h - want[1]) <= 1
    if not ok:
        print("FAIL: thumbnail is %dx%d, not about %dx%d" % (w, h, *want))
    colours = clients.fixtures.QUADRANT_COLOURS
    for i, (fx, fy) in enumerate([(0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)]):
        got = im.getpixel((int(fx * w), int(fy * h)))
        if max(abs(a - b) for a, b in zip(got, colours[i])) > 2:
            print("FAIL: thumbnail quadrant %d is %s, not %s" % (i, got, colours[i]))
            ok = False
    if ok:
        print("thumbnail %dx%d with the four colours in place" % (w, h))
    return ok


def main():
    build, _ = clients.paths()
    query = os.environ.get("EPS_GDKPIXBUF_QUERY_LOADERS") or shutil.which("gdk-pixbuf-query-loaders")
    if not query or not os.path.exists(query):
        clients.skip("gdk-pixbuf-query-loaders is not installed (libgdk-pixbuf2.0-bin)")
    if subprocess.run(["/usr/bin/python3", "-c",
                       "import gi; gi.require_version('GdkPixbuf', '2.0'); "
                       "from gi.repository import GdkPixbuf"], capture_output=True).returncode:
        clients.skip("Python GI with GdkPixbuf is not installed (python3-gi, gir1.2-gdkpixbuf-2.0)")
    thumbnailer = shutil.which("gdk-pixbuf-thumbnailer")
    if not thumbnailer:
        clients.skip("gdk-pixbuf-thumbnailer is not installed (libgdk-pixbuf2.0-bin)")
    module = os.path.join(build, "adapters", "libpixbufloader-epsfilter.so")
    work = clients.workdir("gdkpixbuf")
    try:
        records = clients.make_fixtures(work)
        cache = os.path.join(work, "loaders.cache")
        with open(cache, "w") as f:
            q = clients.run([query, module], env=clients.client_env(), stdout=f,
                            stderr=subprocess.PIPE, text=True)
        if q.returncode != 0 or module not in open(cache).read():
            print("FAIL: gdk-pixbuf-query-loaders did not describe the module:", q.stderr)
            return 1
        env = clients.client_env(GDK_PIXBUF_MODULE_FILE=cache, TEST_HERE=clients.HERE,
                                 TEST_FIXTURES=os.path.join(work, "fixtures"), TEST_WORK=work,
                                 TEST_HOSTILE=json.dumps(clients.hostile_inputs(work)))
        status = 0
        for what in ("read", "hostile"):
            r = clients.run(["/usr/bin/python3", "-c", CHILD, what], env=env)
            if r.returncode != 0:
                print("FAIL: %s (exit status %d)" % (what, r.returncode))
                status = 1
        quadrants = next(r for r in records if r["name"] == "quadrants")
        if not thumbnail_check(thumbnailer, env, quadrants, work):
            status = 1
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
