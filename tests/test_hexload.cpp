// The hex raster loader, through fltLoad end to end: rows and their flags,
// the Bitmap and palette it prepares, the host's results passed back, its
// own bounds, and clean-up on every path.  The host is the shared LoadHost
// (tests/support/hosts.h).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "kernel/bitmapview.h"
#include "read/hexload.h"
#include "support/testhost.h"

using namespace testhost;

namespace {

using KernelTest = KernelCleanTest;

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

// The hex loader as fltLoad ran it before the evaluator: a description the
// reopened file does not confirm is loaded from wherever the analysis
// stopped.  The loader's own guards are tested with it.
int32_t FLTAPI hexLoaderAlone(LoadCall* call) {
  FileInfo info{};
  if (call->getFileInfo(call->fileName, &info) != RC_SUCCESS) return RC_BAD_FORMAT;
  return loadHexRaster(call, &info, describeByAnalysis);
}

// A description whose height the reopened file does not resolve: the loader
// goes on with what getFileInfo said (height 0), prepares the Bitmap and
// delivers no row.  Through fltLoad the evaluator takes such a file: the
// program names an undefined height, so there is no image to load and the
// Bitmap stays as it was.
TEST_F(LoadTest, HeightZeroPreparesTheBitmapAndDeliversNoRow) {
  // The image statement names an undefined height, so the analysis of the
  // reopened file writes the width and stops.
  const std::string name = file("%!PS-Adobe-2.0 EPSF-2.0\n4 h 8 [4 0 0 1 0 1] {x} image\n"
                                "00000000\n");
  LoadHost host(name);
  host.loadEntry = hexLoaderAlone;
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

  LoadHost module(name);
  module.fixedInfo = true;
  module.info = host.info;
  module.info.height = 0;
  module.bitmap.modeFlag = 3;
  const Bitmap before = module.bitmap;
  EXPECT_EQ(module.load(), RC_BAD_FORMAT);
  EXPECT_TRUE(module.rows.empty());
  EXPECT_EQ(std::memcmp(&before, &module.bitmap, sizeof before), 0);
}

// A description the reopened file does not confirm, with a negative width:
// 3 × width must not wrap into a large row length.  Every row is delivered
// and nothing is decoded into the row buffer.  Through fltLoad the file,
// which is not PostScript, is not loaded at all.
TEST_F(LoadTest, NegativeWidthFromTheHostDecodesNothing) {
  const std::string name = file("this file is not EPS, and thirty bytes long or more\n");
  LoadHost host(name);
  host.loadEntry = hexLoaderAlone;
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

  LoadHost module(name);
  module.fixedInfo = true;
  module.info = host.info;
  EXPECT_EQ(module.load(), RC_BAD_FORMAT);
  EXPECT_TRUE(module.indices.empty());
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
