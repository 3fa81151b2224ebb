// RunLengthDecode: a length byte n then data.  n < 128: the next n + 1
// bytes literally; n > 128: the next byte 257 − n times; n = 128: the end.
// A source that ends where a length byte is due ends the data; one that
// ends inside a run is damaged data.
#include <cstring>

#include "ps/filters/filter.h"

namespace psf {
namespace {

struct RunLength {
  Filter head;
  Input in;
  int32_t literal;  // bytes of a literal run still to copy
  int32_t repeat;   // copies of `value` still to give
  uint8_t value;
  int32_t ending;   // 1, or the final result once the data have ended
};

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  RunLength* r = self<RunLength>(f);
  int32_t made = 0;
  uint32_t runs = 0;  // each costs about an operation, however short
  while (made < count && r->ending > 0) {
    if (r->repeat > 0) {
      const int32_t n = r->repeat < count - made ? r->repeat : count - made;
      std::memset(out + made, r->value, static_cast<size_t>(n));
      made += n;
      r->repeat -= n;
      continue;
    }
    if (!inputFill(&r->in)) {
      r->ending = r->literal > 0 || r->in.status != PS_STREAM_END
                      ? truncatedResult(&r->in)
                      : PS_STREAM_END;
      break;
    }
    if (r->literal > 0) {
      int32_t n = r->literal < count - made ? r->literal : count - made;
      if (static_cast<uint32_t>(n) > inputAvailable(&r->in))
        n = static_cast<int32_t>(inputAvailable(&r->in));
      std::memcpy(out + made, r->in.data + r->in.pos, static_cast<size_t>(n));
      r->in.pos += static_cast<uint32_t>(n);
      made += n;
      r->literal -= n;
      continue;
    }
    const uint8_t length = r->in.data[r->in.pos++];
    ++runs;
    if (length < 128) {
      r->literal = length + 1;
    } else if (length == 128) {
      r->ending = PS_STREAM_END;
    } else {
      if (!inputFill(&r->in)) {
        r->ending = truncatedResult(&r->in);
        break;
      }
      r->value = r->in.data[r->in.pos++];
      r->repeat = 257 - length;
    }
  }
  if (!psCharge(f->budget, runs)) r->ending = PS_STREAM_LIMIT;
  return settle(f, made, r->ending);
}

const FilterKind KIND = {decode, releaseInput<RunLength>, nullptr, unusedInput<RunLength>};

}  // namespace

PsStream* openRunLength(const PsFilterParams*, PsStream* source, uint64_t,
                        PsBudget* budget, int32_t* error) {
  auto* r = newInputFilter<RunLength>(&KIND, source, budget, INPUT_SIZE, error);
  if (!r) return nullptr;
  r->ending = 1;
  return &r->head.stream;
}

}  // namespace psf
