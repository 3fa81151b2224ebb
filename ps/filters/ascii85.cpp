// ASCII85Decode: groups of five characters '!'..'u' (base 85, most
// significant first) give four bytes; 'z' alone gives four zeros; `~>`
// ends the data.  Whitespace may stand anywhere, also between `~` and `>`.
// A final group of n (2 to 4) characters gives n − 1 bytes, read as if
// padded with 'u'.  Errors: a group worth more than 2^32 − 1 (past
// "s8W-!"), a final group of one character, 'z' inside a group, `~` not
// followed by `>`, and any other character.  A source that ends without
// `~>` ends the data as `~>` would.
//
// Speed: where the processor has AVX2 (with BMI2), the digits of up to 253
// groups are first gathered past the whitespace among them, 64 or 32 bytes
// a step without a branch on where the line ends fall, then decoded six
// groups a step.  Without it whole groups are decoded where they lie, and
// groups broken by whitespace go character by character; with it only the
// ends of a buffer and the bytes around a `z` or `~` do.
#include <array>
#include <cstring>

#include "ps/filters/filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define EPS_A85_SSE2 1
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define EPS_A85_AVX2 1
#endif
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
  uint32_t ask;      // bytes asked of the source at the next fill
};

// The buffer; the first fill asks for FIRST_ASK bytes, each later one for
// twice the last up to the whole buffer.  A program that opens a filter a
// band (`currentfile /ASCII85Decode filter` for every row or few rows) has
// short data each time, and every byte read past `~>` is copied from the
// file's buffer only to be given back.
constexpr uint32_t INPUT_85 = 65536;
constexpr uint32_t FIRST_ASK = 16384;
static_assert(FIRST_ASK <= INPUT_85);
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

#if EPS_A85_AVX2
// GATHER[m]: the shuffle that moves the bytes of an 8-byte group marked in
// m to its front.
constexpr auto GATHER = [] {
  struct Table {
    uint8_t at[256][8];
  } t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m & (1u << b)) t.at[m][n++] = static_cast<uint8_t>(b);
    while (n < 8) t.at[m][n++] = 0x80;
  }
  return t;
}();

constexpr size_t GROUPS = 253;  // groups gathered a round at most: 6 × 42 + 1, so that the
                                // six-group steps leave one
// Bytes past the digits gathered that gather may write: a 64-byte step
// stores its 64 bytes again from the whitespace on (at most 64 in).
constexpr size_t STAGE_SLACK = 128;

// Bytes '!'..'u' of the 32 at `in`, a bit each.
__attribute__((target("avx2"))) inline uint32_t digitMask32(__m256i in) {
  const __m256i d = _mm256_sub_epi8(in, _mm256_set1_epi8(33));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(84)), d)));
}

// Whitespace (NUL, tab, LF, FF, CR, space) of the 32 at `in`, by the two
// nibbles of each byte: the low nibble's entry has bit 0 where a byte 0x0?
// of it is whitespace and bit 1 where 0x2? is; the high nibble's entry
// picks that bit.
__attribute__((target("avx2"))) inline uint32_t spaceMask32(__m256i in) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lowNibble = _mm256_and_si256(in, nibble);
  const __m256i highNibble = _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble);
  const __m256i byLow = _mm256_shuffle_epi8(
      _mm256_setr_epi8(3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0,
                       3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0),
      lowNibble);
  const __m256i byHigh = _mm256_shuffle_epi8(
      _mm256_setr_epi8(1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
      highNibble);
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpgt_epi8(_mm256_and_si256(byLow, byHigh), _mm256_setzero_si256())));
}

inline uint64_t gatherShuffle(uint32_t byteMask, uint64_t offset) {
  uint64_t v;
  std::memcpy(&v, GATHER.at[byteMask & 0xFF], 8);
  return v + offset;
}

// Writes the bytes of the 32 at `in` that `keep` marks, in order, at `to`;
// writes up to 32 bytes there (the ones past the kept are garbage).  Each
// 8-byte quarter is moved to its front by its own shuffle (in-lane, so the
// odd quarters' indexes start at 8), and the quarters are stored one after
// the other's kept bytes.  No branch: a line end anywhere in the block costs
// what a block of digits does.
__attribute__((target("avx2,popcnt"))) inline void compact32(__m256i in, uint32_t keep,
                                                            uint8_t* to) {
  constexpr uint64_t HIGH = 0x0808080808080808ull;
  const __m256i shuffle = _mm256_setr_epi64x(
      static_cast<int64_t>(gatherShuffle(keep, 0)),
      static_cast<int64_t>(gatherShuffle(keep >> 8, HIGH)),
      static_cast<int64_t>(gatherShuffle(keep >> 16, 0)),
      static_cast<int64_t>(gatherShuffle(keep >> 24, HIGH)));
  // Indexes of 0x80 (+ 8) keep their high bit: those bytes become 0.
  const __m256i moved = _mm256_shuffle_epi8(in, shuffle);
  const __m128i low = _mm256_castsi256_si128(moved);
  const __m128i high = _mm256_extracti128_si256(moved, 1);
  const auto n0 = static_cast<size_t>(__builtin_popcount(keep & 0xFF));
  const auto n1 = static_cast<size_t>(__builtin_popcount(keep & 0xFF00));
  const auto n2 = static_cast<size_t>(__builtin_popcount(keep & 0xFF0000));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n0), _mm_unpackhi_epi64(low, low));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n0 + n1), high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n0 + n1 + n2),
                   _mm_unpackhi_epi64(high, high));
}

