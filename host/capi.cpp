// The C interface of host/epsfilter.h over the host library: a source
// (host/datasource.h) served to the filter through the kernel's hooks, and
// host::loadThroughFilter for the rows.  Nothing leaves this file as an
// exception: every entry catches what the C++ below it may throw.
#include "host/epsfilter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "host/datasource.h"
#include "host/imageio.h"
#include "host/load.h"
#include "host/messages.h"
#include "host/module.h"
#include "host/pixels.h"

// An opened image: its source and what opening learned of it. openWith hands it out only once
// openSource has filled the fields, and a later read compares what the filter announces with
// format and info before it delivers a row.
struct epsf_image {
  host::DataSource source;
  // Kept after the open because runLoad applies the same limit to the probe and to later reads.
  uint64_t maxPixels = 0;
  host::PixelFormat format;  // of the rows, as the opening load found it
  epsf_info info{};
};

namespace {

constexpr uint64_t DEFAULT_MAX_PIXELS = 1000000000u;

// One message per thread, so a failure on one thread cannot replace the words that another is
// about to fetch.
thread_local std::string lastError;

int fail(int status, std::string words) {
  lastError = std::move(words);
  return status;
}

// Runs an entry's body with whatever it throws (only std::bad_alloc can
// be) turned into a status.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    // Cleared, not filled: building words could throw again, and a throw out of this noexcept
    // function would end the process. The status alone tells the caller what happened.
    lastError.clear();
    return EPSF_ERR_NO_MEMORY;
  }
}

// ---- The filter module, loaded once for the process --------------------

std::mutex moduleLock;
// Filled under moduleLock. Once moduleOpen is true the module is neither changed nor closed here,
// so the pointer from theModule can be used after the lock is let go.
host::FilterModule filterModule;
bool moduleOpen = false;

// "/usr/lib/a.so" gives "/usr/lib", "a.so" gives "." and "/a.so" gives "/", where plain cutting at
// the slash would leave an empty string.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// EPSFILTER_MODULE, else the plug-in folder beside this library: installed,
// lib/epsfilter/ beside lib/libepsfilter-host.so; in the build tree,
// filters/ beside lib/.
std::string modulePath() {
  const char* named = std::getenv("EPSFILTER_MODULE");
  // A variable that is set but empty counts as unset.
  if (named && *named) return named;
  Dl_info self{};
  std::string folder = ".";
  // The address of one of this library's own functions lets the dynamic loader name the file it
  // was loaded from. If it cannot, the search starts from the current directory.
  if (dladdr(reinterpret_cast<void*>(&epsf_version), &self) && self.dli_fname)
    folder = folderOf(self.dli_fname);
  const std::string candidates[] = {folder + "/epsfilter/epsfilter.so",
                                    folder + "/../filters/epsfilter.so"};
  for (const std::string& c : candidates)
    if (access(c.c_str(), R_OK) == 0) return c;
  // With neither file readable the installed path is still returned, so it is the opening of the
  // module that fails and supplies the words.
  return candidates[0];
}

// The lock is held across the whole load, so threads that arrive together load the module once. A
// failure leaves moduleOpen false, and the next call tries again.
const host::FilterModule* theModule(std::string* error) {
  std::lock_guard<std::mutex> guard(moduleLock);
  if (moduleOpen) return &filterModule;
  if (!host::openFilterModule(modulePath(), &filterModule, error)) return nullptr;
  // runLoad and openSource count on both functions, so a module without them is refused here and
  // not at its first use.
  if (!filterModule.info || !filterModule.load) {
    *error = filterModule.path + " does not export fltInfo and fltLoad";
    // Closed only after the words above have taken the path out of the module.
    host::closeFilterModule(&filterModule);
    return nullptr;
  }
  moduleOpen = true;
  return &filterModule;
}

// ---- Row layouts --------------------------------------------------------

int32_t kindOf(const host::PixelFormat& f) {
  // The result 0 means that the model has no public kind, and callers turn it into a refusal. Grey
  // of one bit has a kind of its own; the other grey depths share one and are told apart by
  // bits_per_sample.
  switch (f.model) {
    case host::ColorModel::Grey:
      return f.bitsPerSample == 1 ? EPSF_KIND_BILEVEL : EPSF_KIND_GREY;
    case host::ColorModel::Indexed: return EPSF_KIND_INDEXED;
    case host::ColorModel::Rgb: return EPSF_KIND_RGB;
    case host::ColorModel::Cmyk: return EPSF_KIND_CMYK;
    default: return 0;
  }
}

