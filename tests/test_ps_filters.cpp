// The PostScript evaluator's decode filters, each against data encoded at
// test time (our own small encoders for the text and run-length codes, the
// libraries themselves for the others), read whole and in every chunk size;
// their ends, bounds and damaged data; and that nothing is left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <valgrind/valgrind.h>
#include <zlib.h>

#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>


#include "ps/filters.h"
#include "ps/filters/adler32.h"
#include "ps/filters/isalcalls.h"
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
                    uint64_t limit = NO_LIMIT, int32_t sourceEnd = PS_STREAM_END) {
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


Bytes encodeRunLength(const Bytes& data, bool endMark = true) {
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    size_t run = 1;
    while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    size_t n = 1;
    while (i + n < data.size() && n < 128 &&
           !(i + n + 1 < data.size() && data[i + n] == data[i + n + 1]))
      ++n;
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + static_cast<long>(i),
               data.begin() + static_cast<long>(i + n));
    i += n;
  }
  if (endMark) out.push_back(128);
  return out;
}

struct BitWriter {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  void put(uint32_t code, int width) {
    acc = acc << width | code;
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  Bytes finish() {
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    bits = 0;
    return out;
  }
};

// The code width a decoder uses when its next entry is `next`.
int lzwWidth(int next) {
  int w = 9;
  while (w < 12 && next >= (1 << w)) ++w;
  return w;
}

// LZW as PostScript's encoders write it.  The decoder's table runs one
// entry behind the encoder's, which the widths allow for.  clearWhenFull
// false keeps the full table, as some encoders do.
Bytes encodeLzw(const Bytes& data, int early, bool clearWhenFull = true) {
  BitWriter w;
  std::vector<int> table(4096 * 256, -1);
  int next = 258;
  w.put(256, 9);
  int prefix = -1;
  for (const uint8_t b : data) {
    if (prefix < 0) {
      prefix = b;
      continue;
    }
    const size_t key = static_cast<size_t>(prefix) * 256 + b;
    if (table[key] >= 0) {
      prefix = table[key];
      continue;
    }
    w.put(static_cast<uint32_t>(prefix), lzwWidth(next - 1 + early));
    if (next < 4096) table[key] = next++;
    if (next == 4096 && clearWhenFull) {
      w.put(256, lzwWidth(next - 1 + early));
      std::fill(table.begin(), table.end(), -1);
      next = 258;
    }
    prefix = b;
  }
  if (prefix >= 0) w.put(static_cast<uint32_t>(prefix), lzwWidth(next - 1 + early));
  // The decoder has made its entry for the last code when it reads the end.
  w.put(257, lzwWidth(next + early));
  return w.finish();
}

Bytes deflateBytes(const Bytes& data, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level),
            Z_OK);
  out.resize(size);
  return out;
}

// Rows of `rowBytes`, each PNG-filtered with the type `types` gives for it
// and tagged.
Bytes pngFilter(const Bytes& raw, size_t rowBytes, size_t bpp,
                const std::vector<int>& types) {
  Bytes out;
  Bytes prev(rowBytes, 0);
  for (size_t r = 0; r * rowBytes < raw.size(); ++r) {
    const size_t n = std::min(rowBytes, raw.size() - r * rowBytes);
    const uint8_t* x = raw.data() + r * rowBytes;
    const int type = types[r % types.size()];
    out.push_back(static_cast<uint8_t>(type));
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? x[i - bpp] : 0, b = prev[i],
                c = i >= bpp ? prev[i - bpp] : 0;
      int pred = 0;
      if (type == 1) pred = a;
      if (type == 2) pred = b;
      if (type == 3) pred = (a + b) / 2;
      if (type == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                  pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out.push_back(static_cast<uint8_t>(x[i] - pred));
    }
    std::copy(x, x + n, prev.begin());
  }
  return out;
}

// TIFF predictor 2: each sample less the one a pixel before, modulo 2^bpc.
Bytes tiffDifference(const Bytes& raw, size_t rowBytes, int colors, int bpc) {
  Bytes out = raw;
  for (size_t r = 0; r * rowBytes < raw.size(); ++r) {
    const uint8_t* x = raw.data() + r * rowBytes;
    uint8_t* y = out.data() + r * rowBytes;
    const size_t n = std::min(rowBytes, raw.size() - r * rowBytes);
    const size_t samples = n * 8 / static_cast<size_t>(bpc);
    const uint32_t mask = bpc == 16 ? 0xFFFF : (1u << bpc) - 1;
    auto get = [&](const uint8_t* row, size_t s) -> uint32_t {
      if (bpc == 16) return static_cast<uint32_t>(row[2 * s] << 8 | row[2 * s + 1]);
      const size_t bit = s * static_cast<size_t>(bpc);
      return (row[bit / 8] >> (8 - bpc - static_cast<int>(bit % 8))) & mask;
    };
    auto set = [&](uint8_t* row, size_t s, uint32_t v) {
      if (bpc == 16) {
        row[2 * s] = static_cast<uint8_t>(v >> 8);
        row[2 * s + 1] = static_cast<uint8_t>(v);
        return;
      }
      const size_t bit = s * static_cast<size_t>(bpc);
      const int shift = 8 - bpc - static_cast<int>(bit % 8);
      row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(mask << shift)) | v << shift);
    };
    for (size_t s = static_cast<size_t>(colors); s < samples; ++s)
      set(y, s, (get(x, s) - get(x, s - static_cast<size_t>(colors))) & mask);
  }
  return out;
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

// ASCII85 over long data with whitespace of every kind at random places
// (inside groups, in runs), `z` groups, and groups at the top of the range:
// the vector path that gathers digits past whitespace agrees with the
// data, and a group past 2^32 − 1 deep in the data ends it after every
// group before it.
TEST_F(PsFilters, Ascii85WithWhitespaceAnywhereAndTheTopOfTheRange) {
  std::mt19937 rng(23);
  Bytes data = imageLikeBytes(100000, 8);
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    const auto r = static_cast<uint32_t>(rng() % 50);
    if (r == 0) std::fill(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i) + 4, 0);
    if (r == 1) std::fill(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i) + 4, 0xFF);
  }
  const std::string plain = encode85(data, 0);
  const char spaces[] = {' ', '\n', '\r', '\t', '\f', '\0'};
  std::string spaced;
  for (const char c : plain) {
    while (rng() % 7 == 0) spaced += spaces[rng() % 6];
    spaced += c;
  }
  for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1000, 333}}) {
    const Decoded d = decodeOne("ASCII85Decode", bytesOf(spaced), {}, read, chunk);
    EXPECT_EQ(d.result, PS_STREAM_END);
    EXPECT_EQ(d.bytes, data);
  }
  // "s8W-\"" is 2^32: the groups before it, then the damage.
  const size_t groups = 20001;
  std::string bad = plain.substr(0, 0);
  Bytes before(data.begin(), data.begin() + 4 * static_cast<long>(groups));
  std::string head = encode85(before, 0);
  head.resize(head.size() - 2);  // without its ~>
  bad = head + "s8W-\"" + plain.substr(head.size());
  const Decoded d = decodeOne("ASCII85Decode", bytesOf(bad));
  EXPECT_EQ(d.result, PS_STREAM_ERROR);
  EXPECT_EQ(d.bytes, before);
}

