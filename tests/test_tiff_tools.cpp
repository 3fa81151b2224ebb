// The sibling TIFF filter on TIFF files that Debian's tools write at test
// time: tiffcp's every compression, planar and tiled layout of sources
// written here; epstool's TIFF preview devices on an EPS file our own tool
// saves; GraphicsMagick's EPT previews of a CMYK image; every Orientation
// tiffset writes, against what Pillow and GraphicsMagick show; old-style
// JPEG TIFFs built here around libjpeg's streams.  Each is read by the
// sibling alone and, inside a DOS EPS file, through this filter's preview
// path (format 63), and compared with its source or with what libtiff (or,
// for JPEG, libjpeg) decodes from the same bytes.
#include <tiffio.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;
using testhost::TempDir;

bool haveTool(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The TIFF section of a DOS EPS file, by the header's offset and length.
bool tiffSection(const std::string& eps, const std::string& out) {
  const Bytes file = testhost::readFile(eps);
  if (file.size() < 30 || le32(file, 0) != 0xC6D3D0C5u) return false;
  const uint32_t offset = le32(file, 20), length = le32(file, 24);
  if (offset == 0 || uint64_t{offset} + length > file.size()) return false;
  testhost::writeFile(out, Bytes(file.begin() + offset, file.begin() + offset + length));
  return true;
}

uint8_t to8(uint32_t v16) { return static_cast<uint8_t>((v16 * 255.0 / 65535.0) + 0.5); }

// Rows as libtiff decodes them from a contiguous file, scanline by
// scanline, 16-bit samples rounded to 8 bits: what the sibling delivers for
// the kinds it maps itself.
struct Decoded {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, photometric = 0;
  std::vector<Bytes> rows;
};

bool decodeScanlines(const std::string& path, Decoded* d) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d->width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d->height);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &d->photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &d->bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &d->samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  bool ok = planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t);
  const auto size = static_cast<size_t>(TIFFScanlineSize(t));
  for (uint32_t y = 0; ok && y < d->height; ++y) {
    Bytes row(size);
    ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
    if (d->bits == 16) {
      Bytes eight(size / 2);
      for (size_t i = 0; i < eight.size(); ++i) {
        uint16_t v = 0;
        std::memcpy(&v, &row[2 * i], 2);
        eight[i] = to8(v);
      }
      row = eight;
    }
    d->rows.push_back(row);
  }
  TIFFClose(t);
  return ok;
}

// ---- JPEG-in-TIFF decoded by libjpeg on its own ----------------------------

// One JPEG stream decoded to rows of its components (RGB for YCbCr).
bool decodeJpeg(const Bytes& stream, uint32_t* w, uint32_t* h, uint32_t* components,
                Bytes* pixels, bool fancyUpsampling = true) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jerr.error_exit = [](j_common_ptr c) {
    // A failed decode ends the test program: these streams are libtiff's own.
    (*c->err->output_message)(c);
    std::abort();
  };
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.num_components == 3) cinfo.out_color_space = JCS_RGB;
  cinfo.do_fancy_upsampling = fancyUpsampling ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  *w = cinfo.output_width;
  *h = cinfo.output_height;
  *components = static_cast<uint32_t>(cinfo.output_components);
  pixels->assign(size_t{*w} * *h * *components, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels->data() + size_t{cinfo.output_scanline} * *w * *components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Every strip or tile of a JPEG-compressed TIFF as a whole JPEG stream (the
// shared tables, then the strip's own data), decoded by libjpeg and put in
// place.
bool jpegReference(const std::string& path, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t width = 0, height = 0, bandW = 0, bandH = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  const bool tiled = TIFFIsTiled(t) != 0;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &bandW);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &bandH);
  } else {
    bandW = width;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &bandH);
    bandH = std::min(bandH, height);
  }
  uint32_t tablesSize = 0;
  const uint8_t* tables = nullptr;
  TIFFGetField(t, TIFFTAG_JPEGTABLES, &tablesSize, &tables);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const uint32_t across = (width + bandW - 1) / bandW;
  rows->clear();
  bool ok = true;
  for (uint32_t i = 0; ok && i < pieces; ++i) {
    const auto rawSize = static_cast<tmsize_t>(TIFFGetStrileByteCount(t, i));
    Bytes raw(static_cast<size_t>(rawSize));
    ok = (tiled ? TIFFReadRawTile(t, i, raw.data(), rawSize)
                : TIFFReadRawStrip(t, i, raw.data(), rawSize)) == rawSize;
    Bytes stream;
    if (tables && tablesSize > 4) {
      stream.assign(tables, tables + tablesSize - 2);  // without its EOI
      stream.insert(stream.end(), raw.begin() + 2, raw.end());  // without SOI
    } else {
      stream = raw;
    }
    uint32_t w = 0, h = 0, n = 0;
    Bytes pixels;
    ok = ok && decodeJpeg(stream, &w, &h, &n, &pixels);
    if (rows->empty()) rows->assign(height, Bytes(size_t{width} * n, 0));
    const uint32_t x0 = (i % across) * bandW, y0 = (i / across) * bandH;
    for (uint32_t y = 0; y < h && y0 + y < height; ++y)
      for (uint32_t x = 0; x < w && x0 + x < width; ++x)
        for (uint32_t c = 0; c < n; ++c)
          (*rows)[y0 + y][size_t{x0 + x} * n + c] = pixels[(size_t{y} * w + x) * n + c];
  }
  TIFFClose(t);
  return ok && rows->size() == height;
}

