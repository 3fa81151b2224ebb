// The hex raster loader: digit decoding on its own (from a kernel handle
// standing at the hex data), then fltLoad end to end.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "host/load.h"
#include "kernel/bitmapview.h"
#include "read/hexdecode.h"
#include "read/hexload.h"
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

// Every byte value, skip bytes at several densities, rows short and long and
// read buffers from 1 byte up: the vector path, the byte path and the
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
      for (uint32_t size : {1u, 15u, 16u, 17u, 4096u, 65536u}) {
        ASSERT_EQ(decode(data, rowLength, rows, size), expected)
            << "skip " << skipPercent << "% row " << rowLength << " buffer "
            << size;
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

// ---- fltLoad ---------------------------------------------------------------

// A host for fltLoad.  getFileInfo opens the named file with krnOpen, runs
// fltInfo on it and closes it (or, when told, fills in a fixed description
// or returns a fixed value); the row callback records every row, its flags
// and index, and whether the filter handed back what the host gave it.
struct LoadHost {
  LoadCall call{};
  Bitmap bitmap{};
  std::string fileName;
  int32_t rowBytes = 0;           // bytes of each row to record
  int32_t stopAtRow = -1;         // the callback returns stopValue there
  int32_t stopValue = 1;
  bool fixedInfo = false;         // getFileInfo hands out `info` as it is
  int32_t infoResult = 1;         // ...and returns this
  FileInfo info{};
  int32_t getInfoCalls = 0;
  bool argumentsOk = true;
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  std::vector<int32_t> indices;

  static constexpr FltValue USER_DATA = 0x0D0D0001u;
  static constexpr FltValue ROW_ARG = 0x0A0A0002u;

  explicit LoadHost(std::string name) : fileName(std::move(name)) {
    call.fileName = fileName.c_str();
    call.bitmap = &bitmap;
    call.rowCallback = rowCallback;
    call.rowCallbackArg = ROW_ARG;
    call.getFileInfo = getFileInfo;
    call.readBufferSize = 65536;
    call.userData = USER_DATA;
  }
  ~LoadHost() { release(); }
  LoadHost(const LoadHost&) = delete;
  LoadHost& operator=(const LoadHost&) = delete;

  int32_t load() {
    current() = this;
    const int32_t r = fltLoad(&call);
    current() = nullptr;
    return r;
  }
  // Gives back what the load put into the Bitmap.
  void release() {
    krnFreePalette(bitmap.palette);
    bitmap.palette = nullptr;
    krnFreeBitmap(&bitmap);
  }
  // The palette's entries as (blue, green, red, 0) bytes.
  Bytes paletteBytes() const {
    int32_t count = 0;
    const uint8_t* entries = krnPaletteEntries(bitmap.palette, &count);
    return entries ? Bytes(entries, entries + 4 * count) : Bytes{};
  }

  static LoadHost*& current() {
    thread_local LoadHost* host = nullptr;
    return host;
  }

  static int32_t HOSTAPI getFileInfo(const char* name, FileInfo* out) {
    LoadHost* host = current();
    ++host->getInfoCalls;
    if (name != host->call.fileName) host->argumentsOk = false;
    if (host->fixedInfo) {
      *out = host->info;
      return host->infoResult;
    }
    return host::describeFile(fltInfo, name, out);
  }

  static int32_t HOSTAPI rowCallback(FltValue userData, Bitmap* bitmap,
                                     uint8_t* row, int32_t rowFlags,
                                     int32_t rowIndex, int32_t rowCount,
                                     FltValue arg) {
    LoadHost* host = current();
    if (userData != USER_DATA || arg != ROW_ARG || bitmap != &host->bitmap ||
        rowCount != 1)
      host->argumentsOk = false;
    host->rows.emplace_back(row, row + host->rowBytes);
    host->flags.push_back(rowFlags);
    host->indices.push_back(rowIndex);
    return rowIndex == host->stopAtRow ? host->stopValue : 1;
  }
};

// A text EPS whose one image statement carries the operands literally.
std::string imageEps(int32_t w, int32_t h, int32_t bits, const std::string& hex,
                     const std::string& op = "image") {
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "%!PS-Adobe-2.0 EPSF-2.0\n%%BoundingBox: 0 0 " + W + " " + H + "\n" +
         W + " " + H + " " + std::to_string(bits) + " [" + W + " 0 0 -" + H +
         " 0 " + H + "] {currentfile picstr readhexstring pop} " + op +
         "\n" + hex;
}

class LoadTest : public KernelTest {
 protected:
  std::string file(const std::string& contents) {
    const std::string name = dir.path("in" + std::to_string(++files) + ".eps");
    writeFile(name, contents);
    return name;
  }
  int files = 0;
};

TEST_F(LoadTest, RowFlagsAndIndices) {
  struct Case {
    int32_t height;
    std::vector<int32_t> flags;
  };
  const Case cases[] = {{1, {15}}, {2, {7, 11}}, {3, {7, 3, 11}}};
  for (const Case& c : cases) {
    LoadHost host(file(imageEps(2, c.height, 8, "A1B2C3D4E5F6\n")));
    host.rowBytes = 2;
    EXPECT_EQ(host.load(), RC_SUCCESS);
    EXPECT_EQ(host.flags, c.flags) << "height " << c.height;
    std::vector<int32_t> indices(static_cast<size_t>(c.height));
    for (int32_t y = 0; y < c.height; ++y) indices[static_cast<size_t>(y)] = y;
    EXPECT_EQ(host.indices, indices);
    EXPECT_EQ(host.rows[0], (Bytes{0xA1, 0xB2}));
    EXPECT_TRUE(host.argumentsOk);
    EXPECT_EQ(host.getInfoCalls, 1);
  }
}

// Row lengths by bits per pixel, with the grey palette each one gets.
TEST_F(LoadTest, RowLengthAndPaletteByBits) {
  struct Case {
    int32_t width, bits;
    std::string op, hex;
    std::vector<Bytes> rows;
    int32_t colorCount;
  };
  const Case cases[] = {
      // 4 bits, width 5: 3 bytes, six digits; the sixth is the low half.
      {5, 4, "image", "123456\r\n789ABC", {{0x12, 0x34, 0x56}, {0x78, 0x9A, 0xBC}}, 16},
      // 1 bit, width 9: 2 bytes, four digits.
      {9, 1, "image", "FF80 0180", {{0xFF, 0x80}, {0x01, 0x80}}, 2},
      {3, 8, "image", "010203\n040506", {{1, 2, 3}, {4, 5, 6}}, 256},
  };
  for (const Case& c : cases) {
    LoadHost host(file(imageEps(c.width, 2, c.bits, c.hex, c.op)));
    host.rowBytes = static_cast<int32_t>(c.rows[0].size());
    ASSERT_EQ(host.load(), RC_SUCCESS) << "bits " << c.bits;
    EXPECT_EQ(host.rows, c.rows) << "bits " << c.bits;
    EXPECT_EQ(host.bitmap.colorCount, c.colorCount);
    EXPECT_EQ(host.bitmap.width, c.width);   // storage from krnAllocBitmap
    EXPECT_EQ(bitmapStorage(&host.bitmap).storedBits, c.bits);
    EXPECT_NE(host.bitmap.storage.pixels, nullptr);
    Bytes grey;
    for (int32_t i = 0; i < c.colorCount; ++i) {
      const auto level = static_cast<uint8_t>(
          c.colorCount == 2 ? 255 * i : 256 / c.colorCount * i);
      grey.insert(grey.end(), {level, level, level, 0});
    }
    EXPECT_EQ(host.paletteBytes(), grey) << "bits " << c.bits;
  }
}

// 24 and 32 bits: bytes in file order, no grey palette; a palette of black
// entries only when the Bitmap already holds a colour count, at most 256.
TEST_F(LoadTest, ColourImagesAndTheirPalette) {
  struct Case {
    std::string op;
    int32_t bits, colorCountBefore, paletteEntries;
  };
  const Case cases[] = {{"false 3 colorimage", 24, 0, 0},
                        {"false 3 colorimage", 24, 16, 16},
                        {"false 4 colorimage", 32, 16, 16},
                        {"false 4 colorimage", 32, 300, 256}};
  for (const Case& c : cases) {
    const int32_t rowBytes = c.bits / 8 * 2;
    LoadHost host(file(imageEps(2, 1, 8, "0102030405060708", c.op)));
    host.bitmap.colorCount = c.colorCountBefore;
    host.rowBytes = rowBytes;
    ASSERT_EQ(host.load(), RC_SUCCESS) << c.op;
    const Bytes all = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(host.rows.at(0), Bytes(all.begin(), all.begin() + rowBytes));
    EXPECT_EQ(bitmapStorage(&host.bitmap).storedBits, c.bits);
    EXPECT_EQ(host.bitmap.colorCount, c.colorCountBefore);
    if (c.paletteEntries == 0) {
      EXPECT_EQ(host.bitmap.palette, nullptr);
    } else {
      EXPECT_EQ(host.paletteBytes(),
                Bytes(static_cast<size_t>(4 * c.paletteEntries), 0));
    }
  }
}

TEST_F(LoadTest, UnreadBitsLeaveTheBitmapAlone) {
  for (int32_t bits : {2, 12, 16, 0}) {
    LoadHost host(file(imageEps(4, 2, bits, "00112233445566778899")));
    host.bitmap.colorCount = 7;
    host.bitmap.rowOrder = 5;
    host.bitmap.modeFlag = 9;
    const Bitmap before = host.bitmap;
    const int32_t opens = krnCallCount(KRN_FAULT_OPEN);
    EXPECT_EQ(host.load(), RC_BAD_FORMAT) << "bits " << bits;
    if (bits != 0) {  // bits 0 is no image: getFileInfo already says no
      EXPECT_EQ(krnCallCount(KRN_FAULT_OPEN) - opens, 2) << "not analysed";
    }
    EXPECT_EQ(std::memcmp(&before, &host.bitmap, sizeof before), 0);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(krnOpenHandles(), 0);
  }
}

TEST_F(LoadTest, StorageAlreadyThereIsKept) {
  LoadHost host(file(imageEps(3, 1, 8, "0A0B0C")));
  host.bitmap.flags = BITMAP_HAS_STORAGE;
  host.bitmap.width = 77;  // the host's; krnAllocBitmap would set 3
  host.bitmap.rowOrder = 2;
  host.bitmap.modeFlag = 1;
  host.rowBytes = 3;
  ASSERT_EQ(host.load(), RC_SUCCESS);
  EXPECT_EQ(host.bitmap.width, 77);
  EXPECT_EQ(host.bitmap.storage.pixels, nullptr);
  EXPECT_EQ(host.bitmap.colorCount, 256);
  EXPECT_NE(host.bitmap.palette, nullptr);
  EXPECT_EQ(host.bitmap.rowOrder, 0);
  EXPECT_EQ(host.bitmap.modeFlag, 1);
  EXPECT_EQ(host.rows, std::vector<Bytes>{(Bytes{0x0A, 0x0B, 0x0C})});
}

TEST_F(LoadTest, ModeFlagKeptOnlyWhenZeroOrOne) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}};
  const std::string name = file(imageEps(1, 1, 8, "FF"));
  for (const auto& [before, after] : cases) {
    LoadHost host(name);
    host.bitmap.modeFlag = before;
    host.bitmap.rowOrder = 2;
    ASSERT_EQ(host.load(), RC_SUCCESS);
    EXPECT_EQ(host.bitmap.modeFlag, after) << "on entry " << before;
    EXPECT_EQ(host.bitmap.rowOrder, 0);
  }
}

