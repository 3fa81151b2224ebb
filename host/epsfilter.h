/* The epsfilter host library's C interface: open a raster EPS file from
 * memory, a file descriptor or a path, describe it, read its rows, close it.
 * It is what the desktop adapters (the gdk-pixbuf loader, the Qt image
 * plug-in, the Pillow plug-in) are built on, and it stays stable: functions
 * are only ever added, records only grow at their end, and the symbols are
 * versioned (EPSFILTER_HOST_1).
 *
 *   cc app.c $(pkg-config --cflags --libs epsfilter-host)
 *
 * Behind it is the EPS filter module, loaded once per process from the
 * plug-in folder beside this library (lib/epsfilter/epsfilter.so when
 * installed, or the file named by the environment variable EPSFILTER_MODULE).
 * Data given as memory or as a descriptor is served to the filter through
 * the kernel's file hooks; nothing is written to a named file.
 *
 * Every function returns EPSF_OK (0) or a negative EPSF_ERR_* status; none
 * throws or aborts on any input.  After a failure, epsf_last_error() has the
 * reason in words.  An epsf_image is used by one thread at a time; separate
 * images may be used on separate threads at once.  The row function of a
 * read must not call into this library on the same thread.
 */
#ifndef EPSFILTER_HOST_EPSFILTER_H
#define EPSFILTER_HOST_EPSFILTER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define EPSF_API
#else
#define EPSF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* major * 10000 + minor * 100 + patch of the interface this header states. */
#define EPSF_API_VERSION 10000

enum epsf_status {
  EPSF_OK = 0,
  EPSF_ERR_ARGUMENT = -1,   /* a null pointer or a value out of range */
  EPSF_ERR_NO_MEMORY = -2,
  EPSF_ERR_IO = -3,         /* the data could not be read (or spooled) */
  EPSF_ERR_NOT_EPS = -4,    /* not an EPS raster image this filter reads */
  EPSF_ERR_TOO_LARGE = -5,  /* past the pixel limit, or data past 2 GiB */
  EPSF_ERR_BAD_DATA = -6,   /* damaged image data, or data that changed */
  EPSF_ERR_STOPPED = -7,    /* the caller's row function asked to stop */
  EPSF_ERR_NO_FILTER = -8,  /* the filter module could not be loaded */
  EPSF_ERR_BUSY = -9        /* called from a row function on its thread */
};

/* What the pixels are. */
enum epsf_kind {
  EPSF_KIND_BILEVEL = 1,  /* 1-bit, 0 black, 1 white */
  EPSF_KIND_GREY = 2,     /* 2, 4, 8 or 16 bits, 0 black */
  EPSF_KIND_INDEXED = 3,  /* 1, 2, 4 or 8-bit indices into the palette */
  EPSF_KIND_RGB = 4,      /* 8 bits a sample */
  EPSF_KIND_CMYK = 5      /* 8 bits a sample, 0 no ink, as PostScript has it */
};

/* The layouts rows can be read in.  Every row is packed, without padding;
 * samples below 8 bits are packed most significant bit first, 16-bit
 * samples are big-endian. */
enum epsf_rows {
  EPSF_ROWS_NATIVE = 0,  /* as the file holds them: kind, bits_per_sample */
  EPSF_ROWS_BYTES = 1,   /* one byte a sample: grey levels scaled to 0..255
                            (bilevel gives 0 and 255), palette indices as
                            they are, RGB and CMYK as they are */
  EPSF_ROWS_GREY8 = 2,   /* one byte a pixel: grey, colour by Rec. 601 luma */
  EPSF_ROWS_RGB8 = 3     /* three bytes a pixel: palettes looked up, grey
                            repeated, CMYK as R = 255 - min(255, C + K) */
};

typedef struct epsf_info {
  int32_t width;
  int32_t height;
  int32_t kind;             /* enum epsf_kind */
  int32_t bits_per_sample;  /* of a native row */
  int32_t samples_per_pixel;
  int32_t bits_per_pixel;   /* as the file describes it */
  int32_t is_dos_eps;       /* 1: read through a DOS EPS file's TIFF preview */
  int32_t palette_size;     /* entries of palette, INDEXED only (else 0) */
  uint8_t palette[256][3];  /* red, green, blue */
  uint64_t native_row_bytes;
  uint32_t reserved[8];     /* zero */
} epsf_info;

typedef struct epsf_options {
  uint32_t struct_size;  /* sizeof(epsf_options) */
  uint32_t reserved;     /* zero */
  /* Images with more pixels are refused before anything is allocated for
   * them; 0 means the default of 1,000,000,000. */
  uint64_t max_pixels;
} epsf_options;

typedef struct epsf_image epsf_image;

/* Called once a row, top row first: row `y` of `bytes` bytes, valid for the
 * length of the call.  Return 0 to go on, anything else to stop the read
 * (which then returns EPSF_ERR_STOPPED). */
typedef int (*epsf_row_fn)(void* user, int32_t y, const uint8_t* row,
                           size_t bytes);

/* The interface version of the library that is loaded (EPSF_API_VERSION as
 * it was built). */
EPSF_API int epsf_version(void);

/* Opening describes the image (the filter's analysis of the file; for a
 * DOS EPS file's palette, the start of a load) and checks the limits; no
 * pixels are decoded and nothing of the image's size is allocated.  A status
 * other than EPSF_OK means *image is null and nothing is held.  Damaged
 * image data shows only when the image is read.  options may be null
 * (defaults).
 *
 * epsf_open_memory: `data` is not copied and must stay valid and unchanged
 * until epsf_close.
 * epsf_open_fd: the data from the descriptor's current position to its end.
 * A regular file is read in place through a descriptor of its own (the
 * caller may close `fd` at once; the file must not change while open);
 * anything else (a pipe, a socket) is read to its end now and kept in an
 * anonymous temporary file.
 * epsf_open_path: the named file. */
EPSF_API int epsf_open_memory(const void* data, size_t size,
                              const epsf_options* options, epsf_image** image);
EPSF_API int epsf_open_fd(int fd, const epsf_options* options,
                          epsf_image** image);
EPSF_API int epsf_open_path(const char* path, const epsf_options* options,
                            epsf_image** image);

/* Fills *info.  Valid for any open image. */
EPSF_API int epsf_describe(const epsf_image* image, epsf_info* info);

/* Bytes of one row in the given layout, 0 if the layout is unknown. */
EPSF_API size_t epsf_row_bytes(const epsf_image* image, int rows);

/* Decodes the image, handing each row in the given layout to `fn` as it
 * comes; memory does not grow with the height.  An image can be read any
 * number of times. */
EPSF_API int epsf_read(epsf_image* image, int rows, epsf_row_fn fn, void* user);

/* Decodes the image into the caller's buffer: row y at buffer + y * stride.
 * `stride` must hold a row of the layout, and `size` every row (checked
 * before anything is decoded). */
EPSF_API int epsf_read_image(epsf_image* image, int rows, void* buffer,
                             size_t stride, size_t size);

/* Releases everything the image holds; null is ignored. */
EPSF_API void epsf_close(epsf_image* image);

/* A fixed text for each status ("unknown status" for others). */
EPSF_API const char* epsf_status_text(int status);

/* The reason for the last failure of a call made on this thread, in words;
 * empty if the last call succeeded.  Valid until the next call on this
 * thread. */
EPSF_API const char* epsf_last_error(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSFILTER_HOST_EPSFILTER_H */
