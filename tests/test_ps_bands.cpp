// Images painted in bands, one image operator a band, as programs that
// convert a file stored in strips write them: the bands of one raster are
// one image, described, listed and loaded whole; an image that does not go
// on where the one before ended stays an image of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ps/reader.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;
using psprogram::hex;
using psprogram::pattern;

class PsBands : public testhost::KernelCleanTest {};

constexpr int32_t W = 9;
constexpr int32_t H = 7;
constexpr int32_t BAND = 3;  // bands of 3, 3 and 1 rows

std::string header() {
  return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 7\n%%EndComments\n";
}

// How a program places its bands.  Each paints rows y .. y+h-1 of the
// raster, the data rows in the order given.
enum class Placement {
  Matrix,     // tiff2ps: a fixed CTM, the image matrix moved by y
  Translate,  // the CTM moved by a translate, a band's own matrix
  BottomUp,   // rows stored bottom first, the matrix moved up by y
  Gap,        // as Matrix, but the second band one row further down
  Narrower    // as Matrix, but the second band a pixel narrower
};

// A band's image: a dictionary with an ASCIIHex filter on currentfile,
// flushed after the image as tiff2ps does.
std::string bandProgram(Placement placement, const Rows& rows) {
  const std::string w = std::to_string(W), h = std::to_string(H), b = std::to_string(BAND);
  std::string place, width = w, matrix;
  switch (placement) {
    case Placement::Matrix:
    case Placement::Gap:
    case Placement::Narrower:
      place = w + " " + h + " scale\n";
      matrix = "[" + w + " 0 0 -" + h + " 0 " + h + " y sub]";
      break;
    case Placement::Translate:
      matrix = "[" + w + " 0 0 im_h neg 0 im_h]";
      break;
    case Placement::BottomUp:
      place = w + " " + h + " scale\n";
      matrix = "[" + w + " 0 0 " + h + " 0 y neg]";
      break;
  }
  std::string program =
      header() + place + "/DeviceGray setcolorspace\n/y 0 def\n/im_h " + b + " def\n/band 0 def\n"
      "{ 3 {\n"
      " /s currentfile /ASCIIHexDecode filter def\n";
  if (placement == Placement::Translate)
    program += " gsave 0 " + h + " y sub im_h sub translate " + w + " im_h scale\n";
  if (placement == Placement::Narrower) width = "band 1 eq { " + std::to_string(W - 1) + " } { " + w + " } ifelse";
  program += " << /ImageType 1 /Width " + width + " /Height im_h /BitsPerComponent 8\n"
             "    /Decode [0 1] /ImageMatrix " + matrix + " /DataSource s >> image\n";
  if (placement == Placement::Translate) program += " grestore\n";
  program += " s status { s flushfile } if\n"
             " /band band 1 add def\n"
             " /y y " + b + " add def\n";
  if (placement == Placement::Gap) program += " band 1 eq { /y y 1 add def } if\n";
  program += " /im_h " + h + " y sub dup " + b + " gt { pop " + b + " } if def\n"
             "} repeat } exec\n";
  // The data, a band at a time; a gap leaves the last band a row short.
  int32_t y = 0;
  for (int32_t band = 0; band < 3; ++band) {
    const int32_t rowsHere = std::min(BAND, H - y);
    const int32_t widthHere = placement == Placement::Narrower && band == 1 ? W - 1 : W;
    Bytes data;
    for (int32_t r = 0; r < rowsHere; ++r) {
      const size_t source = placement == Placement::BottomUp ? static_cast<size_t>(H - 1 - y - r)
                                                             : static_cast<size_t>(y + r);
      data.insert(data.end(), rows[source].begin(), rows[source].begin() + widthHere);
    }
    program += hex(data, 40) + ">\n";
    y += BAND + (placement == Placement::Gap && band == 0 ? 1 : 0);
  }
  return program + "showpage\n";
}

// The bands of one raster, however they are placed: one image, whose rows
// are the raster's, top first.
TEST_F(PsBands, BandsOfOneRasterAreOneImage) {
  const Rows rows = pattern(W, H, 1, 11);
  for (const Placement placement : {Placement::Matrix, Placement::Translate, Placement::BottomUp}) {
    SCOPED_TRACE(static_cast<int>(placement));
    const std::string program = bandProgram(placement, rows);
    const psprogram::Described d = psprogram::describe(program);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.width, W);
    EXPECT_EQ(d.info.height, H);
    EXPECT_STREQ(d.info.compression, "ASCIIHex");
    const psprogram::Described all = psprogram::describe(program, true);
    ASSERT_EQ(all.result, RC_SUCCESS);
    ASSERT_EQ(all.list.count, 1);
    EXPECT_EQ(all.list.painted, 1);
    EXPECT_EQ(all.list.images[0].height, H);
    EXPECT_EQ(all.list.images[0].imageHeight, H);
    const psprogram::Loaded l = psprogram::load(program);
    ASSERT_EQ(l.result, RC_SUCCESS);
    EXPECT_EQ(l.info.height, H);
    EXPECT_EQ(l.rowsHeld, H);
    ASSERT_EQ(l.rows.size(), static_cast<size_t>(H));
    for (int32_t y = 0; y < H; ++y) EXPECT_EQ(l.rows[static_cast<size_t>(y)], rows[static_cast<size_t>(y)]) << "row " << y;
    EXPECT_EQ(psprogram::load(program, 1).result, RC_BAD_FORMAT);
  }
}

