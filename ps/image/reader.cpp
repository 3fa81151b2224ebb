// The image reader: samples in, as the program's data sources give them,
// rows out to the sink.
//
// Memory, all charged to the evaluation's budget:
// - the reader itself with its tables, about 40 KiB;
// - one source row (plan.sourceRowBytes) for a row split between feeds,
//   and one converted row (plan.rasterRowBytes, at most 4 bytes a pixel);
// - with several sources, a queue a component: it holds what that source
//   gave beyond the rows all sources have completed, so a source that runs
//   ahead can make it grow up to the rest of its plane;
// - a turned or flipped image is held whole, as delivered pixels: height ×
//   rasterRowBytes, at most 4 × width × height bytes, plus a block of up
//   to 32 delivered rows (about 32 × 4 × height bytes for a turn).  Past
//   the budget (or the kernel's 4 GiB block) psImageBegin refuses with
//   RC_NO_MEMORY.
// Rows that stream are never held: memory stays flat in the height.
#include <cstring>
#include <type_traits>

#include "frame/records.h"
#include "ps/image.h"
#include "ps/image/convert.h"
#include "ps/image/turn.h"

namespace {

using psimage::Convert;
using psimage::Plan;

// Bytes of one source waiting for the other sources' share of a row.
struct Queue {
  uint8_t* data;
  size_t capacity;
  size_t start;   // first pending byte
  size_t length;  // pending bytes
  uint64_t taken; // bytes of this source accepted so far
};

constexpr int32_t MAX_SOURCES = 4;
// Queue growth: at least this much at a time, so byte-sized feeds do not
// reallocate for every row.
constexpr size_t QUEUE_STEP = 64 * 1024;

}  // namespace

struct PsImageReader {
  psimage::Converter converter;
  PsImageSink sink;
  int32_t rowsDone;  // rows converted, delivered or held
  int32_t rowsFed;   // of those, the rows whole in the data
  bool complete;
  bool finished;
  int32_t stop;      // 1, or the result that ended the image
  // One source: a row split between feeds is gathered here.
  uint8_t* sourceRow;
  size_t sourceFill;
  // Several sources.
  Queue queues[MAX_SOURCES];
  uint8_t* convertedRow;  // rasterRowBytes, for rows that stream
  // Where streamed rows are built: the sink's buffer where it lent one
  // (else convertedRow or deliveredRow); with gathered, the samples of a
  // row that needs no change are gathered there too, in place of sourceRow.
  uint8_t* target;
  bool gathered;
  uint8_t* deliveredRow;  // a mirrored row, or a block of held rows
  size_t deliveredBytes;
  uint8_t* held;          // height × rasterRowBytes, for a turn or a flip
  size_t heldBytes;
  // The evaluation's budget, which outlives the reader: the queues of
  // several sources grow from it while the data come.
  PsBudget* budget;
};

static_assert(std::is_trivially_copyable_v<PsImageReader> &&
                  std::is_trivially_default_constructible_v<PsImageReader>,
              "the reader lives in zeroed kernel memory");