// ---- Sources written here ---------------------------------------------------

struct Source {
  const char* name;
  uint16_t photometric, bits, samples;
};

constexpr Source BILEVEL = {"bilevel", PHOTOMETRIC_MINISWHITE, 1, 1};
constexpr Source GREY = {"grey", PHOTOMETRIC_MINISBLACK, 8, 1};
constexpr Source RGB = {"rgb", PHOTOMETRIC_RGB, 8, 3};
constexpr Source RGB16 = {"rgb16", PHOTOMETRIC_RGB, 16, 3};
constexpr Source CMYK = {"cmyk", PHOTOMETRIC_SEPARATED, 8, 4};
constexpr Source PALETTE4 = {"palette4", PHOTOMETRIC_PALETTE, 4, 1};

constexpr uint32_t WIDTH = 61, HEIGHT = 43;

// Smooth ramps with a bright square and a dark bar: something for JPEG to
// keep close and for the fax coders to find edges in.
uint32_t sampleOf(const Source& s, uint32_t x, uint32_t y, uint32_t c) {
  const bool square = x > 12 && x < 30 && y > 9 && y < 25;
  const bool bar = y > 30 && y < 34;
  if (s.bits == 1) return (square || bar || (x + y) % 9 == 0) ? 1 : 0;
  const uint32_t ramps[4] = {x * 4, y * 5, (x + y) * 2 + 20, (x * 3 + y) / 2};
  uint32_t v = square ? 250 - c * 30 : bar ? 10 + c * 5 : ramps[c] & 0xFF;
  if (s.bits == 4) v = (v >> 4) ^ (y & 3);
  if (s.bits == 16) v = v * 257 + (x * 7 + y + c) % 200;
  return v;
}

// The rows as stored, 16-bit samples in the machine's order.
std::vector<Bytes> sourceRows(const Source& s) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    Bytes row((WIDTH * s.bits * s.samples + 7) / 8, 0);
    for (uint32_t x = 0; x < WIDTH; ++x)
      for (uint32_t c = 0; c < s.samples; ++c) {
        const uint32_t v = sampleOf(s, x, y, c);
        const size_t i = size_t{x} * s.samples + c;
        if (s.bits < 8) {
          const size_t bit = i * s.bits;
          row[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bits - bit % 8));
        } else if (s.bits == 16) {
          const auto v16 = static_cast<uint16_t>(v);
          std::memcpy(&row[2 * i], &v16, 2);
        } else {
          row[i] = static_cast<uint8_t>(v);
        }
      }
    rows.push_back(row);
  }
  return rows;
}

// What the sibling delivers for the source: its rows, 16-bit samples
// rounded to 8.
std::vector<Bytes> deliveredRows(const Source& s) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    Bytes row;
    if (s.bits != 16) {
      row = sourceRows(s)[y];
    } else {
      for (uint32_t x = 0; x < WIDTH; ++x)
        for (uint32_t c = 0; c < s.samples; ++c) row.push_back(to8(sampleOf(s, x, y, c)));
    }
    rows.push_back(row);
  }
  return rows;
}

// A TIFF of WIDTH × HEIGHT open for writing, contiguous and uncompressed.
TIFF* createSized(const std::string& path, uint16_t bits, uint16_t samples, uint16_t photometric) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return nullptr;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, WIDTH);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, HEIGHT);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  return t;
}

