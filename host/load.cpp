#include "host/load.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "frame/kernel.h"
#include "host/budget.h"
#include "host/imageio.h"
#include "host/inputfile.h"
#include "host/messages.h"
#include "kernel/bitmapview.h"

namespace host {

namespace {

struct LoadContext {
  const FilterModule* module = nullptr;
  const LoadOptions* options = nullptr;
  RowSink* sink = nullptr;
  Bitmap* bitmap = nullptr;
  FileInfo info{};          // as getFileInfo described the file
  HexExtent extent;         // of a text EPS raster's data
  bool described = false;
  bool begun = false;
  PixelFormat format;
  int32_t nextRow = 0;
  std::vector<uint8_t> patched;  // a row the data end in, blackened past the end
  uint64_t reserved = 0;          // taken from the memory budget for the rows
  std::string error;
};

// getFileInfo carries no value of the host's, so the load running on this
// thread is found here.  The filter calls it synchronously, on the thread
// that called fltLoad.
thread_local LoadContext* currentLoad = nullptr;

std::string truncationWords(const HexExtent& e, int32_t height) {
  return "the image data end early, in row " + std::to_string(e.rowsHeld + 1) + " of " +
         std::to_string(height) + " (the file holds " + std::to_string(e.digitsHeld) +
         " of the " + std::to_string(e.rowDigits * height) + " hex digits the rows need)";
}

int32_t HOSTAPI getFileInfo(const char* fileName, FileInfo* info) {
  LoadContext* ctx = currentLoad;
  if (!ctx || !info) return RC_NOT_MINE;
  HexExtent extent;
  const int32_t r = describeAndMeasure(ctx->module->info, fileName, info, &extent);
  if (r != RC_SUCCESS) {
    ctx->error = notDescribedWords(*ctx->module, fileName, r);
    return r;
  }
  if (info->width <= 0 || info->height <= 0) {
    ctx->error = "the file describes an image of " + std::to_string(info->width) +
                 " x " + std::to_string(info->height) + " pixels, which has no pixels";
    return HOST_STOPPED;
  }
  const uint64_t pixels =
      static_cast<uint64_t>(info->width) * static_cast<uint64_t>(info->height);
  if (pixels > ctx->options->maxPixels) {
    ctx->error = "the image has " + std::to_string(info->width) + " x " +
                 std::to_string(info->height) + " pixels, more than the limit of " +
                 std::to_string(ctx->options->maxPixels) + " (--max-pixels)";
    return HOST_STOPPED;
  }
  // The filter's loader takes a row buffer of 4 × width bytes, whatever the
  // depth; the host's own buffers are no longer.
  if (static_cast<uint64_t>(info->width) * 4u > MAX_ROW_BYTES) {
    ctx->error = "the image is " + std::to_string(info->width) +
                 " pixels wide, wider than this tool loads (" +
                 std::to_string(MAX_ROW_BYTES / 4) + ")";
    return HOST_STOPPED;
  }
  ctx->extent = extent;
  if (extent.truncated && !ctx->options->keepTruncated) {
    ctx->error = truncationWords(extent, info->height);
    return HOST_STOPPED;
  }
  // The rows a load holds at once, by the width the file declares: the
  // filter's buffer of 4 bytes a pixel, and the host's conversion and
  // encoder rows of up to as many.
  if (ctx->reserved) releaseMemory(ctx->reserved);
  ctx->reserved = 0;
  const uint64_t need = 12 * static_cast<uint64_t>(info->width) + 64;
  if (!reserveMemory(need, "the image's rows", &ctx->error)) return HOST_STOPPED;
  ctx->reserved = need;
  ctx->info = *info;
  ctx->described = true;
  // The loader sizes its row buffer by the larger of the Bitmap's width and
  // its own description's, so rows of the described width always fit.
  ctx->bitmap->width = info->width;
  ctx->bitmap->height = info->height;
  return RC_SUCCESS;
}

// The darkest entry of a palette: what "black" is in an indexed row.
uint8_t darkestIndex(const PixelFormat& f) {
  uint8_t best = 0;
  int darkest = 256;
  for (size_t i = 0; i < f.palette.size() && i < 256; ++i) {
    const PaletteEntry& e = f.palette[i];
    const int level = lumaOf(e.red, e.green, e.blue);
    if (level < darkest) {
      darkest = level;
      best = static_cast<uint8_t>(i);
    }
  }
  return best;
}

// Makes bytes `from` to the end of a row of `f` black.  Grey, RGB and a
// grey ramp have black at 0; CMYK is black by its K; an indexed row takes
// its darkest entry.
void blackenRow(const PixelFormat& f, uint8_t* row, size_t bytes, size_t from) {
  if (from >= bytes) return;
  if (f.model == ColorModel::Cmyk) {
    for (size_t i = from; i < bytes; ++i) row[i] = i % 4 == 3 ? 255 : 0;
  } else if (f.model == ColorModel::Indexed) {
    const uint8_t index = darkestIndex(f);
    const int32_t bits = f.bitsPerSample;
    uint8_t fill = 0;
    for (int32_t shift = 8 - bits; shift >= 0; shift -= bits)
      fill = static_cast<uint8_t>(fill | (index << shift));
    std::memset(row + from, fill, bytes - from);
  } else {
    std::memset(row + from, 0, bytes - from);
  }
}

bool beginSink(LoadContext* ctx, const Bitmap& bitmap) {
  if (ctx->begun) return true;
  if (!loadedRowFormat(ctx->info.bitsPerPixel, bitmap, &ctx->format, &ctx->error))
    return false;
  if (!ctx->sink->begin(ctx->sink, ctx->info, ctx->format, &ctx->error)) return false;
  ctx->begun = true;
  return true;
}

bool deliver(LoadContext* ctx, const uint8_t* row) {
  if (!ctx->sink->row(ctx->sink, row, ctx->nextRow, &ctx->error)) return false;
  ++ctx->nextRow;
  if (ctx->options->progress)
    ctx->options->progress(ctx->options->progressArg, ctx->nextRow, ctx->info.height);
  return true;
}

int32_t HOSTAPI rowCallback(FltValue userData, Bitmap* bitmap, uint8_t* row,
                            int32_t, int32_t rowIndex, int32_t rowCount,
                            FltValue) {
  auto* ctx = reinterpret_cast<LoadContext*>(userData);
  if (!ctx->described) {
    ctx->error = "the filter delivered a row before the file was described";
    return HOST_STOPPED;
  }
  // Rows are sized by the description this host checked; a file that
  // changed between the description and the decoding cannot push more or
  // longer rows past it.
  if (!row || !bitmap || rowCount != 1 || rowIndex != ctx->nextRow ||
      rowIndex >= ctx->info.height) {
    ctx->error = "the filter delivered row " + std::to_string(rowIndex) +
                 " out of order or past the described " +
                 std::to_string(ctx->info.height) + " rows (did the file change?)";
    return HOST_STOPPED;
  }
  if (!beginSink(ctx, *bitmap)) return HOST_STOPPED;
  const uint8_t* out = row;
  const HexExtent& e = ctx->extent;
  if (e.truncated && rowIndex >= e.rowsHeld) {
    // What the file does not hold the filter gives as 0; it is made black.
    const size_t bytes = rowBytes(ctx->format, ctx->info.width);
    ctx->patched.assign(row, row + bytes);
    const int64_t digitsInRow =
        rowIndex == e.rowsHeld ? e.digitsHeld - e.rowDigits * e.rowsHeld : 0;
    blackenRow(ctx->format, ctx->patched.data(), bytes, static_cast<size_t>(digitsInRow / 2));
    out = ctx->patched.data();
  }
  return deliver(ctx, out) ? RC_SUCCESS : HOST_STOPPED;
}

bool isGreyRamp(const uint8_t* entries, int32_t count, int32_t bits) {
  if (count != (1 << bits)) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + 4 * i;  // blue, green, red, 0
    if (e[0] != e[1] || e[1] != e[2]) return false;
    // The filter's 4-bit ramp steps by 16 (0 .. 240); the exact one by 17.
    const bool exact = e[0] == greyLevel(static_cast<uint32_t>(i), bits);
    const bool bySixteen = bits == 4 && e[0] == 16 * i;
    if (!exact && !bySixteen) return false;
  }
  return true;
}

// Bytes of one row as the hex loader decodes it, 0 for a depth it refuses.
int64_t hexRowBytes(int32_t bits, int64_t width) {
  switch (bits) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    case 24: return 3 * width;
    case 32: return 4 * width;
    default: return 0;
  }
}

