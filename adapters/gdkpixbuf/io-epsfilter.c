/* A gdk-pixbuf loader for raster EPS files, over the host library's C
 * interface (libepsfilter-host.so): GTK viewers, the GNOME thumbnailer and
 * every other gdk-pixbuf client open raster EPS with it, without Ghostscript.
 *
 * It loads incrementally.  What arrives through load_increment is spooled to
 * an anonymous temporary file (never a named one, and never all in memory);
 * at stop_load the filter reads the spool through its descriptor, and each
 * row it delivers is written straight into the pixbuf.  The pixbuf is 8-bit
 * RGB whatever the file holds: grey and 1-bit rows are expanded, palettes
 * looked up, CMYK converted. */
#define _GNU_SOURCE /* O_TMPFILE */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "host/epsfilter.h"

/* Rows between two updated_func calls. */
enum { UPDATE_ROWS = 64 };

typedef struct {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  int spool;          /* the anonymous temporary file, -1 once given up */
  guint64 received;
} EpsLoad;

typedef struct {
  EpsLoad* load;
  GdkPixbuf* pixbuf;
  guchar* pixels;
  gsize rowstride;
  int32_t width;
  int32_t updated;    /* rows already announced through updated_func */
} RowTarget;

static int anonymous_file(void) {
  const gchar* dir = g_get_tmp_dir();
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  {
    gchar* name = NULL;
    fd = g_file_open_tmp("epsfilter-pixbuf-XXXXXX", &name, NULL);
    if (fd >= 0) g_unlink(name);
    g_free(name);
  }
  return fd;
}

static void set_error(GError** error, int status, const char* words) {
  GdkPixbufError code;
  switch (status) {
    case EPSF_ERR_NO_MEMORY:
    case EPSF_ERR_TOO_LARGE: code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY; break;
    case EPSF_ERR_NOT_EPS: code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE; break;
    case EPSF_ERR_BAD_DATA: code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE; break;
    default: code = GDK_PIXBUF_ERROR_FAILED; break;
  }
  g_set_error(error, GDK_PIXBUF_ERROR, (gint)code, "EPS: %s (%s)",
              words && *words ? words : epsf_status_text(status), epsf_status_text(status));
}

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func,
                           GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func,
                           gpointer user_data, GError** error) {
  EpsLoad* load = g_new0(EpsLoad, 1);
  load->size_func = size_func;
  load->prepared_func = prepared_func;
  load->updated_func = updated_func;
  load->user_data = user_data;
  load->spool = anonymous_file();
  if (load->spool < 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "EPS: cannot make a temporary file for the data: %s", g_strerror(errno));
    g_free(load);
    return NULL;
  }
  return load;
}

static gboolean load_increment(gpointer context, const guchar* buf, guint size,
                               GError** error) {
  EpsLoad* load = context;
  if (load->spool < 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "EPS: the load has already failed");
    return FALSE;
  }
  /* The filter's positions are 32-bit. */
  if (load->received + size > (guint64)INT32_MAX) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "EPS: the file is larger than 2 GiB, more than the filter reads");
    close(load->spool);
    load->spool = -1;
    return FALSE;
  }
  while (size > 0) {
    const ssize_t n = write(load->spool, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                  "EPS: cannot write the temporary file: %s", n < 0 ? g_strerror(errno) : "no room");
      close(load->spool);
      load->spool = -1;
      return FALSE;
    }
    buf += n;
    size -= (guint)n;
    load->received += (guint64)n;
  }
  return TRUE;
}

static void announce(RowTarget* t, int32_t rows_done) {
  if (t->load->updated_func && rows_done > t->updated)
    t->load->updated_func(t->pixbuf, 0, t->updated, t->width, rows_done - t->updated,
                          t->load->user_data);
  t->updated = rows_done;
}

static int take_row(void* user, int32_t y, const uint8_t* row, size_t bytes) {
  RowTarget* t = user;
  memcpy(t->pixels + (gsize)y * t->rowstride, row, bytes);
  if ((y + 1) % UPDATE_ROWS == 0) announce(t, y + 1);
  return 0;
}

/* Decodes the spool into a pixbuf handed to prepared_func. */
static gboolean decode(EpsLoad* load, GError** error) {
  epsf_image* image = NULL;
  epsf_info info;
  int status;
  gint width, height;
  RowTarget target;

  if (lseek(load->spool, 0, SEEK_SET) != 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "EPS: cannot rewind the temporary file: %s", g_strerror(errno));
    return FALSE;
  }
  status = epsf_open_fd(load->spool, NULL, &image);
  if (status != EPSF_OK) {
    set_error(error, status, epsf_last_error());
    return FALSE;
  }
  epsf_describe(image, &info);
  width = info.width;
  height = info.height;
  if (load->size_func) {
    load->size_func(&width, &height, load->user_data);
    if (width == 0 || height == 0) {  /* the caller wanted the size only */
      epsf_close(image);
      g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                          "EPS: the caller asked for no pixels");
      return FALSE;
    }
  }
  /* Full size: GdkPixbufLoader scales to what size_func asked. */
  target.pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, info.width, info.height);
  if (!target.pixbuf) {
    epsf_close(image);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "EPS: not enough memory for an image of %d x %d pixels", info.width,
                info.height);
    return FALSE;
  }
  target.load = load;
  target.pixels = gdk_pixbuf_get_pixels(target.pixbuf);
  target.rowstride = (gsize)gdk_pixbuf_get_rowstride(target.pixbuf);
  target.width = info.width;
  target.updated = 0;
  /* Rows that never arrive (a damaged file) show white, not old memory. */
  gdk_pixbuf_fill(target.pixbuf, 0xFFFFFFFFu);
  if (load->prepared_func) load->prepared_func(target.pixbuf, NULL, load->user_data);

  status = epsf_read(image, EPSF_ROWS_RGB8, take_row, &target);
  if (status == EPSF_OK) announce(&target, info.height);
  else set_error(error, status, epsf_last_error());
  epsf_close(image);
  g_object_unref(target.pixbuf);  /* the client took its own reference */
  return status == EPSF_OK;
}

static gboolean stop_load(gpointer context, GError** error) {
  EpsLoad* load = context;
  gboolean ok = FALSE;
  if (load->spool >= 0) {
    ok = decode(load, error);
    close(load->spool);
  } else {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "EPS: the data could not be kept for decoding");
  }
  g_free(load);
  return ok;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  /* "%!PS-Adobe-" with a version, then "EPSF-" on the same line (the masks'
   * '*' takes any byte); and the DOS EPS binary header. */
  static GdkPixbufModulePattern signature[] = {
      {"%!PS-Adobe-*.* EPSF-", "           * *      ", 100},
      {"\xC5\xD0\xD3\xC6", NULL, 100},
      {NULL, NULL, 0}};
  static gchar* mime_types[] = {"image/x-eps", "application/postscript", NULL};
  static gchar* extensions[] = {"eps", "epsf", "epsi", NULL};
  info->name = "eps";
  info->signature = signature;
  info->description = "Encapsulated PostScript raster image";
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
}