bool writeSource(const std::string& path, const Source& s) {
  TIFF* t = createSized(path, s.bits, s.samples, s.photometric);
  if (!t) return false;
  // A multiple of 16, as tiffcp's JPEG coder asks of YCbCr strips.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
  std::vector<uint16_t> map(size_t{1} << (s.photometric == PHOTOMETRIC_PALETTE ? s.bits : 0));
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint16_t>((i * 4099 + 777) & 0xFFFF);
  if (s.photometric == PHOTOMETRIC_PALETTE)
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  bool ok = true;
  std::vector<Bytes> rows = sourceRows(s);
  for (uint32_t y = 0; y < HEIGHT; ++y)
    ok = ok && TIFFWriteScanline(t, rows[y].data(), y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

// ---- Loads through the sibling and through the filter ------------------------

// The sibling's description and rows of a TIFF file, checked to be the same
// when the file is the TIFF preview of a DOS EPS file that this filter
// reads (format 63).
struct Read {
  testhost::Described described;
  testhost::Loaded loaded;
};

Read readBothWays(const TempDir& dir, const std::string& tiff) {
  Read r;
  r.described = testhost::describeFile(tiff, testhost::siblingInfo());
  testhost::LoadSetup sibling;
  sibling.load = testhost::siblingLoad();
  sibling.describe = testhost::siblingInfo();
  // The sibling's load asks for no description: the row length is given.
  sibling.rowBytes = static_cast<uint32_t>(
      (int64_t{r.described.info.width} * r.described.info.bitsPerPixel + 7) / 8);
  r.loaded = testhost::loadFile(tiff, sibling);

  const std::string eps = dir.path("wrapped.eps");
  testhost::writeFile(eps, testhost::makeDosEps(testhost::readFile(tiff)));
  const testhost::Described d = testhost::describeFile(eps);
  EXPECT_EQ(d.result, r.described.result);
  if (r.described.result == RC_SUCCESS) {
    EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
    EXPECT_EQ(d.info.width, r.described.info.width);
    EXPECT_EQ(d.info.bitsPerPixel, r.described.info.bitsPerPixel);
  }
  const testhost::Loaded l = testhost::loadFile(eps);
  EXPECT_EQ(l.result, r.loaded.result);
  EXPECT_TRUE(l.rows == r.loaded.rows) << "the preview path delivered other rows";
  return r;
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testhost::bindRealSibling());
    blocks = krnLiveBlocks();
  }
  void TearDown() override {
    // The bound sibling's thread window is the only block that stays.
    EXPECT_EQ(krnLiveBlocks(), blocks);
    EXPECT_EQ(krnOpenHandles(), 0);
  }
  int32_t blocks = 0;
  TempDir dir;
};

// ---- tiffcp ------------------------------------------------------------------

struct Copy {
  const Source* source;
  const char* options;
  int32_t bits;       // delivered
  const char* codec;  // libtiff's name, as the description gives it
  bool jpeg;
};

const Copy COPIES[] = {
    {&BILEVEL, "-c g3", 1, "CCITT Group 3", false},
    {&BILEVEL, "-c g3:2d", 1, "CCITT Group 3", false},
    {&BILEVEL, "-c g3:2d:fill", 1, "CCITT Group 3", false},
    {&BILEVEL, "-c g4", 1, "CCITT Group 4", false},
    {&BILEVEL, "-c g4 -t -w 32 -l 16", 1, "CCITT Group 4", false},
    {&BILEVEL, "-c none -f lsb2msb", 1, "None", false},
    {&BILEVEL, "-c packbits", 1, "PackBits", false},
    {&BILEVEL, "-c lzw", 1, "LZW", false},
    {&BILEVEL, "-c zip", 1, "AdobeDeflate", false},
    {&GREY, "-c lzw:2", 8, "LZW", false},
    {&GREY, "-c zip:2 -t -w 16 -l 16", 8, "AdobeDeflate", false},
    {&GREY, "-c packbits -r 1", 8, "PackBits", false},
    {&GREY, "-c jpeg", 8, "JPEG", true},
    {&GREY, "-c jpeg -t -w 16 -l 16", 8, "JPEG", true},
    {&RGB, "-c lzw -p separate", 24, "LZW", false},
    {&RGB, "-c zip -t -w 32 -l 16", 24, "AdobeDeflate", false},
    {&RGB, "-c packbits -p separate -t -w 16 -l 32", 24, "PackBits", false},
    {&RGB, "-c lzw:2", 24, "LZW", false},
    {&RGB, "-c jpeg", 24, "JPEG", true},
    {&RGB, "-c jpeg:90 -r 16", 24, "JPEG", true},
    {&RGB, "-c jpeg:r", 24, "JPEG", true},
    {&RGB, "-c jpeg -t -w 32 -l 16", 24, "JPEG", true},
    {&RGB16, "-c lzw:2", 24, "LZW", false},
    // (tiffcp changes the planar arrangement of 8-bit samples only.)
    {&RGB16, "-c zip -t -w 16 -l 16", 24, "AdobeDeflate", false},
    {&CMYK, "-c lzw -p separate", 32, "LZW", false},
    {&CMYK, "-c zip -t -w 16 -l 16", 32, "AdobeDeflate", false},
};

