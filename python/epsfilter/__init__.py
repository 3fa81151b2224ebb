"""Raster EPS images through the epsfilter host library.

    import epsfilter
    with epsfilter.open("scan.eps") as image:
        print(image.width, image.height, image.kind)
        rows = image.read(epsfilter.ROWS_RGB8)   # bytes, row after row

epsfilter.pillow.register() makes PIL.Image.open read raster EPS with it.
"""
from ._capi import (  # noqa: F401
    Error,
    EpsImage,
    KIND_BILEVEL,
    KIND_CMYK,
    KIND_GREY,
    KIND_INDEXED,
    KIND_RGB,
    ROWS_BYTES,
    ROWS_GREY8,
    ROWS_NATIVE,
    ROWS_RGB8,
    library,
    open,
)

__version__ = "0.1.0"