// Producers break ASCII85 into lines: every line length from 1 to 80, with
// LF and CR LF ends, puts a line end at every offset within a group and
// runs of digits of every length between them, up to `z`s, groups at the
// top of the range and `~>`.  Each is read in one piece and in small reads
// from a source that gives little at a time, and once more with a wrong
// byte or a group past 2^32 - 1 after a group chosen by the line length:
// the groups before it, then the damage.
TEST_F(PsFilters, Ascii85InLinesOfEveryLengthAndEnd) {
  Bytes data = imageLikeBytes(3000, 41);
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    if (i % 212 == 0) std::fill(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i) + 4, 0);
    if (i % 236 == 4) std::fill(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i) + 4, 0xFF);
  }
  const size_t groups = data.size() / 4;
  auto lines = [](const std::string& text, size_t length, const char* eol) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if ((i + 1) % length == 0) out += eol;
    }
    return out;
  };
  for (const char* eol : {"\n", "\r\n"}) {
    for (size_t length = 1; length <= 80; ++length) {
      SCOPED_TRACE(testing::Message() << "lines of " << length << (eol[0] == '\r' ? " CRLF" : " LF"));
      const Bytes text = bytesOf(lines(encode85(data, 0), length, eol));
      for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{700, 97}}) {
        const Decoded d = decodeOne("ASCII85Decode", text, {}, read, chunk);
        EXPECT_EQ(d.result, PS_STREAM_END);
        EXPECT_EQ(d.bytes, data);
      }
      const size_t g = (length * 37) % groups;
      const Bytes before(data.begin(), data.begin() + 4 * static_cast<long>(g));
      std::string head = encode85(before, 0);
      head.resize(head.size() - 2);  // without its ~>
      const std::string rest = encode85(data, 0).substr(head.size());
      const std::string damage = length % 2 ? "v" : "s8W-\"";
      const Decoded d = decodeOne("ASCII85Decode", bytesOf(lines(head + damage + rest, length, eol)));
      EXPECT_EQ(d.result, PS_STREAM_ERROR);
      EXPECT_EQ(d.bytes, before);
    }
  }
  // Every byte that is not a digit, `z` or `~`, between two groups in the
  // middle of a long run: whitespace passed over, any other the damage.
  const Bytes before(data.begin(), data.begin() + 160);
  std::string head = encode85(before, 0);
  head.resize(head.size() - 2);
  const std::string rest = encode85(data, 0).substr(head.size());
  for (int b = 0; b < 256; ++b) {
    if ((b >= '!' && b <= 'u') || b == 'z' || b == '~') continue;
    SCOPED_TRACE(testing::Message() << "byte " << b);
    const bool space = b == 0 || b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
    const Decoded d =
        decodeOne("ASCII85Decode", bytesOf(head + std::string(1, static_cast<char>(b)) + rest));
    EXPECT_EQ(d.result, space ? PS_STREAM_END : PS_STREAM_ERROR);
    EXPECT_EQ(d.bytes, space ? data : before);
  }
}

// ASCII85 by the rules alone, a character at a time: the bytes given
// before the final result, and the result.  The filter's vector paths must
// agree with it on every input.
Decoded reference85(const Bytes& in) {
  Decoded d;
  auto space = [](uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; };
  uint64_t value = 0;
  int have = 0;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) d.bytes.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t c = in[i];
    if (space(c)) continue;
    if (c == '~') {
      size_t j = i + 1;
      while (j < in.size() && space(in[j])) ++j;
      if (j < in.size() && in[j] != '>') {
        d.result = PS_STREAM_ERROR;
        return d;
      }
      break;  // `~>`, or `~` at the end of the source
    }
    if (c == 'z' && have == 0) {
      put(0, 4);
      continue;
    }
    if (c < '!' || c > 'u') {
      d.result = PS_STREAM_ERROR;
      return d;
    }
    value = value * 85 + (c - 33u);
    if (++have == 5) {
      if (value > UINT32_MAX) {
        d.result = PS_STREAM_ERROR;
        return d;
      }
      put(value, 4);
      value = 0;
      have = 0;
    }
  }
  if (have == 1) {
    d.result = PS_STREAM_ERROR;
    return d;
  }
  if (have > 1) {
    for (int i = have; i < 5; ++i) value = value * 85 + 84;
    if (value > UINT32_MAX) {
      d.result = PS_STREAM_ERROR;
      return d;
    }
    put(value, have - 1);
  }
  d.result = PS_STREAM_END;
  return d;
}

// Random data (with zero groups and groups at the top of the range) in
// lines of random lengths, whitespace of every kind at random places, and
// often one damage: a wrong byte, a `z` inside a group, a group past
// s8W-!, a final partial group, a `~` not followed by `>`.  Read in random
// sizes from a source of random chunks, the filter gives what the
// reference does, byte for byte, and the same final result.
TEST_F(PsFilters, Ascii85AgreesWithACharacterAtATimeOnRandomDamagedText) {
  std::mt19937 rng(85);
  const int cases = RUNNING_ON_VALGRIND ? 60 : 400;
  const char spaces[] = {'\n', '\n', '\n', '\r', ' ', '\t', '\f', '\0'};
  for (int c = 0; c < cases; ++c) {
    SCOPED_TRACE(testing::Message() << "case " << c);
    const size_t size = rng() % 4 == 0 ? rng() % 64 : rng() % 40000;
    Bytes data = imageLikeBytes(size, static_cast<uint32_t>(c));
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
      const auto r = static_cast<uint32_t>(rng() % 40);
      if (r < 2) std::fill_n(data.begin() + static_cast<long>(i), 4, r == 0 ? 0x00 : 0xFF);
    }
    std::string text = encode85(data, 0);
    text.resize(text.size() - 2);  // the end mark is chosen below
    const uint32_t damage = rng() % 8;
    if (damage < 5 && !text.empty()) {
      static const char* const WRONG[] = {"v", "{", "\x80", "z", "s8W-\"", "uuuuu", "~x"};
      const std::string what = WRONG[rng() % 7];
      text.insert(rng() % text.size(), what);
    } else if (damage == 5) {
      text += std::string(1 + rng() % 4, static_cast<char>('!' + rng() % 85));
    }
    const auto end = static_cast<uint32_t>(rng() % 4);
    text += end == 0 ? "~>" : end == 1 ? "~ \n>" : end == 2 ? "" : "~>%%EOF\n";
    // Lines of one length (as producers write) or of random lengths, and
    // whitespace anywhere now and then.
    const size_t line = rng() % 2 ? 60 + rng() % 30 : 0;
    const auto sprinkle = static_cast<uint32_t>(rng() % 3 == 0 ? 50 + rng() % 200 : 0);
    std::string spaced;
    size_t column = 0;
    for (const char ch : text) {
      spaced += ch;
      if (line ? ++column == line : rng() % 70 == 0) {
        spaced += rng() % 8 == 0 ? "\r\n" : "\n";
        column = 0;
      }
      if (sprinkle && rng() % sprinkle == 0) spaced += spaces[rng() % 8];
    }
    const Bytes input = bytesOf(spaced);
    const Decoded want = reference85(input);
    const auto read = static_cast<int32_t>(rng() % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 70000);
    const auto chunk = static_cast<int32_t>(rng() % 3 == 0 ? 1 + rng() % 200 : 1 << 30);
    const Decoded got = decodeOne("ASCII85Decode", input, {}, read, chunk);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.bytes, want.bytes);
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


// ---- RunLengthDecode, LZWDecode, FlateDecode ----------------------------

PsFilterParams earlyChange(int32_t e) {
  PsFilterParams p{};
  p.hasEarlyChange = true;
  p.earlyChange = e;
  return p;
}

TEST_F(PsFilters, BinaryCodesRoundTripInEveryChunkSize) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{129}, size_t{5000},
                         size_t{300000}}) {
    const Bytes data = imageLikeBytes(n, static_cast<uint32_t>(n) + 77);
    struct Coded {
      std::string name;
      PsFilterParams params;
      Bytes input;
    };
    const std::vector<Coded> coded = {
        {"RunLengthDecode", {}, encodeRunLength(data)},
        {"LZWDecode", {}, encodeLzw(data, 1)},
        {"LZWDecode", earlyChange(0), encodeLzw(data, 0)},
        {"LZWDecode", earlyChange(1), encodeLzw(data, 1, false)},
        {"LZWDecode", earlyChange(0), encodeLzw(data, 0, false)},
        {"FlateDecode", {}, deflateBytes(data, 9)},
        {"FlateDecode", {}, deflateBytes(data, 1)},
    };
    for (const Coded& c : coded) {
      for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1, 1},
                                        std::pair{5, 7}, std::pair{100000, 3}}) {
        if (n > 10000 && read < 5) continue;  // the byte-a-time walk on the small ones
        SCOPED_TRACE(c.name + ", " + std::to_string(n) + " bytes, reads of " +
                     std::to_string(read) + ", chunks of " + std::to_string(chunk));
        const Decoded d = decodeOne(c.name, c.input, c.params, read, chunk);
        EXPECT_EQ(d.result, PS_STREAM_END);
        EXPECT_EQ(d.bytes, data);
      }
    }
  }
}

