"""ctypes binding of the host library's C interface (host/epsfilter.h)."""
import builtins
import ctypes
import ctypes.util
import os
import threading

# enum epsf_status
OK = 0
ERR_ARGUMENT = -1
ERR_NO_MEMORY = -2
ERR_IO = -3
ERR_NOT_EPS = -4
ERR_TOO_LARGE = -5
ERR_BAD_DATA = -6
ERR_STOPPED = -7
ERR_NO_FILTER = -8
ERR_BUSY = -9

# enum epsf_kind
KIND_BILEVEL = 1
KIND_GREY = 2
KIND_INDEXED = 3
KIND_RGB = 4
KIND_CMYK = 5

# enum epsf_rows
ROWS_NATIVE = 0
ROWS_BYTES = 1
ROWS_GREY8 = 2
ROWS_RGB8 = 3

_SONAME = "libepsfilter-host.so.0"


class Error(OSError):
    """A failure of the library, with its status and its words."""

    def __init__(self, status, words):
        super().__init__(words)
        self.status = status


class _Info(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("bits_per_sample", ctypes.c_int32),
        ("samples_per_pixel", ctypes.c_int32),
        ("bits_per_pixel", ctypes.c_int32),
        ("is_dos_eps", ctypes.c_int32),
        ("palette_size", ctypes.c_int32),
        ("palette", ctypes.c_uint8 * (256 * 3)),
        ("native_row_bytes", ctypes.c_uint64),
        ("reserved", ctypes.c_uint32 * 8),
    ]


class _Options(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("max_pixels", ctypes.c_uint64),
    ]


_lock = threading.Lock()
_lib = None


def _candidates():
    named = os.environ.get("EPSFILTER_LIBRARY")
    if named:
        yield named
    try:
        from . import _location  # written by cmake --install
    except ImportError:
        pass
    else:
        yield os.path.normpath(os.path.join(os.path.dirname(__file__), _location.LIBRARY))
    yield _SONAME
    found = ctypes.util.find_library("epsfilter-host")
    if found:
        yield found


def _bind(lib):
    c_image_p = ctypes.c_void_p
    sig = {
        "epsf_version": (ctypes.c_int, []),
        "epsf_open_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.POINTER(_Options), ctypes.POINTER(c_image_p)]),
        "epsf_open_fd": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(_Options),
                                        ctypes.POINTER(c_image_p)]),
        "epsf_open_path": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(_Options),
                                          ctypes.POINTER(c_image_p)]),
        "epsf_describe": (ctypes.c_int, [c_image_p, ctypes.POINTER(_Info)]),
        "epsf_row_bytes": (ctypes.c_size_t, [c_image_p, ctypes.c_int]),
        "epsf_read_image": (ctypes.c_int, [c_image_p, ctypes.c_int, ctypes.c_void_p,
                                           ctypes.c_size_t, ctypes.c_size_t]),
        "epsf_close": (None, [c_image_p]),
        "epsf_status_text": (ctypes.c_char_p, [ctypes.c_int]),
        "epsf_last_error": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def library():
    """The loaded C library (loaded on the first call); OSError if none of
    the places it is looked for has it."""
    global _lib
    with _lock:
        if _lib is None:
            reasons = []
            for candidate in _candidates():
                try:
                    _lib = _bind(ctypes.CDLL(candidate))
                    break
                except (OSError, AttributeError) as e:
                    reasons.append("%s: %s" % (candidate, e))
            else:
                raise OSError("cannot load the epsfilter host library (set EPSFILTER_LIBRARY): " +
                              "; ".join(reasons))
        return _lib


def _failure(lib, status):
    words = lib.epsf_last_error() or lib.epsf_status_text(status)
    return Error(status, words.decode("utf-8", "replace"))


class EpsImage:
    """An open raster EPS image.  Holds the data it was opened from (for
    memory) and the library's image until close()."""

    def __init__(self, handle, data, info):
        self._handle = handle
        self._data = data
        self.width = info.width
        self.height = info.height
        self.kind = info.kind
        self.bits_per_sample = info.bits_per_sample
        self.samples_per_pixel = info.samples_per_pixel
        self.bits_per_pixel = info.bits_per_pixel
        self.is_dos_eps = bool(info.is_dos_eps)
        self.palette = bytes(info.palette[:3 * info.palette_size])

    def row_bytes(self, rows=ROWS_NATIVE):
        return library().epsf_row_bytes(self._live(), rows)

    def read(self, rows=ROWS_NATIVE):
        """Every row in the given layout, packed one after the other."""
        lib = library()
        handle = self._live()
        stride = lib.epsf_row_bytes(handle, rows)
        if stride == 0:
            raise ValueError("unknown row layout %r" % (rows,))
        size = stride * self.height
        out = bytearray(size)
        buffer = (ctypes.c_char * size).from_buffer(out)
        status = lib.epsf_read_image(handle, rows, buffer, stride, size)
        del buffer  # releases the export of `out`
        if status != OK:
            raise _failure(lib, status)
        return bytes(out)

    def close(self):
        if self._handle is not None:
            library().epsf_close(self._handle)
            self._handle = None
            self._data = None

    def _live(self):
        if self._handle is None:
            raise ValueError("the image is closed")
        return self._handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def open(source, max_pixels=0):
    """Opens a raster EPS image from bytes (or another buffer), a path, or
    an object with fileno() (read from its descriptor's current position).
    Raises Error (an OSError) with the library's words on failure."""
    lib = library()
    options = _Options(ctypes.sizeof(_Options), 0, max_pixels)
    handle = ctypes.c_void_p()
    data = None
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        status = lib.epsf_open_memory(data, len(data), ctypes.byref(options),
                                      ctypes.byref(handle))
    elif isinstance(source, (str, os.PathLike)):
        status = lib.epsf_open_path(os.fsencode(source), ctypes.byref(options),
                                    ctypes.byref(handle))
    elif hasattr(source, "fileno"):
        status = lib.epsf_open_fd(source.fileno(), ctypes.byref(options), ctypes.byref(handle))
    else:
        raise TypeError("cannot open a %s" % builtins.type(source).__name__)
    if status != OK:
        raise _failure(lib, status)
    info = _Info()
    lib.epsf_describe(handle, ctypes.byref(info))
    return EpsImage(handle, data, info)
