// The hex decoder on its own, from a kernel handle standing at the hex
// data: the digit rule, rows across lines and read buffers, and data that
// end early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "read/hexdecode.h"
#include "support/testhost.h"

using namespace testhost;

namespace {

// The decoding rule written out plainly, one byte at a time: only space, CR
// and LF are skipped; a digit's value is the table's; the first digit of a
// byte gives value × 16 modulo 256, the second is ORed in whole; digits the
// data do not hold are 0.
std::vector<Bytes> referenceRows(const Bytes& data, int32_t rowLength,
                                 int32_t rows) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (int32_t y = 0; y < rows; ++y) {
    Bytes row(static_cast<size_t>(rowLength > 0 ? rowLength : 0), 0);
    for (int64_t i = 0; i < 2 * static_cast<int64_t>(row.size());) {
      if (at >= data.size()) break;
      const uint8_t b = data[at++];
      if (b == ' ' || b == '\r' || b == '\n') continue;
      int v;
      if (b >= '0' && b <= '9') v = b - '0';
      else if (b >= 'A' && b <= 'F') v = b - 'A' + 10;
      else if (b >= 'a' && b <= 'f') v = b - 'a' + 10;
      else if (b < 0x41) v = (b - 48 + 256) % 256;
      else v = (b - 55 + 256) % 256;
      uint8_t& o = row[static_cast<size_t>(i / 2)];
      if (i % 2 == 0) o = static_cast<uint8_t>((v * 16) % 256);
      else o = static_cast<uint8_t>(o | v);
      ++i;
    }
    out.push_back(std::move(row));
  }
  return out;
}

using KernelTest = KernelCleanTest;

class HexDecodeTest : public KernelTest {
 protected:

  // Decodes `rows` rows of rowLength bytes from a file holding data, through
  // a read buffer of bufferSize bytes.  Each row buffer carries a sentinel
  // tail of 32 bytes that must stay untouched.
  std::vector<Bytes> decode(const Bytes& data, int32_t rowLength,
                            int32_t rows, uint32_t bufferSize) {
    const std::string name = dir.path("hex.bin");
    writeFile(name, data);
    const KrnHandle file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    EXPECT_GE(file, 0);
    Bytes buffer(bufferSize, 0);
    HexReader reader;
    hexReaderStart(&reader, file, buffer.data(), bufferSize);
    std::vector<Bytes> out;
    const size_t length = static_cast<size_t>(rowLength > 0 ? rowLength : 0);
    Bytes row(length + 32, 0xEE);
    for (int32_t y = 0; y < rows; ++y) {
      decodeHexRow(&reader, row.data(), rowLength);
      for (size_t k = length; k < row.size(); ++k)
        EXPECT_EQ(row[k], 0xEE) << "written past the row at " << k;
      out.emplace_back(row.begin(), row.begin() + static_cast<long>(length));
    }
    krnClose(file);
    return out;
  }
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(HexDecodeTest, DigitCases) {
  struct Case {
    std::string data;
    Bytes expected;
  };
  const Case cases[] = {
      {"0\r\nF", {0x0F}},
      {"ab", {0xAB}},
      {"AB", {0xAB}},
      {"0a", {0x0A}},
      {"\tF", {0x9F}},         // tab is a digit of value 217
      {"0G", {0x10}},          // 'G' is 16, ORed whole
      {"FZ", {0xF3}},          // 'Z' is 35: high half changes too
      {"g/", {0xFF}},          // 'g' is 48 (high half 0), '/' is 255
      {" \r\n\n  7 \r\n e", {0x7E}},
      {"\xFF\xFF", {0xC8}},    // 200 × 16 mod 256 = 0x80, | 0xC8
      {std::string("\0\0", 2), {0xD0}},  // 208: 0x00 | 0xD0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(bytesOf(c.data), 1, 1, 65536)[0], c.expected)
        << "data " << testing::PrintToString(c.data);
  }
}

TEST_F(HexDecodeTest, DigitsRunAcrossRowsAndLines) {
  // Rows of three bytes: a row starts mid-line, a line holds several rows,
  // a byte's two digits straddle a line end.
  const Bytes data = bytesOf("123456789A\r\nBC0\r\n0FFEE\n1\r\n");
  const std::vector<Bytes> expected = {
      {0x12, 0x34, 0x56}, {0x78, 0x9A, 0xBC}, {0x00, 0xFF, 0xEE}};
  for (uint32_t size : {1u, 2u, 3u, 5u, 65536u})
    EXPECT_EQ(decode(data, 3, 3, size), expected) << "buffer " << size;
}

// The inner loops a test can choose (hexDecodeUsePath); where the processor
// lacks AVX2 its entry runs the best loop there is, which is still checked.
constexpr int32_t PATHS[] = {HEX_PATH_SCALAR, HEX_PATH_SSE2, HEX_PATH_AVX2};

// Runs the body under one inner loop and restores the best afterwards.
struct UsePath {
  explicit UsePath(int32_t path) { hexDecodeUsePath(path); }
  ~UsePath() { hexDecodeUsePath(HEX_PATH_BEST); }
  UsePath(const UsePath&) = delete;
  UsePath& operator=(const UsePath&) = delete;
};

// Every byte value, skip bytes at several densities, rows short and long and
// read buffers from 1 byte up: each inner loop, the byte path and the
// refills must all give what the plain rule gives.
TEST_F(HexDecodeTest, MatchesPlainRuleForEveryByteValue) {
  std::mt19937 rng(7);
  for (int skipPercent : {0, 1, 10, 50}) {
    Bytes data;
    for (int n = 0; n < 20000; ++n) {
      if (static_cast<int>(rng() % 100) < skipPercent) {
        data.push_back(" \r\n"[rng() % 3]);
      } else {
        data.push_back(static_cast<uint8_t>(rng()));
      }
    }
    for (int32_t rowLength : {1, 7, 8, 9, 33, 500}) {
      const int32_t rows = 9000 / rowLength;
      const auto expected = referenceRows(data, rowLength, rows);
      for (int32_t path : PATHS) {
        const UsePath use(path);
        for (uint32_t size : {1u, 15u, 16u, 17u, 4096u, 65536u}) {
          ASSERT_EQ(decode(data, rowLength, rows, size), expected)
              << "skip " << skipPercent << "% row " << rowLength << " buffer "
              << size << " path " << path;
        }
      }
    }
  }
}

// The vector loops at every alignment: a refill at every offset modulo 32
// of the data (buffers of 32 to 64 bytes), a row end at every offset of a
// vector, and a single skip byte at every position of a vector, where an odd
// position splits a pair the byte path must finish.  The data are lines of
// digits as a writer makes them, with now and then a byte that is not hex.
TEST_F(HexDecodeTest, EveryLoopAtEveryOffset) {
  std::mt19937 rng(11);
  const char digits[] = "0123456789ABCDEFabcdef";
  Bytes lines;
  for (int n = 0; n < 3000; ++n) {
    if (n % 122 == 120) {
      lines.push_back('\r');
      lines.push_back('\n');
      ++n;
    } else if (rng() % 200 == 0) {
      lines.push_back(static_cast<uint8_t>(rng()));
    } else {
      lines.push_back(static_cast<uint8_t>(digits[rng() % 22]));
    }
  }
  for (int32_t path : PATHS) {
    const UsePath use(path);
    for (int32_t rowLength : {16, 31, 45}) {
      const int32_t rows = 1400 / rowLength;
      const auto expected = referenceRows(lines, rowLength, rows);
      for (uint32_t size = 32; size <= 64; ++size)
        ASSERT_EQ(decode(lines, rowLength, rows, size), expected)
            << "row " << rowLength << " buffer " << size << " path " << path;
    }
    for (size_t at = 0; at < 64; ++at) {
      for (uint8_t skip : {' ', '\r', '\n'}) {
        Bytes data(lines.begin(), lines.begin() + 200);
        std::replace_if(data.begin(), data.end(), [](uint8_t b) {
          return b == '\r' || b == '\n';
        }, '7');
        data.insert(data.begin() + static_cast<long>(at), skip);
        const auto expected = referenceRows(data, 90, 1);
        ASSERT_EQ(decode(data, 90, 1, 65536), expected)
            << "skip byte at " << at << " path " << path;
      }
    }
  }
}

// hexDigitPrefix under each loop: the first byte that is neither a digit
// nor a skip byte, for every byte value at every position of two vectors,
// and for runs that end (avail) at every length up to three vectors.
TEST_F(HexDecodeTest, DigitPrefixStopsAtTheFirstOtherByte) {
  const auto plainPrefix = [](const Bytes& d, size_t avail) {
    size_t i = 0;
    while (i < avail && (std::isxdigit(d[i]) || d[i] == ' ' || d[i] == '\r' ||
                         d[i] == '\n'))
      ++i;
    return i;
  };
  std::mt19937 rng(5);
  const char valid[] = "0123456789ABCDEFabcdef \r\n";
  Bytes run(100);
  for (uint8_t& b : run) b = static_cast<uint8_t>(valid[rng() % 25]);
  for (int32_t path : PATHS) {
    const UsePath use(path);
    for (size_t avail = 0; avail <= 96; ++avail)
      ASSERT_EQ(hexDigitPrefix(run.data(), avail), avail) << "path " << path;
    for (size_t at = 0; at < 64; ++at) {
      for (unsigned value = 0; value < 256; ++value) {
        Bytes d = run;
        d[at] = static_cast<uint8_t>(value);
        ASSERT_EQ(hexDigitPrefix(d.data(), 96), plainPrefix(d, 96))
            << "byte " << value << " at " << at << " path " << path;
      }
    }
  }
}

// Data that stop early: the rest of the rows are zero (not the stale bytes
// the read buffer still holds), and once the file is used up no more reads
// are made, however many rows follow.
TEST_F(HexDecodeTest, TruncatedDataGiveZeros) {
  const Bytes data = bytesOf("0011223344");
  const std::vector<Bytes> expected = {
      {0x00, 0x11, 0x22, 0x33}, {0x44, 0, 0, 0}, {0, 0, 0, 0}};
  for (uint32_t size : {1u, 4u, 6u, 65536u})
    EXPECT_EQ(decode(data, 4, 3, size), expected) << "buffer " << size;

  // A lone first digit keeps its high half.
  EXPECT_EQ(decode(bytesOf("001"), 4, 1, 65536)[0], (Bytes{0x00, 0x10, 0, 0}));

  // Only skip bytes left: ends, every row zero.
  const int32_t before = krnCallCount(KRN_FAULT_READ);
  const auto rows = decode(bytesOf(" \r\n \r\n   "), 100, 1000, 2);
  const int32_t reads = krnCallCount(KRN_FAULT_READ) - before;
  EXPECT_EQ(rows, std::vector<Bytes>(1000, Bytes(100, 0)));
  EXPECT_LE(reads, 6) << "reads after the end of the file";
}

TEST_F(HexDecodeTest, FailedReadEndsTheData) {
  // The second fill delivers nothing: what the first fill gave is decoded,
  // the rest is zero, and no further read is tried.
  const Bytes data = bytesOf("A1B2C3D4E5F6");
  krnFailNth(KRN_FAULT_READ, 2);
  const int32_t before = krnCallCount(KRN_FAULT_READ);
  const auto rows = decode(data, 2, 4, 4);
  EXPECT_EQ(krnCallCount(KRN_FAULT_READ) - before, 2);
  const std::vector<Bytes> expected = {{0xA1, 0xB2}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(rows, expected);
}

TEST_F(HexDecodeTest, RowLengthZeroOrLessDecodesNothing) {
  // The next row still starts at the first digit.
  const Bytes data = bytesOf("C0FFEE");
  const std::string name = dir.path("hex.bin");
  writeFile(name, data);
  const KrnHandle file = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  ASSERT_GE(file, 0);
  Bytes buffer(8);
  HexReader reader;
  hexReaderStart(&reader, file, buffer.data(), 8);
  uint8_t row[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  decodeHexRow(&reader, row, 0);
  decodeHexRow(&reader, row, -5);
  EXPECT_EQ(row[0], 0xEE);
  decodeHexRow(&reader, row, 3);
  EXPECT_EQ(Bytes(row, row + 4), (Bytes{0xC0, 0xFF, 0xEE, 0xEE}));
  krnClose(file);
}

}  // namespace