TEST_F(Tools, TiffcpCompressionsAndLayoutsLoadAsTheirSource) {
  if (!haveTool("tiffcp")) GTEST_SKIP() << "tiffcp (Debian package libtiff-tools) is not installed";
  for (const Copy& c : COPIES) {
    const std::string name = std::string(c.source->name) + " " + c.options;
    SCOPED_TRACE(name);
    const std::string source = dir.path("source.tif"), copy = dir.path("copy.tif");
    ASSERT_TRUE(writeSource(source, *c.source));
    ASSERT_TRUE(run(std::string("tiffcp ") + c.options + " " + source + " " + copy));

    const Read r = readBothWays(dir, copy);
    ASSERT_EQ(r.described.result, RC_SUCCESS);
    EXPECT_EQ(r.described.info.width, static_cast<int32_t>(WIDTH));
    EXPECT_EQ(r.described.info.height, static_cast<int32_t>(HEIGHT));
    EXPECT_EQ(r.described.info.bitsPerPixel, c.bits);
    EXPECT_STREQ(r.described.info.compression, c.codec);
    ASSERT_EQ(r.loaded.result, RC_SUCCESS);
    ASSERT_EQ(r.loaded.rows.size(), HEIGHT);

    const std::vector<Bytes> expected = deliveredRows(*c.source);
    if (!c.jpeg) {
      for (uint32_t y = 0; y < HEIGHT; ++y) EXPECT_EQ(r.loaded.rows[y], expected[y]) << "row " << y;
      continue;
    }
    // JPEG: what libjpeg decodes from the same strips, and near the source
    // (its sharp square costs the most, in subsampled colour).
    std::vector<Bytes> decoded;
    ASSERT_TRUE(jpegReference(copy, &decoded));
    int worst = 0;
    double total = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
      ASSERT_EQ(r.loaded.rows[y].size(), decoded[y].size());
      for (size_t i = 0; i < decoded[y].size(); ++i) {
        const int libjpeg = std::abs(r.loaded.rows[y][i] - decoded[y][i]);
        EXPECT_EQ(libjpeg, 0) << "row " << y << " byte " << i;
        if (libjpeg > 0) break;
        const int error = std::abs(r.loaded.rows[y][i] - expected[y][i]);
        worst = std::max(worst, error);
        total += error;
      }
    }
    const double mean = total / (double{HEIGHT} * static_cast<double>(expected[0].size()));
    EXPECT_LT(mean, 8.0);
    EXPECT_LT(worst, 128);
  }
}

// ---- epstool's previews --------------------------------------------------------

TEST_F(Tools, EpstoolPreviewDevicesLoadToThePixelsLibtiffDecodes) {
  if (!haveTool("epstool") || !haveTool("gs"))
    GTEST_SKIP() << "epstool and gs (Debian packages epstool, ghostscript) are needed";
  // An 8-bit picture saved as EPS by this project's own tool.
  const std::string pgm = dir.path("source.pgm"), eps = dir.path("source.eps");
  std::string image = "P5 64 48 255\n";
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      image.push_back(static_cast<char>((x > 10 && x < 30 && y > 8 && y < 20) ? 255 : x * 4));
  testhost::writeFile(pgm, image);
  const std::string tool = std::string(EPS_BINARY_DIR) + "/bin/epsfilter";
  ASSERT_TRUE(run(tool + " save -q -f " + pgm + " " + eps));

  const struct {
    const char* device;
    int32_t bits;
    const char* codec;
  } devices[] = {{"tiffg3", 1, "CCITT Group 3"}, {"tiffg4", 1, "CCITT Group 4"},
                 {"tiffpack", 1, "PackBits"},    {"tifflzw", 1, "LZW"},
                 {"tiff24nc", 24, "None"},       {"tiff32nc", 32, "None"}};
  for (const auto& p : devices) {
    SCOPED_TRACE(p.device);
    const std::string dos = dir.path(std::string(p.device) + ".eps");
    ASSERT_TRUE(run("epstool --add-tiff-preview --device " + std::string(p.device) + " " + eps +
                    " " + dos));
    const std::string section = dir.path("section.tif");
    ASSERT_TRUE(tiffSection(dos, section));
    Decoded expected;
    ASSERT_TRUE(decodeScanlines(section, &expected));
    bool varied = false;  // the preview shows the picture, not a blank page
    for (const Bytes& row : expected.rows) varied = varied || row != expected.rows[0];
    EXPECT_TRUE(varied);

    const testhost::Described d = testhost::describeFile(dos);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
    EXPECT_EQ(d.info.width, static_cast<int32_t>(expected.width));
    EXPECT_EQ(d.info.height, static_cast<int32_t>(expected.height));
    EXPECT_EQ(d.info.bitsPerPixel, p.bits);
    EXPECT_STREQ(d.info.compression, p.codec);
    const testhost::Loaded l = testhost::loadFile(dos);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), expected.rows.size());
    for (size_t y = 0; y < l.rows.size(); ++y) EXPECT_EQ(l.rows[y], expected.rows[y]) << "row " << y;
    EXPECT_EQ(l.colorCount, p.bits == 1 ? 2 : 0);
  }
}