// Bytes of one row in the layout asked for: at a width of 10, GREY8 takes 10 and RGB8 takes 30. An
// unknown layout gives 0, which epsf_read_image takes as a bad argument.
size_t layoutRowBytes(const host::PixelFormat& f, int32_t width, int rows) {
  const size_t w = static_cast<size_t>(width);
  switch (rows) {
    case EPSF_ROWS_NATIVE: return host::rowBytes(f, width);
    case EPSF_ROWS_BYTES: return w * static_cast<size_t>(host::samplesPerPixel(f.model));
    case EPSF_ROWS_GREY8: return w;
    case EPSF_ROWS_RGB8: return w * 3;
    default: return 0;
  }
}

// One byte a sample: grey levels scaled, indices unpacked, colour copied.
void rowToBytes(const host::PixelFormat& f, const uint8_t* in, int32_t width,
                uint8_t* out) {
  const int32_t bits = f.bitsPerSample;
  const bool grey = f.model == host::ColorModel::Grey;
  if (bits == 16) {  // grey only
    // Each sample is two bytes, the high one first: 0x12 and 0x34 make 0x1234 before scaling.
    for (int32_t x = 0; x < width; ++x)
      out[x] = host::scale16To8(uint32_t{in[2 * x]} << 8 | in[2 * x + 1]);
    return;
  }
  if (bits == 8) {
    std::memcpy(out, in, static_cast<size_t>(width) *
                             static_cast<size_t>(host::samplesPerPixel(f.model)));
    return;
  }
  // Samples below 8 bits are packed from the high end of each byte. With 2 bits, pixel 5 starts at
  // bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, and the mask 3 keeps its two bits. The bit
  // position is counted in 64 bits so that a wide row cannot overflow it.
  const uint32_t mask = (1u << bits) - 1u;
  for (int32_t x = 0; x < width; ++x) {
    const int64_t bit = int64_t{x} * bits;
    const uint32_t v = (in[bit / 8] >> (8 - bits - bit % 8)) & mask;
    // A grey level is spread over the 8-bit range, but an index must keep its value or it would
    // point at another palette entry.
    out[x] = grey ? host::greyLevel(v, bits) : static_cast<uint8_t>(v);
  }
}

// The default case stands for RGB8: epsf_read has already refused numbers outside the known
// layouts. The output must have room for layoutRowBytes of the same layout.
void convertRow(const host::PixelFormat& f, int rows, const uint8_t* in,
                int32_t width, size_t nativeBytes, uint8_t* out) {
  switch (rows) {
    case EPSF_ROWS_NATIVE: std::memcpy(out, in, nativeBytes); break;
    case EPSF_ROWS_BYTES: rowToBytes(f, in, width, out); break;
    case EPSF_ROWS_GREY8: host::rowToGrey8(f, in, width, out); break;
    default: host::rowToRgb8(f, in, width, out); break;
  }
}

// The order of palette entries counts, since the rows hold indices into it. Alpha is not compared;
// the public description does not carry it either.
bool sameFormat(const host::PixelFormat& a, const host::PixelFormat& b) {
  if (a.model != b.model || a.bitsPerSample != b.bitsPerSample ||
      a.palette.size() != b.palette.size())
    return false;
  for (size_t i = 0; i < a.palette.size(); ++i) {
    const host::PaletteEntry &p = a.palette[i], &q = b.palette[i];
    if (p.red != q.red || p.green != q.green || p.blue != q.blue) return false;
  }
  return true;
}

// ---- Loads --------------------------------------------------------------

// What a load's sink found, beyond the host's words.
struct ReadState {
  epsf_image* image = nullptr;
  bool probe = false;         // stop at the format: the opening load
  bool gotFormat = false;
  int status = EPSF_OK;       // a stop of this file's own making
  int rows = EPSF_ROWS_NATIVE;
  epsf_row_fn fn = nullptr;
  void* user = nullptr;
  // One row in the caller's layout, sized by sinkBegin and overwritten by each sinkRow.
  std::vector<uint8_t> converted;
};

