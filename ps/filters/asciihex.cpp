// ASCIIHexDecode: pairs of hexadecimal digits (either case) give bytes;
// whitespace is skipped anywhere, `>` ends the data, and an odd final digit
// is read as if followed by 0.  Any other character is an error.  A source
// that ends without `>` ends the data as `>` would.
//
// The raster readers' hex decoder (read/hexdecode) does not serve here: it
// takes every byte for a digit, as the statement analysis must, where this
// filter must refuse what is not one.  Runs of digits go sixteen at a time
// through SSE2, checked and decoded together; whitespace, the end mark and
// the buffer's edges go byte by byte.
#include <array>

#include "ps/filters/filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define EPS_AHX_SSE2 1
#endif

namespace psf {
namespace {

struct AsciiHex {
  Filter head;
  Input in;
  int32_t high;    // a first digit waiting for its second, or −1
  int32_t ending;  // 1, or the final result once the data have ended
};

constexpr uint32_t INPUT_HEX = 65536;
constexpr uint8_t NOT_HEX = 0xFF;

constexpr std::array<uint8_t, 256> HEX = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (b >= '0' && b <= '9') t[b] = static_cast<uint8_t>(b - '0');
    else if (b >= 'A' && b <= 'F') t[b] = static_cast<uint8_t>(b - 'A' + 10);
    else if (b >= 'a' && b <= 'f') t[b] = static_cast<uint8_t>(b - 'a' + 10);
    else t[b] = NOT_HEX;
  }
  return t;
}();

#if EPS_AHX_SSE2
// Sixteen digits to eight bytes at out, if all sixteen are digits.
inline bool decode16(const uint8_t* in, uint8_t* out) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i fromDigit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i isDigit =
      _mm_cmpeq_epi8(_mm_min_epu8(fromDigit, _mm_set1_epi8(9)), fromDigit);
  const __m128i fromLetter =
      _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isLetter =
      _mm_cmpeq_epi8(_mm_min_epu8(fromLetter, _mm_set1_epi8(5)), fromLetter);
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF)
    return false;
  const __m128i v = _mm_or_si128(
      _mm_and_si128(isDigit, fromDigit),
      _mm_andnot_si128(isDigit, _mm_add_epi8(fromLetter, _mm_set1_epi8(10))));
  // Each 16-bit lane holds a first digit (low byte) and a second (high).
  const __m128i high =
      _mm_and_si128(_mm_slli_epi16(v, 4), _mm_set1_epi16(0x00F0));
  const __m128i low = _mm_srli_epi16(v, 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm_or_si128(high, low),
                                    _mm_setzero_si128()));
  return true;
}
#endif

// Whole pairs straight from the buffer while they are digits and fit.
void fastPairs(AsciiHex* h, uint8_t* out, int32_t count, int32_t* made) {
  const uint8_t* p = h->in.data + h->in.pos;
  const uint8_t* const end = h->in.data + h->in.end;
  uint8_t* o = out + *made;
  uint8_t* const oEnd = out + count;
#if EPS_AHX_SSE2
  while (end - p >= 16 && oEnd - o >= 8 && decode16(p, o)) {
    p += 16;
    o += 8;
  }
#endif
  while (end - p >= 2 && o < oEnd) {
    const uint8_t a = HEX[p[0]], b = HEX[p[1]];
    if ((a | b) > 15) break;
    *o++ = static_cast<uint8_t>(a << 4 | b);
    p += 2;
  }
  h->in.pos = static_cast<uint32_t>(p - h->in.data);
  *made = static_cast<int32_t>(o - out);
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  AsciiHex* h = self<AsciiHex>(f);
  int32_t made = 0;
  while (made < count && h->ending > 0) {
    if (!inputFill(&h->in)) {
      h->ending = h->in.status;
      break;
    }
    if (h->high < 0) fastPairs(h, out, count, &made);
    if (made == count || h->in.pos == h->in.end) continue;
    const uint8_t c = h->in.data[h->in.pos++];
    const uint8_t v = HEX[c];
    if (v != NOT_HEX) {
      if (h->high < 0) {
        h->high = v;
      } else {
        out[made++] = static_cast<uint8_t>(h->high << 4 | v);
        h->high = -1;
      }
    } else if (c == '>') {
      h->ending = PS_STREAM_END;
      break;
    } else if (isPsSpace(c)) {
      // The rest of a run of white space at once.
      h->in.pos += static_cast<uint32_t>(psWhiteRun(h->in.data + h->in.pos, h->in.end - h->in.pos));
    } else {
      h->ending = PS_STREAM_ERROR;
      break;
    }
  }
  if (h->ending == PS_STREAM_END && h->high >= 0) {
    if (made < count) {
      out[made++] = static_cast<uint8_t>(h->high << 4);
      h->high = -1;
    } else {
      return made;  // the odd digit's byte goes at the next read
    }
  }
  return settle(f, made, h->ending);
}

const FilterKind KIND = {decode, releaseInput<AsciiHex>, nullptr, unusedInput<AsciiHex>};

}  // namespace

PsStream* openAsciiHex(const PsFilterParams*, PsStream* source, uint64_t,
                       PsBudget* budget, int32_t* error) {
  auto* h = newInputFilter<AsciiHex>(&KIND, source, budget, INPUT_HEX, error);
  if (!h) return nullptr;
  h->high = -1;
  h->ending = 1;
  // Every decode takes its bytes afresh from h->in: it may borrow them.
  inputAllowBorrowing(&h->head, &h->in);
  return &h->head.stream;
}

}  // namespace psf
