// Hex raster decoding.  Each output byte takes two digits: the first gives
// its high half (value × 16 modulo 256), the second is ORed in whole, so a
// digit that is not hexadecimal, whose value may exceed 15, also reaches the
// high half.  Only space, CR and LF are skipped; digits run on across lines,
// rows and buffer refills.
//
// The inner loop has two speeds.  A run of bytes free of skip bytes is
// decoded 32 digits at a time with AVX2 where the processor has it, then 16
// at a time with SSE2 (both exact for every byte value: the vector
// arithmetic is the same byte − 48 / − 55 / − 87 the table holds); skip
// bytes, and whatever is left near the end of a row or of the buffer, go one
// byte at a time through the tables.
#include "read/hexdecode.h"

#include <array>
#include <atomic>
#include <cstring>

#include "frame/kernel.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define EPS_HEX_SSE2 1
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPS_HEX_AVX2 1
#endif
#endif

namespace {

constexpr uint8_t digitValue(unsigned b) {
  if (b >= '0' && b <= '9') return static_cast<uint8_t>(b - '0');
  if (b >= 'A' && b <= 'F') return static_cast<uint8_t>(b - 'A' + 10);
  if (b >= 'a' && b <= 'f') return static_cast<uint8_t>(b - 'a' + 10);
  if (b < 0x41) return static_cast<uint8_t>((b + 256 - 48) & 0xFF);
  return static_cast<uint8_t>((b + 256 - 55) & 0xFF);
}

constexpr bool isSkip(unsigned b) { return b == 0x20 || b == 0x0D || b == 0x0A; }

// LOW[b]: the byte's value as a second digit.  HIGH[b]: as a first digit.
constexpr std::array<uint8_t, 256> LOW = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = digitValue(b);
  return t;
}();
constexpr std::array<uint8_t, 256> HIGH = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    t[b] = static_cast<uint8_t>((digitValue(b) << 4) & 0xFF);
  return t;
}();
constexpr std::array<bool, 256> SKIP = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = isSkip(b);
  return t;
}();

static_assert(LOW['0'] == 0 && LOW['F'] == 15 && LOW['f'] == 15);
static_assert(LOW['\t'] == 217 && HIGH['\t'] == 0x90 && LOW[0xFF] == 200);
static_assert(LOW['G'] == 16 && LOW['g'] == 48 && LOW['/'] == 255);

// Fills the buffer anew.  False, and the reader exhausted, when the file
// gives nothing: a short count is trusted, never the stale bytes behind it.
bool refill(HexReader* r) {
  if (r->exhausted) return false;
  const int32_t n = krnRead(r->file, r->buffer, r->size);
  r->pos = 0;
  if (n <= 0) {
    r->end = 0;
    r->exhausted = true;
    return false;
  }
  r->end = static_cast<uint32_t>(n) < r->size ? static_cast<uint32_t>(n)
                                              : r->size;
  return true;
}

// Pairs of digits free of skip bytes, one pair at a time: the path of a
// build without SSE2, and the one a test can ask for (hexDecodeUsePath).
size_t scalarRun(const uint8_t* src, size_t avail, uint8_t* out, size_t want,
                 size_t* consumed) {
  size_t made = 0;
  while (avail - 2 * made >= 2 && made < want) {
    const uint8_t a = src[2 * made];
    const uint8_t b = src[2 * made + 1];
    if (SKIP[a] || SKIP[b]) break;
    out[made++] = static_cast<uint8_t>(HIGH[a] | LOW[b]);
  }
  *consumed = 2 * made;
  return made;
}

// Where a vector of digits holds skip bytes (mask: one bit per byte, first
// byte lowest), how many leading bytes can be taken as whole pairs and how
// many skip bytes follow them.  A pair split by a skip byte stops the run:
// the byte path takes its first digit.
struct RunStep {
  unsigned pairBytes;  // bytes of whole pairs before the first skip byte
  unsigned skipped;    // skip bytes straight after them; 0: stop the run
};

