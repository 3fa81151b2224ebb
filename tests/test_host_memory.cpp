// What the host's readers may allocate, and the layouts they read a band
// at a time: every TIFF layout of one image gives the same rows (CMYK
// above all, through one conversion); the pixel limit comes before any
// allocation; interlaced PNG and TIFF read whole take the memory budget
// first; and the budget is shared by all threads, waiting instead of
// multiplying.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/budget.h"
#include "host/imageio.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using testhost::Bytes;

namespace {

struct Layout {
  const char* name;
  bool tiled;
  bool separate;
  uint16_t compression;
};

// A TIFF of `spp` samples of `bits` bits (photometric as given) in the
// layout asked for, the samples of pixel (x, y) from a fixed noise; with
// tiles of 16 x 16 or strips of 3 rows.
bool writeTiff(const std::string& path, uint32_t w, uint32_t h, uint16_t spp, uint16_t bits,
               uint16_t photometric, const Layout& layout) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  if (photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
               layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  const auto sampleAt = [&](uint32_t x, uint32_t y, uint16_t c) {
    uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (c * 977u);
    v ^= v >> 13;
    return bits == 16 ? (v * 7919u) & 0xFFFFu : bits == 8 ? v & 0xFFu : v & ((1u << bits) - 1);
  };
  // Packs samples of one plane (or all, interleaved) of rows y0.., columns x0..
  const auto pack = [&](uint32_t x0, uint32_t cols, uint32_t y0, uint32_t rows, int plane,
                        uint32_t stride) {
    const uint16_t per = plane < 0 ? spp : 1;
    const size_t rowBytes = (size_t{stride} * per * bits + 7) / 8;
    Bytes out(rowBytes * rows, 0);
    for (uint32_t y = 0; y < rows && y0 + y < h; ++y)
      for (uint32_t x = 0; x < cols && x0 + x < w; ++x)
        for (uint16_t k = 0; k < per; ++k) {
          const uint16_t c = plane < 0 ? k : static_cast<uint16_t>(plane);
          const uint32_t v = sampleAt(x0 + x, y0 + y, c);
          const size_t i = (size_t{x} * per + k);
          uint8_t* row = out.data() + y * rowBytes;
          if (bits == 16) {
            const uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(row + 2 * i, &s, 2);
          } else if (bits == 8) {
            row[i] = static_cast<uint8_t>(v);
          } else {
            const size_t bit = i * bits;
            row[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
          }
        }
    return out;
  };
  const int planes = layout.separate ? spp : 1;
  bool ok = true;
  if (layout.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < h; y += 16)
        for (uint32_t x = 0; x < w; x += 16) {
          Bytes tile = pack(x, 16, y, 16, layout.separate ? p : -1, 16);
          ok = ok && TIFFWriteTile(tif, tile.data(), x, y, 0, static_cast<uint16_t>(p)) >= 0;
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < h; y += 3) {
        const uint32_t rows = h - y < 3 ? h - y : 3;
        Bytes strip = pack(0, w, y, rows, layout.separate ? p : -1, w);
        const uint32_t n = TIFFComputeStrip(tif, y, static_cast<uint16_t>(p));
        ok = ok && TIFFWriteEncodedStrip(tif, n, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
      }
  }
  TIFFClose(tif);
  return ok;
}

struct Read {
  bool ok = false;
  std::string error;
  PixelFormat format;
  std::vector<Bytes> rows;
};

Read readAll(const std::string& path, uint64_t maxPixels = 1u << 30) {
  Read out;
  host::ImageReader r;
  if (!host::openImageReader(path, &r, maxPixels)) {
    out.error = r.error;
    host::closeImageReader(&r);
    return out;
  }
  out.format = r.format;
  out.ok = true;
  for (int32_t y = 0; y < r.height && out.ok; ++y) {
    Bytes row(host::rowBytes(r.format, r.width));
    out.ok = r.readRow(&r, row.data());
    out.rows.push_back(row);
  }
  if (!out.ok) out.error = r.error;
  host::closeImageReader(&r);
  return out;
}

class HostMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  }
  void TearDown() override {
    host::setMemoryBudget(host::DEFAULT_MEMORY_BUDGET);
    EXPECT_EQ(host::memoryInUse(), 0u) << "a reader kept part of the budget";
  }
  testhost::TempDir dir_;
};

}  // namespace