// ---- GraphicsMagick's EPT previews of CMYK ---------------------------------------

TEST_F(Tools, GraphicsMagickEptPreviewsOfCmykLoadAs32BitInk) {
  if (!haveTool("gm")) GTEST_SKIP() << "gm (Debian package graphicsmagick) is not installed";
  const std::string source = dir.path("cmyk.tif");
  ASSERT_TRUE(writeSource(source, CMYK));
  const std::vector<Bytes> ink = deliveredRows(CMYK);
  for (const char* format : {"ept2", "ept3"}) {
    for (const char* depth : {"", "-depth 8 "}) {
      SCOPED_TRACE(std::string(format) + " " + depth);
      const std::string eps = dir.path("out.eps");
      ASSERT_TRUE(run(std::string("gm convert ") + depth + source + " " + format + ":" + eps));
      const std::string section = dir.path("section.tif");
      ASSERT_TRUE(tiffSection(eps, section));
      Decoded expected;
      ASSERT_TRUE(decodeScanlines(section, &expected));
      ASSERT_EQ(expected.photometric, PHOTOMETRIC_SEPARATED);
      ASSERT_EQ(expected.samples, 4);
      // At the default resolution the preview has the source's size.
      ASSERT_EQ(expected.width, WIDTH);
      ASSERT_EQ(expected.height, HEIGHT);

      const testhost::Described d = testhost::describeFile(eps);
      ASSERT_EQ(d.result, RC_SUCCESS);
      EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
      EXPECT_EQ(d.info.bitsPerPixel, 32);
      const testhost::Loaded l = testhost::loadFile(eps);
      ASSERT_EQ(l.result, RC_SUCCESS);
      ASSERT_EQ(l.rows.size(), expected.rows.size());
      for (size_t y = 0; y < l.rows.size(); ++y) {
        EXPECT_EQ(l.rows[y], expected.rows[y]) << "row " << y;
        // And it is the source's ink, sample for sample.
        EXPECT_EQ(l.rows[y], ink[y]) << "row " << y;
      }
    }
  }
}

// ---- Orientation ----------------------------------------------------------------

// A binary PPM (P6, maxval 255) as GraphicsMagick and Pillow write it.
struct Ppm {
  uint32_t width = 0, height = 0;
  Bytes pixels;
};

bool readPpm(const std::string& path, Ppm* p) {
  const Bytes b = testhost::readFile(path);
  size_t at = 0;
  auto field = [&]() {
    // Whitespace and comments, then one decimal number.
    while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
      if (b[at] == '#')
        while (at < b.size() && b[at] != '\n') ++at;
      else
        ++at;
    }
    uint32_t v = 0;
    while (at < b.size() && std::isdigit(b[at])) v = v * 10 + (b[at++] - '0');
    return v;
  };
  if (b.size() < 2 || b[0] != 'P' || b[1] != '6') return false;
  at = 2;
  p->width = field();
  p->height = field();
  const uint32_t max = field();
  ++at;  // the one whitespace byte before the samples
  const size_t size = size_t{p->width} * p->height * 3;
  if (max != 255 || at + size > b.size()) return false;
  p->pixels.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
  return true;
}

// Where each pixel of the shown picture is stored, by another reader's
// reading of the Orientation tag: a TIFF of WIDTH × HEIGHT whose pixels are
// their own stored column and row (red and green), shown by that reader.
struct Shown {
  uint32_t width = 0, height = 0;
  std::vector<std::pair<uint32_t, uint32_t>> from;  // [y * width + x]: column, row
  bool operator==(const Shown& o) const {
    return width == o.width && height == o.height && from == o.from;
  }
};

bool shownBy(const std::string& command, const std::string& ppm, Shown* s) {
  Ppm p;
  if (!run(command) || !readPpm(ppm, &p)) return false;
  s->width = p.width;
  s->height = p.height;
  s->from.clear();
  for (size_t i = 0; i < p.pixels.size(); i += 3) s->from.emplace_back(p.pixels[i], p.pixels[i + 1]);
  return true;
}

bool writeCoordinates(const std::string& path, uint16_t orientation) {
  TIFF* t = createSized(path, 8, 3, PHOTOMETRIC_RGB);
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  bool ok = true;
  Bytes row(WIDTH * 3);
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    for (uint32_t x = 0; x < WIDTH; ++x) {
      row[3 * x] = static_cast<uint8_t>(x);
      row[3 * x + 1] = static_cast<uint8_t>(y);
      row[3 * x + 2] = 0x5A;
    }
    ok = ok && TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  return ok;
}

