"""A Pillow plug-in: after register(), PIL.Image.open reads raster EPS files
through the epsfilter host library, at the image's own size and in its own
mode (1, L, P, RGB, CMYK), without running Ghostscript.

Pillow's own EPS plug-in renders every file with Ghostscript at 72 dpi.
register() puts this one in its place, so Image.open never starts
Ghostscript; register(fallback=True) instead tries this one first and leaves
the files it cannot read (vector art) to Pillow's.
"""
from PIL import Image, ImageFile, ImagePalette

from . import _capi

_ID = "EPSFILTER"

# kind: (Pillow mode, row layout asked of the library, raw mode of the rows)
_MODES = {
    _capi.KIND_BILEVEL: ("1", _capi.ROWS_NATIVE, "1"),
    _capi.KIND_GREY: ("L", _capi.ROWS_BYTES, "L"),
    _capi.KIND_INDEXED: ("P", _capi.ROWS_BYTES, "P"),
    _capi.KIND_RGB: ("RGB", _capi.ROWS_NATIVE, "RGB"),
    _capi.KIND_CMYK: ("CMYK", _capi.ROWS_NATIVE, "CMYK"),
}


def _accept(prefix):
    """The start of a signature in the few bytes Image.open hands over (16
    of them): the DOS EPS header, or "%!PS-Adobe"."""
    return prefix[:4] == b"\xc5\xd0\xd3\xc6" or prefix[:10] == b"%!PS-Adobe"


def _is_eps(head):
    """The whole signature: the DOS EPS header, or "%!PS-Adobe" with "EPSF"
    on the first line."""
    if head[:4] == b"\xc5\xd0\xd3\xc6":
        return True
    first = head.split(b"\n", 1)[0].split(b"\r", 1)[0]
    return first[:10] == b"%!PS-Adobe" and b"EPSF" in first


def _max_pixels():
    # Pillow's own limit (Image.MAX_IMAGE_PIXELS, checked after _open) is the
    # one callers know; the library's only has to let it speak first.
    limit = Image.MAX_IMAGE_PIXELS
    if limit is None:
        return 2 ** 63
    return max(10 ** 9, 2 * int(limit) + 1)


class EpsfilterImageFile(ImageFile.ImageFile):
    format = "EPS"
    format_description = "Encapsulated PostScript raster (epsfilter)"

    def _open(self):
        self.fp.seek(0)
        data = self.fp.read()
        if not _is_eps(data[:256]):
            raise SyntaxError("not an EPS file")
        try:
            image = _capi.open(data, max_pixels=_max_pixels())
        except _capi.Error as e:
            # Image.open goes on to the next plug-in, and reports an
            # UnidentifiedImageError (an OSError) if none reads the file.
            raise SyntaxError(str(e)) from e
        mode, self._epsf_rows, self._epsf_rawmode = _MODES[image.kind]
        self._epsf = image
        self._set_mode(mode)
        self._size = (image.width, image.height)
        if mode == "P":
            self.palette = ImagePalette.raw("RGB", image.palette)
        self.info["dos_eps"] = image.is_dos_eps
        self.tile = [(_ID, (0, 0) + self._size, 0, None)]

    def _set_mode(self, mode):
        # Pillow 10.1 made mode a read-only property over _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def load(self):
        if self.tile and getattr(self, "_epsf", None) is not None:
            try:
                rows = self._epsf.read(self._epsf_rows)
            except _capi.Error as e:
                raise OSError("cannot read the EPS image: %s" % e) from e
            finally:
                self._epsf.close()
                self._epsf = None
            decoded = Image.frombytes(self.mode, self.size, rows, "raw", self._epsf_rawmode)
            self.im = decoded.im
            self.tile = []
            # As ImageFile.load does: a file Image.open opened itself is
            # closed once the pixels are in.
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)


def register(fallback=False):
    """Makes Image.open read raster EPS through epsfilter.  Loads the
    library now, so that a missing one shows here (OSError)."""
    _capi.library()
    # Pillow's plug-in registers itself when imported: import it first, so
    # that this registration is the one that stays.
    from PIL import EpsImagePlugin  # noqa: F401
    if fallback:
        Image.register_open(_ID, EpsfilterImageFile, _accept)
        Image.ID.remove(_ID)
        Image.ID.insert(Image.ID.index("EPS") if "EPS" in Image.ID else 0, _ID)
    else:
        Image.register_open("EPS", EpsfilterImageFile, _accept)
    for ext in (".eps", ".epsf", ".epsi", ".ps"):
        Image.register_extension("EPS", ext)
    Image.register_mime("EPS", "image/x-eps")
