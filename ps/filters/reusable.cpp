// ReusableStreamDecode: reads its source whole when it is made, into
// blocks charged to the budget, and then gives it as often as it is reset.
// It holds at most the output limit; a source longer than that gives the
// limit's worth and then PS_STREAM_LIMIT.  A source that fails gives what
// it gave before and then its failure.  The limit bounds each pass.
#include <cstring>

#include "ps/filters/filter.h"

namespace psf {
namespace {

constexpr uint32_t BLOCK_DATA = 65536 - 16;

struct Block {
  Block* next;
  uint32_t used;
  uint8_t data[BLOCK_DATA];
};

struct Reusable {
  Filter head;
  Block* first;
  Block* last;
  Block* at;        // the block being read
  uint32_t atPos;
  int32_t ending;   // what follows the bytes held: END, ERROR or LIMIT
};

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Reusable* r = self<Reusable>(f);
  int32_t made = 0;
  while (made < count && r->at) {
    uint32_t n = r->at->used - r->atPos;
    if (n > static_cast<uint32_t>(count - made)) n = static_cast<uint32_t>(count - made);
    std::memcpy(out + made, r->at->data + r->atPos, n);
    made += static_cast<int32_t>(n);
    r->atPos += n;
    if (r->atPos == r->at->used) {
      r->at = r->at->next;
      r->atPos = 0;
    }
  }
  if (made == 0) return r->ending;
  return made;
}

int32_t reset(Filter* f) {
  Reusable* r = self<Reusable>(f);
  r->at = r->first;
  r->atPos = 0;
  return 0;
}

void release(Filter* f) {
  Reusable* r = self<Reusable>(f);
  for (Block* b = r->first; b;) {
    Block* next = b->next;
    psFree(f->budget, b, sizeof(Block));
    b = next;
  }
  r->first = r->last = r->at = nullptr;
}

const FilterKind KIND = {decode, release, reset, nullptr};

}  // namespace

PsStream* openReusable(const PsFilterParams*, PsStream* source, uint64_t outputLimit,
                       PsBudget* budget, int32_t* error) {
  auto* r = newFilter<Reusable>(&KIND, source, budget);
  if (!r) {
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  uint64_t held = 0;
  for (;;) {
    if (!r->last || r->last->used == BLOCK_DATA) {
      auto* b = static_cast<Block*>(psAlloc(budget, sizeof(Block)));
      if (!b) {
        destroyFilter(&r->head);
        *error = PS_FILTER_NO_MEMORY;
        return nullptr;
      }
      b->next = nullptr;
      b->used = 0;
      (r->last ? r->last->next : r->first) = b;
      r->last = b;
    }
    Block* b = r->last;
    uint64_t want = BLOCK_DATA - b->used;
    // One byte past the limit tells a source that goes on from one that
    // ends at it.
    if (want > outputLimit - held + 1 && outputLimit - held + 1 != 0)
      want = outputLimit - held + 1;
    const int32_t n = source->ops->read(source, b->data + b->used,
                                        static_cast<int32_t>(want));
    if (n <= 0) {
      r->ending = n;
      break;
    }
    const uint32_t got = static_cast<uint32_t>(n) < want ? static_cast<uint32_t>(n)
                                                         : static_cast<uint32_t>(want);
    if (held + got > outputLimit) {
      b->used += static_cast<uint32_t>(outputLimit - held);
      r->ending = PS_STREAM_LIMIT;
      break;
    }
    b->used += got;
    held += got;
  }
  r->at = r->first;
  if (r->at && r->at->used == 0) r->at = nullptr;
  return &r->head.stream;
}

}  // namespace psf
