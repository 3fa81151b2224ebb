// FlateDecode: a zlib stream (RFC 1950) inflated a buffer of input and the
// caller's buffer of output at a time, by Intel ISA-L's inflate where the
// build has its headers (EPS_HAVE_ISAL) and the library loads at the first
// Flate stream (isalcalls.h; two to three times zlib's speed on image
// data), else by zlib.  The inflater's state and window are taken from the
// budget.  A source that ends before the stream does is damaged data.
//
// Either inflater is asked for the raw deflate data only; the two-byte header and the
// Adler-32 trailer are read here, with the checks zlib makes (header check,
// method 8, window of at most 32 KiB, no preset dictionary; the trailer must
// match).  The checksum is then computed with vector sums (adler32.h) rather
// than by zlib a byte at a time, which on image data costs as much as the
// inflate.
#include <zlib.h>

#include "ps/filters/adler32.h"
#include "ps/filters/filter.h"
#include "ps/filters/isalcalls.h"

namespace psf {
namespace {

// A larger input buffer than most: fewer, longer calls of inflate.
constexpr uint32_t INPUT_FLATE = 65536;

enum Part : uint8_t { HEADER, BODY, TRAILER };

struct Flate {
  Filter head;
  Input in;
#if EPS_HAVE_ISAL
  const IsalCalls* calls;  // ISA-L's entries
  inflate_state* isal;  // from the budget; null once released
#endif
  // Whole bytes ISA-L had taken into its bit buffer past the end of the
  // deflate data: the first bytes of the trailer and of what follows,
  // read before the input buffer's (none with zlib).
  uint8_t back[8];
  uint8_t backPos;
  uint8_t backEnd;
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
  while (d->have < d->want && d->backPos < d->backEnd)
    d->bytes[d->have++] = d->back[d->backPos++];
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

// A step of a decode outside the deflate data: false in the data.
bool headerOrTrailer(Flate* d) {
  if (d->part == BODY) return false;
  if (gather(d)) d->ending = d->part == HEADER ? checkHeader(d) : checkTrailer(d);
  return true;
}

// Where the inflater's bytes come from, and how they end, differ between
// the two; the header, the trailer and the checksum are the same.
#if EPS_HAVE_ISAL

// The whole bytes left in ISA-L's bit buffer once the deflate data end:
// the bits below a byte boundary are the last byte's padding, the rest are
// bytes taken past the end, lowest first.  They may have come from an
// earlier input buffer, so they are kept here rather than stepped back to.
void keepBitBuffer(Flate* d) {
  const inflate_state* s = d->isal;
  const uint32_t bits = s->read_in_length > 0 ? static_cast<uint32_t>(s->read_in_length) : 0;
  const uint32_t whole = bits / 8 < 8 ? bits / 8 : 8;
  const uint64_t rest = bits % 8 == 0 ? s->read_in : s->read_in >> (bits % 8);
  for (uint32_t i = 0; i < whole; ++i) d->back[i] = static_cast<uint8_t>(rest >> (8 * i));
  d->backPos = 0;
  d->backEnd = static_cast<uint8_t>(whole);
}

int32_t decodeIsal(Filter* f, uint8_t* out, int32_t count) {
  Flate* d = self<Flate>(f);
  inflate_state* s = d->isal;
  s->next_out = out;
  s->avail_out = static_cast<uint32_t>(count);
  while (d->ending > 0 && (d->part != BODY || s->avail_out > 0)) {
    // The data may end, and be flushed, from what ISA-L holds; the
    // trailer may lie in the bytes kept from its bit buffer.
    const bool needsInput = d->part == BODY ? s->block_state != ISAL_BLOCK_INPUT_DONE
                                            : d->backPos == d->backEnd;
    // With the source at its end, ISA-L may still have output to write
    // from the bits it holds (a long run made of the last few bytes, more
    // than the caller had room for): it runs on them, and only a call that
    // then makes nothing means the data ended early.
    bool sourceEnded = false;
    if (needsInput && d->in.pos == d->in.end && !inputFill(&d->in)) {
      if (d->part != BODY) {
        d->ending = truncatedResult(&d->in);
        break;
      }
      sourceEnded = true;
    }
    if (headerOrTrailer(d)) continue;
    uint8_t* const taken = d->in.data + d->in.pos;
    s->next_in = taken;
    s->avail_in = inputAvailable(&d->in);
    uint8_t* const from = s->next_out;
    const int r = d->calls->run(s);
    d->in.pos = d->in.end - s->avail_in;
    d->adler = adler32Update(d->adler, from, static_cast<size_t>(s->next_out - from));
    if (r < 0) {
      d->ending = PS_STREAM_ERROR;
      break;
    }
    if (s->block_state == ISAL_BLOCK_FINISH) {
      keepBitBuffer(d);
      d->part = TRAILER;
      d->have = 0;
      d->want = 4;
      continue;
    }
    // Otherwise ISA-L stopped for input (taken at the loop's head) or for
    // room (the loop ends).  A call that neither took nor made a byte with
    // both at hand would come round again for ever: take it as damage.
    if (sourceEnded && s->next_out == from) {
      d->ending = truncatedResult(&d->in);
      break;
    }
    if (s->next_out == from && s->next_in == taken && s->avail_in > 0 && s->avail_out > 0) {
      d->ending = PS_STREAM_ERROR;
      break;
    }
  }
  const auto made = static_cast<int32_t>(static_cast<uint32_t>(count) - s->avail_out);
  s->next_out = nullptr;
  return settle(f, made, d->ending);
}

void releaseIsal(Filter* f) {
  Flate* d = self<Flate>(f);
  if (d->isal) psFree(f->budget, d->isal, sizeof(inflate_state));
  d->isal = nullptr;
  inputClose(&d->in, f->budget);
}

// The input buffer's bytes and those kept from ISA-L's bit buffer.
size_t unusedIsal(const Filter* f) {
  const Flate* d = self<Flate>(f);
  return inputAvailable(&d->in) + static_cast<size_t>(d->backEnd - d->backPos);
}

const FilterKind KIND_ISAL = {decodeIsal, releaseIsal, nullptr, unusedIsal};

// ISA-L's state, with its own window, for raw deflate data with the
// largest window.
bool startIsal(Flate* d, const IsalCalls* calls, PsBudget* budget) {
  d->calls = calls;
  d->isal = static_cast<inflate_state*>(psAlloc(budget, sizeof(inflate_state)));
  if (!d->isal) return false;
  calls->init(d->isal);
  d->isal->crc_flag = ISAL_DEFLATE;
  d->isal->hist_bits = 0;
  return true;
}

#endif

int32_t decodeZlib(Filter* f, uint8_t* out, int32_t count) {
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
    if (headerOrTrailer(d)) continue;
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

void releaseZlib(Filter* f) {
  Flate* d = self<Flate>(f);
  if (d->started) inflateEnd(&d->z);
  d->started = false;
  inputClose(&d->in, f->budget);
}

const FilterKind KIND_ZLIB = {decodeZlib, releaseZlib, nullptr, unusedInput<Flate>};

// zlib's state for raw deflate data with its largest window, which every
// header this filter accepts fits.
bool startZlib(Flate* d, PsBudget* budget) {
  d->z.zalloc = zAlloc;
  d->z.zfree = zFree;
  d->z.opaque = budget;
  if (inflateInit2(&d->z, -MAX_WBITS) != Z_OK) return false;
  d->started = true;
  return true;
}

}  // namespace

PsStream* openFlate(const PsFilterParams* params, PsStream* source, uint64_t,
                    PsBudget* budget, int32_t* error) {
  const int32_t check = checkPredictorParams(params);
  if (check != 0) {
    *error = check;
    return nullptr;
  }
#if EPS_HAVE_ISAL
  const IsalCalls* isal = isalCalls();
  const FilterKind* kind = isal ? &KIND_ISAL : &KIND_ZLIB;
#else
  const FilterKind* kind = &KIND_ZLIB;
#endif
  auto* d = newInputFilter<Flate>(kind, source, budget, INPUT_FLATE, error);
  if (!d) return nullptr;
#if EPS_HAVE_ISAL
  const bool started = isal ? startIsal(d, isal, budget) : startZlib(d, budget);
#else
  const bool started = startZlib(d, budget);
#endif
  if (!started) {
    destroyFilter(&d->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  d->part = HEADER;
  d->want = 2;
  d->adler = 1;
  d->ending = 1;
  return withPredictor(params, &d->head.stream, source, budget, error);
}

}  // namespace psf