// A description whose height the reopened file does not resolve: the loader
// goes on with what getFileInfo said (height 0), prepares the Bitmap and
// delivers no row.
TEST_F(LoadTest, HeightZeroPreparesTheBitmapAndDeliversNoRow) {
  // The image statement names an undefined height, so the analysis of the
  // reopened file writes the width and stops.
  LoadHost host(file("%!PS-Adobe-2.0 EPSF-2.0\n4 h 8 [4 0 0 1 0 1] {x} image\n"
                     "00000000\n"));
  host.fixedInfo = true;
  host.info.format = EPS_FORMAT_RASTER;
  host.info.width = 99;
  host.info.height = 0;
  host.info.bitsPerPixel = 8;
  host.bitmap.modeFlag = 3;
  EXPECT_EQ(host.load(), RC_SUCCESS);
  EXPECT_TRUE(host.rows.empty());
  EXPECT_EQ(host.bitmap.width, 4);  // the width the analysis found
  EXPECT_EQ(host.bitmap.colorCount, 256);
  EXPECT_NE(host.bitmap.palette, nullptr);
  EXPECT_EQ(host.bitmap.modeFlag, 0);
}

// A description the reopened file does not confirm, with a negative width:
// 3 × width must not wrap into a large row length.  Every row is delivered
// and nothing is decoded into the row buffer.
TEST_F(LoadTest, NegativeWidthFromTheHostDecodesNothing) {
  LoadHost host(file("this file is not EPS, and thirty bytes long or more\n"));
  host.fixedInfo = true;
  host.info.format = EPS_FORMAT_RASTER;
  host.info.width = -1000000000;
  host.info.height = 2;
  host.info.bitsPerPixel = 24;
  host.bitmap.flags = BITMAP_HAS_STORAGE;  // the host's own storage: none
  host.bitmap.width = 100;
  host.rowBytes = 0;
  EXPECT_EQ(host.load(), RC_SUCCESS);
  EXPECT_EQ(host.indices, (std::vector<int32_t>{0, 1}));
  host.bitmap.flags = 0;
}