TEST_F(PsFilters, LzwDecodesTheReferenceExampleAndRefusesCodesPastTheTable) {
  // The classic example "-----A---B", EarlyChange 1.
  const Decoded ref = decodeOne(
      "LZWDecode", Bytes{0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01});
  EXPECT_EQ(ref.result, PS_STREAM_END);
  EXPECT_EQ(testhost::toText(ref.bytes), "-----A---B");

  auto codes = [](std::initializer_list<uint32_t> list) {
    BitWriter w;
    for (const uint32_t c : list) w.put(c, 9);
    return w.finish();
  };
  // 258 is the next entry after 'A' 'B'; 260 is past it.  After a clear the
  // first code must be a byte.
  EXPECT_EQ(testhost::toText(decodeOne("LZWDecode", codes({256, 65, 66, 258, 257})).bytes),
            "ABAB");
  const Decoded past = decodeOne("LZWDecode", codes({256, 65, 66, 261, 257}));
  EXPECT_EQ(past.result, PS_STREAM_ERROR);
  EXPECT_EQ(testhost::toText(past.bytes), "AB");
  EXPECT_EQ(decodeOne("LZWDecode", codes({256, 300})).result, PS_STREAM_ERROR);
  EXPECT_EQ(decodeOne("LZWDecode", codes({256, 65, 256, 258})).result, PS_STREAM_ERROR);
  // KwKwK: the code being made, right after a byte.
  EXPECT_EQ(testhost::toText(decodeOne("LZWDecode", codes({65, 258, 257})).bytes), "AAA");
}

TEST_F(PsFilters, BinaryCodesEndsAndDamage) {
  const Bytes data = imageLikeBytes(20000, 3);
  Bytes rle = encodeRunLength(data);
  Bytes rleTail = rle;
  rleTail.insert(rleTail.end(), {'q', 'Q'});
  const Decoded tail = decodeOne("RunLengthDecode", rleTail);
  EXPECT_EQ(tail.result, PS_STREAM_END);
  EXPECT_EQ(tail.unused, 2u);
  EXPECT_EQ(decodeOne("RunLengthDecode", encodeRunLength(data, false)).bytes, data);
  EXPECT_EQ(decodeOne("RunLengthDecode", Bytes{5, 'a', 'b'}).result, PS_STREAM_ERROR);
  EXPECT_EQ(decodeOne("RunLengthDecode", Bytes{200}).result, PS_STREAM_ERROR);

  const Bytes z = deflateBytes(data);
  Bytes zTail = z;
  zTail.insert(zTail.end(), {'%', '%', 'E', 'O', 'F'});
  const Decoded ztail = decodeOne("FlateDecode", zTail);
  EXPECT_EQ(ztail.result, PS_STREAM_END);
  EXPECT_EQ(ztail.bytes, data);
  EXPECT_EQ(ztail.unused, 5u);
  const Decoded cut = decodeOne("FlateDecode", Bytes(z.begin(), z.begin() + z.size() / 2));
  EXPECT_EQ(cut.result, PS_STREAM_ERROR);
  EXPECT_LT(cut.bytes.size(), data.size());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(cut.bytes.size())),
            cut.bytes);
  Bytes flipped = z;
  flipped[z.size() / 2] ^= 0x55;
  EXPECT_NE(decodeOne("FlateDecode", flipped).result, PS_STREAM_END);
  EXPECT_EQ(decodeOne("FlateDecode", bytesOf("not a zlib stream")).result, PS_STREAM_ERROR);
  EXPECT_EQ(decodeOne("FlateDecode", Bytes{}).result, PS_STREAM_ERROR);
}

// The filter reads the zlib header and trailer itself: every window size
// a header can name, the checks zlib makes on the header, and a trailer
// whose checksum does not match, in reads small enough to split both.
TEST_F(PsFilters, FlateChecksTheZlibHeaderAndTrailerAsZlibDoes) {
  const Bytes data = imageLikeBytes(70000, 41);
  for (int bits = 9; bits <= 15; ++bits) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    SCOPED_TRACE("window bits " + std::to_string(bits));
    for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{3, 1}}) {
      const Decoded d = decodeOne("FlateDecode", out, {}, read, chunk);
      EXPECT_EQ(d.result, PS_STREAM_END);
      EXPECT_EQ(d.bytes, data);
    }
  }
  const Bytes z = deflateBytes(data);
  // A wrong checksum: every byte is given, then the damage is told.
  for (const size_t at : {z.size() - 1, z.size() - 4}) {
    Bytes bad = z;
    bad[at] ^= 1;
    for (const int32_t chunk : {1 << 30, 1}) {
      const Decoded d = decodeOne("FlateDecode", bad, {}, 65536, chunk);
      EXPECT_EQ(d.result, PS_STREAM_ERROR);
      EXPECT_EQ(d.bytes, data);
    }
  }
  // A stream cut inside its trailer or its header.
  EXPECT_EQ(decodeOne("FlateDecode", Bytes(z.begin(), z.end() - 2)).result, PS_STREAM_ERROR);
  EXPECT_EQ(decodeOne("FlateDecode", Bytes(z.begin(), z.begin() + 1)).result, PS_STREAM_ERROR);
  // Headers zlib refuses: a failed check, another method, a window past
  // 32 KiB, a preset dictionary (its id given); each is refused before any
  // byte is made.
  auto withHeader = [&](uint8_t cmf, uint8_t flg, bool dictionaryId) {
    Bytes b = {cmf, flg};
    if (dictionaryId) b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), z.begin() + 2, z.end());
    return b;
  };
  auto checked = [](uint8_t cmf, uint8_t flags) {
    return static_cast<uint8_t>(flags + (31 - (cmf << 8 | flags) % 31) % 31);
  };
  EXPECT_EQ(decodeOne("FlateDecode", withHeader(0x78, 0x9C, false)).bytes, data);
  for (const Bytes& b : {withHeader(0x78, 0x9D, false), withHeader(0x79, checked(0x79, 0), false),
                         withHeader(0x88, checked(0x88, 0), false),
                         withHeader(0x78, checked(0x78, 0x20), true)}) {
    const Decoded d = decodeOne("FlateDecode", b);
    EXPECT_EQ(d.result, PS_STREAM_ERROR);
    EXPECT_TRUE(d.bytes.empty());
  }
}

// A zlib stream made with deflate's every knob: level 0 gives stored
// blocks, Z_FIXED fixed codes, the default dynamic ones; a flush every
// `flushEvery` bytes puts empty stored blocks and block ends mid-stream.
Bytes zlibStream(const Bytes& data, int level, int windowBits, int strategy,
                 size_t flushEvery = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 * (data.size() / 1000 + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    const size_t n = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
    z.next_in = const_cast<uint8_t*>(data.data()) + at;
    z.avail_in = static_cast<uInt>(n);
    at += n;
    r = deflate(&z, at < data.size() ? Z_FULL_FLUSH : Z_FINISH);
    EXPECT_NE(r, Z_STREAM_ERROR);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's own inflate of `in`, checksum and all: the bytes it makes before
// it stops, whether it reached the stream's end, and the bytes it used.
struct ZlibDecode {
  Bytes bytes;
  bool ended = false;
  size_t used = 0;
};
ZlibDecode zlibDecode(const Bytes& in) {
  ZlibDecode out;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  Bytes buffer(1 << 16);
  int r;
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.end() - z.avail_out);
  } while (r == Z_OK);
  out.ended = r == Z_STREAM_END;
  out.used = in.size() - z.avail_in;
  inflateEnd(&z);
  return out;
}