[[maybe_unused]] inline RunStep stepAtSkip(uint32_t mask, unsigned width) {
  const auto first = static_cast<unsigned>(__builtin_ctz(mask));
  if (first % 2 != 0) return {first - 1, 0};
  const uint32_t rest = ~(mask >> first);  // ones above width - first
  const unsigned skipped =
      rest == 0 ? width : static_cast<unsigned>(__builtin_ctz(rest));
  return {first, skipped < width - first ? skipped : width - first};
}

// Moves in and made past a vector of width digits whose skip bytes mask
// marks; false when a pair split by a skip byte stops the run.  Inlined,
// so that the counts stay in registers.
[[maybe_unused]] __attribute__((always_inline)) inline bool advance(
    uint32_t mask, unsigned width, size_t& in, size_t& made) {
  if (mask == 0) {
    in += width;
    made += width / 2;
    return true;
  }
  const RunStep step = stepAtSkip(mask, width);
  in += step.pairBytes + step.skipped;
  made += step.pairBytes / 2;
  return step.skipped != 0;
}

#if EPS_HEX_SSE2
// Sixteen digits to eight bytes.  in: the digits; returns the bytes in the
// low 64 bits, and in *skipMask one bit per input byte that is a skip byte.
inline __m128i decode16(__m128i in, int* skipMask) {
  const __m128i skip = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(in, _mm_set1_epi8(0x20)),
                   _mm_cmpeq_epi8(in, _mm_set1_epi8(0x0D))),
      _mm_cmpeq_epi8(in, _mm_set1_epi8(0x0A)));
  *skipMask = _mm_movemask_epi8(skip);
  // byte − 48; then − 7 more from 0x41 up (byte − 55); then − 32 more for
  // 'a' to 'f' (byte − 87).  All wrap modulo 256, as the table does.
  __m128i v = _mm_sub_epi8(in, _mm_set1_epi8(48));
  const __m128i atLeast41 =
      _mm_cmpeq_epi8(_mm_max_epu8(in, _mm_set1_epi8(0x41)), in);
  v = _mm_sub_epi8(v, _mm_and_si128(atLeast41, _mm_set1_epi8(7)));
  const __m128i fromA = _mm_sub_epi8(in, _mm_set1_epi8(0x61));
  const __m128i lowerAF =
      _mm_cmpeq_epi8(_mm_min_epu8(fromA, _mm_set1_epi8(5)), fromA);
  v = _mm_sub_epi8(v, _mm_and_si128(lowerAF, _mm_set1_epi8(32)));
  // Each 16-bit lane holds a first digit (low byte) and a second (high).
  const __m128i high =
      _mm_and_si128(_mm_slli_epi16(v, 4), _mm_set1_epi16(0x00F0));
  const __m128i low = _mm_srli_epi16(v, 8);
  return _mm_packus_epi16(_mm_or_si128(high, low), _mm_setzero_si128());
}

#if EPS_HEX_AVX2
// The AVX2 loop classifies each byte by two table look-ups, one by its high
// half and one by its low half, ANDed (the classes are bits; a byte is in a
// class when both of its halves are):
//   bit 0: 0x61-0x66 ('a'-'f'), value byte − 87
//   bit 1: 0x40, value byte − 48 (the one byte from 0x40 up that is)
//   bit 2: 0x00-0x3F, value byte − 48
//   bit 6: LF or CR, skipped
//   bit 7: space, skipped
// no bit: value byte − 55.  A third look-up turns the class into what is
// subtracted; skip bytes have bit 6 or 7, and adding 0x40 moves either to
// bit 7, the bit movemask takes.
constexpr uint8_t C_LOWER = 1, C_AT = 2, C_LOW = 4, C_NL = 0x40, C_SP = 0x80;

