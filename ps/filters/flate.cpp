// FlateDecode: a zlib stream (RFC 1950) inflated by zlib, a buffer of
// input and the caller's buffer of output at a time.  zlib's own state and
// window are taken from the budget.  A source that ends before the stream
// does is damaged data.
//
// zlib is asked for the raw deflate data only; the two-byte header and the
// Adler-32 trailer are read here, with the checks zlib makes (header check,
// method 8, window of at most 32 KiB, no preset dictionary; the trailer must
// match).  The checksum is then computed with vector sums (adler32.h) rather
// than by zlib a byte at a time, which on image data costs as much as the
// inflate.
#include <zlib.h>

#include "ps/filters/adler32.h"
#include "ps/filters/filter.h"

namespace psf {
namespace {

// A larger input buffer than most: fewer, longer calls of inflate.
constexpr uint32_t INPUT_FLATE = 65536;

enum Part : uint8_t { HEADER, BODY, TRAILER };

struct Flate {
  Filter head;
  Input in;
  z_stream z;
  bool started;     // inflateInit done, inflateEnd due
  uint8_t part;
  uint8_t have;     // bytes of the header or trailer read so far
  uint8_t want;     // bytes the header has (2, or 6 with a dictionary id)
  uint8_t bytes[6];
  uint32_t adler;   // of the output so far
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

// Takes header or trailer bytes from the input up to d->want.  False when
// the input has no more now.
bool gather(Flate* d) {
  while (d->have < d->want) {
    if (d->in.pos == d->in.end) return false;
    d->bytes[d->have++] = d->in.data[d->in.pos++];
  }
  return true;
}

// The header once whole (or its first two bytes): 1 to go on, or the
// final result for a header zlib would refuse.  A dictionary id is read
// before the refusal, as zlib reads it before it asks for the dictionary.
int32_t checkHeader(Flate* d) {
  const uint32_t cmf = d->bytes[0], flg = d->bytes[1];
  if ((cmf << 8 | flg) % 31 != 0 || (cmf & 15) != Z_DEFLATED || (cmf >> 4) > 7)
    return PS_STREAM_ERROR;
  if (flg & 0x20) {
    if (d->want == 2) {
      d->want = 6;
      return 1;
    }
    return PS_STREAM_ERROR;
  }
  d->part = BODY;
  return 1;
}

int32_t checkTrailer(const Flate* d) {
  const uint32_t stored = static_cast<uint32_t>(d->bytes[0]) << 24 |
                          static_cast<uint32_t>(d->bytes[1]) << 16 |
                          static_cast<uint32_t>(d->bytes[2]) << 8 | d->bytes[3];
  return stored == d->adler ? PS_STREAM_END : PS_STREAM_ERROR;
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Flate* d = self<Flate>(f);
  d->z.next_out = out;
  d->z.avail_out = static_cast<uInt>(count);
  // As zlib would: no input is read for the data once the output is full,
  // but the trailer is read as soon as the data end.
  while (d->ending > 0 && (d->part != BODY || d->z.avail_out > 0)) {
    if (d->in.pos == d->in.end && !inputFill(&d->in)) {
      d->ending = truncatedResult(&d->in);
      break;
    }
    if (d->part == HEADER) {
      if (gather(d)) d->ending = checkHeader(d);
      continue;
    }
    if (d->part == TRAILER) {
      if (gather(d)) d->ending = checkTrailer(d);
      continue;
    }
    d->z.next_in = d->in.data + d->in.pos;
    d->z.avail_in = inputAvailable(&d->in);
    uint8_t* const from = d->z.next_out;
    const int r = inflate(&d->z, Z_NO_FLUSH);
    d->in.pos = d->in.end - d->z.avail_in;
    d->adler = adler32Update(d->adler, from, static_cast<size_t>(d->z.next_out - from));
    if (r == Z_STREAM_END) {
      d->part = TRAILER;
      d->have = 0;
      d->want = 4;
      continue;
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
  // Raw deflate data with zlib's largest window, which every header this
  // filter accepts fits.
  if (inflateInit2(&d->z, -MAX_WBITS) != Z_OK) {
    destroyFilter(&d->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  d->started = true;
  d->part = HEADER;
  d->want = 2;
  d->adler = 1;
  d->ending = 1;
  return withPredictor(params, &d->head.stream, source, budget, error);
}

}  // namespace psf