bool isPrefix(const Bytes& a, const Bytes& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whichever inflater the build has (ISA-L or zlib), the filter decodes as
// zlib does: every kind of block and window, in source reads of one byte
// (the inflater's bit buffer then holds bytes of earlier reads when the
// data end) and in large ones, with a second stream after the first left
// unused; cut short or damaged, it ends in damage, having given no byte
// zlib would not.
// The inflaters FlateDecode can use in this build, and the choice of one
// for the filters opened next.
std::vector<bool> inflaters() {
#if EPS_HAVE_ISAL
  // Where the build has ISA-L's headers, its library must load.
  EXPECT_NE(psf::isalCalls(), nullptr);
  return {true, false};
#else
  return {false};
#endif
}

void useIsal(bool use) {
#if EPS_HAVE_ISAL
  psf::flateUseIsal(use);
#else
  (void)use;
#endif
}

TEST_F(PsFilters, FlateDecodesAsZlibDoesOnEveryKindOfStream) {
  // Larger than the largest window, so that matches reach across it.
  const Bytes image = imageLikeBytes(70000, 12);
  const Bytes noise = randomBytes(40000, 13);
  const Bytes runs(50000, 'x');
  struct Made {
    std::string what;
    Bytes stream;
    size_t size;  // of the data
  };
  std::vector<Made> streams = {
      {"stored", zlibStream(image, 0, 15, Z_DEFAULT_STRATEGY), image.size()},
      {"stored noise, flushed", zlibStream(noise, 0, 15, Z_DEFAULT_STRATEGY, 20000), noise.size()},
      {"fixed", zlibStream(image, 6, 15, Z_FIXED), image.size()},
      {"dynamic", zlibStream(image, 9, 15, Z_DEFAULT_STRATEGY), image.size()},
      {"dynamic, flushed", zlibStream(image, 6, 15, Z_DEFAULT_STRATEGY, 777), image.size()},
      {"huffman only", zlibStream(noise, 6, 15, Z_HUFFMAN_ONLY), noise.size()},
      {"runs", zlibStream(runs, 6, 15, Z_RLE), runs.size()},
      {"one long run", zlibStream(runs, 9, 15, Z_DEFAULT_STRATEGY), runs.size()},
      {"zeros", zlibStream(Bytes(99450, 0), 6, 15, Z_DEFAULT_STRATEGY), 99450},
      {"empty", zlibStream({}, 6, 15, Z_DEFAULT_STRATEGY), 0},
      {"small", zlibStream(Bytes(image.begin(), image.begin() + 3000), 9, 15, Z_DEFAULT_STRATEGY),
       3000},
  };
  for (int bits = 9; bits <= 15; ++bits)
    streams.push_back({"window bits " + std::to_string(bits),
                       zlibStream(image, 6, bits, Z_DEFAULT_STRATEGY), image.size()});
  const Bytes second = zlibStream(noise, 1, 15, Z_DEFAULT_STRATEGY);
  // Under each inflater the build has: ISA-L where it loads, and zlib.
  for (const bool isal : inflaters()) {
    useIsal(isal);
    SCOPED_TRACE(isal ? "ISA-L" : "zlib");
    for (const Made& m : streams) {
      SCOPED_TRACE(m.what);
      const ZlibDecode whole = zlibDecode(m.stream);
      ASSERT_TRUE(whole.ended);
      ASSERT_EQ(whole.bytes.size(), m.size);
      Bytes two = m.stream;
      two.insert(two.end(), second.begin(), second.end());
      for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{4099, 1},
                                        std::pair{7, 3}, std::pair{1 << 20, 5}}) {
        // The inflater is called for every byte in source chunks of one or
        // three, too slow under valgrind but on the small streams.
        if (chunk < 8 && RUNNING_ON_VALGRIND && m.size > 5000) continue;
        SCOPED_TRACE("reads of " + std::to_string(read) + ", chunks of " + std::to_string(chunk));
        const Decoded d = decodeOne("FlateDecode", two, {}, read, chunk);
        EXPECT_EQ(d.result, PS_STREAM_END);
        EXPECT_EQ(d.bytes, whole.bytes);
        EXPECT_EQ(d.unused + (two.size() - d.sourceRead), second.size());
      }
      // The stream alone, its source ending with it: the inflater may have
      // taken the last bytes whole and still have much to write from them
      // (a long run), over reads shorter than that.
      for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{510, 1 << 30},
                                        std::pair{7, 3}}) {
        if (chunk < 8 && RUNNING_ON_VALGRIND && m.size > 5000) continue;
        SCOPED_TRACE("alone, reads of " + std::to_string(read));
        const Decoded d = decodeOne("FlateDecode", m.stream, {}, read, chunk);
        EXPECT_EQ(d.result, PS_STREAM_END);
        EXPECT_EQ(d.bytes, whole.bytes);
      }
      for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, m.stream.size() / 3,
                               m.stream.size() / 2 + 1, m.stream.size() - 5,
                               m.stream.size() - 4, m.stream.size() - 1}) {
        if (cut >= m.stream.size()) continue;
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes shortened(m.stream.begin(), m.stream.begin() + static_cast<long>(cut));
        for (const int32_t chunk : {1 << 30, 1}) {
          // A byte a read only where the cut is near the end of the data.
          if (chunk == 1 && (cut + 8 < m.stream.size() || (RUNNING_ON_VALGRIND && m.size > 5000)))
            continue;
          const Decoded d = decodeOne("FlateDecode", shortened, {}, 65536, chunk);
          EXPECT_EQ(d.result, PS_STREAM_ERROR);
          EXPECT_TRUE(isPrefix(d.bytes, whole.bytes));
        }
      }
      for (const size_t at : {size_t{2}, size_t{3}, m.stream.size() / 4, m.stream.size() / 2,
                              m.stream.size() - 6}) {
        if (at + 4 >= m.stream.size()) continue;
        Bytes bad = m.stream;
        bad[at] ^= 0x24;
        const ZlibDecode z = zlibDecode(bad);
        SCOPED_TRACE("damage at " + std::to_string(at));
        const Decoded d = decodeOne("FlateDecode", bad);
        // zlib refuses it: so does the filter, and what either made before
        // is the same decode, one a prefix of the other.
        EXPECT_EQ(d.result, z.ended ? PS_STREAM_END : PS_STREAM_ERROR);
        EXPECT_TRUE(isPrefix(d.bytes, z.bytes) || isPrefix(z.bytes, d.bytes));
      }
    }
  }
  useIsal(true);
}

TEST(PsAdler32, MatchesZlibForEveryLengthStartAndSeed) {
  // Lengths around the vector step and the reduction interval, bytes of
  // 255 (the largest sums) and of noise, and running checksums carried on.
  std::mt19937 rng(5);
  Bytes noise(200000), full(200000, 255);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (const Bytes* bytes : {&noise, &full}) {
    for (const size_t length : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{63},
                                size_t{64}, size_t{65}, size_t{5551}, size_t{5552},
                                size_t{5553}, size_t{11104}, size_t{65536}, size_t{199999}}) {
      for (const size_t start : {size_t{0}, size_t{1}, size_t{17}}) {
        if (start + length > bytes->size()) continue;
        const uint8_t* p = bytes->data() + start;
        for (const uint32_t seed : {1u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
          SCOPED_TRACE(std::to_string(length) + " bytes from " + std::to_string(start));
          EXPECT_EQ(psf::adler32Update(seed, p, length),
                    adler32(seed, p, static_cast<uInt>(length)));
        }
      }
    }
  }
}

// zlib's own inflate of a whole stream: the size it inflates to, and the
// bytes themselves where `keep` is given.
uint64_t inflateWhole(const Bytes& in, Bytes* keep = nullptr) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  Bytes buffer(1 << 20);
  int r;
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    r = inflate(&z, Z_NO_FLUSH);
    if (keep) keep->insert(keep->end(), buffer.begin(), buffer.end() - z.avail_out);
  } while (r == Z_OK);
  EXPECT_EQ(r, Z_STREAM_END);
  const uint64_t total = z.total_out;
  inflateEnd(&z);
  return total;
}

// A stream of 1 GiB of zeros, deflated twice: a few KiB.  The inner
// stream is made from the deflate of the first two MiB with a sync flush
// after each: from the second on, every MiB's code is the same, so it is
// repeated, and the checksum of the whole is put at its end.
Bytes flateBomb() {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const Bytes zeros(1 << 20, 0);
  auto chunk = [&](int flush) {
    Bytes out(1 << 16);
    z.next_in = const_cast<uint8_t*>(zeros.data());
    z.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  Bytes inner = chunk(Z_SYNC_FLUSH);
  const Bytes repeated = chunk(Z_SYNC_FLUSH);
  EXPECT_EQ(chunk(Z_SYNC_FLUSH), repeated);
  for (int i = 1; i < 1024; ++i) inner.insert(inner.end(), repeated.begin(), repeated.end());
  Bytes last = chunk(Z_FINISH);
  deflateEnd(&z);
  last.resize(last.size() - 4);
  inner.insert(inner.end(), last.begin(), last.end());
  const uLong one = adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()));
  uLong all = one;
  for (int i = 1; i < 1024; ++i) all = adler32_combine(all, one, 1 << 20);
  for (const int shift : {24, 16, 8, 0}) inner.push_back(static_cast<uint8_t>(all >> shift));
  return deflateBytes(inner, 9);
}