// Runs before the rows. For a probe it stores the format and stops the load; for a read it checks
// that the image is still the one described and sizes the row buffer. The catch keeps an exception
// from travelling up through the load that called it.
bool sinkBegin(host::RowSink* sink, const FileInfo& info,
               const host::PixelFormat& format, std::string* error) {
  auto* s = static_cast<ReadState*>(sink->state);
  epsf_image* image = s->image;
  try {
    if (s->probe) {
      if (!host::formatSupported(format) || kindOf(format) == 0) {
        s->status = EPSF_ERR_NOT_EPS;
        *error = "the filter delivers rows of a layout this library does not know";
        return false;
      }
      image->format = format;
      s->gotFormat = true;
      // Returning false makes the load fail on purpose; runLoad sees gotFormat and reports
      // success.
      s->status = EPSF_ERR_STOPPED;  // the probe's own stop
      *error = "stopped after the description";
      return false;
    }
    // The source may have changed since the open, and callers have sized their buffers from the
    // old description, so other dimensions or another format must stop the read before its first
    // row.
    if (info.width != image->info.width || info.height != image->info.height ||
        !sameFormat(format, image->format)) {
      s->status = EPSF_ERR_BAD_DATA;
      *error = "the data no longer holds the image it held when it was opened";
      return false;
    }
    s->converted.resize(layoutRowBytes(format, info.width, s->rows));
  } catch (...) {
    s->status = EPSF_ERR_NO_MEMORY;
    *error = "out of memory";
    return false;
  }
  return true;
}

bool sinkRow(host::RowSink* sink, const uint8_t* row, int32_t index,
             std::string* error) {
  auto* s = static_cast<ReadState*>(sink->state);
  const epsf_image* image = s->image;
  // The row function gets the converted copy, whose bytes hold only until the next row is
  // converted.
  convertRow(image->format, s->rows, row, image->info.width,
             static_cast<size_t>(image->info.native_row_bytes), s->converted.data());
  // A nonzero answer from the row function ends the load. The status is set here because the
  // load's own result would not show that the caller asked for the stop.
  if (s->fn(s->user, index, s->converted.data(), s->converted.size()) != 0) {
    s->status = EPSF_ERR_STOPPED;
    *error = "the row function stopped the read at row " + std::to_string(index);
    return false;
  }
  return true;
}

// The image was already described when a load runs, so results other than memory and reading
// trouble count as damaged data. statusOfInfo differs in that default: there the file has not yet
// proved to be an EPS image.
int statusOfLoad(int32_t result) {
  switch (result) {
    case RC_NO_MEMORY: return EPSF_ERR_NO_MEMORY;
    case RC_READ_ERROR:
    case RC_OPEN_ERROR: return EPSF_ERR_IO;
    default: return EPSF_ERR_BAD_DATA;
  }
}

// Runs one load of the image's source through the filter into `s`.
int runLoad(const host::FilterModule& module, epsf_image* image, ReadState* s) {
  // The session serves the source to the filter under its name for as long as this function runs.
  // A second one on the same thread is not active, which is how a read begun from inside a row
  // function is refused.
  host::DataSession session(image->source);
  if (!session.active())
    return fail(EPSF_ERR_BUSY, "called from a row function of a read on the same thread");
  host::RowSink sink;
  sink.begin = sinkBegin;
  sink.row = sinkRow;
  sink.state = s;
  host::LoadOptions options;
  options.maxPixels = image->maxPixels;
  options.readBufferSize = 64 * 1024;
  host::LoadOutcome outcome;
  // The source is open already, and served under its name by the session.
  host::InputFile input;
  input.name = input.openName = image->source.name;
  input.size = image->source.size;
  const bool ok = host::loadThroughFilter(module, input, options, &sink, &outcome);
  // Tested before ok, because a probe that worked has ended its load with a failure.
  if (s->probe && s->gotFormat) return EPSF_OK;
  if (ok) return EPSF_OK;
  // A status set by the sink goes first: it knows why the load stopped, while the result code only
  // says that it did.
  if (s->status != EPSF_OK) return fail(s->status, outcome.error);
  return fail(statusOfLoad(outcome.result),
              outcome.error.empty() ? "the filter could not load the image" : outcome.error);
}

