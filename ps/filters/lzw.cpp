// LZWDecode: codes of 9 to 12 bits, most significant bit first; 256 clears
// the table, 257 ends the data, and each code after the first adds an entry
// from 258 on.  With EarlyChange 1 (the default) the width grows one code
// early, as the encoders of the time did.  A code past the next entry to be
// made is an error; a full table (4096 entries) stays as it is until the
// next clear.  A source that ends without 257 ends the data.
#include <cstring>

#include "ps/filters/filter.h"

namespace psf {
namespace {

constexpr int32_t CLEAR = 256, EOD = 257, FIRST = 258, TABLE = 4096;

struct Lzw {
  Filter head;
  Input in;
  uint16_t prefix[TABLE];
  uint16_t length[TABLE];  // bytes of the string of each entry
  uint8_t suffix[TABLE];
  uint8_t first[TABLE];    // first byte of the string of each entry
  uint8_t pending[TABLE];  // a string that did not fit the caller's buffer
  int32_t pendPos, pendEnd;
  uint32_t bits;      // bits read and not yet used, in the low `bitCount`
  int32_t bitCount;
  int32_t width;
  int32_t next;       // the entry the next code makes
  int32_t previous;   // the last code, or −1 after a clear
  int32_t early;
  int32_t ending;     // 1, or the final result once the data have ended
};

void clearTable(Lzw* z) {
  z->width = 9;
  z->next = FIRST;
  z->previous = -1;
}

// The next code, or −1 when the source has ended (or failed) first.
int32_t nextCode(Lzw* z) {
  while (z->bitCount < z->width) {
    if (!inputFill(&z->in)) return -1;
    z->bits = z->bits << 8 | z->in.data[z->in.pos++];
    z->bitCount += 8;
  }
  z->bitCount -= z->width;
  return static_cast<int32_t>((z->bits >> z->bitCount) &
                              ((1u << z->width) - 1));
}

// Writes the string of `code` (length n) backwards ending at `end`.
void writeString(const Lzw* z, int32_t code, uint8_t* end) {
  while (code >= FIRST) {
    *--end = z->suffix[code];
    code = z->prefix[code];
  }
  *--end = static_cast<uint8_t>(code);
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Lzw* z = self<Lzw>(f);
  int32_t made = 0;
  while (z->pendPos < z->pendEnd && made < count)
    out[made++] = z->pending[z->pendPos++];
  uint32_t codes = 0;  // each costs about an operation
  while (made < count && z->ending > 0) {
    const int32_t code = nextCode(z);
    ++codes;
    if (code < 0) {
      z->ending = z->in.status == PS_STREAM_END ? PS_STREAM_END : z->in.status;
      break;
    }
    if (code == CLEAR) {
      clearTable(z);
      continue;
    }
    if (code == EOD) {
      z->ending = PS_STREAM_END;
      break;
    }
    int32_t n;
    if (z->previous < 0) {
      if (code > 255) {
        z->ending = PS_STREAM_ERROR;
        break;
      }
      n = 1;
    } else if (code < z->next) {
      n = code < FIRST ? 1 : z->length[code];
      if (z->next < TABLE) {
        z->prefix[z->next] = static_cast<uint16_t>(z->previous);
        z->suffix[z->next] =
            code < FIRST ? static_cast<uint8_t>(code) : z->first[code];
      }
    } else if (code == z->next && z->next < TABLE) {
      // The string of the previous code and its own first byte.
      z->prefix[code] = static_cast<uint16_t>(z->previous);
      z->suffix[code] = z->previous < FIRST
                            ? static_cast<uint8_t>(z->previous)
                            : z->first[z->previous];
      n = 0;  // set below, with the entry
    } else {
      z->ending = PS_STREAM_ERROR;  // a code past the table
      break;
    }
    if (z->previous >= 0 && z->next < TABLE) {
      const int32_t p = z->previous;
      z->length[z->next] =
          static_cast<uint16_t>((p < FIRST ? 1 : z->length[p]) + 1);
      z->first[z->next] = p < FIRST ? static_cast<uint8_t>(p) : z->first[p];
      if (code == z->next) n = z->length[code];
      ++z->next;
      if (z->next + z->early >= (1 << z->width) && z->width < 12) ++z->width;
    }
    z->previous = code;
    if (count - made >= n) {
      writeString(z, code, out + made + n);
      made += n;
    } else {
      writeString(z, code, z->pending + n);
      const int32_t fit = count - made;
      std::memcpy(out + made, z->pending, static_cast<size_t>(fit));
      made = count;
      z->pendPos = fit;
      z->pendEnd = n;
    }
  }
  if (!psCharge(f->budget, codes)) z->ending = PS_STREAM_LIMIT;
  return settle(f, made, z->ending, z->pendPos < z->pendEnd);
}

const FilterKind KIND = {decode, releaseInput<Lzw>, nullptr, unusedInput<Lzw>};

}  // namespace

PsStream* openLzw(const PsFilterParams* params, PsStream* source, uint64_t,
                  PsBudget* budget, int32_t* error) {
  const int32_t early = params->hasEarlyChange ? params->earlyChange : 1;
  if (early != 0 && early != 1) {
    *error = PS_FILTER_BAD_PARAM;
    return nullptr;
  }
  const int32_t check = checkPredictorParams(params);
  if (check != 0) {
    *error = check;
    return nullptr;
  }
  auto* z = newInputFilter<Lzw>(&KIND, source, budget, INPUT_SIZE, error);
  if (!z) return nullptr;
  z->early = early;
  z->ending = 1;
  clearTable(z);
  return withPredictor(params, &z->head.stream, source, budget, error);
}

}  // namespace psf
