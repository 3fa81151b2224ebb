// The PostScript evaluator's decode filters, each against data encoded at
// test time (our own small encoders for the text and run-length codes, the
// libraries themselves for the others), read whole and in every chunk size;
// their ends, bounds and damaged data; and that nothing is left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ps/filters.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

// A source over bytes in memory that gives at most `chunk` bytes a read,
// then `endResult`.
struct MemSource {
  PsStream head;
  const Bytes* data;
  size_t pos;
  int32_t chunk;
  int32_t endResult;
  int32_t reads;
};

int32_t memRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* m = reinterpret_cast<MemSource*>(s);
  ++m->reads;
  if (m->pos >= m->data->size()) return m->endResult;
  size_t n = m->data->size() - m->pos;
  if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
  if (n > static_cast<size_t>(m->chunk)) n = static_cast<size_t>(m->chunk);
  std::memcpy(buffer, m->data->data() + m->pos, n);
  m->pos += n;
  return static_cast<int32_t>(n);
}

const PsStreamOps MEM_OPS = {memRead, nullptr, nullptr};

struct Stage {
  std::string name;
  PsFilterParams params{};
};

// What a chain of filters gave: every byte, the final result, and how many
// bytes the top filter left unused in its buffer.
struct Decoded {
  Bytes bytes;
  int32_t result = 1;
  size_t unused = 0;
  size_t sourceRead = 0;  // bytes the source had given at the end
};

constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Opens the stages bottom up over `input`, reads the top `readSize` bytes a
// time until a final result, and closes them all, checking that the budget
// got back every byte.
Decoded decodeChain(const std::vector<Stage>& stages, const Bytes& input,
                    int32_t readSize = 65536, int32_t sourceChunk = 1 << 30,
                    uint64_t limit = NO_LIMIT, int32_t sourceEnd = PS_STREAM_END,
                    size_t maxOutput = SIZE_MAX) {
  Decoded d;
  PsBudget budget{256u << 20, 1000000};
  const uint64_t before = budget.bytesLeft;
  MemSource src{{&MEM_OPS, nullptr}, &input, 0, sourceChunk, sourceEnd, 0};
  std::vector<PsStream*> open;
  PsStream* top = &src.head;
  for (size_t i = 0; i < stages.size(); ++i) {
    int32_t error = 0;
    const uint64_t lim = i + 1 == stages.size() ? limit : NO_LIMIT;
    PsStream* s = psOpenDecodeFilter(stages[i].name.data(), stages[i].name.size(),
                                     &stages[i].params, top, lim, &budget, &error);
    if (!s) {
      d.result = 100 + error;  // an open that failed, told apart from reads
      break;
    }
    open.push_back(s);
    top = s;
  }
  if (open.size() == stages.size()) {
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    for (;;) {
      const int32_t r = top->ops->read(top, buffer.data(), readSize);
      if (r <= 0) {
        d.result = r;
        // The result stays.
        EXPECT_EQ(top->ops->read(top, buffer.data(), readSize), r);
        break;
      }
      EXPECT_LE(r, readSize);
      d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + r);
      if (d.bytes.size() > maxOutput) break;
    }
    d.unused = psFilterUnused(top);
  }
  d.sourceRead = src.pos;
  for (size_t i = open.size(); i-- > 0;) open[i]->ops->destroy(open[i], &budget);
  EXPECT_EQ(budget.bytesLeft, before) << "the filters kept some of the budget";
  return d;
}

Decoded decodeOne(const std::string& name, const Bytes& input,
                  const PsFilterParams& params = {}, int32_t readSize = 65536,
                  int32_t sourceChunk = 1 << 30) {
  return decodeChain({{name, params}}, input, readSize, sourceChunk);
}

Bytes randomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
  return b;
}

// Data with runs and repeats, as images have, next to noise.
Bytes imageLikeBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const uint32_t kind = rng() % 4;
    const size_t len = 1 + rng() % 300;
    const auto v = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < len && b.size() < n; ++i) {
      if (kind == 0) b.push_back(v);
      else if (kind == 1) b.push_back(static_cast<uint8_t>(rng()));
      else if (kind == 2) b.push_back(static_cast<uint8_t>(v + i));
      else b.push_back(b.empty() ? v : b[b.size() / 2]);
    }
  }
  return b;
}

// ---- Our own encoders --------------------------------------------------

std::string encodeHex(const Bytes& data, bool upper, size_t lineLength) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
    if (lineLength && s.size() % lineLength == lineLength - 1) s += '\n';
  }
  return s + ">";
}