int statusOfInfo(int32_t result) {
  switch (result) {
    case RC_NO_MEMORY: return EPSF_ERR_NO_MEMORY;
    case RC_READ_ERROR:
    case RC_OPEN_ERROR: return EPSF_ERR_IO;
    default: return EPSF_ERR_NOT_EPS;
  }
}

// Describes the source, checks the limits, and learns the rows' layout.
int openSource(epsf_image* image, const epsf_options* options) {
  std::string error;
  const host::FilterModule* module = theModule(&error);
  if (!module) return fail(EPSF_ERR_NO_FILTER, error);
  image->maxPixels = DEFAULT_MAX_PIXELS;
  if (options) {
    // Checked before max_pixels is read, since a caller's smaller structure might not reach that
    // far. A max_pixels of 0 keeps the default.
    if (options->struct_size < sizeof(epsf_options))
      return fail(EPSF_ERR_ARGUMENT, "epsf_options.struct_size is too small");
    if (options->max_pixels) image->maxPixels = options->max_pixels;
  }
  FileInfo described{};
  {
    // The inner block ends this session before the probe below starts its own through runLoad;
    // were it still open, the probe would be refused as busy.
    host::DataSession session(image->source);
    if (!session.active())
      return fail(EPSF_ERR_BUSY, "called from a row function of a read on the same thread");
    const int32_t r = host::describeFile(*module, image->source.name.c_str(), &described);
    if (r != RC_SUCCESS)
      return fail(statusOfInfo(r), host::resultMessage(host::Operation::Info, r));
  }
  const int32_t w = described.width, h = described.height;
  if (w <= 0 || h <= 0)
    return fail(EPSF_ERR_BAD_DATA, "the file describes an image of " + std::to_string(w) +
                                       " x " + std::to_string(h) + " pixels, which has no pixels");
  // Both sides are positive by now, so the casts keep their values, and 64 bits hold the product:
  // 100000 x 100000 is 10000000000, too much for 32 bits but rightly above the default limit.
  const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (pixels > image->maxPixels)
    return fail(EPSF_ERR_TOO_LARGE,
                "the image has " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels, more than the limit of " + std::to_string(image->maxPixels));
  // Counted at four bytes a pixel, whatever the kind, and in 64 bits so that the product cannot
  // wrap.
  if (static_cast<uint64_t>(w) * 4u > host::MAX_ROW_BYTES)
    return fail(EPSF_ERR_TOO_LARGE, "the image is " + std::to_string(w) +
                                        " pixels wide, wider than this library loads");
  image->info.width = w;
  image->info.height = h;
  image->info.bits_per_pixel = described.bitsPerPixel;
  image->info.is_dos_eps = described.format == EPS_FORMAT_PREVIEW ? 1 : 0;

  // The bits tell the layout of the rows, except that rows of 8 bits or
  // fewer from a DOS EPS file's preview may be palette indices: for those a
  // load is begun and stopped at its first row to see the palette.  (A text
  // EPS file's rows of 8 bits or fewer are always grey.)
  if (image->info.is_dos_eps && described.bitsPerPixel <= 8) {
    // This probe stores image->format through sinkBegin, so both branches leave the format set for
    // the fields below.
    ReadState probe;
    probe.image = image;
    probe.probe = true;
    const int r = runLoad(*module, image, &probe);
    if (r != EPSF_OK) return r;
  } else {
    // An empty bitmap is passed because no palette is known here; the bits alone must settle the
    // format.
    const Bitmap noPalette{};
    if (!host::loadedRowFormat(described.bitsPerPixel, noPalette, &image->format, &error) ||
        !host::formatSupported(image->format) || kindOf(image->format) == 0)
      return fail(EPSF_ERR_NOT_EPS, "the file describes rows of " +
                                        std::to_string(described.bitsPerPixel) +
                                        " bits a pixel, which this library does not read");
  }
  const host::PixelFormat& f = image->format;
  image->info.kind = kindOf(f);
  image->info.bits_per_sample = f.bitsPerSample;
  image->info.samples_per_pixel = host::samplesPerPixel(f.model);
  // sinkRow copies this many bytes for the native layout, so it has to describe the same format
  // that sinkBegin compares.
  image->info.native_row_bytes = host::rowBytes(f, w);
  if (f.model == host::ColorModel::Indexed) {
    image->info.palette_size = static_cast<int32_t>(f.palette.size());
    // Indices of at most 8 bits reach no entry past 255, so the copy stops there.
    for (size_t i = 0; i < f.palette.size() && i < 256; ++i) {
      image->info.palette[i][0] = f.palette[i].red;
      image->info.palette[i][1] = f.palette[i].green;
      image->info.palette[i][2] = f.palette[i].blue;
    }
  }
  return EPSF_OK;
}

int statusOfSource(host::SourceResult r) {
  switch (r) {
    case host::SourceResult::Ok: return EPSF_OK;
    case host::SourceResult::NoMemory: return EPSF_ERR_NO_MEMORY;
    case host::SourceResult::TooLarge: return EPSF_ERR_TOO_LARGE;
    default: return EPSF_ERR_IO;
  }
}

// Opens an image over the source made by `make`, or releases everything.
template <typename Make>
int openWith(const epsf_options* options, epsf_image** out, Make make) noexcept {
  // Without a place for the image nothing is opened, since nobody could close it.
  if (!out) return guarded([] { return fail(EPSF_ERR_ARGUMENT, "no place for the image was given"); });
  *out = nullptr;
  return guarded([&]() -> int {
    lastError.clear();
    // epsf_close is the deleter, so each early return below, and an exception too, releases the
    // source along with the image. Only the release at the end passes ownership to the caller.
    std::unique_ptr<epsf_image, void (*)(epsf_image*)> image(new (std::nothrow) epsf_image,
                                                              epsf_close);
    if (!image) return fail(EPSF_ERR_NO_MEMORY, "out of memory");
    std::string error;
    // The source comes first because openSource reads through it; on failure the words are those
    // that make left in error.
    int r = statusOfSource(make(&image->source, &error));
    if (r != EPSF_OK) return fail(r, error);
    r = openSource(image.get(), options);
    if (r != EPSF_OK) return r;
    *out = image.release();
    return EPSF_OK;
  });
}

struct BufferTarget {
  uint8_t* buffer;
  size_t stride;
};

// Does no bounds check of its own: epsf_read_image has proved that every row fits, and sinkBegin
// that the image still has the size used for that proof. The bytes between the row's end and the
// stride are left untouched.
int intoBuffer(void* user, int32_t y, const uint8_t* row, size_t bytes) {
  auto* t = static_cast<BufferTarget*>(user);
  std::memcpy(t->buffer + static_cast<size_t>(y) * t->stride, row, bytes);
  return 0;
}

}  // namespace

