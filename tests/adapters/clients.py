"""Shared pieces of the adapter tests: the fixtures, the environment a
client runs in (private loader cache or plug-in path, never the system's),
the hostile inputs, and the skip convention (exit status 77, which ctest
reports as a skipped test, after a line saying why)."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402

SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def need(*programs):
    for p in programs:
        if not shutil.which(p):
            skip("%s is not installed (see scripts/packages/adapters.list)" % p)


def paths():
    """The build tree and the source tree, from the environment ctest sets."""
    build = os.environ["EPS_BUILD_DIR"]
    source = os.environ["EPS_SOURCE_DIR"]
    return build, source


def workdir(name):
    d = tempfile.mkdtemp(prefix="epsfilter-%s-" % name)
    return d


def make_fixtures(work):
    build, _ = paths()
    return fixtures.make(build, os.path.join(work, "fixtures"))


def client_env(**extra):
    """The environment for a client process.  A sanitizer build's adapters
    need the sanitizer's runtime loaded first in a client that was not
    built with it."""
    env = dict(os.environ)
    preload = os.environ.get("EPS_SANITIZER_PRELOAD", "")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    env.update(extra)
    return env


def hostile_inputs(work):
    """Files a client must refuse with its normal error, or read: the
    hostile corpus, each file cut in half, and a few of our own."""
    _, source = paths()
    out = os.path.join(work, "hostile")
    os.makedirs(out, exist_ok=True)
    files = sorted(glob.glob(os.path.join(source, "tests", "hostile", "*.eps")))
    made = []
    for f in files:
        data = fixtures.read(f)
        cut = os.path.join(out, "cut-" + os.path.basename(f))
        with open(cut, "wb") as g:
            g.write(data[:len(data) // 2])
        made.append(cut)
    own = {
        "empty.eps": b"",
        "header-only.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n",
        "vector.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 9\n"
                      b"0 0 moveto 9 9 lineto stroke\nshowpage\n",
        "huge.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n/w 2000000000 def /h 2000000000 def\n"
                    b"w h 8 [w 0 0 h neg 0 h] {currentfile row readhexstring pop} image\n00\n",
        "dos-garbage.eps": b"\xc5\xd0\xd3\xc6" + bytes(range(256)) * 4,
        "binary.eps": b"%!PS-Adobe-3.0 EPSF-3.0\n" + bytes((i * 37) & 255 for i in range(5000)),
    }
    for name, data in own.items():
        p = os.path.join(out, name)
        with open(p, "wb") as g:
            g.write(data)
        made.append(p)
    return files + made


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, timeout=timeout, **kw)
