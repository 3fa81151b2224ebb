// ASCII85Decode: groups of five characters '!'..'u' (base 85, most
// significant first) give four bytes; 'z' alone gives four zeros; `~>`
// ends the data.  Whitespace may stand anywhere, also between `~` and `>`.
// A final group of n (2 to 4) characters gives n − 1 bytes, read as if
// padded with 'u'.  Errors: a group worth more than 2^32 − 1 (past
// "s8W-!"), a final group of one character, 'z' inside a group, `~` not
// followed by `>`, and any other character.  A source that ends without
// `~>` ends the data as `~>` would.
//
// Speed: a group of five valid characters is decoded in one step, its five
// digits weighed in parallel; only groups broken by whitespace or at a
// buffer's edge go character by character.
#include <cstring>

#include "ps/filters/filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define EPS_A85_SSE2 1
#endif

namespace psf {
namespace {

struct Ascii85 {
  Filter head;
  Input in;
  uint64_t value;    // the digits of the group so far
  int32_t have;      // digits in the group so far
  bool tilde;        // `~` seen, `>` awaited
  int32_t ending;    // 1, or the final result once the data have ended
  uint8_t pend[4];   // bytes decoded that did not fit the caller's buffer
  uint8_t pendPos, pendEnd;
};

constexpr uint32_t INPUT_85 = 65536;
constexpr uint64_t P1 = 85, P2 = 85 * P1, P3 = 85 * P2, P4 = 85 * P3;

inline void storeGroup(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// Puts `n` (≤ 4) bytes of `v`, the most significant first, at out + *made,
// and what does not fit in the pending bytes.
void emit(Ascii85* a, uint8_t* out, int32_t count, int32_t* made, uint32_t v,
          int n) {
  uint8_t bytes[4];
  storeGroup(bytes, v);
  int i = 0;
  for (; i < n && *made < count; ++i) out[(*made)++] = bytes[i];
  a->pendPos = 0;
  a->pendEnd = 0;
  for (; i < n; ++i) a->pend[a->pendEnd++] = bytes[i];
}

// The end of the data: the last, partial group.  END, or ERROR where the
// group cannot be.
int32_t finish(Ascii85* a, uint8_t* out, int32_t count, int32_t* made) {
  if (a->have == 0) return PS_STREAM_END;
  if (a->have == 1) return PS_STREAM_ERROR;
  uint64_t v = a->value;
  for (int32_t i = a->have; i < 5; ++i) v = v * 85 + 84;
  if (v > UINT32_MAX) return PS_STREAM_ERROR;
  emit(a, out, count, made, static_cast<uint32_t>(v), a->have - 1);
  a->have = 0;
  return PS_STREAM_END;
}

// The value of five digits known to be '!'..'u'.
inline uint64_t groupValue(const uint8_t* p) {
  return (p[0] - 33u) * P4 + (p[1] - 33u) * P3 +
         ((p[2] - 33u) * P2 + (p[3] - 33u) * P1 + (p[4] - 33u));
}

inline void storeBigEndian(uint8_t* o, uint64_t v) {
  const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(v));
  std::memcpy(o, &be, 4);
}

#if EPS_A85_SSE2
// How many of the 32 bytes at p, from the first on, are digits '!'..'u'.
inline unsigned leadingDigits32(const uint8_t* p) {
  const __m128i bias = _mm_set1_epi8(33), top = _mm_set1_epi8(84);
  const __m128i a =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bias);
  const __m128i b = _mm_sub_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), bias);
  const auto okA = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, top), a)));
  const auto okB = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, top), b)));
  const uint32_t bad = ~(okA | okB << 16);
  return bad == 0 ? 32u : static_cast<unsigned>(__builtin_ctz(bad));
}
#endif

