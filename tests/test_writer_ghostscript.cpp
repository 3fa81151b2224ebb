// Saved files are valid PostScript that draws the right image at the right
// size: Ghostscript renders them back to the source pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <string>

#include "support/testhost.h"

using namespace testhost;

namespace {

struct Pgm {
  int width = 0, height = 0;
  Bytes pixels;
};

// Reads a binary PGM; Ghostscript puts a comment line in its header.
bool readPgm(const std::string& path, Pgm& out) {
  const Bytes data = readFile(path);
  size_t at = 0;
  auto number = [&](int& value) {
    for (;;) {
      while (at < data.size() && std::isspace(data[at])) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      break;
    }
    if (at >= data.size() || !std::isdigit(data[at])) return false;
    value = 0;
    while (at < data.size() && std::isdigit(data[at]) && value < 100000)
      value = value * 10 + (data[at++] - '0');
    return true;
  };
  int maxval = 0;
  if (data.size() < 2 || data[0] != 'P' || data[1] != '5') return false;
  at = 2;
  if (!number(out.width) || !number(out.height) || !number(maxval) ||
      maxval != 255)
    return false;
  const size_t start = at + 1;
  const size_t n = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
  if (data.size() < start + n) return false;
  out.pixels.assign(data.begin() + static_cast<long>(start),
                    data.begin() + static_cast<long>(start + n));
  return true;
}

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
  auto dpi = [](int pixels) {
    return std::to_string(72.0 * pixels / (pixels * 1250 / 1000));
  };
  const std::string cmd =
      "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=pgmraw -r" +
      dpi(width) + "x" + dpi(height) + " -o '" + pgm + "' '" + eps +
      "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Pgm out;
  ASSERT_TRUE(readPgm(pgm, out));
  ASSERT_EQ(out.width, width);
  ASSERT_EQ(out.height, height);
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