TEST_F(PsFilters, AFlateBombStopsAtTheOutputLimitAtOnce) {
  const Bytes bomb = flateBomb();
  EXPECT_LT(bomb.size(), 4096u);
  // That it is one (zlib's own inflate of the whole takes a second or two,
  // too long under valgrind, where the bound below is what counts).
  if (!RUNNING_ON_VALGRIND) {
    Bytes inner;
    inflateWhole(bomb, &inner);
    EXPECT_EQ(inflateWhole(inner), uint64_t{1} << 30);
  }
  // The chain gives the limit's worth and stops: the inner filter, which
  // has no limit of its own, is read only as far as the outer one needs.
  const uint64_t limit = 16u << 20;
  const Decoded d = decodeChain({{"FlateDecode", {}}, {"FlateDecode", {}}}, bomb, 65536,
                                1 << 30, limit);
  EXPECT_EQ(d.result, PS_STREAM_LIMIT);
  EXPECT_EQ(d.bytes.size(), limit);
  EXPECT_EQ(d.bytes, Bytes(limit, 0));
}

// ---- Predictors ---------------------------------------------------------

PsFilterParams predictorParams(int32_t predictor, int32_t colors, int32_t bpc,
                               int32_t columns) {
  PsFilterParams p{};
  p.hasPredictor = p.hasColors = p.hasBitsPerComponent = p.hasColumns = true;
  p.predictor = predictor;
  p.colors = colors;
  p.bitsPerComponent = bpc;
  p.columns = columns;
  return p;
}

TEST_F(PsFilters, PredictorsUndoPngAndTiffDifferencingForEveryShape) {
  struct Shape {
    int32_t colors, bpc, columns;
  };
  const Shape shapes[] = {{1, 8, 1},  {1, 8, 61}, {3, 8, 7},  {4, 8, 17}, {1, 1, 61},
                          {1, 2, 13}, {3, 4, 7},  {1, 16, 9}, {3, 16, 5}, {2, 8, 1000}};
  for (const Shape& sh : shapes) {
    const size_t rowBytes =
        (static_cast<size_t>(sh.colors * sh.bpc * sh.columns) + 7) / 8;
    const size_t bpp = std::max<size_t>(1, static_cast<size_t>(sh.colors * sh.bpc + 7) / 8);
    for (const size_t rows : {size_t{1}, size_t{23}}) {
      // A whole number of rows, then one with a final partial row.
      for (const size_t extra : {size_t{0}, rowBytes / 2}) {
        const Bytes raw = imageLikeBytes(rows * rowBytes + extra, static_cast<uint32_t>(rows + rowBytes));
        SCOPED_TRACE(std::to_string(sh.colors) + " colours, " + std::to_string(sh.bpc) +
                     " bits, " + std::to_string(sh.columns) + " columns, " +
                     std::to_string(raw.size()) + " bytes");
        for (const int32_t png : {10, 11, 12, 13, 14, 15}) {
          const std::vector<int> types =
              png == 15 ? std::vector<int>{0, 1, 2, 3, 4, 4, 2} : std::vector<int>{png - 10};
          const Bytes filtered = pngFilter(raw, rowBytes, bpp, types);
          const PsFilterParams params = predictorParams(png, sh.colors, sh.bpc, sh.columns);
          const Decoded f = decodeOne("FlateDecode", deflateBytes(filtered), params, 3);
          EXPECT_EQ(f.result, PS_STREAM_END);
          EXPECT_EQ(f.bytes, raw) << "PNG predictor " << png;
          const Decoded l = decodeOne("LZWDecode", encodeLzw(filtered, 1), params, 4096);
          EXPECT_EQ(l.bytes, raw) << "PNG predictor " << png << " under LZW";
        }
        const Bytes diff = tiffDifference(raw, rowBytes, sh.colors, sh.bpc);
        const PsFilterParams params = predictorParams(2, sh.colors, sh.bpc, sh.columns);
        for (const int32_t read : {1, 65536}) {
          const Decoded f = decodeOne("FlateDecode", deflateBytes(diff), params, read);
          EXPECT_EQ(f.result, PS_STREAM_END);
          EXPECT_EQ(f.bytes, raw) << "TIFF predictor";
        }
      }
    }
  }
}

TEST_F(PsFilters, PredictorParametersOutOfRangeAreRefused) {
  const PsFilterParams bad[] = {
      predictorParams(3, 1, 8, 1),  predictorParams(16, 1, 8, 1),
      predictorParams(0, 1, 8, 1),  predictorParams(10, 0, 8, 1),
      predictorParams(10, 1, 3, 1), predictorParams(10, 1, 8, 0),
      predictorParams(2, 1, 32, 1), predictorParams(10, 256, 16, 1 << 30),
      predictorParams(12, -1, 8, 10),
  };
  for (const PsFilterParams& p : bad) {
    for (const char* name : {"FlateDecode", "LZWDecode"}) {
      EXPECT_EQ(decodeOne(name, Bytes{}, p).result, 100 + PS_FILTER_BAD_PARAM)
          << name << " predictor " << p.predictor << " colors " << p.colors << " bpc "
          << p.bitsPerComponent << " columns " << p.columns;
    }
  }
  EXPECT_EQ(decodeOne("LZWDecode", Bytes{}, earlyChange(2)).result, 100 + PS_FILTER_BAD_PARAM);
  // A PNG row whose tag names no filter.
  const Decoded tag = decodeOne("FlateDecode", deflateBytes(Bytes{0, 1, 2, 7, 1, 2}),
                                predictorParams(10, 1, 8, 2));
  EXPECT_EQ(tag.result, PS_STREAM_ERROR);
  EXPECT_EQ(tag.bytes, (Bytes{1, 2}));
}

// ---- SubFileDecode and ReusableStreamDecode -----------------------------

PsFilterParams subFile(int64_t count, const std::string* string) {
  PsFilterParams p{};
  p.subFileCount = count;
  if (string) {
    p.subFileString = reinterpret_cast<const uint8_t*>(string->data());
    p.subFileStringLength = static_cast<int32_t>(string->size());
  }
  return p;
}

TEST_F(PsFilters, SubFileEndsByCountOrStringAndLeavesTheSourceAfterIt) {
  const std::string none;
  const std::string mark = "%%EndData";
  const std::string aab = "aab";
  struct Case {
    std::string input;
    int64_t count;
    const std::string* string;
    std::string output;
    size_t consumed;  // source bytes the filter took in all
  };
  const Case cases[] = {
      {"0123456789", 4, &none, "0123", 4},
      {"0123456789", 0, &none, "0123456789", 10},
      {"0123", 9, &none, "0123", 4},
      {"ab%%EndDatacd", 0, &mark, "ab", 11},
      {"ab%%EndDatacd%%EndDataef", 1, &mark, "ab%%EndDatacd", 22},
      {"ab%%EndDatacd%%EndDataef", 5, &mark, "ab%%EndDatacd%%EndDataef", 24},
      {"%%End%%EndDat%%EndData!", 0, &mark, "%%End%%EndDat", 22},
      {"ab%%EndDat", 0, &mark, "ab%%EndDat", 10},
      {"aaab", 0, &aab, "a", 4},
      {"aabaaabx", 1, &aab, "aaba", 7},
      {"xaaaaaaaa", 0, &aab, "xaaaaaaaa", 9},
  };
  for (const Case& c : cases) {
    for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1, 1},
                                      std::pair{2, 3}}) {
      SCOPED_TRACE("\"" + c.input + "\", count " + std::to_string(c.count) + ", string \"" +
                   *c.string + "\", reads of " + std::to_string(read));
      const Decoded d = decodeOne("SubFileDecode", bytesOf(c.input),
                                  subFile(c.count, c.string), read, chunk);
      EXPECT_EQ(d.result, PS_STREAM_END);
      EXPECT_EQ(testhost::toText(d.bytes), c.output);
      EXPECT_EQ(d.sourceRead - d.unused, c.consumed);
    }
  }
  // Random text with marks, against a plain search.
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const size_t len = rng() % 200;
    for (size_t k = 0; k < len; ++k) text += "abc"[rng() % 3];
    const std::string pat = text.substr(rng() % (len + 1), 1 + rng() % 4);
    if (pat.empty()) continue;
    const int64_t count = rng() % 3;
    size_t from = 0, found = std::string::npos;
    for (int64_t k = 0; k <= count; ++k) {
      found = text.find(pat, from);
      if (found == std::string::npos) break;
      from = found + pat.size();
    }
    const std::string expect = found == std::string::npos ? text : text.substr(0, found);
    const Decoded d = decodeOne("SubFileDecode", bytesOf(text), subFile(count, &pat), 1 + i % 5, 1 + i % 3);
    EXPECT_EQ(testhost::toText(d.bytes), expect) << text << " / " << pat << " / " << count;
  }
  EXPECT_EQ(decodeOne("SubFileDecode", Bytes{}, subFile(-1, &none)).result,
            100 + PS_FILTER_BAD_PARAM);
}