TEST_F(LoadTest, CallbackStopValueIsTheResult) {
  const std::string name = file(imageEps(1, 5, 8, "0001020304"));
  for (int32_t stop : {0, 2, -1}) {
    LoadHost host(name);
    host.rowBytes = 1;
    host.stopAtRow = 2;
    host.stopValue = stop;
    EXPECT_EQ(host.load(), stop);
    EXPECT_EQ(host.indices, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{0}, {1}, {2}}));
    host.release();
    EXPECT_TRUE(kernelClean());
  }
}

TEST_F(LoadTest, DescriptionRefusedOrForeignOpensNothing) {
  const std::string name = file(imageEps(1, 1, 8, "00"));
  struct Case {
    int32_t result, format, expected;
  };
  const Case cases[] = {{0, EPS_FORMAT_RASTER, RC_BAD_FORMAT},
                        {2, EPS_FORMAT_RASTER, RC_BAD_FORMAT},
                        {-1, EPS_FORMAT_RASTER, RC_BAD_FORMAT},
                        {1, 0, RC_BAD_FORMAT},
                        {1, 17, RC_BAD_FORMAT}};
  for (const Case& c : cases) {
    LoadHost host(name);
    host.fixedInfo = true;
    host.infoResult = c.result;
    host.info.format = c.format;
    host.info.width = host.info.height = 1;
    host.info.bitsPerPixel = 8;
    const Bitmap before = host.bitmap;
    const int32_t opens = krnCallCount(KRN_FAULT_OPEN);
    EXPECT_EQ(host.load(), c.expected);
    EXPECT_EQ(krnCallCount(KRN_FAULT_OPEN), opens) << "opened a file";
    EXPECT_EQ(std::memcmp(&before, &host.bitmap, sizeof before), 0);
    EXPECT_TRUE(host.rows.empty());
  }
}