constexpr std::array<uint8_t, 16> CLASS_BY_HIGH = [] {
  std::array<uint8_t, 16> t{};
  for (unsigned h = 0; h < 4; ++h) t[h] = C_LOW;
  t[0] |= C_NL;
  t[2] |= C_SP;
  t[4] = C_AT;
  t[6] = C_LOWER;
  return t;
}();
constexpr std::array<uint8_t, 16> CLASS_BY_LOW = [] {
  std::array<uint8_t, 16> t{};
  for (unsigned l = 0; l < 16; ++l) t[l] = C_LOW;
  for (unsigned l = 1; l <= 6; ++l) t[l] |= C_LOWER;
  t[0] |= C_AT | C_SP;
  t[0x0A] |= C_NL;
  t[0x0D] |= C_NL;
  return t;
}();
constexpr std::array<uint8_t, 16> SUBTRAHEND = [] {
  std::array<uint8_t, 16> t{};
  for (auto& v : t) v = 55;
  t[C_LOWER] = 87;
  t[C_AT] = 48;
  t[C_LOW] = 48;
  return t;
}();

// The tables agree with the byte tables for every byte value.
constexpr bool classesAgree() {
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned c = CLASS_BY_HIGH[b >> 4] & CLASS_BY_LOW[b & 15];
    if (((c & (C_NL | C_SP)) != 0) != SKIP[b]) return false;
    if (SKIP[b]) continue;
    if (c >= 16 || LOW[b] != static_cast<uint8_t>(b - SUBTRAHEND[c])) return false;
  }
  return true;
}
static_assert(classesAgree());

__attribute__((target("avx2"))) inline __m256i table32(
    const std::array<uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// Per byte of v: the entry of byHigh for its high half ANDed with that of
// byLow for its low half (nibble: 0x0F in every byte).
__attribute__((target("avx2"))) inline __m256i nibbleClass(
    __m256i v, __m256i byHigh, __m256i byLow, __m256i nibble) {
  return _mm256_and_si256(
      _mm256_shuffle_epi8(byHigh,
                          _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)),
      _mm256_shuffle_epi8(byLow, _mm256_and_si256(v, nibble)));
}

// Decodes pairs while a whole vector of 32 digits and its 16 bytes fit;
// in and made as in decodeRun.  False when the run must stop for the byte
// path (a pair split by a skip byte).  The counts live in locals: stores
// through out could otherwise alias them and force reloads every vector.
__attribute__((target("avx2"))) bool runAvx2(const uint8_t* src, size_t avail,
                                             uint8_t* out, size_t want,
                                             size_t* inOut, size_t* madeOut) {
  size_t in = *inOut, made = *madeOut;
  const __m256i byHigh = table32(CLASS_BY_HIGH);
  const __m256i byLow = table32(CLASS_BY_LOW);
  const __m256i subtrahend = table32(SUBTRAHEND);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i toBit7 = _mm256_set1_epi8(0x40);
  const __m256i highMask = _mm256_set1_epi16(0x00F0);
  bool ok = true;
  while (avail - in >= 32 && want - made >= 16) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + in));
    const __m256i cls = nibbleClass(v, byHigh, byLow, nibble);
    const auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_adds_epu8(cls, toBit7)));
    const __m256i d = _mm256_sub_epi8(v, _mm256_shuffle_epi8(subtrahend, cls));
    // Each 16-bit lane: first digit (low byte) × 16, ORed with the second.
    const __m256i pairs =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(d, 4), highMask),
                        _mm256_srli_epi16(d, 8));
    // The pack works per 128-bit lane: bring the two 8-byte halves together.
    const __m256i packed = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(pairs, _mm256_setzero_si256()), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + made),
                     _mm256_castsi256_si128(packed));
    if (!advance(mask, 32, in, made)) {
      ok = false;
      break;
    }
  }
  *inOut = in;
  *madeOut = made;
  return ok;
}
#endif

