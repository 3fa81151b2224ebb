// Saved files are valid PostScript that draws the right image at the right
// size: Ghostscript renders them back to the source pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/epsdata.h"
#include "support/testhost.h"

using namespace testhost;

namespace {

class GhostscriptRender : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(GhostscriptRender, DrawsTheSourcePixels) {
  if (std::system("gs --version > /dev/null 2>&1") != 0)
    GTEST_FAIL() << "Ghostscript (gs) is not installed; run scripts/setup.sh";
  const auto [width, height] = GetParam();
  TempDir dir;
  const std::string eps = dir.path("in.eps");
  const std::string pgm = dir.path("out.pgm");
  Image img = makeImage(width, height, 7);
  SaveHost host(img, eps);
  ASSERT_EQ(host.save(), RC_SUCCESS);

  // The page is 1.25 times the pixels, truncated to whole points, so 57.6
  // dpi gives one device pixel per image pixel on a side whose size is a
  // multiple of 4; on the other sides the resolution that maps the page
  // size back to the pixels is used (3 rows give a 3-point page: 72 dpi).
  ASSERT_TRUE(renderEps(eps, "pgmraw", width, height, pgm));
  Raster out;
  ASSERT_TRUE(readRaster(pgm, &out));
  ASSERT_EQ(out.width, width);
  ASSERT_EQ(out.height, height);
  ASSERT_EQ(out.channels, 1);
  int worst = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int want = img.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
      const int got = out.pixels[static_cast<size_t>(y * width + x)];
      worst = std::max(worst, std::abs(want - got));
    }
  EXPECT_LE(worst, 1) << "largest grey difference";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GhostscriptRender,
                         ::testing::Values(std::make_pair(64, 48),
                                           std::make_pair(1000, 3)));

}  // namespace