TEST_F(PsFilters, ReusableStreamHoldsItsSourceAndGivesItAgainAfterReset) {
  const Bytes data = imageLikeBytes(300000, 8);
  const Bytes input = bytesOf(encode85(deflateBytes(data), 64));
  PsBudget budget{64u << 20, 1u << 20};  // steps for the source bytes the filters take
  MemSource src{{&MEM_OPS, nullptr}, &input, 0, 1000, PS_STREAM_END, 0};
  int32_t error = 0;
  const PsFilterParams none{};
  PsStream* a85 = psOpenDecodeFilter("ASCII85Decode", 13, &none, &src.head, NO_LIMIT,
                                     &budget, &error);
  PsStream* fl = psOpenDecodeFilter("FlateDecode", 11, &none, a85, NO_LIMIT, &budget, &error);
  const uint64_t beforeHold = budget.bytesLeft;
  PsStream* re = psOpenDecodeFilter("ReusableStreamDecode", 20, &none, fl, NO_LIMIT,
                                    &budget, &error);
  ASSERT_NE(re, nullptr);
  // Held now, charged to the budget; the source is spent.
  EXPECT_LT(budget.bytesLeft, beforeHold - data.size());
  EXPECT_EQ(src.pos, input.size());
  ASSERT_NE(re->ops->reset, nullptr);
  EXPECT_EQ(a85->ops->reset, nullptr);
  for (const int32_t read : {65536, 777, 1}) {
    Bytes got;
    uint8_t buffer[65536];
    int32_t r;
    while ((r = re->ops->read(re, buffer, read)) > 0) got.insert(got.end(), buffer, buffer + r);
    EXPECT_EQ(r, PS_STREAM_END);
    EXPECT_EQ(got, data);
    EXPECT_EQ(re->ops->reset(re), 0);
  }
  re->ops->destroy(re, &budget);
  fl->ops->destroy(fl, &budget);
  a85->ops->destroy(a85, &budget);
  EXPECT_EQ(budget.bytesLeft, 64u << 20);

  // Bounded by the output limit, and by the budget.
  const Decoded cut = decodeChain({{"ReusableStreamDecode", {}}}, data, 4096, 1000, 1000);
  EXPECT_EQ(cut.result, PS_STREAM_LIMIT);
  EXPECT_EQ(cut.bytes, Bytes(data.begin(), data.begin() + 1000));
  const Decoded exact = decodeChain({{"ReusableStreamDecode", {}}}, data, 4096, 999, data.size());
  EXPECT_EQ(exact.result, PS_STREAM_END);
  EXPECT_EQ(exact.bytes, data);
  const Decoded failed = decodeChain({{"ReusableStreamDecode", {}}}, data, 4096, 999, NO_LIMIT,
                                     PS_STREAM_ERROR);
  EXPECT_EQ(failed.result, PS_STREAM_ERROR);
  EXPECT_EQ(failed.bytes, data);
  PsBudget small{100000, 10};
  MemSource again{{&MEM_OPS, nullptr}, &data, 0, 1 << 30, PS_STREAM_END, 0};
  EXPECT_EQ(psOpenDecodeFilter("ReusableStreamDecode", 20, &none, &again.head, NO_LIMIT,
                               &small, &error), nullptr);
  EXPECT_EQ(error, PS_FILTER_NO_MEMORY);
  EXPECT_EQ(small.bytesLeft, 100000u);
}

TEST_F(PsFilters, LongChainsStream) {
  // Eight stages, encoded inside out, read a byte at a time and whole.
  const Bytes data = imageLikeBytes(50000, 12);
  Bytes coded = deflateBytes(data);
  coded = bytesOf(encodeHex(coded, true, 64));
  coded = encodeLzw(coded, 1);
  coded = bytesOf(encode85(coded, 75));
  coded = encodeRunLength(coded);
  coded = deflateBytes(coded);
  coded = bytesOf(encode85(coded, 0));
  coded = bytesOf(encodeHex(coded, false, 0));
  const std::string none;
  const std::vector<Stage> chain = {{"ASCIIHexDecode", {}}, {"ASCII85Decode", {}},
                                    {"FlateDecode", {}},    {"RunLengthDecode", {}},
                                    {"ASCII85Decode", {}},  {"LZWDecode", {}},
                                    {"ASCIIHexDecode", {}}, {"FlateDecode", {}},
                                    {"SubFileDecode", subFile(0, &none)}};
  for (const int32_t read : {1, 4096}) {
    const Decoded d = decodeChain(chain, coded, read, 13);
    EXPECT_EQ(d.result, PS_STREAM_END);
    EXPECT_EQ(d.bytes, data);
  }
}

// ---- DCTDecode -----------------------------------------------------------

struct JpegShape {
  int width, height, components;
  J_COLOR_SPACE in, stored;  // stored: the JPEG's own colour space
  bool jfif, adobe, progressive;
};