// The host's description gives a banded image's height to the load, which
// then runs the program once: a smaller height it describes is the height
// loaded.  A description that does not fit the image (another width or
// depth, fewer rows than the first band, not the raster format) is passed
// over, and the load finds the height as it does without one.
TEST_F(PsBands, TheHostsDescriptionGivesTheHeightWhereItFits) {
  const Rows rows = pattern(W, H, 1, 11);
  const std::string program = bandProgram(Placement::Matrix, rows);
  const psprogram::Loaded plain = psprogram::load(program);
  ASSERT_EQ(plain.result, RC_SUCCESS);
  ASSERT_EQ(plain.rows.size(), static_cast<size_t>(H));
  struct Case {
    const char* what;
    int32_t format, width, height, bits;
    int32_t rowsLoaded;
  };
  const Case cases[] = {
      {"as described", EPS_FORMAT_RASTER, W, H, 8, H},
      {"fewer rows, past the first band", EPS_FORMAT_RASTER, W, 5, 8, 5},
      {"fewer rows than the first band", EPS_FORMAT_RASTER, W, BAND - 1, 8, H},
      {"another width", EPS_FORMAT_RASTER, W + 1, H, 8, H},
      {"another depth", EPS_FORMAT_RASTER, W, H, 24, H},
      {"the preview's format", EPS_FORMAT_PREVIEW, W, H, 8, H},
      {"no size", EPS_FORMAT_RASTER, 0, 0, 8, H},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo described{};
    described.format = c.format;
    described.width = c.width;
    described.height = c.height;
    described.bitsPerPixel = c.bits;
    const psprogram::Loaded l = psprogram::load(program, 0, -1, 0, &described);
    ASSERT_EQ(l.result, RC_SUCCESS);
    EXPECT_EQ(l.info.width, W);
    EXPECT_EQ(l.info.height, c.rowsLoaded);
    EXPECT_EQ(l.bitmap.height, c.rowsLoaded);
    EXPECT_EQ(l.rowsHeld, c.rowsLoaded);
    EXPECT_EQ(l.rows, Rows(plain.rows.begin(), plain.rows.begin() + c.rowsLoaded));
  }
  // A turned image is described as wide as its raster is tall.
  const std::string turned = header() +
                             "90 rotate\n9 7 8 [9 0 0 -7 0 7] currentfile /ASCIIHexDecode filter image\n" +
                             hex(psprogram::joined(rows), 40) + ">\nshowpage\n";
  const psprogram::Loaded upright = psprogram::load(turned);
  ASSERT_EQ(upright.result, RC_SUCCESS);
  ASSERT_EQ(upright.info.width, H);
  FileInfo described{};
  described.format = EPS_FORMAT_RASTER;
  described.width = H;
  described.height = W;
  described.bitsPerPixel = 8;
  const psprogram::Loaded l = psprogram::load(turned, 0, -1, 0, &described);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_EQ(l.rows, upright.rows);
}

// A second image one row below where the first ended, or narrower, does
// not continue it: the first two are images of their own, each read from
// its own data.
TEST_F(PsBands, AnImageThatDoesNotContinueStaysApart) {
  const Rows rows = pattern(W, H, 1, 11);
  for (const Placement placement : {Placement::Gap, Placement::Narrower}) {
    SCOPED_TRACE(static_cast<int>(placement));
    const std::string program = bandProgram(placement, rows);
    const psprogram::Described d = psprogram::describe(program);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.height, BAND);
    const psprogram::Described all = psprogram::describe(program, true);
    ASSERT_EQ(all.result, RC_SUCCESS);
    const bool gap = placement == Placement::Gap;
    // Gap: rows 0-2, then 4-6 and none after (the third band starts at
    // row 7, past the end: 0 rows).  Narrower: 0-2, 3-5 narrower, 6.
    ASSERT_EQ(all.list.count, gap ? 2 : 3);
    EXPECT_EQ(all.list.images[0].height, BAND);
    EXPECT_EQ(all.list.images[1].height, BAND);
    EXPECT_EQ(all.list.images[1].width, gap ? W : W - 1);
    const psprogram::Loaded first = psprogram::load(program, 0);
    ASSERT_EQ(first.result, RC_SUCCESS);
    ASSERT_EQ(first.rows.size(), static_cast<size_t>(BAND));
    for (size_t y = 0; y < first.rows.size(); ++y) EXPECT_EQ(first.rows[y], rows[y]);
    const psprogram::Loaded second = psprogram::load(program, 1);
    ASSERT_EQ(second.result, RC_SUCCESS);
    ASSERT_EQ(second.rows.size(), static_cast<size_t>(BAND));
    for (size_t y = 0; y < second.rows.size(); ++y) {
      Bytes expected = rows[BAND + (gap ? 1 : 0) + y];
      expected.resize(static_cast<size_t>(gap ? W : W - 1));
      EXPECT_EQ(second.rows[y], expected) << "row " << y;
    }
  }
}