extern "C" {

EPSF_API int epsf_version(void) { return EPSF_API_VERSION; }

EPSF_API int epsf_open_memory(const void* data, size_t size,
                              const epsf_options* options, epsf_image** image) {
  // A null pointer with size 0 is let through to memorySource as empty data. In the refusal the
  // caller's pointer is still set to null, as openWith does.
  if (!data && size > 0) {
    if (image) *image = nullptr;
    return guarded([] { return fail(EPSF_ERR_ARGUMENT, "no data was given"); });
  }
  return openWith(options, image, [&](host::DataSource* s, std::string* e) {
    return host::memorySource(data, size, s, e);
  });
}

EPSF_API int epsf_open_fd(int fd, const epsf_options* options, epsf_image** image) {
  // Nothing here closes fd; epsf_open_path, which uses the same source function, closes the
  // descriptor it opened itself.
  return openWith(options, image, [&](host::DataSource* s, std::string* e) {
    return host::descriptorSource(fd, s, e);
  });
}

EPSF_API int epsf_open_path(const char* path, const epsf_options* options,
                            epsf_image** image) {
  if (!path) {
    if (image) *image = nullptr;
    return guarded([] { return fail(EPSF_ERR_ARGUMENT, "no path was given"); });
  }
  return openWith(options, image, [&](host::DataSource* s, std::string* e) {
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
    // meanwhile.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *e = std::string("cannot open ") + path + ": " + std::strerror(errno);
      return host::SourceResult::Io;
    }
    // The descriptor is closed next whatever the result, so the source cannot count on this number
    // staying open.
    const host::SourceResult r = host::descriptorSource(fd, s, e);
    ::close(fd);
    return r;
  });
}

// Copies what was found at opening; no load is run, so later changes to the data do not show here.
EPSF_API int epsf_describe(const epsf_image* image, epsf_info* info) {
  return guarded([&]() -> int {
    lastError.clear();
    if (!image || !info) return fail(EPSF_ERR_ARGUMENT, "no image or no place for its description");
    *info = image->info;
    return EPSF_OK;
  });
}