Bytes encodeJpeg(const JpegShape& shape, const Bytes& samples) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(shape.width);
  c.image_height = static_cast<JDIMENSION>(shape.height);
  c.input_components = shape.components;
  c.in_color_space = shape.in;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, shape.stored);
  jpeg_set_quality(&c, 90, TRUE);
  c.write_JFIF_header = shape.jfif ? TRUE : FALSE;
  c.write_Adobe_marker = shape.adobe ? TRUE : FALSE;
  if (shape.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(shape.width * shape.components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(samples.data() + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// libjpeg's own decode, with its own choice of colours unless told one.
Bytes referenceDecode(const Bytes& jpeg, J_COLOR_SPACE stored = JCS_UNKNOWN,
                      J_COLOR_SPACE out = JCS_UNKNOWN) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  if (stored != JCS_UNKNOWN) c.jpeg_color_space = stored;
  if (out != JCS_UNKNOWN) c.out_color_space = out;
  jpeg_start_decompress(&c);
  Bytes pixels(static_cast<size_t>(c.output_width) * c.output_height *
               static_cast<size_t>(c.output_components));
  const size_t stride = static_cast<size_t>(c.output_width) * static_cast<size_t>(c.output_components);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = pixels.data() + c.output_scanline * stride;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return pixels;
}

PsFilterParams colorTransform(int32_t t) {
  PsFilterParams p{};
  p.hasColorTransform = true;
  p.colorTransform = t;
  return p;
}

TEST_F(PsFilters, DctMatchesLibjpegsOwnDecodeInEveryColourSetUp) {
  struct Case {
    const char* what;
    JpegShape shape;
    PsFilterParams params;
    J_COLOR_SPACE refStored, refOut;  // how libjpeg is told to decode it
  };
  const PsFilterParams none{};
  const Case cases[] = {
      {"grey", {61, 17, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, true, false, false}, none,
       JCS_UNKNOWN, JCS_UNKNOWN},
      {"JFIF YCbCr", {61, 17, 3, JCS_RGB, JCS_YCbCr, true, false, false}, none, JCS_UNKNOWN,
       JCS_UNKNOWN},
      {"progressive", {100, 37, 3, JCS_RGB, JCS_YCbCr, true, false, true}, none, JCS_UNKNOWN,
       JCS_UNKNOWN},
      {"Adobe RGB, no transform", {33, 9, 3, JCS_RGB, JCS_RGB, false, true, false}, none,
       JCS_UNKNOWN, JCS_UNKNOWN},
      {"Adobe marker over ColorTransform 1", {33, 9, 3, JCS_RGB, JCS_RGB, false, true, false},
       colorTransform(1), JCS_UNKNOWN, JCS_UNKNOWN},
      {"Adobe YCbCr over ColorTransform 0", {33, 9, 3, JCS_RGB, JCS_YCbCr, false, true, false},
       colorTransform(0), JCS_UNKNOWN, JCS_UNKNOWN},
      {"Adobe CMYK", {19, 23, 4, JCS_CMYK, JCS_CMYK, false, true, false}, none, JCS_UNKNOWN,
       JCS_UNKNOWN},
      {"Adobe YCCK", {19, 23, 4, JCS_CMYK, JCS_YCCK, false, true, true}, none, JCS_UNKNOWN,
       JCS_UNKNOWN},
      {"no marker, ColorTransform 0", {40, 8, 3, JCS_RGB, JCS_YCbCr, false, false, false},
       colorTransform(0), JCS_YCbCr, JCS_YCbCr},
      {"no marker, ColorTransform 1", {40, 8, 3, JCS_RGB, JCS_YCbCr, false, false, false},
       colorTransform(1), JCS_YCbCr, JCS_RGB},
      {"no marker, 4 components, ColorTransform 1",
       {40, 8, 4, JCS_CMYK, JCS_YCCK, false, false, false}, colorTransform(1), JCS_YCCK, JCS_CMYK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes samples = imageLikeBytes(
        static_cast<size_t>(c.shape.width * c.shape.height * c.shape.components), 21);
    const Bytes jpeg = encodeJpeg(c.shape, samples);
    const Bytes reference = referenceDecode(jpeg, c.refStored, c.refOut);
    ASSERT_EQ(reference.size(), samples.size());
    for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1, 7},
                                      std::pair{1000, 1}}) {
      const Decoded d = decodeOne("DCTDecode", jpeg, c.params, read, chunk);
      EXPECT_EQ(d.result, PS_STREAM_END);
      EXPECT_EQ(d.bytes, reference);
    }
  }
  // Inverted Adobe CMYK (as Photoshop writes it) comes out as stored.
  const JpegShape cmyk{16, 16, 4, JCS_CMYK, JCS_CMYK, false, true, false};
  Bytes inverted = imageLikeBytes(16 * 16 * 4, 5);
  for (auto& b : inverted) b = static_cast<uint8_t>(255 - b);
  const Bytes jpeg = encodeJpeg(cmyk, inverted);
  EXPECT_EQ(decodeOne("DCTDecode", jpeg).bytes, referenceDecode(jpeg));
}

TEST_F(PsFilters, DctStopsCleanlyAndSilentlyOnDamagedJpegs) {
  const JpegShape rgb{64, 48, 3, JCS_RGB, JCS_YCbCr, true, false, false};
  const Bytes jpeg = encodeJpeg(rgb, imageLikeBytes(64 * 48 * 3, 2));
  const Bytes reference = referenceDecode(jpeg);
  testing::internal::CaptureStderr();

  Bytes tail = jpeg;
  tail.insert(tail.end(), {'%', '%', 'E', 'O', 'F'});
  const Decoded after = decodeOne("DCTDecode", tail);
  EXPECT_EQ(after.result, PS_STREAM_END);
  EXPECT_EQ(after.unused, 5u);

  // Truncated: the rows before the cut, then an error.
  const Decoded cut = decodeOne("DCTDecode", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)), {}, 100);
  EXPECT_EQ(cut.result, PS_STREAM_ERROR);
  EXPECT_LT(cut.bytes.size(), reference.size());
  EXPECT_EQ(cut.bytes, Bytes(reference.begin(), reference.begin() + static_cast<long>(cut.bytes.size())));
  EXPECT_EQ(decodeOne("DCTDecode", Bytes{}).result, PS_STREAM_ERROR);
  EXPECT_EQ(decodeOne("DCTDecode", bytesOf("\xff\xd8 not a jpeg at all")).result, PS_STREAM_ERROR);
  for (uint32_t seed = 0; seed < 50; ++seed) {
    Bytes damaged = jpeg;
    std::mt19937 rng(seed);
    for (int k = 0; k < 8; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    // Ends, whatever it gives: decodeChain and the fixture check that
    // nothing is left held.
    decodeOne("DCTDecode", damaged);
  }

  // A header that claims 65000 × 65000: progressive, it needs far more
  // than the budget; sequential, it stops at the output limit.
  for (const bool progressive : {true, false}) {
    JpegShape small{8, 8, 3, JCS_RGB, JCS_YCbCr, true, false, progressive};
    Bytes huge = encodeJpeg(small, imageLikeBytes(8 * 8 * 3, 1));
    for (size_t i = 0; i + 8 < huge.size(); ++i) {
      if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
        huge[i + 5] = huge[i + 7] = 0xFD;
        huge[i + 6] = huge[i + 8] = 0xE8;
        break;
      }
    }
    const Decoded d = decodeChain({{"DCTDecode", {}}}, huge, 65536, 1 << 30, 1 << 20);
    EXPECT_EQ(d.result, PS_STREAM_LIMIT) << (progressive ? "progressive" : "sequential");
    EXPECT_LE(d.bytes.size(), size_t{1} << 20);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(decodeOne("DCTDecode", jpeg, colorTransform(2)).result, 100 + PS_FILTER_BAD_PARAM);
}

// ---- CCITTFaxDecode --------------------------------------------------------

// A bilevel picture of runs of every length (1 = black), rows of
// (columns + 7) / 8 bytes with the bits past the width clear.
Bytes faxPicture(int columns, int rows, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t stride = (static_cast<size_t>(columns) + 7) / 8;
  Bytes bits(stride * static_cast<size_t>(rows), 0);
  for (int y = 0; y < rows; ++y) {
    int x = 0;
    bool black = rng() % 2;
    while (x < columns) {
      // Short runs, long ones, and now and then one past 2560.
      const auto pick = static_cast<uint32_t>(rng() % 10);
      int run = pick < 6 ? 1 + static_cast<int>(rng() % 20)
                : pick < 9 ? static_cast<int>(rng() % 400)
                           : 2000 + static_cast<int>(rng() % 1500);
      // Every few rows repeats the one above, as 2-D coding likes.
      if (y > 0 && rng() % 3 == 0) {
        std::copy(bits.begin() + static_cast<long>((y - 1) * stride),
                  bits.begin() + static_cast<long>(y * stride),
                  bits.begin() + static_cast<long>(y * stride));
        break;
      }
      for (int i = 0; i < run && x < columns; ++i, ++x)
        if (black) bits[static_cast<size_t>(y) * stride + static_cast<size_t>(x) / 8] |=
                       static_cast<uint8_t>(0x80 >> (x % 8));
      black = !black;
    }
  }
  return bits;
}

// The picture coded by libtiff's fax codec: the strip's bytes.
Bytes faxEncode(const std::string& path, const Bytes& bits, int columns, int rows,
                uint16_t compression, uint32_t group3Options) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(columns));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, group3Options);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows));
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const size_t stride = (static_cast<size_t>(columns) + 7) / 8;
  Bytes row(stride);
  for (int y = 0; y < rows; ++y) {
    std::copy(bits.begin() + static_cast<long>(y * stride),
              bits.begin() + static_cast<long>((y + 1) * stride), row.begin());
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
  }
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(t, nullptr);
  const tmsize_t size = TIFFRawStripSize(t, 0);
  Bytes raw(static_cast<size_t>(size));
  EXPECT_EQ(TIFFReadRawStrip(t, 0, raw.data(), size), size);
  TIFFClose(t);
  return raw;
}

// What the filter gives for the picture: its bits as they are with
// BlackIs1, inverted (0 black) without, and the bits past the width white.
Bytes faxExpected(const Bytes& bits, int columns, bool blackIs1) {
  Bytes out = bits;
  const size_t stride = (static_cast<size_t>(columns) + 7) / 8;
  const auto pad = static_cast<uint8_t>(columns % 8 ? 0xFF >> (columns % 8) : 0);
  for (size_t i = 0; i < out.size(); ++i) {
    if (!blackIs1) out[i] = static_cast<uint8_t>(~out[i]);
    if (i % stride == stride - 1 && !blackIs1) out[i] |= pad;
    if (i % stride == stride - 1 && blackIs1) out[i] &= static_cast<uint8_t>(~pad);
  }
  return out;
}