TEST_F(LoadTest, MissingFileIsAnOpenError) {
  LoadHost host(dir.path("gone.eps"));
  host.fixedInfo = true;
  host.info.format = EPS_FORMAT_RASTER;
  host.info.width = host.info.height = 1;
  host.info.bitsPerPixel = 8;
  host.bitmap.modeFlag = 7;
  const Bitmap before = host.bitmap;
  EXPECT_EQ(host.load(), RC_OPEN_ERROR);
  EXPECT_EQ(std::memcmp(&before, &host.bitmap, sizeof before), 0);
}

TEST_F(LoadTest, TruncatedFileDeliversEveryRow) {
  for (uint32_t size : {1u, 4u, 65536u}) {
    LoadHost host(file(imageEps(4, 3, 8, "0011223344")));
    host.call.readBufferSize = size;
    host.rowBytes = 4;
    EXPECT_EQ(host.load(), RC_SUCCESS);
    EXPECT_EQ(host.flags, (std::vector<int32_t>{7, 3, 11}));
    const std::vector<Bytes> expected = {
        {0x00, 0x11, 0x22, 0x33}, {0x44, 0, 0, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(host.rows, expected) << "buffer " << size;
  }
}

TEST_F(LoadTest, RowBufferSize) {
  struct Case {
    int32_t bitmapWidth, fileWidth, size;
  };
  const Case cases[] = {{100, 50, 416},
                        {50, 100, 416},
                        {0, 0, 16},
                        {-5, -7, 16},
                        {0, 536870907, 2147483644},
                        {536870908, 1, -1},
                        {1, INT32_MAX, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(hexRowBufferSize(c.bitmapWidth, c.fileWidth), c.size)
        << c.bitmapWidth << " " << c.fileWidth;
}

// Outside the loader's limits: a width whose row buffer would not fit a
// signed 32-bit size, and a read buffer of 0 bytes.  Both end with
// RC_NO_MEMORY before either buffer is allocated.
TEST_F(LoadTest, BuffersBeyondTheLimitsAreNotAllocated) {
  struct Outcome {
    int32_t result, allocations;
    size_t rows;
  };
  const auto run = [&](int32_t width, uint32_t readBufferSize) {
    LoadHost host(file(imageEps(width, 1, 1, "00")));
    host.bitmap.flags = BITMAP_HAS_STORAGE;  // no bitmap storage asked for
    host.call.readBufferSize = readBufferSize;
    const int32_t before = krnCallCount(KRN_FAULT_ALLOC);
    const int32_t result = host.load();
    return Outcome{result, krnCallCount(KRN_FAULT_ALLOC) - before,
                   host.rows.size()};
  };
  const Outcome fits = run(8, 64);
  EXPECT_EQ(fits.result, RC_SUCCESS);
  EXPECT_EQ(fits.rows, 1u);
  for (const Outcome& o : {run(536870908, 64), run(INT32_MAX, 64), run(8, 0)}) {
    EXPECT_EQ(o.result, RC_NO_MEMORY);
    EXPECT_EQ(o.allocations, fits.allocations - 2) << "a buffer was allocated";
    EXPECT_EQ(o.rows, 0u);
  }
}

// The kernel cannot give the Bitmap storage: the loader goes on, and the
// host still gets every row.
TEST_F(LoadTest, RowsStillComeWhenBitmapStorageFails) {
  const std::string name = file(imageEps(2, 3, 8, "0102030405060708090A0B0C"));
  int32_t allocations = 0;
  {
    LoadHost host(name);
    const int32_t before = krnCallCount(KRN_FAULT_ALLOC);
    ASSERT_EQ(host.load(), RC_SUCCESS);
    allocations = krnCallCount(KRN_FAULT_ALLOC) - before;
  }
  // The last four: bitmap storage, palette, read buffer, row buffer.
  krnResetFaults();
  krnFailNth(KRN_FAULT_ALLOC, allocations - 3);
  LoadHost host(name);
  host.rowBytes = 2;
  EXPECT_EQ(host.load(), RC_SUCCESS);
  EXPECT_EQ(host.bitmap.storage.pixels, nullptr);
  EXPECT_EQ(host.bitmap.flags & BITMAP_HAS_STORAGE, 0u);
  EXPECT_NE(host.bitmap.palette, nullptr);
  EXPECT_EQ(host.rows, (std::vector<Bytes>{{1, 2}, {3, 4}, {5, 6}}));
}

// Every allocation and open of a load failing in turn: each path ends with
// a result code and gives back all it took.
TEST_F(LoadTest, EveryFailureReleasesEverything) {
  const std::string name = file(imageEps(3, 2, 8, "010203040506"));
  for (KrnFaultKind kind : {KRN_FAULT_ALLOC, KRN_FAULT_OPEN, KRN_FAULT_READ}) {
    for (int32_t n = 1;; ++n) {
      krnResetFaults();
      krnFailNth(kind, n);
      LoadHost host(name);
      host.rowBytes = 3;
      const int32_t result = host.load();
      const bool reached = krnCallCount(kind) >= n;
      host.release();
      EXPECT_TRUE(kernelClean()) << "kind " << kind << " call " << n;
      if (!reached) {
        EXPECT_EQ(result, RC_SUCCESS);
        break;
      }
      EXPECT_TRUE(result == RC_SUCCESS || result == RC_NO_MEMORY ||
                  result == RC_BAD_FORMAT || result == RC_OPEN_ERROR)
          << "kind " << kind << " call " << n << " result " << result;
      ASSERT_LT(n, 2000);
    }
  }
}

// fltSave then fltLoad: every row back byte for byte, in order, with the
// 256-level grey palette; the same through a 1-byte read buffer.
TEST_F(LoadTest, RoundTripThroughTheWriter) {
  for (int32_t width : {1, 59, 60, 61, 150, 4096}) {
    for (int32_t height : {1, 2, 3, 37}) {
      const Image image = makeImage(width, height, static_cast<uint32_t>(width * 131 + height));
      const std::string name = dir.path("rt.eps");
      {
        SaveHost saver(image, name);
        ASSERT_EQ(saver.save(), RC_SUCCESS);
      }
      for (uint32_t size : {65536u, 1u}) {
        if (size == 1 && width * height > 20000) continue;
        LoadHost host(name);
        host.call.readBufferSize = size;
        host.rowBytes = width;
        ASSERT_EQ(host.load(), RC_SUCCESS) << width << "x" << height;
        ASSERT_EQ(host.rows, image.rows) << width << "x" << height << " buffer " << size;
        EXPECT_EQ(host.bitmap.colorCount, 256);
        EXPECT_EQ(host.paletteBytes().size(), 1024u);
      }
    }
  }
}

// Images with no pixels: the writer writes them, but their zero operands
// do not resolve, so the analysis does not describe them and there is
// nothing to load.
TEST_F(LoadTest, EmptyImagesAreNotDescribed) {
  const std::pair<int32_t, int32_t> sizes[] = {{0, 0}, {0, 3}, {4, 0}};
  for (const auto& [width, height] : sizes) {
    const std::string name = dir.path("empty.eps");
    {
      SaveHost saver(makeImage(width, height), name);
      ASSERT_EQ(saver.save(), RC_SUCCESS);
    }
    LoadHost host(name);
    EXPECT_EQ(host.load(), RC_BAD_FORMAT) << width << "x" << height;
    EXPECT_TRUE(host.rows.empty());
  }
}

}  // namespace
