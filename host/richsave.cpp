#include "host/richsave.h"

#include <sys/stat.h>

#include <climits>
#include <new>
#include <vector>

#include "frame/atexit.h"
#include "frame/records.h"
#include "host/budget.h"
#include "host/codecs.h"
#include "host/kindrows.h"
#include "host/messages.h"
#include "write/hexrows.h"
#include "write/richwriter.h"

namespace host {

namespace {

using epswrite::EpsKind;

struct RichContext {
  RowSource* source = nullptr;
  KindConverter converter;
  bool asTheyAre = false;       // the source's rows are the kind's layout
  std::vector<uint8_t> native;  // one source row
  std::string error;
  int32_t rowsGiven = 0;
  ProgressFn progress = nullptr;
  void* progressArg = nullptr;
};

int32_t giveRow(void* arg, int32_t index, uint8_t* row) {
  auto* ctx = static_cast<RichContext*>(arg);
  RowSource* src = ctx->source;
  if (ctx->asTheyAre) {
    // Straight into the writer's row; only 1-bit rows' padding is cleared.
    if (!src->readRow(src, index, row, &ctx->error)) return HOST_STOPPED;
    if (ctx->converter.kind == EpsKind::Bilevel) convertRow(&ctx->converter, row, src->width, row);
  } else {
    if (!src->readRow(src, index, ctx->native.data(), &ctx->error)) return HOST_STOPPED;
    convertRow(&ctx->converter, ctx->native.data(), src->width, row);
  }
  ++ctx->rowsGiven;
  if (ctx->progress) ctx->progress(ctx->progressArg, ctx->rowsGiven, src->height);
  return RC_SUCCESS;
}

// The bytes of an uncompressed file's hex lines alone.
uint64_t hexBytes(EpsKind kind, int32_t width, int32_t height) {
  const uint64_t rowText = epswrite::hexRowSize(epswrite::kindRowBytes(kind, width));
  return rowText * static_cast<uint64_t>(height > 0 ? height : 0);
}

// Whether a failed file stopped at the end of the kernel's positions.
bool reachedKernelLimit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size >= INT32_MAX - (int64_t{1} << 20);
}

}  // namespace

EpsKind kindForSave(const PixelFormat& format, const RichSaveOptions& options) {
  return options.grey ? EpsKind::Grey : kindOfFormat(format);
}

bool saveRichEps(const std::string& outPath, RowSource* source, const RichSaveOptions& options,
                 SaveOutcome* outcome, ProgressFn progress, void* progressArg) {
  *outcome = SaveOutcome{};
  const auto fail = [&](int32_t result, std::string words) {
    outcome->result = result;
    outcome->error = std::move(words);
    return false;
  };
  if (!formatSupported(source->format) || source->width < 0 || source->height < 0)
    return fail(HOST_STOPPED, "the source image's pixel format cannot be saved as EPS");
  epswrite::RichEpsSpec plan;
  plan.width = source->width;
  plan.height = source->height;
  plan.kind = kindForSave(source->format, options);
  plan.compression = options.compression;
  plan.dosPreview = options.preview;
  plan.previewSize = options.previewSize;
  plan.threads = options.threads;
  if (plan.dosPreview && (plan.width == 0 || plan.height == 0))
    return fail(RC_BAD_FORMAT, "an empty image has no preview to give a DOS EPS file");
  if (plan.dosPreview) {
    // The preview is a TIFF: only now is libtiff's plug-in loaded.
    std::string why;
    plan.tiffSection = tiffPreviewWriter(&why);
    if (!plan.tiffSection) return fail(RC_WRITE_ERROR, why);
  }
  if (epswrite::kindRowBytes(plan.kind, plan.width) > epswrite::MAX_KIND_ROW_BYTES)
    return fail(RC_BAD_FORMAT, "the image's rows are too long to be saved");
  // The kernel's positions end at 2 GiB: hex data that would pass them are
  // refused before anything is written.
  const uint64_t least = hexBytes(plan.kind, plan.width, plan.height);
  if (plan.compression == epswrite::EpsCompression::None && least > INT32_MAX)
    return fail(RC_WRITE_ERROR, "the EPS file would be at least " + std::to_string(least) +
                                    " bytes, past the 2 GiB the filter's 32-bit file positions "
                                    "reach; save it compressed (--compress flate)");

  // The buffers a row's length sizes: the source's row, the kind's row, its
  // encoded text (hex lines, or room for deflate and ASCII85 of it) and the
  // preview's rows.
  const uint64_t kindRow = epswrite::kindRowBytes(plan.kind, plan.width);
  const uint64_t need = rowBytes(source->format, source->width) + kindRow +
                        (plan.compression == epswrite::EpsCompression::None
                             ? epswrite::hexRowSize(kindRow)
                             : 2 * kindRow) +
                        (plan.dosPreview ? 2 * kindRow : 0);
  std::string budgetWords;
  if (!reserveMemory(need, "the EPS writer's rows", &budgetWords))
    return fail(RC_NO_MEMORY, budgetWords);
  const AtExit release([need] { releaseMemory(need); });

  RichContext ctx;
  ctx.source = source;
  ctx.progress = progress;
  ctx.progressArg = progressArg;
  try {
    ctx.native.assign(rowBytes(source->format, source->width) + 16, 0);
  } catch (const std::bad_alloc&) {
    return fail(RC_NO_MEMORY, resultMessage(Operation::Save, RC_NO_MEMORY));
  }
  if (!openKindConverter(&ctx.converter, source->format, plan.kind, source->width))
    return fail(RC_NO_MEMORY, resultMessage(Operation::Save, RC_NO_MEMORY));
  ctx.asTheyAre = rowsAreTheKinds(source->format, plan.kind);

  const int32_t r = epswrite::writeRichEps(outPath.c_str(), plan, giveRow, &ctx);
  outcome->result = r;
  outcome->rowsGiven = ctx.rowsGiven;
  if (r == RC_SUCCESS) return true;
  if (r == HOST_STOPPED && !ctx.error.empty()) {
    outcome->error = ctx.error;
  } else if (r == RC_WRITE_ERROR && reachedKernelLimit(outPath)) {
    outcome->error = "the EPS file reached 2 GiB, which its positions cannot pass";
  } else {
    outcome->error = resultMessage(Operation::Save, r);
  }
  return false;
}

bool saveRichEpsTo(int fd, const std::string& name, RowSource* source,
                   const RichSaveOptions& options, SaveOutcome* outcome, ProgressFn progress,
                   void* progressArg) {
  struct Save {
    const std::string* name;
    RowSource* source;
    const RichSaveOptions* options;
    SaveOutcome* outcome;
    ProgressFn progress;
    void* progressArg;
  } save{&name, source, &options, outcome, progress, progressArg};
  // Uncompressed, the file holds at least its hex lines, whose size the kind
  // gives: that much is reserved at once.  Compressed, the size is not known
  // before, and nothing is.
  int64_t reserve = 0;
  if (options.compression == epswrite::EpsCompression::None && formatSupported(source->format) &&
      source->width >= 0 && source->height >= 0) {
    const uint64_t least =
        hexBytes(kindForSave(source->format, options), source->width, source->height);
    if (least <= INT32_MAX) reserve = static_cast<int64_t>(least);
  }
  return saveRoutedTo(fd, name, outcome, reserve, [](void* arg) {
    auto* s = static_cast<Save*>(arg);
    return saveRichEps(*s->name, s->source, *s->options, s->outcome, s->progress, s->progressArg);
  }, &save);
}

}  // namespace host