struct FaxCoding {
  const char* what;
  uint16_t compression;
  uint32_t options;
  int32_t k;
  bool endOfLine, byteAlign, endOfBlock;
};

const FaxCoding FAX_CODINGS[] = {
    {"G4", COMPRESSION_CCITTFAX4, 0, -1, false, false, true},
    {"G3 1-D", COMPRESSION_CCITTFAX3, 0, 0, true, false, true},
    {"G3 1-D, fill", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, 0, true, true, true},
    {"G3 2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 4, true, false, true},
    {"G3 2-D, fill", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 1, true,
     true, true},
    {"modified Huffman, byte rows", COMPRESSION_CCITTRLE, 0, 0, false, true, false},
};

PsFilterParams faxParams(const FaxCoding& c, int32_t columns, int32_t rows, bool blackIs1) {
  PsFilterParams p{};
  p.hasK = p.hasColumns = p.hasEndOfLine = p.hasEncodedByteAlign = p.hasEndOfBlock =
      p.hasBlackIs1 = true;
  p.k = c.k;
  p.columns = columns;
  p.endOfLine = c.endOfLine;
  p.encodedByteAlign = c.byteAlign;
  p.endOfBlock = c.endOfBlock;
  p.blackIs1 = blackIs1;
  if (rows > 0) {
    p.hasRows = true;
    p.rows = rows;
  }
  return p;
}

TEST_F(PsFilters, FaxDecodesWhatLibtiffEncodesInEveryCoding) {
  TIFFSetWarningHandler(nullptr);
  for (const auto& [columns, rows] : {std::pair{7, 3}, std::pair{61, 17}, std::pair{1728, 40},
                                      std::pair{3001, 25}}) {
    const Bytes bits = faxPicture(columns, rows, static_cast<uint32_t>(columns));
    for (const FaxCoding& c : FAX_CODINGS) {
      const Bytes coded = faxEncode(dir.path("fax.tif"), bits, columns, rows, c.compression,
                                    c.options);
      for (const bool blackIs1 : {false, true}) {
        // Rows is needed only where no end-of-block mark ends the data.
        const PsFilterParams params = faxParams(c, columns, c.endOfBlock ? 0 : rows, blackIs1);
        for (const auto& [read, chunk] : {std::pair{65536, 1 << 30}, std::pair{1, 1},
                                          std::pair{333, 5}}) {
          SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(columns) + " × " +
                       std::to_string(rows) + (blackIs1 ? ", BlackIs1" : "") + ", reads of " +
                       std::to_string(read) + ", chunks of " + std::to_string(chunk));
          const Decoded d = decodeOne("CCITTFaxDecode", coded, params, read, chunk);
          EXPECT_EQ(d.result, PS_STREAM_END);
          EXPECT_EQ(d.bytes, faxExpected(bits, columns, blackIs1));
        }
      }
      // Rows cuts the data short; so does the end of the source between rows.
      PsFilterParams some = faxParams(c, columns, 2, false);
      const Decoded two = decodeOne("CCITTFaxDecode", coded, some);
      EXPECT_EQ(two.result, PS_STREAM_END);
      const Bytes all = faxExpected(bits, columns, false);
      EXPECT_EQ(two.bytes, Bytes(all.begin(), all.begin() + static_cast<long>(2 * ((columns + 7) / 8))));
    }
  }
}

TEST_F(PsFilters, FaxDecodesWhatPbmtog3Writes) {
  // netpbm's Group 3 encoder: 1-D rows, each after an EOL, and RTC.
  const int columns = 1001, rows = 21;
  const Bytes bits = faxPicture(columns, rows, 17);
  std::string pbm = "P4 " + std::to_string(columns) + " " + std::to_string(rows) + "\n";
  pbm.append(bits.begin(), bits.end());
  testhost::writeFile(dir.path("in.pbm"), pbm);
  const std::string command = "pbmtog3 -nofixedwidth '" + dir.path("in.pbm") + "' > '" +
                              dir.path("out.g3") + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes g3 = testhost::readFile(dir.path("out.g3"));
  const FaxCoding coding{"G3", 0, 0, 0, true, false, true};
  const Decoded d = decodeOne("CCITTFaxDecode", g3, faxParams(coding, columns, 0, true), 100);
  EXPECT_EQ(d.result, PS_STREAM_END);
  EXPECT_EQ(d.bytes, faxExpected(bits, columns, true));
}

TEST_F(PsFilters, FaxRowsLongerThanColumnsAreAnErrorNotAnOverflow) {
  const int columns = 300, rows = 12;
  const Bytes bits = faxPicture(columns, rows, 9);
  for (const FaxCoding& c : FAX_CODINGS) {
    SCOPED_TRACE(c.what);
    const Bytes coded = faxEncode(dir.path("wide.tif"), bits, columns, rows, c.compression,
                                  c.options);
    // The filter is told rows are narrower than they were coded.
    const Decoded d = decodeOne("CCITTFaxDecode", coded, faxParams(c, 100, rows, false));
    EXPECT_EQ(d.result, PS_STREAM_ERROR);
    EXPECT_LE(d.bytes.size(), static_cast<size_t>(rows) * 13);
  }
  // With EOLs and DamagedRowsBeforeError, damaged rows come out white and
  // decoding goes on at the next EOL.
  const FaxCoding& g3 = FAX_CODINGS[1];
  Bytes coded = faxEncode(dir.path("g3.tif"), bits, columns, rows, g3.compression, g3.options);
  coded[coded.size() / 2] ^= 0xFF;
  coded[coded.size() / 2 + 1] ^= 0xFF;
  PsFilterParams p = faxParams(g3, columns, rows, false);
  const Decoded strict = decodeOne("CCITTFaxDecode", coded, p);
  EXPECT_EQ(strict.result, PS_STREAM_ERROR);
  p.hasDamagedRowsBeforeError = true;
  p.damagedRowsBeforeError = 3;
  const Decoded lenient = decodeOne("CCITTFaxDecode", coded, p);
  EXPECT_EQ(lenient.result, PS_STREAM_END);
  // The damage may take an EOL with it, and the row after into the white
  // one; the rows before and after it are as coded.
  const size_t stride = (columns + 7) / 8;
  ASSERT_EQ(lenient.bytes.size() % stride, 0u);
  const size_t given = lenient.bytes.size() / stride;
  EXPECT_GE(given, static_cast<size_t>(rows - 2));
  const Bytes expected = faxExpected(bits, columns, false);
  auto rowOf = [&](const Bytes& b, size_t y) {
    return Bytes(b.begin() + static_cast<long>(y * stride),
                 b.begin() + static_cast<long>((y + 1) * stride));
  };
  for (size_t y = 0; y < 4; ++y) {
    EXPECT_EQ(rowOf(lenient.bytes, y), rowOf(expected, y)) << "row " << y;
    EXPECT_EQ(rowOf(lenient.bytes, given - 1 - y), rowOf(expected, rows - 1 - y))
        << "row " << y << " from the end";
  }

  // Noise: every coding ends, with bounded output.
  for (uint32_t seed = 0; seed < 100; ++seed) {
    const Bytes noise = randomBytes(2000, seed);
    for (const FaxCoding& c : FAX_CODINGS) {
      // Every row takes at least one bit.
      const Decoded d = decodeOne("CCITTFaxDecode", noise, faxParams(c, 64, 0, false));
      EXPECT_LE(d.bytes.size(), noise.size() * 8 * 8);
    }
  }
  PsFilterParams bad{};
  bad.hasColumns = true;
  bad.columns = 0;
  EXPECT_EQ(decodeOne("CCITTFaxDecode", Bytes{}, bad).result, 100 + PS_FILTER_BAD_PARAM);
  bad.columns = 10;
  bad.hasRows = true;
  bad.rows = -1;
  EXPECT_EQ(decodeOne("CCITTFaxDecode", Bytes{}, bad).result, 100 + PS_FILTER_BAD_PARAM);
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