// The bytes the hex decoder takes as digits from the current position to
// the end: all but space, CR and LF.
int64_t countDigits(KrnHandle h) {
  constexpr uint32_t CHUNK = 64 * 1024;
  std::vector<uint8_t> buffer(CHUNK);
  int64_t digits = 0;
  for (;;) {
    const int32_t n = krnRead(h, buffer.data(), CHUNK);
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t b = buffer[static_cast<size_t>(i)];
      digits += b != 0x20 && b != 0x0D && b != 0x0A;
    }
  }
  return digits;
}

}  // namespace

std::string notDescribedWords(const FilterModule& module, const char* fileName,
                              int32_t result) {
  static constexpr uint8_t DOS_EPS_MAGIC[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  uint8_t head[4] = {};
  if (result == RC_NOT_MINE && fileName) {
    // Through the kernel, as the filter read it: the name may be served by
    // its hooks rather than be a file.
    const KrnHandle h = krnOpen(fileName, KRN_OPEN_READ, KRN_PERM_READ);
    if (h >= 0) {
      const bool dos = krnRead(h, head, sizeof head) == static_cast<int32_t>(sizeof head) &&
                       std::memcmp(head, DOS_EPS_MAGIC, sizeof head) == 0;
      krnClose(h);
      if (dos) return std::string(NOT_READABLE) + ": " + siblingProblem(module);
    }
  }
  return resultMessage(Operation::Info, result);
}

int32_t describeAndMeasure(FltInfoFn describe, const char* fileName, FileInfo* info,
                           HexExtent* extent) {
  if (extent) *extent = HexExtent{};
  if (!describe) return RC_NOT_MINE;
  const KrnHandle h = krnOpen(fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) return RC_OPEN_ERROR;
  InfoCall call{};
  call.fileHandle = h;
  call.info = info;
  const int32_t r = describe(&call);
  if (extent && r == RC_SUCCESS && info->format == EPS_FORMAT_RASTER && info->width > 0 &&
      info->height > 0 && std::strcmp(info->compression, "None") == 0) {
    const int64_t rowDigits = 2 * hexRowBytes(info->bitsPerPixel, info->width);
    const int32_t start = krnSeek(h, 0, KRN_SEEK_CUR);
    const int32_t end = krnSeek(h, 0, KRN_SEEK_END);
    if (rowDigits > 0 && start >= 0 && end >= start) {
      extent->measured = true;
      extent->rowDigits = rowDigits;
      extent->rowsHeld = info->height;
      // Every byte is at most one digit: a file long enough for the rows
      // needs no count (the common case costs two seeks).
      const int64_t bytes = end - start;
      if (bytes / rowDigits < info->height && krnSeek(h, start, KRN_SEEK_SET) == start) {
        extent->digitsHeld = countDigits(h);
        const int64_t rows = extent->digitsHeld / rowDigits;
        if (rows < info->height) {
          extent->truncated = true;
          extent->rowsHeld = static_cast<int32_t>(rows);
        }
      }
    }
  }
  krnClose(h);
  return r;
}

int32_t describeFile(FltInfoFn describe, const char* fileName,
                     FileInfo* info) {
  return describeAndMeasure(describe, fileName, info, nullptr);
}

int32_t describeFile(const FilterModule& module, const char* fileName,
                     FileInfo* info) {
  return describeFile(module.info, fileName, info);
}

bool loadedRowFormat(int32_t bits, const Bitmap& bitmap, PixelFormat* f,
                     std::string* error) {
  *f = PixelFormat{};
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8: {
      f->bitsPerSample = bits;
      int32_t count = 0;
      const uint8_t* entries =
          bitmap.colorCount > 0 ? krnPaletteEntries(bitmap.palette, &count) : nullptr;
      if (!entries || count <= 0 || isGreyRamp(entries, count, bits)) {
        f->model = ColorModel::Grey;
      } else {
        f->model = ColorModel::Indexed;
        for (int32_t i = 0; i < count && i < 256; ++i)
          f->palette.push_back({entries[4 * i + 2], entries[4 * i + 1], entries[4 * i], 255});
      }
      return true;
    }
    case 16: f->bitsPerSample = 16; return true;
    case 24: f->model = ColorModel::Rgb; return true;
    case 32: f->model = ColorModel::Cmyk; return true;
    default:
      *error = "the filter delivers " + std::to_string(bits) +
               "-bit rows, which this host cannot write";
      return false;
  }
}

