# What the producers' scripts need before anything else: numpy and Pillow
# make the sources and read the images.  Without them nothing can be
# checked: a skip (exit 77), but a failure under CI, which installs them.
import os
import sys


def require_numpy_and_pillow():
    try:
        import numpy  # noqa: F401
        import PIL  # noqa: F401
    except ImportError as ex:
        print(f"SKIPPED: {sys.executable} lacks {ex.name} (Debian: python3-numpy, python3-pil)",
              file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