EPSF_API size_t epsf_row_bytes(const epsf_image* image, int rows) {
  if (!image) return 0;
  return layoutRowBytes(image->format, image->info.width, rows);
}

// Each call runs a new load from the first row, so an image can be read again, in another layout
// if wanted. Rows delivered before a failure have already reached the caller.
EPSF_API int epsf_read(epsf_image* image, int rows, epsf_row_fn fn, void* user) {
  return guarded([&]() -> int {
    lastError.clear();
    if (!image || !fn) return fail(EPSF_ERR_ARGUMENT, "no image or no row function");
    // A range test is enough only while the layouts are numbered without gaps from NATIVE to RGB8.
    if (rows < EPSF_ROWS_NATIVE || rows > EPSF_ROWS_RGB8)
      return fail(EPSF_ERR_ARGUMENT, "unknown row layout " + std::to_string(rows));
    std::string error;
    const host::FilterModule* module = theModule(&error);
    if (!module) return fail(EPSF_ERR_NO_FILTER, error);
    ReadState s;
    s.image = image;
    s.rows = rows;
    s.fn = fn;
    s.user = user;
    return runLoad(*module, image, &s);
  });
}

EPSF_API int epsf_read_image(epsf_image* image, int rows, void* buffer,
                             size_t stride, size_t size) {
  // The checks run in a guarded step of their own. If one fails, its words must survive, so the
  // function returns before epsf_read clears them.
  const int checked = guarded([&]() -> int {
    lastError.clear();
    if (!image || !buffer) return fail(EPSF_ERR_ARGUMENT, "no image or no buffer");
    const size_t row = layoutRowBytes(image->format, image->info.width, rows);
    if (row == 0) return fail(EPSF_ERR_ARGUMENT, "unknown row layout " + std::to_string(rows));
    if (stride < row)
      return fail(EPSF_ERR_ARGUMENT, "a stride of " + std::to_string(stride) +
                                         " bytes cannot hold a row of " + std::to_string(row));
    // The last row needs no padding after it: with a stride of 100, rows of 90 bytes and a height
    // of 3, the buffer must hold 2 * 100 + 90 = 290 bytes. openSource admits no height below 1, so
    // height - 1 cannot go negative, and the overflow checks refuse a stride too large to
    // multiply.
    size_t need = 0;
    if (__builtin_mul_overflow(stride, static_cast<size_t>(image->info.height - 1), &need) ||
        __builtin_add_overflow(need, row, &need) || size < need)
      return fail(EPSF_ERR_ARGUMENT, "the buffer cannot hold every row");
    return EPSF_OK;
  });
  if (checked != EPSF_OK) return checked;
  BufferTarget target{static_cast<uint8_t*>(buffer), stride};
  return epsf_read(image, rows, intoBuffer, &target);
}

// Also the deleter in openWith, so it must cope with an image whose opening stopped halfway.
EPSF_API void epsf_close(epsf_image* image) {
  if (!image) return;
  releaseSource(&image->source);
  delete image;
}

// Returns string literals, which need no freeing and stay valid; the words of a particular failure
// come from epsf_last_error.
EPSF_API const char* epsf_status_text(int status) {
  switch (status) {
    case EPSF_OK: return "success";
    case EPSF_ERR_ARGUMENT: return "invalid argument";
    case EPSF_ERR_NO_MEMORY: return "out of memory";
    case EPSF_ERR_IO: return "the data could not be read";
    case EPSF_ERR_NOT_EPS: return "not an EPS raster image this filter can read";
    case EPSF_ERR_TOO_LARGE: return "the image is too large";
    case EPSF_ERR_BAD_DATA: return "the image data is damaged";
    case EPSF_ERR_STOPPED: return "stopped by the row function";
    case EPSF_ERR_NO_FILTER: return "the EPS filter module could not be loaded";
    case EPSF_ERR_BUSY: return "called from inside a read on the same thread";
    default: return "unknown status";
  }
}

// The pointer belongs to the calling thread's message and holds only until a later call on that
// thread changes it. It is an empty string after a success or after an exception caught by
// guarded.
EPSF_API const char* epsf_last_error(void) { return lastError.c_str(); }

}  // extern "C"