namespace {

const Plan& planOf(const PsImageReader* r) { return r->converter.plan; }

// Converts the next row from `sources` and delivers or holds it; the sink's
// result, or 1 for a held row.
int32_t takeRow(PsImageReader* r, const uint8_t* const* sources, bool fromData) {
  const Plan& plan = planOf(r);
  const int32_t y = r->rowsDone++;
  if (fromData) ++r->rowsFed;
  if (plan.whole) {
    psimage::convertRow(&r->converter, sources,
                        r->held + static_cast<size_t>(y) * plan.rasterRowBytes);
    return RC_SUCCESS;
  }
  // The samples are the row when they need no change: then they go to the
  // sink as they stand (a mirror, or a row with padding bits, rewrites
  // them anyway).
  const bool direct = plan.convert == Convert::Copy &&
                      (plan.orient.mirrorX || plan.outBits >= 8 ||
                       (static_cast<uint64_t>(plan.width) * plan.outBits) % 8 == 0);
  const uint8_t* row = sources[0];
  if (row == r->target) {
    // Gathered in place: only the padding bits may need clearing.
    psimage::clearPadding(r->target, static_cast<uint64_t>(plan.width), plan.outBits);
  } else if (!direct) {
    uint8_t* out = plan.orient.mirrorX || !r->target ? r->convertedRow : r->target;
    psimage::convertRow(&r->converter, sources, out);
    row = out;
  }
  if (plan.orient.mirrorX) {
    uint8_t* out = r->target ? r->target : r->deliveredRow;
    psimage::mirrorRow(row, out, plan.width, plan.outBits);
    row = out;
  }
  return r->sink.row(r->sink.arg, row, y);
}

// After a row: records a stop or the end.  1 while rows are wanted.
int32_t afterRow(PsImageReader* r, int32_t result) {
  if (result != RC_SUCCESS) {
    r->stop = result;
    return result;
  }
  if (r->rowsDone == planOf(r).height) {
    r->complete = true;
    return 0;
  }
  return 1;
}

// The row gathered in sourceRow is whole: on with it.
int32_t takeGathered(PsImageReader* r) {
  r->sourceFill = 0;
  const uint8_t* source = r->sourceRow;
  return afterRow(r, takeRow(r, &source, true));
}

int32_t feedOne(PsImageReader* r, const uint8_t* data, size_t length) {
  const size_t rowBytes = planOf(r).sourceRowBytes;
  while (length > 0) {
    const uint8_t* source;
    if (r->sourceFill == 0 && length >= rowBytes) {
      source = data;  // a whole row in the caller's bytes: no copy
      data += rowBytes;
      length -= rowBytes;
    } else {
      const size_t take = rowBytes - r->sourceFill < length
                              ? rowBytes - r->sourceFill
                              : length;
      std::memcpy(r->sourceRow + r->sourceFill, data, take);
      r->sourceFill += take;
      data += take;
      length -= take;
      if (r->sourceFill < rowBytes) break;
      r->sourceFill = 0;
      source = r->sourceRow;
    }
    const int32_t next = afterRow(r, takeRow(r, &source, true));
    if (next != 1) return next;
  }
  return 1;
}

// Makes room for `more` bytes behind the pending ones of `q`: moves them to
// the front, or takes a larger block.  False when the budget is short.
bool makeRoom(Queue* q, size_t more, PsBudget* budget) {
  if (q->capacity - q->start - q->length >= more) return true;
  if (q->capacity - q->length >= more) {
    std::memmove(q->data, q->data + q->start, q->length);
    q->start = 0;
    return true;
  }
  const size_t need = q->length + more;
  size_t grown = q->capacity * 2 > need ? q->capacity * 2 : need;
  if (grown - need < QUEUE_STEP) grown = need + QUEUE_STEP;
  if (grown < need) return false;  // wrapped
  auto* block = static_cast<uint8_t*>(psAlloc(budget, grown));
  if (!block) return false;
  if (q->length) std::memcpy(block, q->data + q->start, q->length);
  psFree(budget, q->data, q->capacity);
  q->data = block;
  q->capacity = grown;
  q->start = 0;
  return true;
}

// Delivers every row all sources hold.
int32_t drainQueues(PsImageReader* r) {
  const Plan& plan = planOf(r);
  const size_t rowBytes = plan.sourceRowBytes;
  for (;;) {
    const uint8_t* sources[MAX_SOURCES] = {};
    for (int32_t k = 0; k < plan.components; ++k) {
      Queue& q = r->queues[k];
      if (q.length < rowBytes) return 1;
      sources[k] = q.data + q.start;
    }
    const int32_t result = takeRow(r, sources, true);
    for (int32_t k = 0; k < plan.components; ++k) {
      r->queues[k].start += rowBytes;
      r->queues[k].length -= rowBytes;
    }
    const int32_t next = afterRow(r, result);
    if (next != 1) return next;
  }
}

int32_t feedPlanar(PsImageReader* r, int32_t component, const uint8_t* data,
                   size_t length, PsBudget* budget) {
  const Plan& plan = planOf(r);
  Queue& q = r->queues[component];
  // A source gives one plane: bytes past it are not the image's.
  const uint64_t plane = static_cast<uint64_t>(plan.height) * plan.sourceRowBytes;
  const uint64_t room = plane - q.taken;
  const size_t take = length < room ? length : static_cast<size_t>(room);
  if (take == 0) return 1;
  if (!makeRoom(&q, take, budget)) {
    r->stop = RC_NO_MEMORY;
    return RC_NO_MEMORY;
  }
  std::memcpy(q.data + q.start + q.length, data, take);
  q.length += take;
  q.taken += take;
  return drainQueues(r);
}

// Finish: the rows the data did not complete, from what they hold and
// zeros.  The buffers are at least a row long, so no room is needed.
int32_t fillMissingRows(PsImageReader* r) {
  const Plan& plan = planOf(r);
  const size_t rowBytes = plan.sourceRowBytes;
  if (!plan.planar) {
    // The row the data began, then rows of zeros.
    std::memset(r->sourceRow + r->sourceFill, 0, rowBytes - r->sourceFill);
    const uint8_t* source = r->sourceRow;
    while (r->rowsDone < plan.height) {
      const int32_t result = takeRow(r, &source, false);
      if (result != RC_SUCCESS) return r->stop = result;
      // A row gathered in the sink's buffer is cleared whole: the sink
      // may have written into it.
      if (r->gathered) std::memset(r->sourceRow, 0, rowBytes);
      else if (r->sourceFill) std::memset(r->sourceRow, 0, r->sourceFill);
      r->sourceFill = 0;
    }
    return RC_SUCCESS;
  }
  while (r->rowsDone < plan.height) {
    const uint8_t* sources[MAX_SOURCES] = {};
    for (int32_t k = 0; k < plan.components; ++k) {
      Queue& q = r->queues[k];
      if (q.length < rowBytes) {
        std::memmove(q.data, q.data + q.start, q.length);
        q.start = 0;
        std::memset(q.data + q.length, 0, rowBytes - q.length);
        q.length = rowBytes;
      }
      sources[k] = q.data + q.start;
    }
    const int32_t result = takeRow(r, sources, false);
    for (int32_t k = 0; k < plan.components; ++k) {
      r->queues[k].start += rowBytes;
      r->queues[k].length -= rowBytes;
    }
    if (result != RC_SUCCESS) return r->stop = result;
  }
  return RC_SUCCESS;
}

void release(PsImageReader* r, PsBudget* budget) {
  const Plan& plan = planOf(r);
  if (!r->gathered) psFree(budget, r->sourceRow, plan.sourceRowBytes);
  for (Queue& q : r->queues) psFree(budget, q.data, q.capacity);
  psFree(budget, r->convertedRow, plan.rasterRowBytes);
  psFree(budget, r->deliveredRow, r->deliveredBytes);
  psFree(budget, r->held, r->heldBytes);
  psFree(budget, r, sizeof *r);
}

bool allocate(PsImageReader* r, PsBudget* budget) {
  const Plan& plan = planOf(r);
  if (plan.planar) {
    for (int32_t k = 0; k < plan.components; ++k) {
      Queue& q = r->queues[k];
      q.data = static_cast<uint8_t*>(psAlloc(budget, plan.sourceRowBytes));
      if (!q.data) return false;
      q.capacity = plan.sourceRowBytes;
    }
  } else {
    r->sourceRow = static_cast<uint8_t*>(psAlloc(budget, plan.sourceRowBytes));
    if (!r->sourceRow) return false;
  }
  if (!plan.whole && r->sink.buffer && r->sink.bufferSize >= plan.outRowBytes) {
    r->target = r->sink.buffer;
    // Samples that are the row itself are gathered where the row goes (a
    // whole row in the caller's bytes still goes out as it lies).
    if (plan.convert == Convert::Copy && !plan.orient.mirrorX &&
        r->sink.bufferSize >= plan.sourceRowBytes) {
      psFree(budget, r->sourceRow, plan.sourceRowBytes);
      r->sourceRow = r->target;
      r->gathered = true;
    }
  }
  if (plan.whole) {
    const uint64_t bytes = static_cast<uint64_t>(plan.height) * plan.rasterRowBytes;
    if (bytes > SIZE_MAX) return false;
    r->held = static_cast<uint8_t*>(psAlloc(budget, static_cast<size_t>(bytes)));
    if (!r->held) return false;
    r->heldBytes = static_cast<size_t>(bytes);
  } else {
    r->convertedRow = static_cast<uint8_t*>(psAlloc(budget, plan.rasterRowBytes));
    if (!r->convertedRow) return false;
  }
  // A flip alone hands out the held rows themselves.
  if (plan.orient.turn || plan.orient.mirrorX) {
    const uint64_t rows = plan.whole ? psimage::turnBlockRows(plan) : 1;
    const uint64_t bytes = rows * psimage::blockStride(plan);
    if (bytes > SIZE_MAX) return false;
    r->deliveredBytes = static_cast<size_t>(bytes);
    r->deliveredRow = static_cast<uint8_t*>(psAlloc(budget, r->deliveredBytes));
    if (!r->deliveredRow) return false;
  }
  return true;
}

}  // namespace

