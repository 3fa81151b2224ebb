#include "write/literalblock.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace epswrite {

namespace {

constexpr uint32_t END = 256;
// Codes of at most 14 bits, one less than deflate allows: four of them go
// into the bit buffer between stores (4 x 14 + 7 bits held < 64), and the
// rare bytes that a longer code would serve cost a bit more each.
constexpr uint32_t MAX_LITERAL_BITS = 14;
constexpr uint32_t LITERAL_CODES = 257;
// The order in which a dynamic block gives the code-length code's lengths.
constexpr uint8_t LENGTHS_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr uint8_t RUN_EXTRA_BITS[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Two distance codes of one bit each: a complete code, which every inflater
// takes, though no distance is ever used.
constexpr uint32_t DISTANCE_CODES = 2;

// Huffman code lengths of at most `limit` bits for the n (at most 288)
// symbols of these frequencies; 0 for a symbol of frequency 0.  Where the
// optimal code is longer than the limit, the frequencies are flattened
// (halved, rounding up) and the code built again: each round brings them
// closer to equal, whose code is ceil(log2(n)) bits long.  Two symbols at
// least have a frequency.
void huffmanLengths(const uint32_t* freq, uint32_t n, uint32_t limit, uint8_t* lengths) {
  std::array<uint64_t, 288> w{};
  for (uint32_t i = 0; i < n; ++i) w[i] = freq[i];
  for (;;) {
    std::array<uint16_t, 288> order{};
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (w[i]) order[count++] = static_cast<uint16_t>(i);
    std::sort(order.begin(), order.begin() + count,
              [&w](uint16_t a, uint16_t b) { return w[a] < w[b] || (w[a] == w[b] && a < b); });
    if (count < 2) {
      std::memset(lengths, 0, n);
      if (count == 1) lengths[order[0]] = 1;
      return;
    }
    // The leaves in order of weight, then the inner nodes as they are made,
    // which come in order of weight too: the two lightest of either queue
    // join, each time.
    std::array<uint64_t, 2 * 288> weight{};
    std::array<uint16_t, 2 * 288> parent{};
    for (uint32_t k = 0; k < count; ++k) weight[k] = w[order[k]];
    uint32_t leaf = 0, inner = count, made = count;
    const auto lightest = [&]() -> uint32_t {
      if (leaf < count && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * count - 1) {
      const uint32_t a = lightest(), b = lightest();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = static_cast<uint16_t>(made);
      ++made;
    }
    // A node's parent comes after it: depths from the root down.
    std::array<uint16_t, 2 * 288> depth{};
    uint32_t longest = 0;
    for (uint32_t k = made - 1; k-- > 0;) {
      depth[k] = static_cast<uint16_t>(depth[parent[k]] + 1);
      if (k < count && depth[k] > longest) longest = depth[k];
    }
    if (longest <= limit) {
      std::memset(lengths, 0, n);
      for (uint32_t k = 0; k < count; ++k) lengths[order[k]] = static_cast<uint8_t>(depth[k]);
      return;
    }
    for (uint32_t i = 0; i < n; ++i) w[i] = (w[i] + 1) / 2;
  }
}

// The canonical codes of these lengths, bit-reversed.
void canonicalCodes(const uint8_t* lengths, uint32_t n, uint16_t* codes) {
  uint32_t perLength[16] = {};
  for (uint32_t i = 0; i < n; ++i) ++perLength[lengths[i]];
  perLength[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    code = (code + perLength[len - 1]) << 1;
    next[len] = code;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = lengths[i];
    if (len == 0) {
      codes[i] = 0;
      continue;
    }
    const uint32_t c = next[len]++;
    uint32_t reversed = 0;
    for (uint32_t b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
    codes[i] = static_cast<uint16_t>(reversed);
  }
}

// Bits into a buffer of known room, lowest first, eight bytes a store.
struct BitOut {
  uint8_t* at;
  uint64_t buf = 0;
  uint32_t count = 0;  // bits held, fewer than 8 after flush()

  // At most 64 - count bits.
  void put(uint64_t value, uint32_t n) {
    buf |= value << count;
    count += n;
  }
  void flush() {
    uint64_t word = buf;
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(at, &word, 8);
    at += count >> 3;
    buf = (count & ~7u) == 64 ? 0 : buf >> (count & ~7u);
    count &= 7u;
  }
};

}  // namespace

void countBytes(const uint8_t* in, size_t n, uint32_t counts[256]) {
  // Four tables, so that runs of one value do not wait on one counter.
  uint32_t part[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++part[0][in[i]];
    ++part[1][in[i + 1]];
    ++part[2][in[i + 2]];
    ++part[3][in[i + 3]];
  }
  for (; i < n; ++i) ++part[0][in[i]];
  for (int b = 0; b < 256; ++b) counts[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
}

double huffmanShare(const uint32_t counts[256], uint64_t n) {
  if (n == 0) return 0;
  double bits = 0;
  const double total = static_cast<double>(n);
  for (int b = 0; b < 256; ++b)
    if (counts[b]) bits += counts[b] * std::log2(total / counts[b]);
  return bits / (8 * total);
}

void planLiteralBlock(const uint32_t counts[256], LiteralBlock* plan) {
  uint32_t freq[LITERAL_CODES];
  std::memcpy(freq, counts, 256 * sizeof(uint32_t));
  freq[END] = 1;
  // A code needs two symbols: an empty block gets one for byte 0 beside
  // the end code's, never used.
  uint32_t used = 0;
  for (uint32_t i = 0; i < 256; ++i) used += freq[i] != 0;
  if (used < 1) freq[0] = 1;
  huffmanLengths(freq, LITERAL_CODES, MAX_LITERAL_BITS, plan->lengths);
  canonicalCodes(plan->lengths, LITERAL_CODES, plan->codes);

  // The code lengths, literal then distance, in runs: 18 for 11 to 138
  // zeros, 17 for 3 to 10, 16 for 3 to 6 more of the length before.
  uint8_t all[LITERAL_CODES + DISTANCE_CODES];
  std::memcpy(all, plan->lengths, LITERAL_CODES);
  for (uint32_t i = 0; i < DISTANCE_CODES; ++i) all[LITERAL_CODES + i] = 1;
  constexpr uint32_t total = LITERAL_CODES + DISTANCE_CODES;
  uint32_t runCount = 0;
  const auto emit = [&](uint32_t sym, uint32_t extra) {
    plan->runs[runCount] = static_cast<uint8_t>(sym);
    plan->runExtra[runCount] = static_cast<uint8_t>(extra);
    ++runCount;
  };
  for (uint32_t i = 0; i < total;) {
    const uint8_t v = all[i];
    uint32_t run = 1;
    while (i + run < total && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const uint32_t take = run < 138 ? run : 138;
        emit(18, take - 11);
        run -= take;
      }
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      while (run >= 3) {
        const uint32_t take = run < 6 ? run : 6;
        emit(16, take - 3);
        run -= take;
      }
    }
    for (; run > 0; --run) emit(v, 0);
  }
  plan->runCount = runCount;
  uint32_t runFreq[19] = {};
  for (uint32_t k = 0; k < runCount; ++k) ++runFreq[plan->runs[k]];
  uint32_t kinds = 0;
  for (uint32_t s = 0; s < 19; ++s) kinds += runFreq[s] != 0;
  if (kinds < 2) ++runFreq[runFreq[0] ? 1 : 0];
  huffmanLengths(runFreq, 19, 7, plan->lengthCodeLengths);
  canonicalCodes(plan->lengthCodeLengths, 19, plan->lengthCodes);
  uint32_t given = 19;
  while (given > 4 && plan->lengthCodeLengths[LENGTHS_ORDER[given - 1]] == 0) --given;
  plan->lengthCodeCount = given;

  uint64_t bits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(given);
  for (uint32_t k = 0; k < runCount; ++k)
    bits += plan->lengthCodeLengths[plan->runs[k]] + RUN_EXTRA_BITS[plan->runs[k]];
  for (uint32_t b = 0; b < 256; ++b) bits += static_cast<uint64_t>(counts[b]) * plan->lengths[b];
  bits += plan->lengths[END];
  plan->bits = bits;
}

uint64_t literalBlockBytes(const LiteralBlock& plan, bool last) {
  // Not last: the stored block's three header bits, the boundary, and its
  // length and complement.
  return last ? (plan.bits + 7) / 8 : (plan.bits + 3 + 7) / 8 + 4;
}

bool writeLiteralBlock(const LiteralBlock& plan, const uint8_t* in, size_t n, bool last,
                       uint8_t* out, size_t room, size_t* written) {
  const uint64_t bytes = literalBlockBytes(plan, last);
  if (room < 8 || bytes > room - 8) return false;
  BitOut o{out};
  o.put(last ? 1 : 0, 1);
  o.put(2, 2);  // dynamic Huffman codes
  o.put(LITERAL_CODES - 257, 5);
  o.put(DISTANCE_CODES - 1, 5);
  o.put(plan.lengthCodeCount - 4, 4);
  o.flush();
  for (uint32_t k = 0; k < plan.lengthCodeCount; ++k) {
    o.put(plan.lengthCodeLengths[LENGTHS_ORDER[k]], 3);
    o.flush();
  }
  for (uint32_t k = 0; k < plan.runCount; ++k) {
    const uint32_t s = plan.runs[k];
    o.put(plan.lengthCodes[s], plan.lengthCodeLengths[s]);
    o.put(plan.runExtra[k], RUN_EXTRA_BITS[s]);
    o.flush();
  }
  // The data: a code of at most 14 bits a byte, four between stores.
  uint32_t table[256];
  for (uint32_t b = 0; b < 256; ++b)
    table[b] = static_cast<uint32_t>(plan.codes[b]) | static_cast<uint32_t>(plan.lengths[b]) << 16;
  // Bytes of other counts than the plan's could run past it: the room
  // is checked as the stores go.
  const uint8_t* const limit = out + bytes;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                   d = table[in[i + 3]];
    o.put(a & 0xFFFFu, a >> 16);
    o.put(b & 0xFFFFu, b >> 16);
    o.put(c & 0xFFFFu, c >> 16);
    o.put(d & 0xFFFFu, d >> 16);
    o.flush();
    if (o.at > limit) return false;
  }
  for (; i < n; ++i) {
    const uint32_t a = table[in[i]];
    o.put(a & 0xFFFFu, a >> 16);
    o.flush();
    if (o.at > limit) return false;
  }
  // The data came to the plan's bits, or the counts were not its own.
  if (static_cast<uint64_t>(o.at - out) * 8 + o.count + plan.lengths[END] != plan.bits)
    return false;
  o.put(plan.codes[END], plan.lengths[END]);
  if (!last) o.put(0, 3);  // an empty stored block, not final
  // To the byte boundary.
  o.count = (o.count + 7u) & ~7u;
  o.flush();
  if (!last) {
    static const uint8_t empty[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(o.at, empty, 4);
    o.at += 4;
  }
  const auto length = static_cast<uint64_t>(o.at - out);
  if (length != bytes) return false;
  *written = static_cast<size_t>(length);
  return true;
}

}  // namespace epswrite