// Whole groups straight from the buffer while five valid digits follow and
// four bytes fit, passing over line ends between groups.  Returns false on
// a group past 2^32 − 1.
bool fastGroups(Ascii85* a, uint8_t* out, int32_t count, int32_t* made) {
  const uint8_t* p = a->in.data + a->in.pos;
  const uint8_t* const end = a->in.data + a->in.end;
  uint8_t* o = out + *made;
  uint8_t* const oEnd = out + count;
  bool ok = true;
  for (;;) {
#if EPS_A85_SSE2
    // Up to six groups a round, as many as 32 bytes hold whole digits for;
    // any group past 2^32 − 1 leaves the round to the loop below, which
    // stops at it.
    while (end - p >= 32 && oEnd - o >= 24) {
      const unsigned groups = leadingDigits32(p) / 5;
      if (groups == 0) break;
      uint64_t v[6];
      uint64_t over = 0;
      for (unsigned g = 0; g < groups; ++g) {
        v[g] = groupValue(p + 5 * g);
        over |= v[g] >> 32;
      }
      if (over) break;
      for (unsigned g = 0; g < groups; ++g) storeBigEndian(o + 4 * g, v[g]);
      p += 5 * groups;
      o += 4 * groups;
      if (groups < 6) break;
    }
#endif
    while (end - p >= 5 && oEnd - o >= 4) {
      const uint32_t c0 = static_cast<uint8_t>(p[0] - 33);
      const uint32_t c1 = static_cast<uint8_t>(p[1] - 33);
      const uint32_t c2 = static_cast<uint8_t>(p[2] - 33);
      const uint32_t c3 = static_cast<uint8_t>(p[3] - 33);
      const uint32_t c4 = static_cast<uint8_t>(p[4] - 33);
      if ((c0 > 84) | (c1 > 84) | (c2 > 84) | (c3 > 84) | (c4 > 84)) break;
      const uint64_t v = c0 * P4 + c1 * P3 + (c2 * P2 + c3 * P1 + c4);
      if (v > UINT32_MAX) {
        ok = false;
        break;
      }
      storeBigEndian(o, v);
      o += 4;
      p += 5;
    }
    // A line end between two groups: on with the next line.
    if (!ok || end - p < 6 || oEnd - o < 4 || !isPsSpace(*p)) break;
    ++p;
    if (isPsSpace(*p)) ++p;  // CR LF
  }
  a->in.pos = static_cast<uint32_t>(p - a->in.data);
  *made = static_cast<int32_t>(o - out);
  return ok;
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Ascii85* a = self<Ascii85>(f);
  int32_t made = 0;
  while (a->pendPos < a->pendEnd && made < count)
    out[made++] = a->pend[a->pendPos++];
  while (made < count && a->ending > 0) {
    if (!inputFill(&a->in)) {
      a->ending = a->in.status == PS_STREAM_END ? finish(a, out, count, &made)
                                                : a->in.status;
      break;
    }
    if (a->have == 0 && !a->tilde && !fastGroups(a, out, count, &made)) {
      a->ending = PS_STREAM_ERROR;
      break;
    }
    if (made == count || a->in.pos == a->in.end) continue;
    const uint8_t c = a->in.data[a->in.pos++];
    if (isPsSpace(c)) continue;
    if (a->tilde) {
      a->ending = c == '>' ? finish(a, out, count, &made) : PS_STREAM_ERROR;
      break;
    }
    if (c >= '!' && c <= 'u') {
      a->value = a->value * 85 + (c - 33u);
      if (++a->have == 5) {
        if (a->value > UINT32_MAX) {
          a->ending = PS_STREAM_ERROR;
          break;
        }
        emit(a, out, count, &made, static_cast<uint32_t>(a->value), 4);
        a->have = 0;
        a->value = 0;
      }
    } else if (c == 'z' && a->have == 0) {
      emit(a, out, count, &made, 0, 4);
    } else if (c == '~') {
      a->tilde = true;
    } else {
      a->ending = PS_STREAM_ERROR;
    }
  }
  // Pending bytes never coexist with room in the caller's buffer, so with
  // none pending the final result is due now or at the next read.
  return settle(f, made, a->ending, a->pendPos < a->pendEnd);
}

const FilterKind KIND = {decode, releaseInput<Ascii85>, nullptr, unusedInput<Ascii85>};

}  // namespace

PsStream* openAscii85(const PsFilterParams*, PsStream* source, uint64_t,
                      PsBudget* budget, int32_t* error) {
  auto* a = newInputFilter<Ascii85>(&KIND, source, budget, INPUT_85, error);
  if (!a) return nullptr;
  a->ending = 1;
  return &a->head.stream;
}

}  // namespace psf
