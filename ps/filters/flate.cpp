// FlateDecode: a zlib stream (RFC 1950) inflated by zlib, a buffer of
// input and the caller's buffer of output at a time.  zlib's own state and
// window are taken from the budget.  A source that ends before the stream
// does is damaged data.
#include <zlib.h>

#include "ps/filters/filter.h"

namespace psf {
namespace {

// A larger input buffer than most: fewer, longer calls of inflate.
constexpr uint32_t INPUT_FLATE = 65536;

struct Flate {
  Filter head;
  Input in;
  z_stream z;
  bool started;     // inflateInit done, inflateEnd due
  int32_t ending;   // 1, or the final result once the data have ended
};

// zlib's blocks carry their size in front, so that they can be refunded.
voidpf zAlloc(voidpf opaque, uInt items, uInt size) {
  auto* budget = static_cast<PsBudget*>(opaque);
  const uint64_t bytes = static_cast<uint64_t>(items) * size + sizeof(uint64_t);
  if (bytes > UINT32_MAX) return Z_NULL;
  auto* block = static_cast<uint64_t*>(psAlloc(budget, static_cast<size_t>(bytes)));
  if (!block) return Z_NULL;
  block[0] = bytes;
  return block + 1;
}

void zFree(voidpf opaque, voidpf address) {
  if (!address) return;
  uint64_t* block = static_cast<uint64_t*>(address) - 1;
  psFree(static_cast<PsBudget*>(opaque), block, static_cast<size_t>(block[0]));
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Flate* d = self<Flate>(f);
  d->z.next_out = out;
  d->z.avail_out = static_cast<uInt>(count);
  while (d->z.avail_out > 0) {
    if (d->in.pos == d->in.end) {
      if (!inputFill(&d->in)) {
        d->ending = truncatedResult(&d->in);
        break;
      }
    }
    d->z.next_in = d->in.data + d->in.pos;
    d->z.avail_in = inputAvailable(&d->in);
    const int r = inflate(&d->z, Z_NO_FLUSH);
    d->in.pos = d->in.end - d->z.avail_in;
    if (r == Z_STREAM_END) {
      d->ending = PS_STREAM_END;
      break;
    }
    if (r == Z_BUF_ERROR && d->z.avail_in == 0) continue;  // wants input
    if (r != Z_OK) {
      // Damaged data, or zlib's memory refused by the budget.
      d->ending = r == Z_MEM_ERROR ? PS_STREAM_LIMIT : PS_STREAM_ERROR;
      break;
    }
  }
  const auto made = static_cast<int32_t>(static_cast<uInt>(count) - d->z.avail_out);
  d->z.next_out = nullptr;
  return settle(f, made, d->ending);
}

void release(Filter* f) {
  Flate* d = self<Flate>(f);
  if (d->started) inflateEnd(&d->z);
  d->started = false;
  inputClose(&d->in, f->budget);
}

const FilterKind KIND = {decode, release, nullptr, unusedInput<Flate>};

}  // namespace

PsStream* openFlate(const PsFilterParams* params, PsStream* source, uint64_t,
                    PsBudget* budget, int32_t* error) {
  const int32_t check = checkPredictorParams(params);
  if (check != 0) {
    *error = check;
    return nullptr;
  }
  auto* d = newInputFilter<Flate>(&KIND, source, budget, INPUT_FLATE, error);
  if (!d) return nullptr;
  d->z.zalloc = zAlloc;
  d->z.zfree = zFree;
  d->z.opaque = budget;
  if (inflateInit(&d->z) != Z_OK) {
    destroyFilter(&d->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  d->started = true;
  d->ending = 1;
  return withPredictor(params, &d->head.stream, source, budget, error);
}

}  // namespace psf