uint32_t pixelAt(const Bytes& row, uint32_t x, uint32_t bits) {
  if (bits >= 8) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits / 8; ++i) v = v << 8 | row[x * (bits / 8) + i];
    return v;
  }
  const uint32_t bit = x * bits;
  return row[bit / 8] >> (8 - bits - bit % 8) & ((1u << bits) - 1);
}

// Rows in the stored order turned as `shown` says, at `bits` per pixel.
std::vector<Bytes> turned(const std::vector<Bytes>& stored, const Shown& shown, uint32_t bits) {
  std::vector<Bytes> rows(shown.height, Bytes((shown.width * bits + 7) / 8, 0));
  for (uint32_t y = 0; y < shown.height; ++y)
    for (uint32_t x = 0; x < shown.width; ++x) {
      const auto [column, row] = shown.from[size_t{y} * shown.width + x];
      const uint32_t v = pixelAt(stored[row], column, bits);
      if (bits >= 8) {
        for (uint32_t i = 0; i < bits / 8; ++i)
          rows[y][x * (bits / 8) + i] = static_cast<uint8_t>(v >> (bits - 8 - 8 * i));
      } else {
        const uint32_t bit = x * bits;
        rows[y][bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
      }
    }
  return rows;
}

// A YCbCr TIFF of the RGB source's bytes, unsubsampled and uncompressed:
// the sibling reads it through libtiff's RGBA reader.
bool writeYCbCr(const std::string& path) {
  TIFF* t = createSized(path, 8, 3, PHOTOMETRIC_YCBCR);
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
  bool ok = true;
  std::vector<Bytes> rows = sourceRows(RGB);
  for (uint32_t y = 0; y < HEIGHT; ++y) ok = ok && TIFFWriteScanline(t, rows[y].data(), y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

// libtiff's RGBA reader on the whole file, top row first, over white.
bool rgbaRows(const std::string& path, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  std::vector<uint32_t> raster(size_t{WIDTH} * HEIGHT);
  const bool ok = TIFFReadRGBAImageOriented(t, WIDTH, HEIGHT, raster.data(), ORIENTATION_TOPLEFT, 1);
  TIFFClose(t);
  rows->assign(HEIGHT, Bytes());
  for (uint32_t y = 0; y < HEIGHT; ++y)
    for (uint32_t x = 0; x < WIDTH; ++x) {
      const uint32_t p = raster[size_t{y} * WIDTH + x];
      for (const uint32_t c : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)})
        (*rows)[y].push_back(static_cast<uint8_t>(std::min(255u, c + 255 - TIFFGetA(p))));
    }
  return ok;
}

TEST_F(Tools, EveryOrientationIsDeliveredAsOtherReadersShowIt) {
  if (!haveTool("tiffcp") || !haveTool("tiffset"))
    GTEST_SKIP() << "tiffcp and tiffset (Debian package libtiff-tools) are needed";
  const bool pillow = run("/usr/bin/python3 -c 'import PIL'"), gm = haveTool("gm");
  if (!pillow && !gm)
    GTEST_SKIP() << "Pillow or GraphicsMagick (python3-pil, graphicsmagick) is needed";

  // What the orientations mean, by Pillow's TIFF loader (which turns the
  // picture as it loads) and GraphicsMagick's -auto-orient, which must agree.
  std::vector<Shown> shown(9);
  for (uint16_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    const std::string coords = dir.path("coords.tif");
    ASSERT_TRUE(writeCoordinates(coords, n));
    Shown byPillow, byGm;
    if (pillow) {
      ASSERT_TRUE(shownBy("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                          "im = Image.open(sys.argv[1]); im.load(); "
                          "im.convert(\"RGB\").save(sys.argv[2], \"PPM\")' " +
                              coords + " " + dir.path("pillow.ppm"),
                          dir.path("pillow.ppm"), &byPillow));
      shown[n] = byPillow;
    }
    if (gm) {
      ASSERT_TRUE(shownBy("gm convert -auto-orient " + coords + " " + dir.path("gm.ppm"),
                          dir.path("gm.ppm"), &byGm));
      shown[n] = byGm;
    }
    if (pillow && gm) {
      EXPECT_TRUE(byPillow == byGm) << "Pillow and GraphicsMagick disagree";
    }
    const bool transposed = n >= 5;
    ASSERT_EQ(shown[n].width, transposed ? HEIGHT : WIDTH);
    ASSERT_EQ(shown[n].height, transposed ? WIDTH : HEIGHT);
    // The same image read by the sibling (through its RGB path) is what
    // the readers show.
    const Read r = readBothWays(dir, coords);
    ASSERT_EQ(r.loaded.result, RC_SUCCESS);
    ASSERT_EQ(r.loaded.rows.size(), shown[n].height);
    for (uint32_t y = 0; y < shown[n].height; ++y)
      for (uint32_t x = 0; x < shown[n].width; ++x) {
        const auto [column, row] = shown[n].from[size_t{y} * shown[n].width + x];
        ASSERT_EQ(r.loaded.rows[y][3 * x], column) << x << "," << y;
        ASSERT_EQ(r.loaded.rows[y][3 * x + 1], row) << x << "," << y;
      }
  }

  // Every delivered depth and route: 1 bit, 4-bit palette, 8-bit grey in
  // tiles, 24-bit RGB from separate planes and from JPEG strips, 32-bit
  // CMYK in tiles, and the RGBA reader in strips and tiles.  Bands of 5 to
  // 16 rows, so that an upside-down picture reads many bands backwards.
  const struct {
    const char* name;
    const Source* source;  // null: the YCbCr file
    const char* options;
    int32_t bits;
  } kinds[] = {
      {"bilevel", &BILEVEL, "-c packbits -r 5", 1},
      {"bilevel g4", &BILEVEL, "-c g4 -r 6", 1},
      {"rgb jpeg", &RGB, "-c jpeg -r 16", 24},
      {"palette4", &PALETTE4, "-c lzw -r 6", 4},
      {"grey tiled", &GREY, "-c zip -t -w 16 -l 16", 8},
      {"rgb separate", &RGB, "-c lzw -p separate -r 7", 24},
      {"cmyk tiled", &CMYK, "-c none -t -w 32 -l 16", 32},
      {"ycbcr strips", nullptr, "-c none -r 8", 24},
      {"ycbcr tiled", nullptr, "-c zip -t -w 16 -l 16", 24},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string source = dir.path("source.tif"), copy = dir.path("copy.tif");
    ASSERT_TRUE(k.source ? writeSource(source, *k.source) : writeYCbCr(source));
    ASSERT_TRUE(run(std::string("tiffcp ") + k.options + " " + source + " " + copy));
    std::vector<Bytes> stored;
    if (!k.source)
      ASSERT_TRUE(rgbaRows(copy, &stored));
    else if (std::strstr(k.options, "jpeg"))
      ASSERT_TRUE(jpegReference(copy, &stored));
    else
      stored = deliveredRows(*k.source);
    for (uint16_t n = 1; n <= 8; ++n) {
      SCOPED_TRACE(n);
      const std::string turnedFile = dir.path("turned.tif");
      testhost::writeFile(turnedFile, testhost::readFile(copy));
      ASSERT_TRUE(run("tiffset -s 274 " + std::to_string(n) + " " + turnedFile));
      const Read r = readBothWays(dir, turnedFile);
      ASSERT_EQ(r.described.result, RC_SUCCESS);
      EXPECT_EQ(r.described.info.width, static_cast<int32_t>(shown[n].width));
      EXPECT_EQ(r.described.info.height, static_cast<int32_t>(shown[n].height));
      EXPECT_EQ(r.described.info.bitsPerPixel, k.bits);
      EXPECT_EQ(r.described.info.imageSize,
                (shown[n].width * static_cast<uint32_t>(k.bits) + 31) / 32 * 4 * shown[n].height);
      ASSERT_EQ(r.loaded.result, RC_SUCCESS);
      const std::vector<Bytes> expected = turned(stored, shown[n], static_cast<uint32_t>(k.bits));
      ASSERT_EQ(r.loaded.rows.size(), expected.size());
      for (size_t y = 0; y < expected.size(); ++y)
        ASSERT_EQ(r.loaded.rows[y], expected[y]) << "row " << y;
    }
  }
}

// ---- Old-style JPEG ----------------------------------------------------------------

// A baseline JPEG of the source, by libjpeg: RGB (as YCbCr) with chroma
// sampled `sampling` times more coarsely each way, or grey.
Bytes encodeJpeg(const Source& s, int sampling) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = WIDTH;
  cinfo.image_height = HEIGHT;
  cinfo.input_components = s.samples;
  cinfo.in_color_space = s.samples == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (s.samples == 3) {
    cinfo.comp_info[0].h_samp_factor = sampling;
    cinfo.comp_info[0].v_samp_factor = sampling;
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<Bytes> rows = sourceRows(s);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rows[cinfo.next_scanline].data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes stream(out, out + size);
  std::free(out);
  return stream;
}

// An old-style JPEG TIFF (compression 6) written by hand, as old writers
// did: the whole JPEG interchange stream in one strip, JPEGInterchangeFormat
// pointing at it, the directory after it.  Little-endian.
Bytes ojpegTiff(const Bytes& jpeg, uint16_t samples, int sampling) {
  Bytes out(8 + jpeg.size() + jpeg.size() % 2, 0);
  const uint8_t header[4] = {'I', 'I', 42, 0};
  std::copy(header, header + 4, out.begin());
  const uint32_t jpegAt = 8;
  std::copy(jpeg.begin(), jpeg.end(), out.begin() + jpegAt);
  auto put16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const auto ifd = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(ifd >> (8 * i));
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;  // SHORT values in the low half
  };
  const bool colour = samples == 3;
  std::vector<Entry> entries = {
      {TIFFTAG_IMAGEWIDTH, TIFF_SHORT, 1, WIDTH},
      {TIFFTAG_IMAGELENGTH, TIFF_SHORT, 1, HEIGHT},
      {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, samples, 0},  // value placed below
      {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_OJPEG},
      {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1,
       colour ? uint32_t{PHOTOMETRIC_YCBCR} : uint32_t{PHOTOMETRIC_MINISBLACK}},
      {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, jpegAt},
      {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, samples},
      {TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, 1, HEIGHT},
      {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, static_cast<uint32_t>(jpeg.size())},
      {TIFFTAG_JPEGPROC, TIFF_SHORT, 1, JPEGPROC_BASELINE},
      {TIFFTAG_JPEGIFOFFSET, TIFF_LONG, 1, jpegAt},
      {TIFFTAG_JPEGIFBYTECOUNT, TIFF_LONG, 1, static_cast<uint32_t>(jpeg.size())},
  };
  if (colour)
    entries.push_back({TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, 2,
                       static_cast<uint32_t>(sampling) | static_cast<uint32_t>(sampling) << 16});
  const auto beyond = static_cast<uint32_t>(ifd + 2 + 12 * entries.size() + 4);
  if (colour) entries[2].value = beyond;  // three SHORTs do not fit in the entry
  else entries[2].value = 8;
  put16(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    put32(e.value);
  }
  put32(0);
  if (colour)
    for (int i = 0; i < 3; ++i) put16(8);
  return out;
}

