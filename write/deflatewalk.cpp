#include "write/deflatewalk.h"

#include <array>
#include <bit>
#include <cstring>
#include <new>

namespace epswrite {

// Decoding tables in two levels: the first indexed by the next
// `bits` bits of the stream (at most FIRST_BITS), each entry a code of at
// most that many bits, or a link to a second table for the longer codes
// that start with those bits, indexed by the bits after them.  An entry is
// the symbol (or the second table's offset) << 8 | LINK | the code's
// length; 0 where no code starts.
namespace {
constexpr uint32_t FIRST_BITS = 10;
constexpr uint32_t LINK = 0x10;
// Every first-level entry with a second table of 2^(15 - FIRST_BITS).
constexpr size_t TABLE_SIZE = (size_t{1} << FIRST_BITS) * (1 + (size_t{1} << (15 - FIRST_BITS)));
}  // namespace

struct DeflateTable {
  std::array<uint32_t, TABLE_SIZE> entries;
  uint32_t bits = 0;        // first-level index bits
  uint32_t secondBits = 0;  // second-level index bits
};

// Runs of literals: indexed by the next RUN_BITS bits, the number of
// literal codes that they hold whole, one after the other, from the first,
// << 8 | the bits those take.  The walk needs no literal's value, only how
// many there are, so it takes several a lookup.
constexpr uint32_t RUN_BITS = 11;

struct DeflateWalkTables {
  DeflateTable lit, dist, lengths;
  std::array<uint16_t, 1u << RUN_BITS> runs;
};

namespace {

constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                    33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code-length code's lengths.
constexpr uint8_t LENGTHS_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Kind { Lengths, Literals, Distances };

// Builds the table of `count` code lengths.  Over-subscribed codes are
// refused, and incomplete ones as zlib refuses them: all but a single code
// of one bit, for literals and distances.  No code at all leaves a table
// where every lookup fails.
bool buildTable(const uint8_t* lengths, uint32_t count, Kind kind, DeflateTable* t) {
  uint32_t perLength[16] = {};
  uint32_t longest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ++perLength[lengths[i]];
    if (lengths[i] > longest) longest = lengths[i];
  }
  uint32_t* table = t->entries.data();
  if (longest == 0) {
    t->bits = 1;
    t->secondBits = 0;
    table[0] = table[1] = 0;
    return true;
  }
  perLength[0] = 0;
  int32_t left = 1;
  for (uint32_t len = 1; len <= 15; ++len) {
    left = 2 * left - static_cast<int32_t>(perLength[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (kind == Kind::Lengths || longest != 1)) return false;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    code = (code + perLength[len - 1]) << 1;
    next[len] = code;
  }
  const uint32_t first = longest < FIRST_BITS ? longest : FIRST_BITS;
  const uint32_t second = longest - first;
  const uint32_t firstSize = 1u << first;
  t->bits = first;
  t->secondBits = second;
  std::memset(table, 0, firstSize * sizeof(uint32_t));
  uint32_t used = firstSize;  // entries taken, second tables after the first
  for (uint32_t sym = 0; sym < count; ++sym) {
    const uint32_t len = lengths[sym];
    if (len == 0) continue;
    const uint32_t c = next[len]++;
    // The stream holds a code's first bit lowest: index by the reversed code.
    uint32_t reversed = 0;
    for (uint32_t b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
    const uint32_t entry = sym << 8 | len;
    if (len <= first) {
      for (uint32_t i = reversed; i < firstSize; i += 1u << len) table[i] = entry;
      continue;
    }
    const uint32_t prefix = reversed & (firstSize - 1);
    if (!(table[prefix] & LINK)) {
      // A prefix code: no shorter code starts with these bits.
      if (table[prefix] != 0 || used + (1u << second) > TABLE_SIZE) return false;
      table[prefix] = used << 8 | LINK;
      std::memset(table + used, 0, (size_t{1} << second) * sizeof(uint32_t));
      used += 1u << second;
    }
    uint32_t* sub = table + (table[prefix] >> 8);
    for (uint32_t i = reversed >> first; i < (1u << second); i += 1u << (len - first)) sub[i] = entry;
  }
  return true;
}

void buildRuns(const DeflateTable& lit, std::array<uint16_t, 1u << RUN_BITS>* runs) {
  for (uint32_t index = 0; index < (1u << RUN_BITS); ++index) {
    uint32_t at = 0, count = 0;
    for (;;) {
      const uint32_t bits = index >> at;
      uint32_t e = lit.entries[bits & ((1u << lit.bits) - 1)];
      if (e & LINK) break;  // longer than the first level: not a run
      const uint32_t len = e & 15u;
      // A code is known only if it lies within the index's bits.
      if (len == 0 || len > RUN_BITS - at || (e >> 8) >= 256) break;
      at += len;
      ++count;
    }
    (*runs)[index] = static_cast<uint16_t>(count << 8 | at);
  }
}

// Bits from the stream, lowest first.  Past the end it reads zeros, and
// counts them, so that a walk may be refused once it used any.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;       // bytes taken into `buf`, those past the end too
  uint64_t buf = 0;     // bits above `count` are zero or the next bits
  uint32_t count = 0;

  void refill() {
    if (pos + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + pos, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      buf |= word << count;
      pos += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count < 56) {
      const uint64_t byte = pos < size ? data[pos] : 0;
      buf |= byte << count;
      ++pos;
      count += 8;
    }
  }
  // At most 32 bits, with at least that many held.
  uint32_t take(uint32_t n) {
    const auto v = static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
    buf >>= n;
    count -= n;
    return v;
  }
  uint64_t consumed() const { return static_cast<uint64_t>(pos) * 8 - count; }
  bool past() const { return consumed() > static_cast<uint64_t>(size) * 8; }
};

inline uint32_t lookup(const BitReader& in, const DeflateTable& t) {
  uint32_t e = t.entries[in.buf & ((1u << t.bits) - 1)];
  if (e & LINK)
    e = t.entries[(e >> 8) + ((in.buf >> t.bits) & ((1u << t.secondBits) - 1))];
  return e;
}

inline bool decode(BitReader* in, const DeflateTable& t, uint32_t* sym) {
  const uint32_t e = lookup(*in, t);
  const uint32_t len = e & 15u;
  if (len == 0) return false;
  in->buf >>= len;
  in->count -= len;
  *sym = e >> 8;
  return true;
}

bool readDynamicTables(BitReader* in, DeflateWalkTables* t) {
  in->refill();
  const uint32_t nlit = in->take(5) + 257;
  const uint32_t ndist = in->take(5) + 1;
  const uint32_t nlen = in->take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t lengthLengths[19] = {};
  for (uint32_t i = 0; i < nlen; ++i) {
    in->refill();
    lengthLengths[LENGTHS_ORDER[i]] = static_cast<uint8_t>(in->take(3));
  }
  if (!buildTable(lengthLengths, 19, Kind::Lengths, &t->lengths)) return false;
  uint8_t lengths[286 + 30] = {};
  const uint32_t total = nlit + ndist;
  for (uint32_t i = 0; i < total;) {
    in->refill();
    uint32_t sym = 0;
    if (!decode(in, t->lengths, &sym)) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in->take(2);
    } else if (sym == 17) {
      repeat = 3 + in->take(3);
    } else {
      repeat = 11 + in->take(7);
    }
    if (repeat > total - i) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (in->past() || lengths[256] == 0) return false;  // a block needs its end code
  if (!buildTable(lengths, nlit, Kind::Literals, &t->lit) ||
      !buildTable(lengths + nlit, ndist, Kind::Distances, &t->dist))
    return false;
  buildRuns(t->lit, &t->runs);
  return true;
}

void fixedTables(DeflateWalkTables* t) {
  uint8_t lengths[288 + 32];
  for (uint32_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  for (uint32_t i = 0; i < 32; ++i) lengths[288 + i] = 5;
  // Both are complete codes, which buildTable takes.
  buildTable(lengths, 288, Kind::Literals, &t->lit);
  buildTable(lengths + 288, 32, Kind::Distances, &t->dist);
  buildRuns(t->lit, &t->runs);
}

// The codes of one Huffman block up to its end code; `produced` counts the
// bytes they stand for, never beyond `limit`.
bool walkCodes(BitReader* reader, const DeflateWalkTables& t, uint64_t limit, uint64_t* produced) {
  // A copy the compiler can keep in registers.
  BitReader copy = *reader;
  BitReader* in = &copy;
  uint64_t out = *produced;
  for (;;) {
    // A run takes RUN_BITS at most, so that several go between refills,
    // whose loads would otherwise wait on each run in turn.
    if (in->count < RUN_BITS) in->refill();
    const uint32_t run = t.runs[in->buf & ((1u << RUN_BITS) - 1)];
    if (run >> 8) {
      in->buf >>= run & 0xFFu;
      in->count -= run & 0xFFu;
      out += run >> 8;
      if (out > limit) return false;
      continue;
    }
    // 15 + 5 bits of a length, 15 + 13 of a distance: one refill a code.
    if (in->count < 48) in->refill();
    uint32_t sym = 0;
    if (!decode(in, t.lit, &sym)) return false;
    if (sym < 256) {
      if (++out > limit) return false;
      continue;
    }
    if (sym == 256) break;
    sym -= 257;
    if (sym >= 29) return false;
    const uint32_t length = LENGTH_BASE[sym] + in->take(LENGTH_EXTRA[sym]);
    if (!decode(in, t.dist, &sym) || sym >= 30) return false;
    const uint32_t distance = DIST_BASE[sym] + in->take(DIST_EXTRA[sym]);
    if (distance > out) return false;
    out += length;
    if (out > limit) return false;
  }
  *produced = out;
  *reader = copy;
  return !in->past();
}

}  // namespace

DeflateWalker::DeflateWalker() : tables_(new (std::nothrow) DeflateWalkTables) {}
DeflateWalker::~DeflateWalker() = default;

bool DeflateWalker::walk(const uint8_t* data, size_t n, uint64_t decodedLength, DeflateEnd* end) {
  if (!tables_ || n == 0 || n > (SIZE_MAX >> 4)) return false;
  DeflateWalkTables* t = tables_.get();
  BitReader in{data, n};
  uint64_t produced = 0;
  for (;;) {
    in.refill();
    const uint64_t header = in.consumed();
    const uint32_t final = in.take(1);
    const uint32_t type = in.take(2);
    if (type == 0) {
      // Stored: to the byte boundary, then LEN, its complement, the bytes.
      in.take(in.count & 7u);
      const uint64_t at = in.consumed() / 8;
      if (at + 4 > n) return false;
      const uint32_t len = data[at] | static_cast<uint32_t>(data[at + 1]) << 8;
      const uint32_t nlen = data[at + 2] | static_cast<uint32_t>(data[at + 3]) << 8;
      if ((len ^ 0xFFFFu) != nlen || at + 4 + len > n) return false;
      produced += len;
      if (produced > decodedLength) return false;
      in.pos = static_cast<size_t>(at + 4 + len);
      in.buf = 0;
      in.count = 0;
    } else if (type == 3) {
      return false;
    } else {
      if (type == 1) {
        fixedTables(t);
      } else if (!readDynamicTables(&in, t)) {
        return false;
      }
      if (!walkCodes(&in, *t, decodedLength, &produced)) return false;
    }
    if (in.past()) return false;
    if (final) {
      end->finalBlockBit = header;
      end->endBit = in.consumed();
      break;
    }
  }
  // The final block ends in the last byte, and the bits after it are zero.
  const uint64_t bits = static_cast<uint64_t>(n) * 8;
  if (end->endBit + 8 <= bits) return false;
  const uint32_t used = static_cast<uint32_t>(end->endBit & 7u);
  if (used != 0 && (data[n - 1] >> used) != 0) return false;
  return produced == decodedLength;
}

}  // namespace epswrite