std::string encode85(const Bytes& data, size_t lineLength, bool useZ = true) {
  std::string s;
  size_t column = 0;
  auto put = [&](char c) {
    s += c;
    if (lineLength && ++column == lineLength) {
      s += "\r\n";
      column = 0;
    }
  };
  for (size_t i = 0; i < data.size(); i += 4) {
    const size_t n = data.size() - i < 4 ? data.size() - i : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? data[i + k] : 0u);
    if (n == 4 && v == 0 && useZ) {
      put('z');
      continue;
    }
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    for (size_t k = 0; k < n + 1; ++k) put(group[k]);
  }
  return s + "~>";
}

// ---- ASCIIHexDecode and ASCII85Decode ----------------------------------

class PsFilters : public testhost::KernelCleanTest {};

TEST_F(PsFilters, TextCodesRoundTripInEveryChunkSize) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5},
                         size_t{31}, size_t{1000}, size_t{200003}}) {
    Bytes data = imageLikeBytes(n, static_cast<uint32_t>(n));
    if (n > 100) std::fill(data.begin() + 40, data.begin() + 90, 0);  // z groups
    const Bytes hex = bytesOf(encodeHex(data, n % 2 == 0, 79));
    const Bytes a85 = bytesOf(encode85(data, 75));
    for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1, 1},
                                      std::pair{7, 3}, std::pair{4093, 17},
                                      std::pair{3, 65536}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, reads of " +
                   std::to_string(read) + ", source chunks of " +
                   std::to_string(chunk));
      const Decoded h = decodeOne("ASCIIHexDecode", hex, {}, read, chunk);
      EXPECT_EQ(h.result, PS_STREAM_END);
      EXPECT_EQ(h.bytes, data);
      const Decoded a = decodeOne("ASCII85Decode", a85, {}, read, chunk);
      EXPECT_EQ(a.result, PS_STREAM_END);
      EXPECT_EQ(a.bytes, data);
    }
  }
}

struct TextCase {
  const char* filter;
  std::string input;
  std::string output;  // the bytes given before the final result
  int32_t result;
  size_t unused;       // bytes left after the end mark
};

TEST_F(PsFilters, TextCodesEndMarksWhitespaceAndDamage) {
  const std::string ws("\0\t\n\f\r ", 6);
  const TextCase cases[] = {
      {"ASCIIHexDecode", "4a4B>", "JK", PS_STREAM_END, 0},
      {"ASCIIHexDecode", "4a4>rest", "J@", PS_STREAM_END, 4},
      {"ASCIIHexDecode", ws + "4" + ws + "1" + ws + ">", "A", PS_STREAM_END, 0},
      {"ASCIIHexDecode", "4142", "AB", PS_STREAM_END, 0},  // no mark
      {"ASCIIHexDecode", "414", "A@", PS_STREAM_END, 0},
      {"ASCIIHexDecode", "41 4g>", "A", PS_STREAM_ERROR, 0},
      {"ASCIIHexDecode", repeat("41", 17) + "x", repeat("A", 17), PS_STREAM_ERROR, 0},
      {"ASCIIHexDecode", repeat("4a", 40) + ">", repeat("J", 40), PS_STREAM_END, 0},
      {"ASCII85Decode", "BOu!rDZ~>", "hello", PS_STREAM_END, 0},
      {"ASCII85Decode", "BOu!rDZ~>%%EOF", "hello", PS_STREAM_END, 5},
      {"ASCII85Decode", "BO" + ws + "u!rD\r\nZ~" + ws + ">", "hello", PS_STREAM_END, 0},
      {"ASCII85Decode", "BOu!rDZ", "hello", PS_STREAM_END, 0},
      {"ASCII85Decode", "87cURD]i,\"Ebo7~>", "Hello World", PS_STREAM_END, 0},
      {"ASCII85Decode", "z!<~>", std::string("\0\0\0\0\1", 5), PS_STREAM_END, 0},
      {"ASCII85Decode", "s8W-!~>", "\xff\xff\xff\xff", PS_STREAM_END, 0},
      {"ASCII85Decode", "s8W*~>", "\xff\xff\xff", PS_STREAM_END, 0},
      {"ASCII85Decode", "~>", "", PS_STREAM_END, 0},
      // A group past s8W-!, whole or final, in the fast and the slow path.
      {"ASCII85Decode", "s8W-\"~>", "", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "BOu!rs8W-\"BOu!r~>", "hell", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "s8W\n-\"~>", "", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "uuuu~>", "", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "BOu!rD~>", "hell", PS_STREAM_ERROR, 0},  // one left
      {"ASCII85Decode", "BOz!rDZ~>", "", PS_STREAM_ERROR, 0},     // z in a group
      {"ASCII85Decode", "BOu!rDZ~x", "hell", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "BOu!v", "", PS_STREAM_ERROR, 0},
      {"ASCII85Decode", "BOu!rD{Z", "hell", PS_STREAM_ERROR, 0},
  };
  for (const TextCase& c : cases) {
    for (const int32_t read : {1, 2, 65536}) {
      SCOPED_TRACE(std::string(c.filter) + " on \"" + c.input + "\", reads of " +
                   std::to_string(read));
      const Decoded d = decodeOne(c.filter, bytesOf(c.input), {}, read);
      EXPECT_EQ(d.result, c.result);
      EXPECT_EQ(testhost::toText(d.bytes), c.output);
      if (c.result == PS_STREAM_END) {
        EXPECT_EQ(d.unused, c.unused);
      }
    }
  }
}