PsImageReader* psImageBegin(const PsImageParams* params,
                            const PsImageFormat* format, PsImageSink sink,
                            PsBudget* budget, int32_t* error) {
  int32_t ignored = 0;
  if (!error) error = &ignored;
  *error = RC_BAD_FORMAT;
  Plan plan;
  if (!params || !format || !sink.row || !budget ||
      !psimage::makePlan(params, &plan))
    return nullptr;
  // The format must be the one psImageFormat gives for these parameters.
  if (format->width != plan.outWidth || format->height != plan.outHeight ||
      format->bitsPerPixel != plan.outBits || format->wholeImage != plan.whole)
    return nullptr;

  *error = RC_NO_MEMORY;
  auto* r = static_cast<PsImageReader*>(psAllocClear(budget, sizeof(PsImageReader)));
  if (!r) return nullptr;
  psimage::converterInit(&r->converter, params, plan);
  r->sink = sink;
  r->stop = RC_SUCCESS;
  r->budget = budget;
  if (!allocate(r, budget)) {
    release(r, budget);
    return nullptr;
  }
  *error = RC_SUCCESS;
  return r;
}

int32_t psImageFeed(PsImageReader* reader, int32_t component,
                    const uint8_t* data, size_t length) {
  if (!reader) return RC_BAD_FORMAT;
  const Plan& plan = planOf(reader);
  const int32_t sources = plan.planar ? plan.components : 1;
  if (component < 0 || component >= sources || (!data && length > 0))
    return RC_BAD_FORMAT;
  if (reader->stop != RC_SUCCESS) return reader->stop;
  if (reader->complete || reader->finished) return 0;
  if (length == 0) return 1;
  if (!plan.planar) return feedOne(reader, data, length);
  return feedPlanar(reader, component, data, length, reader->budget);
}

