// DOS EPS files of the host library's EPS writer: the 30-byte header
// locates a PostScript section that is the plain file's, and a TIFF preview
// that libtiff decodes, epstool extracts and the module loads through its
// preview path (format 63), at full size or shrunk by a box filter.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/epsmark.h"
#include "host/richsave.h"
#include "support/epsdata.h"
#include "support/filterhost.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using epswrite::EpsCompression;
using namespace testhost;

namespace {

uint32_t little32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

struct Tiff {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, photometric = 0;
  std::vector<Bytes> rows;
};

bool decodeTiff(const std::string& path, Tiff* t) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t->width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t->height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t->bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t->samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t->photometric);
  bool ok = true;
  for (uint32_t y = 0; y < t->height && ok; ++y) {
    Bytes row(static_cast<size_t>(TIFFScanlineSize64(tif)));
    ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    t->rows.push_back(row);
  }
  TIFFClose(tif);
  return ok;
}

PixelFormat format(ColorModel model, int32_t bits) {
  PixelFormat f;
  f.model = model;
  f.bitsPerSample = bits;
  return f;
}

bool save(Picture* p, const std::string& path, EpsCompression comp, bool preview, int32_t size) {
  host::RichSaveOptions options;
  options.compression = comp;
  options.preview = preview;
  options.previewSize = size;
  host::RowSource source = sourceOf(p);
  host::SaveOutcome outcome;
  const bool ok = host::saveRichEps(path, &source, options, &outcome);
  EXPECT_TRUE(ok) << outcome.error;
  return ok;
}

// The rows a full-size preview must hold: the picture's, with CMYK as
// R = 255 - min(255, C + K) and so on.
std::vector<Bytes> fullPreviewRows(const Picture& p) {
  if (p.format.model != ColorModel::Cmyk) return p.rows;
  std::vector<Bytes> rows;
  for (const Bytes& r : p.rows) {
    Bytes o;
    for (size_t x = 0; x + 3 < r.size(); x += 4)
      for (size_t c = 0; c < 3; ++c) o.push_back(static_cast<uint8_t>(255 - std::min(255, r[x + c] + r[x + 3])));
    rows.push_back(o);
  }
  return rows;
}

// The module keeps one block while it is attached to the sibling (this
// thread's preview window); everything else must come back.
class RichPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bindRealSibling()) << "the TIFF sibling is needed";
    krnResetFaults();
    resident_ = krnLiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(krnLiveBlocks(), resident_);
    EXPECT_EQ(krnOpenHandles(), 0);
  }
  int32_t resident_ = 0;
  TempDir dir;
};