bool runSse2(const uint8_t* src, size_t avail, uint8_t* out, size_t want,
             size_t* inOut, size_t* madeOut) {
  size_t in = *inOut, made = *madeOut;
  bool ok = true;
  while (avail - in >= 16 && want - made >= 8) {
    int mask;
    const __m128i bytes = decode16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + in)), &mask);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + made), bytes);
    if (!advance(static_cast<uint32_t>(mask), 16, in, made)) {
      ok = false;
      break;
    }
  }
  *inOut = in;
  *madeOut = made;
  return ok;
}
#endif

// The widest path this build and processor have.
int32_t bestPath() {
#if EPS_HEX_AVX2
  __builtin_cpu_init();  // right even before the runtime's constructor ran
  if (__builtin_cpu_supports("avx2") != 0) return HEX_PATH_AVX2;
#endif
#if EPS_HEX_SSE2
  return HEX_PATH_SSE2;
#else
  return HEX_PATH_SCALAR;
#endif
}

// Asked once, at load time; hexDecodeUsePath may narrow it.
const int32_t BEST_PATH = bestPath();
std::atomic<int32_t> activePath{BEST_PATH};

// Decodes pairs of digits from src, passing over skip bytes that fall
// between pairs, into at most `want` bytes at out; avail bytes may be read
// from src.  Returns the bytes made and sets *consumed to the bytes of src
// taken.  Stops where the byte path must go on: near the end of src or of
// the row, or at a pair split by a skip byte.
size_t decodeRun(const uint8_t* src, size_t avail, uint8_t* out, size_t want,
                 size_t* consumed) {
  const int32_t path = activePath.load(std::memory_order_relaxed);
  if (path == HEX_PATH_SCALAR) return scalarRun(src, avail, out, want, consumed);
  size_t in = 0, made = 0;
#if EPS_HEX_AVX2
  if (path == HEX_PATH_AVX2 && !runAvx2(src, avail, out, want, &in, &made)) {
    *consumed = in;
    return made;
  }
#endif
#if EPS_HEX_SSE2
  runSse2(src, avail, out, want, &in, &made);
#endif
  *consumed = in;
  return made;
}

}  // namespace

uint8_t hexDigitValue(uint8_t byte) { return LOW[byte]; }

int32_t hexDecodeUsePath(int32_t path) {
  const int32_t previous = activePath.load(std::memory_order_relaxed);
  if (path == HEX_PATH_BEST || path > BEST_PATH) path = BEST_PATH;
  if (path < HEX_PATH_SCALAR) path = HEX_PATH_SCALAR;
  activePath.store(path, std::memory_order_relaxed);
  return previous;
}

namespace {

constexpr std::array<bool, 256> HEX_OR_SKIP = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    t[b] = isSkip(b) || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') ||
           (b >= 'a' && b <= 'f');
  return t;
}();

#if EPS_HEX_AVX2
// HEX_OR_SKIP by the two halves of a byte, as in the decoding loop: a byte
// is a digit or a skip byte when its halves share a bit.
//   bit 0: 0x30-0x39   bit 1: 0x41-0x46, 0x61-0x66   bit 2: space
//   bit 3: LF, CR
constexpr std::array<uint8_t, 16> VALID_BY_HIGH = {8, 0, 4, 1, 2, 0, 2, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> VALID_BY_LOW = [] {
  std::array<uint8_t, 16> t{};
  for (unsigned l = 0; l <= 9; ++l) t[l] |= 1;
  for (unsigned l = 1; l <= 6; ++l) t[l] |= 2;
  t[0] |= 4;
  t[0x0A] |= 8;
  t[0x0D] |= 8;
  return t;
}();
constexpr bool validAgrees() {
  for (unsigned b = 0; b < 256; ++b)
    if (((VALID_BY_HIGH[b >> 4] & VALID_BY_LOW[b & 15]) != 0) != HEX_OR_SKIP[b])
      return false;
  return true;
}
static_assert(validAgrees());

// Whole vectors of digits and skip bytes from the start of src; where the
// first other byte lies, or the end of the last whole vector.
__attribute__((target("avx2"))) size_t prefixAvx2(const uint8_t* src,
                                                  size_t avail) {
  const __m256i byHigh = table32(VALID_BY_HIGH);
  const __m256i byLow = table32(VALID_BY_LOW);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  while (avail - i >= 32) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i shared = nibbleClass(v, byHigh, byLow, nibble);
    const auto other = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(shared, _mm256_setzero_si256())));
    if (other != 0) return i + static_cast<size_t>(__builtin_ctz(other));
    i += 32;
  }
  return i;
}
#endif

}  // namespace