uint8_t* psImageSpace(PsImageReader* reader, size_t* room) {
  *room = 0;
  if (!reader) return nullptr;
  const Plan& plan = planOf(reader);
  if (plan.planar || reader->stop != RC_SUCCESS || reader->complete || reader->finished)
    return nullptr;
  *room = plan.sourceRowBytes - reader->sourceFill;
  return reader->sourceRow + reader->sourceFill;
}

int32_t psImageCommit(PsImageReader* reader, size_t length) {
  if (!reader || planOf(reader).planar) return RC_BAD_FORMAT;
  if (reader->stop != RC_SUCCESS) return reader->stop;
  if (reader->complete || reader->finished) return 0;
  if (length > planOf(reader).sourceRowBytes - reader->sourceFill) return RC_BAD_FORMAT;
  if (length == 0) return 1;
  reader->sourceFill += length;
  return reader->sourceFill < planOf(reader).sourceRowBytes ? 1 : takeGathered(reader);
}

int32_t psImageFinish(PsImageReader* reader, int32_t* rowsFed) {
  if (!reader) return RC_BAD_FORMAT;
  if (rowsFed) *rowsFed = reader->rowsFed;
  if (reader->stop != RC_SUCCESS || reader->finished) return reader->stop;
  reader->finished = true;
  if (!reader->complete) {
    const int32_t result = fillMissingRows(reader);
    if (result != RC_SUCCESS) return result;
    reader->complete = true;
  }
  const Plan& plan = planOf(reader);
  if (plan.whole) {
    const int32_t block = psimage::turnBlockRows(plan);
    for (int32_t first = 0; first < plan.outHeight; first += block) {
      const int32_t count =
          plan.outHeight - first < block ? plan.outHeight - first : block;
      // A flip alone hands out the held rows as they lie.
      const bool asHeld = !plan.orient.turn && !plan.orient.mirrorX;
      if (!asHeld)
        psimage::orientedRows(reader->held, plan, first, count, reader->deliveredRow);
      for (int32_t i = 0; i < count; ++i) {
        const auto row = static_cast<size_t>(first + i);
        const uint8_t* bytes =
            asHeld ? reader->held + (static_cast<size_t>(plan.height) - 1 - row) *
                                        plan.rasterRowBytes
                   : reader->deliveredRow + static_cast<size_t>(i) * psimage::blockStride(plan);
        const int32_t result = reader->sink.row(reader->sink.arg, bytes, first + i);
        if (result != RC_SUCCESS) return reader->stop = result;
      }
    }
  }
  return RC_SUCCESS;
}

void psImageDestroy(PsImageReader* reader, PsBudget* budget) {
  if (reader) release(reader, budget ? budget : reader->budget);
}