// Strips, tiles, separate planes and tiled planes of one image read the
// same rows, with the file's own samples: CMYK, 16-bit RGB, 1-bit grey.
TEST_F(HostMemory, EveryTiffLayoutReadsTheSameRows) {
  const Layout layouts[] = {
      {"strips", false, false, COMPRESSION_NONE},
      {"tiles", true, false, COMPRESSION_NONE},
      {"planes", false, true, COMPRESSION_NONE},
      {"tiled-planes", true, true, COMPRESSION_NONE},
      {"lzw-tiles", true, false, COMPRESSION_LZW},
      {"deflate-planes", false, true, COMPRESSION_ADOBE_DEFLATE},
  };
  struct Kind {
    const char* name;
    uint16_t spp, bits, photometric;
    ColorModel model;
  };
  const Kind kinds[] = {
      {"cmyk", 4, 8, PHOTOMETRIC_SEPARATED, ColorModel::Cmyk},
      {"rgb16", 3, 16, PHOTOMETRIC_RGB, ColorModel::Rgb},
      {"grey1", 1, 1, PHOTOMETRIC_MINISBLACK, ColorModel::Grey},
  };
  for (const Kind& k : kinds) {
    std::vector<Bytes> reference;
    for (const Layout& l : layouts) {
      if (k.spp == 1 && l.separate) continue;
      SCOPED_TRACE(std::string(k.name) + " in " + l.name);
      const std::string path = dir_.path(std::string(k.name) + "-" + l.name + ".tif");
      ASSERT_TRUE(writeTiff(path, 37, 21, k.spp, k.bits, k.photometric, l));
      const Read r = readAll(path);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.format.model, k.model);
      EXPECT_EQ(r.format.bitsPerSample, k.bits);
      ASSERT_EQ(r.rows.size(), 21u);
      if (reference.empty()) reference = r.rows;
      else EXPECT_EQ(r.rows, reference);
    }
  }
  // And so the grey a save makes of CMYK is one, whatever the layout.
  const Read strips = readAll(dir_.path("cmyk-strips.tif"));
  const Read tiles = readAll(dir_.path("cmyk-tiles.tif"));
  Bytes a(37), b(37);
  host::rowToGrey8(strips.format, strips.rows[5].data(), 37, a.data());
  host::rowToGrey8(tiles.format, tiles.rows[5].data(), 37, b.data());
  EXPECT_EQ(a, b);
}

// A YCbCr TIFF goes through libtiff's RGBA interface a band of strips at
// a time; its rows are the ones a whole-image decode gives.
TEST_F(HostMemory, RgbaBandsMatchTheWholeImage) {
  const std::string path = dir_.path("ycbcr.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const uint32_t w = 32, h = 24;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
  Bytes row(w * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(y * 9 + i * 5);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFClose(tif);

  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint32_t> whole(w * h);
  ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, whole.data(), ORIENTATION_TOPLEFT, 0), 1);
  TIFFClose(tif);
  const Read r = readAll(path);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.format.model, ColorModel::Rgba);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = whole[y * w + x];
      const uint8_t* got = r.rows[y].data() + 4 * x;
      ASSERT_EQ(got[0], TIFFGetR(p)) << x << "," << y;
      ASSERT_EQ(got[1], TIFFGetG(p)) << x << "," << y;
      ASSERT_EQ(got[2], TIFFGetB(p)) << x << "," << y;
    }
}

// Small files that declare vast images: a tiled TIFF of 31622 x 31622
// needs one band of 256 rows, and fails on its missing data; a TIFF 2^31 - 1
// pixels wide is refused by the pixel limit, before its row of 256 MiB is
// made; tiles of 65536 rows pass the budget and are refused by it.
TEST_F(HostMemory, LimitsComeBeforeTheFileDecidesAnAllocation) {
  const auto tiny = [&](const char* name, uint32_t w, uint32_t h, bool tiled, uint32_t tileLength,
                        uint16_t bits, uint32_t tileWidth = 16) {
    const std::string path = dir_.path(name);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileWidth);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, tileLength);
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    }
    // Only the first tile or a few bytes of the first strip are written:
    // the rest of the data are missing, as in a hostile file.
    Bytes data(tiled ? size_t{tileWidth} * tileLength * bits / 8 : 16, 0x55);
    if (tiled) TIFFWriteEncodedTile(tif, 0, data.data(), static_cast<tmsize_t>(data.size()));
    else TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size()));
    TIFFClose(tif);
    return path;
  };
  Read r = readAll(tiny("tiled.tif", 31622, 31622, true, 256, 8, 256));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());

  r = readAll(tiny("wide.tif", 2147483647u, 1, false, 0, 1), 1000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the image has 2147483647 x 1 pixels, more than the limit of 1000 "
                     "(--max-pixels)");

  r = readAll(tiny("tall-tiles.tif", 31622, 31622, true, 65536, 16));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("a band of the TIFF's tiles (31622 rows) needs"), std::string::npos)
      << r.error;
  EXPECT_NE(r.error.find("more than the budget of 1.0 GiB (--memory-budget)"), std::string::npos)
      << r.error;
}