namespace {

// The rows a DOS EPS preview does not give, when the TIFF module stops at
// damaged or missing data and the caller keeps what there is: black.
bool fillMissingRows(LoadContext* ctx, const Bitmap& bitmap) {
  if (!beginSink(ctx, bitmap)) return false;
  const size_t bytes = rowBytes(ctx->format, ctx->info.width);
  std::vector<uint8_t> black(bytes + 16, 0);
  blackenRow(ctx->format, black.data(), bytes, 0);
  while (ctx->nextRow < ctx->info.height)
    if (!deliver(ctx, black.data())) return false;
  return true;
}

// One load of the open input through fltLoad into the given Bitmap, rows
// to the sink.
bool runLoad(const FilterModule& module, const InputFile& input,
             const LoadOptions& options, RowSink* sink, Bitmap* bitmap,
             LoadOutcome* outcome) {
  *outcome = LoadOutcome{};
  if (!module.load || !module.info) {
    outcome->result = RC_BAD_FORMAT;
    outcome->error = "the filter module does not export fltLoad and fltInfo";
    return false;
  }
  const std::string problem = epsSizeProblem(input.size);
  if (!problem.empty()) {
    outcome->result = RC_OPEN_ERROR;
    outcome->error = problem;
    return false;
  }
  LoadContext ctx;
  ctx.module = &module;
  ctx.options = &options;
  ctx.sink = sink;
  ctx.bitmap = bitmap;

  LoadCall call{};
  call.fileName = input.openName.c_str();
  call.bitmap = bitmap;
  call.rowCallback = rowCallback;
  call.rowCallbackArg = 0;
  call.getFileInfo = getFileInfo;
  call.readBufferSize = options.readBufferSize ? options.readBufferSize : 1;
  call.userData = reinterpret_cast<FltValue>(&ctx);

  LoadContext* outer = currentLoad;
  currentLoad = &ctx;
  int32_t r = module.load(&call);
  currentLoad = outer;

  // A DOS EPS preview ends where the TIFF module could read no further.
  const bool preview = ctx.described && ctx.info.format == EPS_FORMAT_PREVIEW;
  if (preview && r == RC_READ_ERROR && ctx.error.empty()) {
    ctx.extent.truncated = true;
    ctx.extent.rowsHeld = ctx.nextRow;
    if (options.keepTruncated && fillMissingRows(&ctx, *bitmap)) {
      r = RC_SUCCESS;
    } else if (ctx.error.empty()) {
      ctx.error = "the TIFF preview's image data are damaged or end early: row " +
                  std::to_string(ctx.nextRow + 1) + " of " + std::to_string(ctx.info.height) +
                  " cannot be read";
    }
  }
  if (ctx.reserved) releaseMemory(ctx.reserved);

  outcome->result = r;
  outcome->info = ctx.info;
  outcome->rowsDelivered = ctx.nextRow;
  outcome->truncated = ctx.extent.truncated;
  outcome->rowsHeld = ctx.extent.truncated ? ctx.extent.rowsHeld : ctx.info.height;
  if (r == RC_SUCCESS && ctx.error.empty()) {
    if (ctx.nextRow != ctx.info.height) {
      outcome->error = "the filter delivered " + std::to_string(ctx.nextRow) + " of " +
                       std::to_string(ctx.info.height) + " rows";
      return false;
    }
    return true;
  }
  // A stop by one of this host's functions, or a getFileInfo that did not
  // describe the file (fltLoad then answers RC_BAD_FORMAT): the host's own
  // words say more than the code.
  outcome->error = !ctx.error.empty() ? ctx.error : resultMessage(Operation::Load, r);
  return false;
}

struct BitmapSink {
  Bitmap* bitmap;
  size_t rowBytes = 0;
};

bool bitmapBegin(RowSink* sink, const FileInfo& info, const PixelFormat& format,
                 std::string*) {
  auto* s = static_cast<BitmapSink*>(sink->state);
  s->rowBytes = rowBytes(format, info.width);
  return true;
}

bool bitmapRow(RowSink* sink, const uint8_t* row, int32_t index, std::string* error) {
  auto* s = static_cast<BitmapSink*>(sink->state);
  uint8_t* stored = krnBitmapRow(s->bitmap, index);
  if (!stored) {
    *error = "the kernel could not give storage for the " + std::to_string(s->bitmap->width) +
             " x " + std::to_string(s->bitmap->height) +
             " image (out of memory, or past its 2 GiB limit)";
    return false;
  }
  const size_t stride = static_cast<size_t>(bitmapStorage(s->bitmap).stride);
  std::memcpy(stored, row, s->rowBytes < stride ? s->rowBytes : stride);
  return true;
}

}  // namespace

