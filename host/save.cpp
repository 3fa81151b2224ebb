/*
 * Feeds a filter's fltSave with 8-bit grey rows, pulled one at a time from a RowSource over either
 * an open image file or a stored Bitmap. saveThroughFilter keeps a SaveContext on its stack and
 * passes its address through the filter as an integer, so the callbacks share state without
 * globals. beginConvert must run first, since it sizes the buffers that getRow reads into and
 * converts from. Callbacks leave their reasons for stopping in the context, and saveThroughFilter
 * turns these, the filter's result and the row count into the outcome.
 */
#include "host/save.h"

#include <climits>
#include <cstring>
#include <vector>

#include "frame/kernel.h"
#include "host/messages.h"
#include "kernel/bitmapview.h"

namespace host {

namespace {

// ---- Row sources ------------------------------------------------------------

bool readerRow(RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* reader = static_cast<ImageReader*>(s->state);
  // Rows must be asked for as 0, 1, 2 and so on; asking for row 1 twice fails the second time.
  // nextRow moves only after a successful read.
  if (index != s->nextRow) {
    *error = "the filter asked for row " + std::to_string(index) +
             " while the source is read top to bottom (next row " +
             std::to_string(s->nextRow) + ")";
    return false;
  }
  if (!reader->readRow(reader, row)) {
    *error = reader->error;
    return false;
  }
  ++s->nextRow;
  return true;
}

bool bitmapRow(RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* bitmap = static_cast<Bitmap*>(s->state);
  // Unlike a reader, a bitmap can give its rows in any order and more than once. The copy below
  // stays inside the stored row because rowSourceFromBitmap has checked the row's length against
  // the stride.
  const uint8_t* stored = krnBitmapRow(bitmap, index);
  if (!stored) {
    *error = "row " + std::to_string(index) + " is outside the bitmap";
    return false;
  }
  std::memcpy(row, stored, rowBytes(s->format, s->width));
  return true;
}

// ---- The host functions of a save ------------------------------------------

struct SaveContext {
  RowSource* source = nullptr;
  Bitmap conv{};                 // the 8-bit grey copy: described, no storage
  std::vector<uint8_t> native;   // one source row as the source gives it
  std::vector<uint8_t> grey;     // the row buffer handed to the writer
  std::string error;
  int32_t rowsGiven = 0;
  int32_t endCalls = 0;
  ProgressFn progress = nullptr;
  void* progressArg = nullptr;
};

SaveContext* contextOf(FltValue value) {
  return reinterpret_cast<SaveContext*>(value);
}

int32_t HOSTAPI beginConvert(Bitmap*, Bitmap** convBitmap, int32_t bits,
                             uint32_t*, uint8_t** rowBuffer, int32_t,
                             FltValue saveOption1, FltValue,
                             FltValue* convContext) {
  // The context travels in saveOption1 to reach beginConvert, and from here
  // on in convContext, where the writer hands it to getRow and endConvert.
  SaveContext* ctx = contextOf(saveOption1);
  *convContext = saveOption1;
  // getRow produces one byte a pixel, so no other depth can be served.
  if (bits != 8) {
    ctx->error = "the filter asked for a " + std::to_string(bits) +
                 "-bit copy; this host makes 8-bit grey copies only";
    return HOST_STOPPED;
  }
  const RowSource* src = ctx->source;
  const size_t nativeBytes = rowBytes(src->format, src->width);
  // A positive width with a row length of zero means the format gives no usable size, so it is
  // refused before the buffers are made.
  if ((src->width > 0 && nativeBytes == 0) || !formatSupported(src->format)) {
    ctx->error = "the source image's pixel format cannot be converted to grey";
    return HOST_STOPPED;
  }
  // A few spare bytes behind each row, so that a zero width still has a
  // valid buffer.
  ctx->native.assign(nativeBytes + 16, 0);
  ctx->grey.assign(static_cast<size_t>(src->width) + 16, 0);
  // The filter gets only the dimensions here; the address of conv also lets getRow recognise the
  // bitmap it is handed back.
  ctx->conv = Bitmap{};
  ctx->conv.width = src->width;
  ctx->conv.height = src->height;
  *convBitmap = &ctx->conv;
  *rowBuffer = ctx->grey.data();
  return RC_SUCCESS;
}

int32_t HOSTAPI getRow(Bitmap*, Bitmap* convBitmap, uint8_t* rowBuffer,
                       int32_t rowIndex, int32_t, uint32_t, FltValue, FltValue,
                       FltValue convContext) {
  SaveContext* ctx = contextOf(convContext);
  RowSource* src = ctx->source;
  // The filter must return the same bitmap and buffer that beginConvert gave it. With a height of
  // 3, rows 0 to 2 are accepted.
  if (convBitmap != &ctx->conv || rowBuffer != ctx->grey.data() ||
      rowIndex < 0 || rowIndex >= src->height) {
    ctx->error = "the filter asked for row " + std::to_string(rowIndex) +
                 ", which the image does not have";
    return HOST_STOPPED;
  }
  // The source writes its own words into ctx->error, and HOST_STOPPED makes saveThroughFilter
  // report them.
  if (!src->readRow(src, rowIndex, ctx->native.data(), &ctx->error))
    return HOST_STOPPED;
  rowToGrey8(src->format, ctx->native.data(), src->width, rowBuffer);
  // Counted only once the row is converted, so the total can be compared with the height after the
  // save.
  ++ctx->rowsGiven;
  if (ctx->progress) ctx->progress(ctx->progressArg, ctx->rowsGiven, src->height);
  return RC_SUCCESS;
}

int32_t HOSTAPI endConvert(Bitmap*, Bitmap** convBitmap, uint32_t*,
                           uint8_t** rowBuffer, FltValue* convContext) {
  SaveContext* ctx = contextOf(*convContext);
  // Nothing is freed here: the buffers belong to the context and last until saveThroughFilter
  // returns. Only the filter's pointers to them are cleared.
  ++ctx->endCalls;
  *convBitmap = nullptr;
  *rowBuffer = nullptr;
  return RC_SUCCESS;
}

}  // namespace

// The source borrows the reader, which must outlive it and still stand at its first row, because
// nextRow starts at 0.
RowSource rowSourceFromReader(ImageReader* reader) {
  RowSource s;
  s.width = reader->width;
  s.height = reader->height;
  s.format = reader->format;
  s.readRow = readerRow;
  s.state = reader;
  return s;
}

bool rowSourceFromBitmap(Bitmap* bitmap, RowSource* s, std::string* error) {
  // Besides the flag, row 0 must be obtainable, which shows that the storage can be reached.
  if (!(bitmap->flags & BITMAP_HAS_STORAGE) || !krnBitmapRow(bitmap, 0)) {
    *error = "the bitmap has no pixel storage";
    return false;
  }
  *s = RowSource{};
  s->width = bitmap->width;
  s->height = bitmap->height;
  const BitmapStorage storage = bitmapStorage(bitmap);
  const int32_t bits = storage.storedBits;
  PixelFormat& f = s->format;
  if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
    int32_t count = 0;
    const uint8_t* entries = krnPaletteEntries(bitmap->palette, &count);
    f.bitsPerSample = bits;
    if (entries && count > 0) {
      f.model = ColorModel::Indexed;
      // An entry stored as 10, 20, 30, 0 becomes 30, 20, 10, 255. Entries past 256 are dropped, as
      // an index of at most 8 bits cannot reach them.
      for (int32_t i = 0; i < count && i < 256; ++i)  // blue, green, red, 0
        f.palette.push_back({entries[4 * i + 2], entries[4 * i + 1], entries[4 * i], 255});
    } else {
      f.model = ColorModel::Grey;
    }
  } else if (bits == 16) {
    f.model = ColorModel::Grey;
    f.bitsPerSample = 16;
  } else if (bits == 24) {
    f.model = ColorModel::Rgb;
  } else if (bits == 32) {
    f.model = ColorModel::Cmyk;
  } else {
    *error = "the bitmap's depth of " + std::to_string(bits) + " bits is not one this host converts";
    return false;
  }
  // Width and depth are the record's own fields, which anyone may change
  // after the storage was given: every row read must lie within the stride
  // the kernel gave each stored row.
  const size_t bytes = rowBytes(f, s->width);
  // If the stride is 300 and the width and depth now call for 600 bytes, bitmapRow would read past
  // the stored row, so the bitmap is refused. A width of zero passes.
  if (s->width < 0 || (s->width > 0 && bytes == 0) ||
      bytes > static_cast<size_t>(storage.stride)) {
    *error = "the bitmap's " + std::to_string(s->width) + " pixels of " + std::to_string(bits) +
             " bits do not fit its pixel storage's rows of " + std::to_string(storage.stride) +
             " bytes";
    return false;
  }
  s->readRow = bitmapRow;
  s->state = bitmap;
  return true;
}

