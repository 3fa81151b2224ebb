#!/usr/bin/python3
"""Eye of GNOME opens a raster EPS file through the gdk-pixbuf loader, on a
private X server (Xvfb) with a private loader cache, and a screenshot of
the screen (xwd, read through netpbm's xwdtopnm) shows the image: each of
the four quadrant colours covers most of its quadrant's area, in its place.
A control run with an empty loader cache must show none of them, so the
check can tell an image from its absence."""
import os
import shutil
import subprocess
import sys
import time

import clients

WAIT_WINDOW = 30
WAIT_PICTURE = 20


def screenshot(display, work):
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                         capture_output=True, timeout=30)
    ppm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True, timeout=30)
    from PIL import Image  # PPM: no Ghostscript involved
    path = os.path.join(work, "screen.ppm")
    with open(path, "wb") as f:
        f.write(ppm.stdout)
    return Image.open(path).convert("RGB")


def colour_places(image):
    """For each quadrant colour: how many pixels have it, and their centre."""
    colours = clients.fixtures.QUADRANT_COLOURS
    found = {c: [0, 0, 0] for c in colours}
    w, h = image.size
    data = image.getdata()
    for i, px in enumerate(data):
        f = found.get(px)
        if f is not None:
            f[0] += 1
            f[1] += i % w
            f[2] += i // w
    return [(n, (sx / n, sy / n) if n else None) for n, sx, sy in (found[c] for c in colours)]


def shows_image(places, quadrant_area):
    (n0, c0), (n1, c1), (n2, c2), (n3, c3) = places
    if min(n0, n1, n2, n3) < quadrant_area // 2:
        return False
    # Top left, top right, bottom left, bottom right.
    return c0[0] < c1[0] and c2[0] < c3[0] and c0[1] < c2[1] and c1[1] < c3[1]


class DisplayLost(RuntimeError):
    """The private X server did not take connections: a fault of the test's
    surroundings, not of the loader, so the run is made again."""


def wait_for_display(xvfb, env, xvfb_log):
    # -displayfd answers once the server listens, yet a connection has been
    # seen to fail right after; wait until one succeeds.
    deadline = time.monotonic() + 15
    while True:
        if xvfb.poll() is not None:
            raise DisplayLost("Xvfb ended with status %d; it said: %s"
                              % (xvfb.returncode, open(xvfb_log).read()[-600:]))
        probe = subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return
        if time.monotonic() > deadline:
            raise DisplayLost("Xvfb took no connection within 15 seconds")
        time.sleep(0.2)


def run_eog_retried(cache, eps, work, want_image, attempts=5):
    for attempt in range(1, attempts + 1):
        try:
            return run_eog(cache, eps, work, want_image, attempt)
        except DisplayLost as lost:
            print("attempt %d: %s" % (attempt, lost))
            if attempt == attempts:
                raise
            time.sleep(attempt)


def run_eog(cache, eps, work, want_image, attempt=1):
    """Starts Xvfb and eog on it; returns the colour places of the last
    screenshot, and whether the image was seen."""
    rfd, wfd = os.pipe()
    xvfb_log = os.path.join(work, "xvfb-%s-%d.log" % ("on" if want_image else "off", attempt))
    with open(xvfb_log, "w") as log:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=log)
    os.close(wfd)
    eog = None
    try:
        number = os.read(rfd, 64).decode().strip()
        os.close(rfd)
        if not number:
            xvfb.wait(timeout=30)
            raise DisplayLost("Xvfb gave no display; it said: " + open(xvfb_log).read()[-600:])
        display = ":" + number
        home = os.path.join(work, "home-%s-%d" % ("on" if want_image else "off", attempt))
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = clients.client_env(
            DISPLAY=display, GDK_BACKEND="x11", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
            GDK_PIXBUF_MODULE_FILE=cache, HOME=home, XDG_RUNTIME_DIR=runtime,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_DATA_HOME=os.path.join(home, ".local"))
        wait_for_display(xvfb, env, xvfb_log)
        command = ["eog", "--new-instance", eps]
        # A sanitizer's runtime goes to eog alone, not to the bus daemon.
        preload = env.pop("LD_PRELOAD", None)
        if preload:
            command = ["env", "LD_PRELOAD=" + preload] + command
        if shutil.which("dbus-run-session"):
            command = ["dbus-run-session", "--"] + command
        log = open(os.path.join(work, "eog.log"), "w")
        eog = subprocess.Popen(command, env=env, stdout=log, stderr=log, start_new_session=True)
        log.close()
        try:
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "eog"],
                           env=env, stdout=subprocess.DEVNULL, timeout=WAIT_WINDOW)
        except subprocess.TimeoutExpired:
            print("no eog window within %d seconds; eog said:" % WAIT_WINDOW)
            print(open(os.path.join(work, "eog.log")).read())
            raise
        area = (clients.fixtures.QW // 2) * (clients.fixtures.QH // 2)
        deadline = time.monotonic() + (WAIT_PICTURE if want_image else 4)
        while True:
            time.sleep(0.5)
            places = colour_places(screenshot(display, work))
            seen = shows_image(places, area)
            if seen or time.monotonic() > deadline:
                return places, seen
    finally:
        if eog is not None:
            try:
                os.killpg(eog.pid, 15)
            except ProcessLookupError:
                pass
            eog.wait(timeout=30)
        xvfb.terminate()
        xvfb.wait(timeout=30)


def main():
    clients.need("eog", "Xvfb", "xwd", "xwdtopnm", "xdotool")
    if os.environ.get("EPS_SANITIZER_PRELOAD"):
        # Seen here: with the sanitizer's runtime preloaded, eog never maps a
        # window.  The sanitizer build's loader runs in gdk-pixbuf's other
        # clients (adapters_gdkpixbuf) instead.
        clients.skip("Eye of GNOME does not start with a sanitizer runtime preloaded")
    query = os.environ.get("EPS_GDKPIXBUF_QUERY_LOADERS", "")
    if not os.path.exists(query):
        clients.skip("gdk-pixbuf-query-loaders is not installed (libgdk-pixbuf2.0-bin)")
    build, _ = clients.paths()
    module = os.path.join(build, "adapters", "libpixbufloader-epsfilter.so")
    work = clients.workdir("eog")
    try:
        records = clients.make_fixtures(work)
        eps = next(r for r in records if r["name"] == "quadrants")["path"]
        cache = os.path.join(work, "loaders.cache")
        with open(cache, "w") as f:
            subprocess.run([query, module], stdout=f, check=True, env=clients.client_env())
        empty = os.path.join(work, "empty.cache")
        open(empty, "w").close()

        places, seen = run_eog_retried(empty, eps, work, want_image=False)
        print("without the loader: colour pixels", [n for n, _ in places])
        if seen:
            print("FAIL: the image showed without the loader: the check sees nothing real")
            return 1
        places, seen = run_eog_retried(cache, eps, work, want_image=True)
        print("with the loader: colour pixels", [n for n, _ in places],
              "centres", [tuple(round(v) for v in c) if c else None for _, c in places])
        if not seen:
            print("FAIL: Eye of GNOME did not show the image")
            return 1
        print("Eye of GNOME shows the four quadrants in place")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