TEST_F(Tools, OldStyleJpegPreviewsLoadAsLibjpegDecodesTheirStream) {
  const struct {
    const char* name;
    const Source* source;
    int sampling;
  } kinds[] = {{"grey", &GREY, 1}, {"ycbcr 1x1", &RGB, 1}, {"ycbcr 2x2", &RGB, 2}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const Bytes jpeg = encodeJpeg(*k.source, k.sampling);
    const std::string path = dir.path("ojpeg.tif");
    testhost::writeFile(path, ojpegTiff(jpeg, k.source->samples, k.sampling));
    // libtiff takes the file as old-style JPEG.
    {
      TIFF* t = TIFFOpen(path.c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint16_t compression = 0;
      TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
      EXPECT_EQ(compression, COMPRESSION_OJPEG);
      TIFFClose(t);
    }
    testing::internal::CaptureStderr();
    const Read r = readBothWays(dir, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r.described.result, RC_SUCCESS);
    EXPECT_EQ(r.described.info.width, static_cast<int32_t>(WIDTH));
    EXPECT_EQ(r.described.info.height, static_cast<int32_t>(HEIGHT));
    EXPECT_EQ(r.described.info.bitsPerPixel, 24);
    EXPECT_STREQ(r.described.info.compression, "Old-style JPEG");
    ASSERT_EQ(r.loaded.result, RC_SUCCESS);
    ASSERT_EQ(r.loaded.rows.size(), HEIGHT);

    uint32_t w = 0, h = 0, n = 0;
    Bytes pixels;
    ASSERT_TRUE(decodeJpeg(jpeg, &w, &h, &n, &pixels, false));
    ASSERT_EQ(w, WIDTH);
    ASSERT_EQ(h, HEIGHT);
    const std::vector<Bytes> source = deliveredRows(*k.source);
    int worst = 0, fromSource = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
      ASSERT_EQ(r.loaded.rows[y].size(), size_t{WIDTH} * 3);
      for (uint32_t x = 0; x < WIDTH; ++x)
        for (uint32_t c = 0; c < 3; ++c) {
          const int got = r.loaded.rows[y][3 * x + c];
          const uint32_t from = n == 3 ? c : 0;
          worst = std::max(worst, std::abs(got - pixels[(size_t{y} * WIDTH + x) * n + from]));
          const uint32_t stored = k.source->samples == 3 ? c : 0;
          fromSource = std::max(
              fromSource, std::abs(got - source[y][size_t{x} * k.source->samples + stored]));
        }
    }
    // libjpeg's own pixels, chroma replicated rather than interpolated as
    // libjpeg's default upsampling would (that differs by up to 5).
    EXPECT_EQ(worst, 0);
    // And they are the picture's, within what JPEG loses at quality 90.
    EXPECT_LT(fromSource, 96);
  }
}

}  // namespace