// SPACE[b]: 1 where b is whitespace.
constexpr auto SPACE = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = isPsSpace(static_cast<uint8_t>(b)) ? 1 : 0;
  return t;
}();

// Gathers up to `digits` digits from the input into `stage` (which has
// STAGE_SLACK bytes of room past them), passing over whitespace, and
// stopping before any other byte (`z`, `~`, or one that is wrong) and where
// fewer than 32 bytes are left.  Returns the digits gathered.
//
// Lines are longer than a step, so a step holds at most one line end, at a
// place that changes from line to line: a branch on it would be
// mispredicted about once a line.  A step of n bytes (64, or 32 near the
// ends) with one whitespace byte at k (or none, k = n) stores its n bytes,
// then the n after the whitespace over them from k on: the same work
// wherever k is.  Steps with more (CR LF, spaces between groups) take the
// shuffles of compact32.
__attribute__((target("avx2,popcnt,bmi,bmi2"))) size_t gather(Ascii85* a, uint8_t* stage,
                                                              size_t digits) {
  const uint8_t* p = a->in.data + a->in.pos;
  const uint8_t* const end = a->in.data + a->in.end;
  size_t fill = 0;
  while (end - p >= 32 && fill < digits) {
    // 64 bytes a step where they hold at most one whitespace byte (lines
    // of 64 digits or more).
    if (end - p >= 129 && digits - fill >= 64) {
      const __m256i in0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i in1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const uint64_t nd = ~(static_cast<uint64_t>(digitMask32(in1)) << 32 | digitMask32(in0));
      const auto k = static_cast<unsigned>(_tzcnt_u64(nd));
      // Zero where nd has at most one bit and that one is whitespace.
      if (((nd & (nd - 1)) | (nd & (SPACE[p[k]] - uint64_t{1}))) == 0) {
        uint8_t* to = stage + fill;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), in0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), in1);
        const __m256i after0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
        const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 33));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k), after0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k + 32), after1);
        fill += 64 - static_cast<size_t>(__builtin_popcountll(nd));
        p += 64;
        continue;
      }
    }
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const uint32_t digit = digitMask32(in);
    if (end - p >= 65 && digits - fill >= 32) {
      const uint32_t nd = ~digit;
      const unsigned k = _tzcnt_u32(nd);
      if (((nd & (nd - 1)) | (nd & (SPACE[p[k]] - 1u))) == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage + fill), in);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage + fill + k),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1)));
        fill += 32 - static_cast<size_t>(__builtin_popcount(nd));
        p += 32;
        continue;
      }
    }
    const uint32_t other = ~(digit | spaceMask32(in));
    if (other == 0 && digits - fill >= 32) {
      compact32(in, digit, stage + fill);
      fill += static_cast<size_t>(__builtin_popcount(digit));
      p += 32;
      continue;
    }
    // The last step: up to the byte the byte loop must see, and only the
    // digits still wanted (up to and with the one that completes them, the
    // last bit of them that pdep places).
    unsigned take = other ? static_cast<unsigned>(__builtin_ctz(other)) : 32;
    uint32_t keep = _bzhi_u32(digit, take);
    auto count = static_cast<size_t>(__builtin_popcount(keep));
    const size_t still = digits - fill;
    if (count > still) {
      take = static_cast<unsigned>(
                 __builtin_ctz(_pdep_u32(1u << (still - 1), keep))) + 1;
      keep = _bzhi_u32(keep, take);
      count = still;
    }
    compact32(in, keep, stage + fill);
    fill += count;
    p += take;
    break;
  }
  a->in.pos = static_cast<uint32_t>(p - a->in.data);
  return fill;
}

const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0 &&
         __builtin_cpu_supports("bmi2") != 0;
}();