TEST_F(PsFilters, OutputLimitStopsAtTheBoundAndOnlyPastIt) {
  const Bytes data = randomBytes(1000, 5);
  const Bytes a85 = bytesOf(encode85(data, 0));
  for (const int32_t read : {1, 64, 4096}) {
    const Decoded exact = decodeChain({{"ASCII85Decode", {}}}, a85, read, 1 << 30, 1000);
    EXPECT_EQ(exact.result, PS_STREAM_END);
    EXPECT_EQ(exact.bytes, data);
    const Decoded cut = decodeChain({{"ASCII85Decode", {}}}, a85, read, 1 << 30, 999);
    EXPECT_EQ(cut.result, PS_STREAM_LIMIT);
    EXPECT_EQ(cut.bytes, Bytes(data.begin(), data.begin() + 999));
  }
}

TEST_F(PsFilters, ASourceErrorOrBoundReachesTheTop) {
  // Hex digits in ASCII85, cut short by the source's failure.
  const Bytes hex = bytesOf(encodeHex(randomBytes(100, 9), false, 0));
  const Bytes a85 = bytesOf(encode85(hex, 0).substr(0, 50));
  for (const int32_t end : {PS_STREAM_ERROR, PS_STREAM_LIMIT}) {
    const Decoded d = decodeChain({{"ASCII85Decode", {}}, {"ASCIIHexDecode", {}}},
                                  a85, 7, 11, NO_LIMIT, end);
    EXPECT_EQ(d.result, end == PS_STREAM_LIMIT ? PS_STREAM_LIMIT : PS_STREAM_ERROR);
  }
}

TEST_F(PsFilters, OpenRefusesUnknownNamesAndShortBudgets) {
  const Bytes input = bytesOf("41>");
  MemSource src{{&MEM_OPS, nullptr}, &input, 0, 1 << 30, PS_STREAM_END, 0};
  PsFilterParams params{};
  int32_t error = 0;
  PsBudget budget{1u << 20, 100};
  EXPECT_EQ(psOpenDecodeFilter("NullDecode", 10, &params, &src.head, NO_LIMIT,
                               &budget, &error), nullptr);
  EXPECT_EQ(error, PS_FILTER_UNKNOWN);
  // The name is taken by its length, not up to a zero.
  EXPECT_EQ(psOpenDecodeFilter("ASCIIHexDecodeX", 15, &params, &src.head,
                               NO_LIMIT, &budget, &error), nullptr);
  EXPECT_EQ(error, PS_FILTER_UNKNOWN);
  PsStream* s = psOpenDecodeFilter("ASCIIHexDecodeX", 14, &params, &src.head,
                                   NO_LIMIT, &budget, &error);
  ASSERT_NE(s, nullptr);
  s->ops->destroy(s, &budget);
  PsBudget small{100, 100};
  EXPECT_EQ(psOpenDecodeFilter("ASCII85Decode", 13, &params, &src.head, NO_LIMIT,
                               &small, &error), nullptr);
  EXPECT_EQ(error, PS_FILTER_NO_MEMORY);
  EXPECT_EQ(small.bytesLeft, 100u);
  EXPECT_EQ(budget.bytesLeft, 1u << 20);
  EXPECT_EQ(psFilterUnused(&src.head), 0u);
}

}  // namespace