int64_t minimumEpsBytes(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t w = width;
  // For 130 pixels this is 260 digits, two inner line ends of 2 bytes and a final one: 266 bytes.
  const int64_t perRow = 2 * w + 2 * (w / 60) + 2;
  return perRow * height;
}

bool saveThroughFilter(const FilterModule& module, const std::string& outPath,
                       RowSource* source, SaveOutcome* outcome,
                       Bitmap* callerBitmap, ProgressFn progress,
                       void* progressArg) {
  *outcome = SaveOutcome{};
  if (!module.save) {
    outcome->result = RC_BAD_FORMAT;
    outcome->error = "the filter module does not export fltSave";
    return false;
  }
  // The writer's file positions are 32-bit: an image whose hex alone would
  // pass them is refused before anything is written.
  const int64_t least = minimumEpsBytes(source->width, source->height);
  // A 40000 by 30000 image needs 81334 bytes a row, 2440020000 in all, and is refused.
  if (least > INT32_MAX) {
    outcome->result = RC_WRITE_ERROR;
    outcome->error = "the EPS file would be at least " + std::to_string(least) +
                     " bytes, past the 2 GiB the filter's 32-bit file positions reach; "
                     "the image is too large to save as EPS";
    return false;
  }
  SaveContext ctx;
  ctx.source = source;
  ctx.progress = progress;
  ctx.progressArg = progressArg;

  Bitmap described{};
  described.width = source->width;
  described.height = source->height;
  described.rowOrder = 0;

  SaveCall call{};
  call.fileName = outPath.c_str();
  // A caller's bitmap changes only what the filter sees; the rows and their count still come from
  // source.
  call.bitmap = callerBitmap ? callerBitmap : &described;
  call.bitsPerPixel = 8;
  call.saveFlags = 0;
  call.saveOption1 = reinterpret_cast<FltValue>(&ctx);
  call.saveOption2 = 0;
  call.beginConvert = beginConvert;
  call.getRow = getRow;
  call.endConvert = endConvert;

  const int32_t r = module.save(&call);
  outcome->result = r;
  outcome->rowsGiven = ctx.rowsGiven;
  outcome->endConvertCalls = ctx.endCalls;
  // A result that signals success is not enough: a callback that left words in ctx.error also
  // makes the save fail.
  if (r >= RC_SUCCESS && ctx.error.empty()) {
    const int32_t rows = source->height > 0 ? source->height : 0;
    // The filter can report success after asking for too few or too many rows. outcome->result
    // then keeps the filter's success code, so callers must go by the return value.
    if (ctx.rowsGiven != rows) {
      outcome->error = "the filter wrote " + std::to_string(ctx.rowsGiven) +
                       " of " + std::to_string(rows) + " rows";
      return false;
    }
    return true;
  }
  // The context's words are used only when the filter passes on HOST_STOPPED, the code the
  // callbacks stop with; other results get the general message for their code.
  outcome->error = (r == HOST_STOPPED && !ctx.error.empty())
                       ? ctx.error
                       : resultMessage(Operation::Save, r);
  return false;
}

}  // namespace host
