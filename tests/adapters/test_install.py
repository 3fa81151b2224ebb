#!/usr/bin/python3
"""cmake --install into a fresh prefix, then each adapter from there alone,
with nothing pointing back at the build tree: a C program built with
`pkg-config epsfilter-host` (the library finds the installed filter module
by its own place), the gdk-pixbuf loader from the loader folder, the Qt
plug-in from the imageformats folder, and the Python package (which finds
the library by the note cmake --install left beside it)."""
import glob
import os
import shutil
import subprocess
import sys

import clients

C_PROGRAM = r'''
#include <fcntl.h>
#include <stdio.h>
#include <epsfilter/epsfilter.h>
static int count(void* user, int32_t y, const uint8_t* row, size_t bytes) {
  (void)y; (void)row; *(size_t*)user += bytes; return 0;
}
int main(int argc, char** argv) {
  epsf_image* image;
  epsf_info info;
  size_t bytes = 0;
  int fd = open(argv[1], O_RDONLY);
  int r = epsf_open_fd(fd, NULL, &image);
  if (r != EPSF_OK) { printf("open: %s\n", epsf_last_error()); return 1; }
  epsf_describe(image, &info);
  r = epsf_read(image, EPSF_ROWS_RGB8, count, &bytes);
  printf("%d %d %d %zu\n", info.width, info.height, info.kind, bytes);
  epsf_close(image);
  return r == EPSF_OK ? 0 : 1;
}
'''

PY_CHILD = r'''
import os, sys
sys.path.insert(0, os.environ["TEST_HERE"])
import fixtures
from PIL import Image
import epsfilter.pillow
assert os.path.dirname(epsfilter.__file__).startswith(os.environ["TEST_PREFIX"]), epsfilter.__file__
epsfilter.pillow.register()
bad = 0
for r in fixtures.load(os.environ["TEST_FIXTURES"]):
    im = Image.open(r["path"])
    want = fixtures.read(r["native"] if im.mode in ("1", "RGB", "CMYK") else r["levels"])
    bad += im.tobytes() != want
print("python: %d files differ" % bad)
sys.exit(1 if bad else 0)
'''

GI_CHILD = r'''
import os, sys
sys.path.insert(0, os.environ["TEST_HERE"])
import fixtures
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
bad = 0
for r in fixtures.load(os.environ["TEST_FIXTURES"]):
    p = GdkPixbuf.Pixbuf.new_from_file(r["path"])
    s, w = p.get_rowstride(), p.get_width()
    got = b"".join(p.get_pixels()[y * s:y * s + 3 * w] for y in range(p.get_height()))
    bad += got != fixtures.read(r["rgb"])
print("gdk-pixbuf: %d files differ" % bad)
sys.exit(1 if bad else 0)
'''


def main():
    build, _ = clients.paths()
    cmake = os.environ.get("EPS_CMAKE") or shutil.which("cmake")
    clients.need("cc", "pkg-config")
    work = clients.workdir("install")
    try:
        prefix = os.path.join(work, "prefix")
        r = clients.run([cmake, "--install", build, "--prefix", prefix],
                        capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL: cmake --install:", r.stdout, r.stderr)
            return 1
        records = clients.make_fixtures(work)
        fixtures_dir = os.path.join(work, "fixtures")
        env = clients.client_env(TEST_HERE=clients.HERE, TEST_FIXTURES=fixtures_dir,
                                 TEST_PREFIX=prefix)
        for name in ("EPSFILTER_MODULE", "EPSFILTER_LIBRARY", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH",
                     "GDK_PIXBUF_MODULE_FILE"):
            env.pop(name, None)
        status = 0

        # C, through pkg-config.
        pcs = glob.glob(os.path.join(prefix, "**", "epsfilter-host.pc"), recursive=True)
        src = os.path.join(work, "app.c")
        with open(src, "w") as f:
            f.write(C_PROGRAM)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "epsfilter-host"],
                               env=dict(env, PKG_CONFIG_PATH=os.path.dirname(pcs[0])),
                               capture_output=True, text=True, check=True).stdout.split()
        app = os.path.join(work, "app")
        subprocess.run(["cc", src, "-o", app] + flags, check=True)
        for rec in records:
            out = subprocess.run([app, rec["path"]], env=env, capture_output=True, text=True)
            want = "%d %d" % (rec["width"], rec["height"])
            if out.returncode != 0 or not out.stdout.startswith(want) or \
                    int(out.stdout.split()[3]) != 3 * rec["width"] * rec["height"]:
                print("FAIL: C program on %s: %s" % (rec["name"], out.stdout.strip()))
                status = 1
        print("C program built with pkg-config read %d files" % len(records))

        # gdk-pixbuf, from the installed loader folder.
        loaders = glob.glob(os.path.join(prefix, "**", "loaders", "libpixbufloader-epsfilter.so"),
                            recursive=True)
        query = os.environ.get("EPS_GDKPIXBUF_QUERY_LOADERS", "")
        if loaders and os.path.exists(query):
            cache = os.path.join(work, "loaders.cache")
            with open(cache, "w") as f:
                subprocess.run([query, loaders[0]], stdout=f, check=True, env=env)
            r = clients.run(["/usr/bin/python3", "-c", GI_CHILD],
                            env=dict(env, GDK_PIXBUF_MODULE_FILE=cache))
            status |= r.returncode != 0
        elif not loaders:
            print("FAIL: no gdk-pixbuf loader was installed")
            status = 1

        # Qt, from the installed imageformats folder.
        plugins = glob.glob(os.path.join(prefix, "**", "imageformats", "libqepsfilter.so"),
                            recursive=True)
        reader = os.environ.get("EPS_QT_READER", "")
        if plugins and os.path.exists(reader):
            r = clients.run([reader, fixtures_dir, "-"],
                            env=dict(env, QT_PLUGIN_PATH=os.path.dirname(os.path.dirname(plugins[0]))))
            status |= r.returncode != 0
        elif os.path.exists(reader):
            print("FAIL: no Qt plug-in was installed")
            status = 1

        # Python, from the installed package.
        packages = glob.glob(os.path.join(prefix, "**", "epsfilter", "pillow.py"), recursive=True)
        if not packages:
            print("FAIL: the Python package was not installed")
            return 1
        r = clients.run(["/usr/bin/python3", "-c", PY_CHILD],
                        env=dict(env, PYTHONPATH=os.path.dirname(os.path.dirname(packages[0]))))
        status |= r.returncode != 0
        return 1 if status else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
