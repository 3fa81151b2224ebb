// Files of every kind and compression that the host library's EPS writer
// makes are PostScript that Ghostscript draws as the source's pixels, at
// the resolution that maps the page box to the pixels: 1-bit exactly, grey,
// RGB and CMYK (Ghostscript's own CMYK output) within one level a channel.
// DOS EPS files with a preview draw the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/richsave.h"
#include "support/epsdata.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using epswrite::EpsCompression;
using namespace testhost;

namespace {

struct RenderCase {
  ColorModel model;
  int32_t bits;
  const char* device;
  EpsCompression comp;
  bool preview;
  int32_t width, height;
};

std::string describe(const RenderCase& c) {
  return std::string(c.device) + "_" + epswrite::compressionName(c.comp) + (c.preview ? "_dos" : "") +
         "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

std::string nameOf(const ::testing::TestParamInfo<RenderCase>& info) { return describe(info.param); }

// GoogleTest would otherwise print the case's bytes, padding included,
// which valgrind rightly reports as uninitialised.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << describe(c); }

class RichGhostscript : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RichGhostscript, DrawsTheSourcePixels) {
  if (!haveProgram("gs")) GTEST_FAIL() << "Ghostscript (gs) is not installed; run scripts/setup.sh";
  const RenderCase& c = GetParam();
  TempDir dir;
  PixelFormat f;
  f.model = c.model;
  f.bitsPerSample = c.bits;
  Picture p = smoothPicture(f, c.width, c.height);
  host::RichSaveOptions options;
  options.compression = c.comp;
  options.preview = c.preview;
  options.previewSize = 16;
  const std::string eps = dir.path("in.eps"), out = dir.path("out.pnm");
  host::RowSource source = sourceOf(&p);
  host::SaveOutcome outcome;
  ASSERT_TRUE(host::saveRichEps(eps, &source, options, &outcome)) << outcome.error;
  ASSERT_TRUE(renderEps(eps, c.device, c.width, c.height, out));
  Raster r;
  ASSERT_TRUE(readRaster(out, &r));
  ASSERT_EQ(r.width, c.width);
  ASSERT_EQ(r.height, c.height);
  const int32_t channels = host::samplesPerPixel(c.model);
  ASSERT_EQ(r.channels, channels);
  int worst = 0;
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x)
      for (int32_t ch = 0; ch < channels; ++ch) {
        const Bytes& row = p.rows[static_cast<size_t>(y)];
        int want;
        if (c.bits == 1)  // PBM: 1 is black, where the image's 1 is white
          want = ((row[static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1) ? 0 : 1;
        else
          want = row[static_cast<size_t>(x * channels + ch)];
        const int got = r.pixels[static_cast<size_t>((y * c.width + x) * channels + ch)];
        worst = std::max(worst, std::abs(want - got));
      }
  EXPECT_LE(worst, c.bits == 1 ? 0 : 1) << "largest difference of a channel";
}

std::vector<RenderCase> renderCases() {
  std::vector<RenderCase> cases;
  struct Kind {
    ColorModel model;
    int32_t bits;
    const char* device;
  };
  for (const Kind k : {Kind{ColorModel::Grey, 1, "pbmraw"}, Kind{ColorModel::Grey, 8, "pgmraw"},
                       Kind{ColorModel::Rgb, 8, "ppmraw"}, Kind{ColorModel::Cmyk, 8, "pamcmyk32"}}) {
    for (EpsCompression comp :
         {EpsCompression::None, EpsCompression::RunLength, EpsCompression::Flate})
      cases.push_back({k.model, k.bits, k.device, comp, false, 64, 48});
    cases.push_back({k.model, k.bits, k.device, EpsCompression::Flate, false, 1000, 3});
    cases.push_back({k.model, k.bits, k.device, EpsCompression::Flate, true, 64, 48});
    cases.push_back({k.model, k.bits, k.device, EpsCompression::None, true, 64, 48});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KindsAndCompressions, RichGhostscript,
                         ::testing::ValuesIn(renderCases()), nameOf);

}  // namespace
