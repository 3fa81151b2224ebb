// The module's dispatch with the evaluator behind the statement analysis:
// the analysis keeps every file it reads, with the same result, FileInfo and
// rows; only what it declines goes to the evaluator, through fltInfo and
// through the format-16 load.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "ps/reader.h"
#include "support/filterhost.h"
#include "support/hosts.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::LoadHost;

class PsDispatch : public testhost::KernelCleanTest {};

using testhost::Described;
using testhost::describeFile;

int32_t FLTAPI evaluatorAlone(InfoCall* call) {
  return psDescribeFile(call->fileHandle, call->info, nullptr);
}

// Files the analysis reads: fltInfo's answer is the analysis' answer, byte
// for byte, and the load's rows are the hex loader's.
TEST_F(PsDispatch, TheAnalysisKeepsItsFiles) {
  const testhost::Image image = testhost::makeImage(61, 17, 3);
  const std::string path = dir.path("saved.eps");
  testhost::SaveHost save(image, path);
  ASSERT_EQ(save.save(), RC_SUCCESS);
  const Described module = describeFile(path, fltInfo);
  const Described analysis = describeFile(path, describeByAnalysis);
  ASSERT_EQ(analysis.result, RC_SUCCESS);
  EXPECT_TRUE(module == analysis);
  EXPECT_STREQ(module.info.compression, "None");

  LoadHost host(path);
  host.rowBytes = 61;
  ASSERT_EQ(host.load(), RC_SUCCESS);
  EXPECT_EQ(host.rows, image.rows);
}

// Files the analysis declines: fltInfo answers as the evaluator does, and
// the format-16 load takes the evaluator.
TEST_F(PsDispatch, TheEvaluatorReadsWhatTheAnalysisDeclines) {
  const std::string programs[] = {
      // Operands on lines of their own.
      "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: http://example.org/\n/picstr 3 string def\n3 2 8\n"
      "[3 0 0 -2 0 2]\n{currentfile picstr readhexstring pop}\nimage\n010203\n040506\n",
      // A literal name that is no definition.
      "%!PS-Adobe-3.0 EPSF-3.0\n/DeviceGray setcolorspace\n"
      "3 2 8 [3 0 0 -2 0 2] {currentfile 3 string readhexstring pop} image\n010203040506\n",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const std::string path = dir.path("declined.eps");
    testhost::writeFile(path, program);
    EXPECT_EQ(describeFile(path, describeByAnalysis).result, RC_NOT_MINE);
    const Described module = describeFile(path, fltInfo);
    const Described evaluator = describeFile(path, evaluatorAlone);
    ASSERT_EQ(module.result, RC_SUCCESS);
    EXPECT_TRUE(module == evaluator);
    EXPECT_EQ(module.info.format, EPS_FORMAT_RASTER);
    EXPECT_STREQ(module.info.compression, "ASCIIHex");

    LoadHost host(path);
    host.rowBytes = 3;
    ASSERT_EQ(host.load(), RC_SUCCESS);
    EXPECT_EQ(host.rows, (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(host.flags, (std::vector<int32_t>{7, 11}));
  }
}

// A file that does not begin as PostScript is not run at all.
TEST_F(PsDispatch, OnlyPostScriptIsEvaluated) {
  const std::string path = dir.path("not.eps");
  testhost::writeFile(path, "1 1 8 [1 0 0 1 0 0] {<00>} image  and more to pass the probe\n");
  EXPECT_EQ(describeFile(path, fltInfo).result, RC_NOT_MINE);
  EXPECT_EQ(describeFile(path, evaluatorAlone).result, RC_NOT_MINE);
}

// The mend: data piped through filters before the operator are compressed,
// not hex rows, even when their digits hold "def" and so close the
// analysis' statement at the operator.  The analysis declines the file; the
// evaluator reads it.
TEST_F(PsDispatch, FilteredDataAreNotHexRows) {
  constexpr int W = 16, H = 16;
  Bytes pixels;
  std::string hexData;
  // The first pattern whose compressed, hex-written data hold "def" twice.
  for (uint32_t seed = 1; seed < 5000; ++seed) {
    pixels.clear();
    uint32_t s = seed;
    for (int i = 0; i < W * H * 3; ++i) {
      s = s * 1664525u + 1013904223u;
      pixels.push_back(static_cast<uint8_t>((s >> 24) & 0xF0));  // compressible
    }
    uLongf length = compressBound(pixels.size());
    Bytes packed(length);
    ASSERT_EQ(compress2(packed.data(), &length, pixels.data(), pixels.size(), 9), Z_OK);
    packed.resize(length);
    hexData = psprogram::hex(packed, 64);
    const size_t first = hexData.find("def");
    if (first != std::string::npos && hexData.find("def", first + 3) != std::string::npos) break;
    hexData.clear();
  }
  ASSERT_FALSE(hexData.empty());
  const std::string program =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 16\n16 16 scale\n"
      "16 16 8 [16 0 0 -16 0 16] currentfile /ASCIIHexDecode filter /FlateDecode filter "
      "false 3 colorimage\n" +
      hexData + ">\nshowpage\n";
  const std::string path = dir.path("flate.eps");
  testhost::writeFile(path, program);

  EXPECT_EQ(describeFile(path, describeByAnalysis).result, RC_NOT_MINE);
  const Described module = describeFile(path, fltInfo);
  ASSERT_EQ(module.result, RC_SUCCESS);
  EXPECT_EQ(module.info.width, W);
  EXPECT_EQ(module.info.height, H);
  EXPECT_EQ(module.info.bitsPerPixel, 24);
  EXPECT_STREQ(module.info.compression, "ASCIIHex+Flate");

  LoadHost host(path);
  host.rowBytes = W * 3;
  ASSERT_EQ(host.load(), RC_SUCCESS);
  ASSERT_EQ(host.rows.size(), static_cast<size_t>(H));
  for (int y = 0; y < H; ++y)
    EXPECT_EQ(host.rows[y], Bytes(pixels.begin() + y * W * 3, pixels.begin() + (y + 1) * W * 3))
        << "row " << y;
}

}  // namespace