TEST_F(RichPreview, FullSizePreviewOfEveryKind) {
  const bool epstool = haveProgram("epstool");
  struct Case {
    ColorModel model;
    int32_t bits;
    uint16_t tiffBits, tiffSamples;
    int32_t loadedBits;  // as the module describes the preview
  };
  for (const Case& c : {Case{ColorModel::Grey, 1, 1, 1, 1}, Case{ColorModel::Grey, 8, 8, 1, 8},
                        Case{ColorModel::Rgb, 8, 8, 3, 24}, Case{ColorModel::Cmyk, 8, 8, 3, 24}}) {
    for (EpsCompression comp : {EpsCompression::None, EpsCompression::Flate}) {
      SCOPED_TRACE(std::to_string(c.loadedBits) + " " + std::to_string(c.bits) + " bits, " +
                   epswrite::compressionName(comp));
      Picture p = smoothPicture(format(c.model, c.bits), 53, 21);
      const std::string plain = dir.path("plain.eps"), dos = dir.path("dos.eps");
      ASSERT_TRUE(save(&p, plain, comp, false, 0));
      ASSERT_TRUE(save(&p, dos, comp, true, 0));
      const Bytes file = readFile(dos);
      const Bytes ps = readFile(plain);
      ASSERT_GT(file.size(), 30u + ps.size());
      EXPECT_EQ(little32(file, 0), 0xC6D3D0C5u);
      EXPECT_EQ(little32(file, 4), 30u);
      EXPECT_EQ(little32(file, 8), ps.size());
      EXPECT_EQ(little32(file, 12), 0u);  // no metafile
      EXPECT_EQ(little32(file, 16), 0u);
      const uint32_t tiffAt = little32(file, 20), tiffLength = little32(file, 24);
      EXPECT_EQ(tiffAt, 30u + ps.size());
      EXPECT_EQ(size_t{tiffAt} + tiffLength, file.size());
      EXPECT_EQ(file[28], 0xFF);
      EXPECT_EQ(file[29], 0xFF);
      EXPECT_TRUE(std::equal(ps.begin(), ps.end(), file.begin() + 30));
      host::EpsMark mark;
      // The mark tells the PostScript's kind, where the module describes the
      // preview's.
      const bool grey = c.model == ColorModel::Grey && c.bits == 8;
      ASSERT_EQ(host::readEpsMark(dos, &mark), comp != EpsCompression::None || !grey);
      if (!grey || comp != EpsCompression::None) {
        EXPECT_EQ(mark.bitsPerPixel, c.model == ColorModel::Cmyk ? 32 : c.model == ColorModel::Rgb ? 24 : c.bits);
        EXPECT_EQ(mark.compression, epswrite::compressionName(comp));
      }

      // libtiff decodes the section as a file of its own.
      const std::string section = dir.path("section.tif");
      writeFile(section, Bytes(file.begin() + tiffAt, file.end()));
      Tiff t;
      ASSERT_TRUE(decodeTiff(section, &t));
      EXPECT_EQ(t.width, 53u);
      EXPECT_EQ(t.height, 21u);
      EXPECT_EQ(t.bits, c.tiffBits);
      EXPECT_EQ(t.samples, c.tiffSamples);
      EXPECT_EQ(t.photometric, c.tiffSamples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
      EXPECT_EQ(t.rows, fullPreviewRows(p));

      // epstool finds the same preview and the same PostScript, and finds
      // the file well-behaved EPS.
      if (epstool) {
        const std::string extracted = dir.path("extracted.tif"), log = dir.path("test.log");
        ASSERT_EQ(std::system(("epstool --quiet --extract-preview '" + dos + "' '" + extracted +
                               "' > /dev/null 2>&1").c_str()),
                  0);
        Tiff e;
        ASSERT_TRUE(decodeTiff(extracted, &e));
        EXPECT_EQ(e.rows, t.rows);
        ASSERT_EQ(std::system(("epstool --quiet --extract-postscript '" + dos + "' '" +
                               dir.path("extracted.ps") + "' > /dev/null 2>&1").c_str()),
                  0);
        EXPECT_EQ(readFile(dir.path("extracted.ps")), ps);
        EXPECT_EQ(std::system(("epstool --test-eps '" + dos + "' > '" + log + "' 2>&1").c_str()), 0);
        EXPECT_NE(toText(readFile(log)).find("PASS: File appears to be well behaved EPS"),
                  std::string::npos)
            << toText(readFile(log));
      }

      // The module reads the preview through the sibling.
      const Described d = describeFile(dos);
      ASSERT_EQ(d.result, RC_SUCCESS);
      EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
      EXPECT_EQ(d.info.width, 53);
      EXPECT_EQ(d.info.height, 21);
      EXPECT_EQ(d.info.bitsPerPixel, c.loadedBits);
      const Loaded l = loadFile(dos);
      ASSERT_EQ(l.result, RC_SUCCESS);
      EXPECT_EQ(l.rows, t.rows);
    }
  }
  if (!epstool) std::printf("[ note ] epstool is not installed: its extraction was not tried\n");
}

// A shrunk preview: each of its pixels is the rounded mean of the block of
// image pixels it covers.  64 × 48 at a longer side of 16 gives blocks of
// 4 × 4; 1-bit images become grey.
TEST_F(RichPreview, ShrunkPreviewIsTheMeanOfItsBlocks) {
  struct Case {
    ColorModel model;
    int32_t bits;
    int32_t samples;
  };
  for (const Case& c : {Case{ColorModel::Grey, 1, 1}, Case{ColorModel::Grey, 8, 1},
                        Case{ColorModel::Rgb, 8, 3}}) {
    Picture p = smoothPicture(format(c.model, c.bits), 64, 48);
    const std::string dos = dir.path("dos.eps");
    ASSERT_TRUE(save(&p, dos, EpsCompression::RunLength, true, 16));
    const Loaded l = loadFile(dos);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), 12u);
    for (size_t oy = 0; oy < 12; ++oy) {
      Bytes want;
      for (size_t ox = 0; ox < 16; ++ox)
        for (size_t ch = 0; ch < static_cast<size_t>(c.samples); ++ch) {
          uint32_t sum = 0;
          for (size_t y = 4 * oy; y < 4 * oy + 4; ++y)
            for (size_t x = 4 * ox; x < 4 * ox + 4; ++x) {
              const Bytes& r = p.rows[y];
              sum += c.bits == 1 ? ((r[x / 8] >> (7 - x % 8)) & 1) * 255u
                                 : r[x * static_cast<size_t>(c.samples) + ch];
            }
          want.push_back(static_cast<uint8_t>((sum + 8) / 16));
        }
      EXPECT_EQ(l.rows[oy], want) << "preview row " << oy;
    }
  }
}

// Blocks of uneven sizes (50 × 30 to 16 × 10): a plain picture stays plain,
// whatever the number of pixels each preview pixel covers.
TEST_F(RichPreview, UnevenBlocksKeepAPlainPicturePlain) {
  Picture p;
  p.format = format(ColorModel::Rgb, 8);
  p.width = 50;
  p.height = 30;
  for (int32_t y = 0; y < 30; ++y) {
    Bytes row;
    for (int32_t x = 0; x < 50; ++x) row.insert(row.end(), {10, 200, 77});
    p.rows.push_back(row);
  }
  const std::string dos = dir.path("dos.eps");
  ASSERT_TRUE(save(&p, dos, EpsCompression::None, true, 16));
  const Loaded l = loadFile(dos);
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), 10u);
  Bytes plain;
  for (int32_t x = 0; x < 16; ++x) plain.insert(plain.end(), {10, 200, 77});
  for (const Bytes& r : l.rows) EXPECT_EQ(r, plain);
}

// A preview whose rows pass what is kept in memory spills to a temporary
// file and comes out the same.
TEST_F(RichPreview, LargePreviewsSpillAndStayTheSame) {
  Picture p = smoothPicture(format(ColorModel::Rgb, 8), 2000, 1500);  // 9 MB of preview
  const std::string dos = dir.path("dos.eps");
  ASSERT_TRUE(save(&p, dos, EpsCompression::Flate, true, 0));
  const Bytes file = readFile(dos);
  const std::string section = dir.path("section.tif");
  writeFile(section, Bytes(file.begin() + little32(file, 20), file.end()));
  Tiff t;
  ASSERT_TRUE(decodeTiff(section, &t));
  EXPECT_TRUE(t.rows == p.rows);
}

}  // namespace