size_t hexDigitPrefix(const uint8_t* src, size_t avail) {
  size_t i = 0;
  [[maybe_unused]] const int32_t path =
      activePath.load(std::memory_order_relaxed);
#if EPS_HEX_AVX2
  // Where it stopped at a byte that is neither, the loops below stop there
  // at once.
  if (path == HEX_PATH_AVX2) i = prefixAvx2(src, avail);
#endif
#if EPS_HEX_SSE2
  // x <= limit, unsigned, as min(x, limit) == x.
  const auto atMost = [](__m128i x, char limit) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(limit)), x);
  };
  while (path != HEX_PATH_SCALAR && avail - i >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i digit = atMost(_mm_sub_epi8(in, _mm_set1_epi8('0')), 9);
    const __m128i letter =
        atMost(_mm_sub_epi8(_mm_or_si128(in, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 5);
    const __m128i skip = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(in, _mm_set1_epi8(0x20)),
                     _mm_cmpeq_epi8(in, _mm_set1_epi8(0x0D))),
        _mm_cmpeq_epi8(in, _mm_set1_epi8(0x0A)));
    const auto valid = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(digit, letter), skip)));
    if (valid != 0xFFFF) return i + static_cast<size_t>(__builtin_ctz(~valid));
    i += 16;
  }
#endif
  while (i < avail && HEX_OR_SKIP[src[i]]) ++i;
  return i;
}

size_t decodeHexPairs(const uint8_t* src, size_t avail, uint8_t* out,
                      size_t want, size_t* consumed) {
  return decodeRun(src, avail, out, want, consumed);
}

void hexReaderStart(HexReader* reader, KrnHandle file, uint8_t* buffer,
                    uint32_t size) {
  reader->file = file;
  reader->buffer = buffer;
  reader->size = size;
  reader->pos = 0;
  reader->end = 0;
  reader->exhausted = false;
  refill(reader);
}

void decodeHexRow(HexReader* r, uint8_t* row, int32_t rowLength) {
  if (rowLength <= 0) return;
  uint8_t* out = row;
  uint8_t* const outEnd = row + rowLength;
  bool half = false;  // *out holds a first digit and waits for the second
  while (out < outEnd) {
    if (r->pos >= r->end && !refill(r)) break;
    if (!half) {
      size_t consumed;
      const size_t made = decodeRun(r->buffer + r->pos, r->end - r->pos, out,
                                    static_cast<size_t>(outEnd - out),
                                    &consumed);
      out += made;
      r->pos += static_cast<uint32_t>(consumed);
      if (out == outEnd) break;
      if (r->pos >= r->end) continue;
    }
    const uint8_t b = r->buffer[r->pos++];
    if (SKIP[b]) continue;
    if (!half) {
      *out = HIGH[b];
    } else {
      *out++ |= LOW[b];
    }
    half = !half;
  }
  // The file has ended: a second digit that is missing is 0 (the first
  // digit's high half stays), and so is every byte still to come.
  if (half) ++out;
  if (out < outEnd) std::memset(out, 0, static_cast<size_t>(outEnd - out));
}