// Six gathered groups (30 digits at p, 32 bytes readable) to 24 bytes at
// o (28 written: the last 4 are garbage the next group overwrites).  Each
// 128-bit lane takes three groups, the first four digits of each in a
// 32-bit lane weighed (d0·85 + d1)·85² + (d2·85 + d3), then × 85 + d4.
// Returns the lanes, all ones, of groups past 2^32 − 1: q·85 + d4 passes
// it exactly where q + min(d4, 1) > 50529027, as 85 × 50529027 = 2^32 − 1.
__attribute__((target("avx2"))) inline __m256i sixGroups(const uint8_t* p, uint8_t* o) {
  constexpr char Z = -128;
  const __m256i in = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 15)), 1);
  const __m256i high = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, Z, Z, Z, Z,
                           0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, Z, Z, Z, Z));
  const __m256i fifth = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(4, Z, Z, Z, 9, Z, Z, Z, 14, Z, Z, Z, Z, Z, Z, Z,
                           4, Z, Z, Z, 9, Z, Z, Z, 14, Z, Z, Z, Z, Z, Z, Z));
  // Only digit bytes are biased: the empty fourth lanes stay 0.
  const __m256i d = _mm256_sub_epi8(
      high, _mm256_setr_epi32(0x21212121, 0x21212121, 0x21212121, 0, 0x21212121, 0x21212121,
                              0x21212121, 0));
  const __m256i d4 = _mm256_sub_epi32(fifth, _mm256_setr_epi32(33, 33, 33, 0, 33, 33, 33, 0));
  const __m256i pairs = _mm256_maddubs_epi16(d, _mm256_set1_epi16(0x0155));  // 85, 1
  const __m256i q = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011C39));  // 7225, 1
  // q × 85 as (q × 5) × 17: shifts and adds, where a multiply is slow.
  const __m256i q5 = _mm256_add_epi32(q, _mm256_slli_epi32(q, 2));
  const __m256i values = _mm256_add_epi32(_mm256_add_epi32(q5, _mm256_slli_epi32(q5, 4)), d4);
  const __m256i be = _mm256_shuffle_epi8(
      values, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, Z, Z, Z, Z,
                               3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, Z, Z, Z, Z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(be));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(be, 1));
  return _mm256_cmpgt_epi32(_mm256_add_epi32(q, _mm256_min_epi32(d4, _mm256_set1_epi32(1))),
                            _mm256_set1_epi32(50529027));
}

// Whole groups gathered, decoded while four bytes fit.  The digits of a
// group a round's gathering cut go on to the next round at the front of
// the stage; those of a last, partial group are left in the group state
// for the byte loop.  False on a group past 2^32 − 1.
__attribute__((target("avx2,popcnt,bmi2"))) bool gatheredGroups(Ascii85* a, uint8_t* out,
                                                               int32_t count, int32_t* made) {
  alignas(32) uint8_t stage[GROUPS * 5 + STAGE_SLACK];
  size_t carry = 0;  // digits at the front of the stage, fewer than five
  for (;;) {
    const size_t room = static_cast<size_t>(count - *made) / 4;
    const size_t want = 5 * (room < GROUPS ? room : GROUPS);
    if (want == 0 || a->in.end - a->in.pos < 32) break;
    const size_t got = gather(a, stage + carry, want - carry);
    const size_t fill = carry + got;
    const size_t groups = fill / 5;
    uint8_t* o = out + *made;
    size_t g = 0;
    // Six a step while a group follows them (their last store passes
    // their end by four bytes); any group past 2^32 − 1 sends them all
    // through the loop below, which stops at the first such.
    __m256i over = _mm256_setzero_si256();
    for (; g + 7 <= groups; g += 6, o += 24)
      over = _mm256_or_si256(over, sixGroups(stage + 5 * g, o));
    if (!_mm256_testz_si256(over, over)) {
      g = 0;
      o = out + *made;
    }
    for (; g < groups; ++g) {
      const uint64_t v = groupValue(stage + 5 * g);
      if (v > UINT32_MAX) {
        *made = static_cast<int32_t>(o - out);  // the groups before it stand
        return false;
      }
      storeBigEndian(o, v);
      o += 4;
    }
    *made = static_cast<int32_t>(o - out);
    const size_t cut = fill - 5 * groups;
    for (size_t i = 0; i < cut; ++i) stage[i] = stage[5 * groups + i];
    const bool short_ = got < want - carry;
    carry = cut;
    // Stopped before a byte the byte loop must see, or at the buffer's end.
    if (short_) break;
  }
  for (size_t i = 0; i < carry; ++i) {
    a->value = a->value * 85 + (stage[i] - 33u);
    ++a->have;
  }
  return true;
}
#endif

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Ascii85* a = self<Ascii85>(f);
  int32_t made = 0;
  while (a->pendPos < a->pendEnd && made < count)
    out[made++] = a->pend[a->pendPos++];
  while (made < count && a->ending > 0) {
    const bool refill = a->in.pos == a->in.end;
    if (!inputFillUpTo(&a->in, a->ask)) {
      a->ending = a->in.status == PS_STREAM_END ? finish(a, out, count, &made)
                                                : a->in.status;
      break;
    }
    if (refill) a->ask = a->ask < INPUT_85 / 2 ? 2 * a->ask : INPUT_85;
    if (a->have == 0 && !a->tilde) {
      bool ok = true;
#if EPS_A85_AVX2
      if (HAS_AVX2) ok = gatheredGroups(a, out, count, &made);
#endif
      if (ok && a->have == 0) ok = fastGroups(a, out, count, &made);
      if (!ok) {
        a->ending = PS_STREAM_ERROR;
        break;
      }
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
  a->ask = FIRST_ASK;
  // Every decode takes its bytes afresh from a->in: it may borrow them.
  inputAllowBorrowing(&a->head, &a->in);
  return &a->head.stream;
}

}  // namespace psf