bool loadThroughFilter(const FilterModule& module, const InputFile& input,
                       const LoadOptions& options, RowSink* sink,
                       LoadOutcome* outcome) {
  // Bit 0 of flags set: the Bitmap counts as having its storage, so the
  // filter allocates none and every row comes only through the callback.
  Bitmap bitmap{};
  bitmap.flags = BITMAP_HAS_STORAGE;
  const bool ok = runLoad(module, input, options, sink, &bitmap, outcome);
  krnFreePalette(bitmap.palette);  // the filter's palette is the host's now
  return ok;
}

namespace {

bool openForLoad(const std::string& fileName, InputFile* input, LoadOutcome* outcome) {
  *outcome = LoadOutcome{};
  std::string problem;
  if (openInput(fileName, input, &problem)) return true;
  outcome->result = RC_OPEN_ERROR;
  outcome->error = problem;
  return false;
}

}  // namespace

bool loadThroughFilter(const FilterModule& module, const std::string& fileName,
                       const LoadOptions& options, RowSink* sink,
                       LoadOutcome* outcome) {
  InputFile input;
  const bool ok = openForLoad(fileName, &input, outcome) &&
                  loadThroughFilter(module, input, options, sink, outcome);
  closeInput(&input);
  return ok;
}

bool loadIntoBitmap(const FilterModule& module, const std::string& fileName,
                    const LoadOptions& options, Bitmap* bitmap, LoadOutcome* outcome) {
  // The load replaces the Bitmap's image: storage and palette of an earlier
  // one are released first, since the filter's new ones overwrite the only
  // pointers to them (and with bit 0 cleared, not even krnAllocBitmap's own
  // release would find the old storage).
  krnFreeBitmap(bitmap);
  krnFreePalette(bitmap->palette);
  bitmap->palette = nullptr;
  bitmap->flags &= ~static_cast<uint32_t>(BITMAP_HAS_STORAGE);
  InputFile input;
  if (!openForLoad(fileName, &input, outcome)) return false;
  BitmapSink state{bitmap};
  RowSink sink;
  sink.begin = bitmapBegin;
  sink.row = bitmapRow;
  sink.state = &state;
  const bool ok = runLoad(module, input, options, &sink, bitmap, outcome);
  closeInput(&input);
  return ok;
}

}  // namespace host