namespace {

// An interlaced PNG written by libpng: 16-bit RGBA of w x h.
bool writeInterlacedPng(const std::string& path, uint32_t w, uint32_t h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  std::vector<png_byte> row(size_t{w} * 8);
  for (int p = 0; p < passes; ++p)
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<png_byte>(y * 3 + i);
      png_write_row(png, row.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

void putChunk(Bytes* png, const char* type, const Bytes& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) png->push_back(static_cast<uint8_t>(n >> (8 * i)));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) png->push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

}  // namespace

// An interlaced PNG is decoded whole: the file's size must be able to
// hold its data, and the whole image must fit the budget, before anything
// of its size is made.
TEST_F(HostMemory, InterlacedPngTakesTheBudgetFirst) {
  // 69 bytes declaring 31622 x 31622 16-bit RGBA, 8 GB decoded.
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr{0, 0, 0x7B, 0x86, 0, 0, 0x7B, 0x86, 16, 6, 0, 0, 1};
  putChunk(&png, "IHDR", ihdr);
  Bytes idat(32, 0);
  uLongf n = static_cast<uLongf>(idat.size());
  const Bytes zeros(16, 0);
  ASSERT_EQ(compress(idat.data(), &n, zeros.data(), static_cast<uLong>(zeros.size())), Z_OK);
  idat.resize(n);
  putChunk(&png, "IDAT", idat);
  putChunk(&png, "IEND", {});
  testhost::writeFile(dir_.path("vast.png"), png);
  Read r = readAll(dir_.path("vast.png"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("too few to hold the 31622 x 31622 interlaced image"), std::string::npos)
      << r.error;

  // A real one of 300 x 200: 480 kB whole.  Under a budget of 256 KiB it
  // is refused; under the default it reads.
  ASSERT_TRUE(writeInterlacedPng(dir_.path("small.png"), 300, 200));
  host::setMemoryBudget(256 * 1024);
  r = readAll(dir_.path("small.png"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("the interlaced PNG, decoded whole, needs ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("KiB of memory, more than the budget of 256 KiB"), std::string::npos)
      << r.error;
  host::setMemoryBudget(host::DEFAULT_MEMORY_BUDGET);
  r = readAll(dir_.path("small.png"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows.size(), 200u);
}

// The budget is one for the process: a need that fits waits while other
// threads hold the rest, and one thread never waits for itself.
TEST_F(HostMemory, TheBudgetIsSharedAndWaits) {
  host::setMemoryBudget(1000);
  std::string error;
  EXPECT_FALSE(host::reserveMemory(1001, "one image", &error));
  EXPECT_EQ(error, "one image needs 1001 bytes of memory, more than the budget of 1000 bytes "
                   "(--memory-budget)");
  ASSERT_TRUE(host::reserveMemory(600, "first", &error));
  // This thread holds 600: another 600 would wait on itself, so it is refused.
  EXPECT_FALSE(host::reserveMemory(600, "second", &error));
  EXPECT_NE(error.find("is taken"), std::string::npos) << error;

  std::atomic<bool> got{false};
  std::thread other([&] {
    std::string words;
    if (host::reserveMemory(600, "other", &words)) {
      got = true;
      host::releaseMemory(600);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load()) << "took the budget while it was held";
  EXPECT_EQ(host::memoryInUse(), 600u);
  host::releaseMemory(600);
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(host::byteWords(1536), "1.5 KiB");
  EXPECT_EQ(host::byteWords(uint64_t{3} << 30), "3.0 GiB");
}
