#include "host/load.h"

#include <cstring>

#include "frame/kernel.h"
#include "host/imageio.h"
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
  bool described = false;
  bool begun = false;
  PixelFormat format;
  int32_t nextRow = 0;
  std::string error;
};

// getFileInfo carries no value of the host's, so the load running on this
// thread is found here.  The filter calls it synchronously, on the thread
// that called fltLoad.
thread_local LoadContext* currentLoad = nullptr;

int32_t HOSTAPI getFileInfo(const char* fileName, FileInfo* info) {
  LoadContext* ctx = currentLoad;
  if (!ctx || !info) return RC_NOT_MINE;
  const int32_t r = describeFile(*ctx->module, fileName, info);
  if (r != RC_SUCCESS) {
    ctx->error = resultMessage(Operation::Info, r);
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
  ctx->info = *info;
  ctx->described = true;
  // The loader sizes its row buffer by the larger of the Bitmap's width and
  // its own description's, so rows of the described width always fit.
  ctx->bitmap->width = info->width;
  ctx->bitmap->height = info->height;
  return RC_SUCCESS;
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
  if (!ctx->begun) {
    if (!loadedRowFormat(ctx->info.bitsPerPixel, *bitmap, &ctx->format, &ctx->error))
      return HOST_STOPPED;
    if (!ctx->sink->begin(ctx->sink, ctx->info, ctx->format, &ctx->error))
      return HOST_STOPPED;
    ctx->begun = true;
  }
  if (!ctx->sink->row(ctx->sink, row, rowIndex, &ctx->error)) return HOST_STOPPED;
  ++ctx->nextRow;
  if (ctx->options->progress)
    ctx->options->progress(ctx->options->progressArg, ctx->nextRow, ctx->info.height);
  return RC_SUCCESS;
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

}  // namespace

int32_t describeFile(FltInfoFn describe, const char* fileName,
                     FileInfo* info) {
  if (!describe) return RC_NOT_MINE;
  const KrnHandle h = krnOpen(fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) return RC_OPEN_ERROR;
  InfoCall call{};
  call.fileHandle = h;
  call.info = info;
  const int32_t r = describe(&call);
  krnClose(h);
  return r;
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

// One load through fltLoad into the given Bitmap, rows to the sink.
bool runLoad(const FilterModule& module, const std::string& fileName,
             const LoadOptions& options, RowSink* sink, Bitmap* bitmap,
             LoadOutcome* outcome) {
  *outcome = LoadOutcome{};
  if (!module.load || !module.info) {
    outcome->result = RC_BAD_FORMAT;
    outcome->error = "the filter module does not export fltLoad and fltInfo";
    return false;
  }
  LoadContext ctx;
  ctx.module = &module;
  ctx.options = &options;
  ctx.sink = sink;
  ctx.bitmap = bitmap;

  LoadCall call{};
  call.fileName = fileName.c_str();
  call.bitmap = bitmap;
  call.rowCallback = rowCallback;
  call.rowCallbackArg = 0;
  call.getFileInfo = getFileInfo;
  call.readBufferSize = options.readBufferSize ? options.readBufferSize : 1;
  call.userData = reinterpret_cast<FltValue>(&ctx);

  LoadContext* outer = currentLoad;
  currentLoad = &ctx;
  const int32_t r = module.load(&call);
  currentLoad = outer;

  outcome->result = r;
  outcome->info = ctx.info;
  outcome->rowsDelivered = ctx.nextRow;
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

bool loadThroughFilter(const FilterModule& module, const std::string& fileName,
                       const LoadOptions& options, RowSink* sink,
                       LoadOutcome* outcome) {
  // Bit 0 of flags set: the Bitmap counts as having its storage, so the
  // filter allocates none and every row comes only through the callback.
  Bitmap bitmap{};
  bitmap.flags = BITMAP_HAS_STORAGE;
  const bool ok = runLoad(module, fileName, options, sink, &bitmap, outcome);
  krnFreePalette(bitmap.palette);  // the filter's palette is the host's now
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
  BitmapSink state{bitmap};
  RowSink sink;
  sink.begin = bitmapBegin;
  sink.row = bitmapRow;
  sink.state = &state;
  return runLoad(module, fileName, options, &sink, bitmap, outcome);
}

}  // namespace host