// A tall raster a row a band: each band's filters, at their end, give
// their buffers back (some 80 KiB a filter), so 6000 bands stay far within
// the evaluation's memory, in the description's look-ahead and in the
// load.  Two shapes: tiff2ps -2's, a hex filter flushed after the image,
// and tiff2ps -3's of a Flate TIFF, the image's Flate filter on an ASCII85
// one, of which only the ASCII85 one is flushed.
TEST_F(PsBands, ThousandsOfBandsFitTheBudget) {
  constexpr int32_t ROWS = 6000;
  auto rowOf = [](int32_t y) { return Bytes{static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8)}; };
  const struct {
    const char* source;
    std::string (*data)(const Bytes&);
  } shapes[] = {
      {"s", [](const Bytes& row) { return hex(row) + ">\n"; }},
      {"s /FlateDecode filter",
       [](const Bytes& row) {
         Bytes packed(compressBound(static_cast<uLong>(row.size())));
         uLongf size = static_cast<uLongf>(packed.size());
         compress2(packed.data(), &size, row.data(), static_cast<uLong>(row.size()), 9);
         packed.resize(size);
         return psprogram::ascii85(packed) + "~>\n";
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.source);
    const bool flate = shape.source[1] != 0;
    std::string program =
        std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 2 6000\n2 6000 scale\n/y 0 def\n"
                    "{ 6000 { /s currentfile ") +
        (flate ? "/ASCII85Decode" : "/ASCIIHexDecode") +
        " filter def\n"
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1]\n"
        "   /ImageMatrix [2 0 0 -6000 0 6000 y sub] /DataSource " + shape.source + " >> image\n"
        "s status { s flushfile } if /y y 1 add def } repeat } exec\n";
    for (int32_t y = 0; y < ROWS; ++y) program += shape.data(rowOf(y));
    program += "showpage\n";
    const psprogram::Described d = psprogram::describe(program);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.height, ROWS);
    const psprogram::Described all = psprogram::describe(program, true);
    ASSERT_EQ(all.result, RC_SUCCESS);
    EXPECT_EQ(all.list.count, 1);
    EXPECT_EQ(all.info.height, ROWS);
    const psprogram::Loaded l = psprogram::load(program);
    ASSERT_EQ(l.result, RC_SUCCESS);
    EXPECT_EQ(l.rowsHeld, ROWS);
    ASSERT_EQ(l.rows.size(), static_cast<size_t>(ROWS));
    for (int32_t y = 0; y < ROWS; y += 997) EXPECT_EQ(l.rows[static_cast<size_t>(y)], rowOf(y));
    EXPECT_EQ(l.rows.back(), rowOf(ROWS - 1));
  }
}

// tiff2ps -2's shape with wide rows: each band's ASCII85 filter reads its
// source 64 KiB at a time and gives back what lies past its mark, and the
// bands run across several fills of the program's buffer, so that some of
// the filters' reads meet a fill's end.  Every row is its own, in the
// description's look-ahead and in the load.
TEST_F(PsBands, WideBandsAcrossTheProgramBuffersFills) {
  constexpr int32_t WIDTH = 4500, ROWS = 300;
  auto rowOf = [](int32_t y) {
    Bytes row(WIDTH);
    for (int32_t x = 0; x < WIDTH; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(x * 7 + y * 13 + (x >> 5));
    return row;
  };
  const std::string w = std::to_string(WIDTH), h = std::to_string(ROWS);
  std::string program = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + w + " " + h + "\n" + w +
                        " " + h + " scale\n/y 0 def\n{ " + h +
                        " { /s currentfile /ASCII85Decode filter def\n"
                        "<< /ImageType 1 /Width " + w + " /Height 1 /BitsPerComponent 8 /Decode [0 1]\n"
                        "   /ImageMatrix [" + w + " 0 0 -" + h + " 0 " + h + " y sub] /DataSource s >> image\n"
                        "s status { s flushfile } if /y y 1 add def } repeat } exec\n";
  for (int32_t y = 0; y < ROWS; ++y) program += psprogram::ascii85(rowOf(y)) + "~>\n";
  program += "showpage\n";
  ASSERT_GT(program.size(), size_t{5} << 18);  // over five fills of 256 KiB
  const psprogram::Described d = psprogram::describe(program);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.height, ROWS);
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), static_cast<size_t>(ROWS));
  for (int32_t y = 0; y < ROWS; ++y)
    ASSERT_EQ(l.rows[static_cast<size_t>(y)], rowOf(y)) << "row " << y;
}

}  // namespace
