// The hostile corpus: small crafted files (tests/hostile/, made by
// make_corpus.sh there), each described and loaded through the module's
// entries with the real sibling bound for the DOS EPS ones.  Each must get
// the result listed here, touch nothing outside a buffer (the sanitizer and
// valgrind runs of the suite watch that) and leave nothing behind.
//
// The host gives its Bitmap storage of its own, so that a declared size of
// gigapixels costs no allocation in the kernel stand-in, and stops a load
// after 64 rows, as a host that wants a preview would; a stopped load
// answers 0, the host's own value.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

constexpr int32_t ROW_LIMIT = 64;
constexpr int32_t ANY = -12345;  // a value not compared

struct Case {
  const char* file;
  int32_t info;    // fltInfo
  int32_t width;   // of the description, when info is 1
  int32_t height;
  int32_t bits;
  int32_t load;    // fltLoad
  int32_t rows;    // rows the load delivered
  const char* why;
};

// clang-format off
const Case CASES[] = {
  // Sizes.  A row buffer for 2^31 - 1 pixels cannot be had: RC_NO_MEMORY,
  // nothing delivered.  A tall image delivers rows until the host stops.
  {"width-max.eps", 1, 2147483647, 2, 8, RC_NO_MEMORY, 0, "row buffer past 2 GB"},
  {"height-max.eps", 1, 4, 2147483647, 8, 0, ROW_LIMIT, "host stops a tall image"},
  {"both-max.eps", 1, 2147483647, 2147483647, 32, RC_NO_MEMORY, 0, "row buffer"},
  {"product-past-4g.eps", 1, 65536, 65536, 32, 0, ROW_LIMIT, "rows of 256 KB"},
  {"width-past-int32.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "a number past 32 bits is no number"},
  // Bits per pixel without a row layout: described, not loaded.
  {"bits-0.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "bits 0 is no operand"},
  {"bits-3.eps", 1, 4, 2, 3, RC_BAD_FORMAT, 0, "no 3-bit rows"},
  {"bits-33.eps", 1, 4, 2, 33, RC_BAD_FORMAT, 0, "no 33-bit rows"},
  // Long statements and words.
  {"statement-5000.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "statements run out at the limit"},
  {"statement-6000-image.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "the operator lies past the limit"},
  {"long-word.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "a 4000-byte word is no operator"},
  {"long-word-operand.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "a 4000-digit operand"},
  // Definitions past the table, cycles, self-reference.
  // The analysis declines these; the evaluator describes the image, but
  // their data procedure names a string they never define: no rows.
  {"definitions-600.eps", 1, 600, 2, 8, RC_BAD_FORMAT, 0, "d600 is not in the 500 slots"},
  {"definitions-600-early.eps", 1, 4, 2, 8, 1, 2, "w is"},
  {"alias-long.eps", 1, 4, 2, 8, RC_BAD_FORMAT, 0, "alias past 11 bytes; /w ... alias is no definition"},
  {"names-cycle.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "a and b name each other"},
  {"self-procedure.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "fact expands to itself"},
  {"self-image-procedure.eps", 1, 4, 2, 8, 1, 2, "p holds the operator, then p"},
  {"zero-fallback.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "width 0"},
  // The operator with nothing before it.
  {"colorimage-first.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "no operands"},
  {"colorimage-first-operands.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "operands after it"},
  {"image-first.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "no operands"},
  // Data that stop short: every row, the missing digits as zeros.
  {"hex-short.eps", 1, 4, 2, 8, 1, 2, "second row cut"},
  {"hex-none.eps", 1, 4, 3, 8, 1, 3, "no data at all"},
  {"nul-high-bytes.eps", 1, 4, 2, 8, 1, 2, "NUL and 0x80 and up"},
  {"lone-cr.eps", 1, 4, 2, 8, RC_BAD_FORMAT, 0, "CR without LF ends the statements"},
  {"short.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "under 30 bytes"},
  // DOS EPS headers.
  {"dos-good.eps", 1, 4, 2, 8, 1, 2, "the well-formed one"},
  {"dos-offset-past-end.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "window past the end"},
  {"dos-length-max.eps", 1, 4, 2, 8, 1, 2, "length 0xFFFFFFFF"},
  {"dos-wraps.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "offset + length wraps"},
  {"dos-no-tiff.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "tiffOffset 0"},
  {"dos-short.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "header cut"},
  // TIFF previews.
  {"dos-tiff-huge-size.eps", 0, 0, 0, 0, RC_BAD_FORMAT, 0, "2^31 - 1 square"},
  {"dos-tiff-broken-strips.eps", 1, 4, 2, 8, RC_READ_ERROR, 0, "strip past the end"},
  {"dos-tiff-strip-bytes-huge.eps", 1, 4, 2, 8, 1, 2, "count of 4 GB, the 8 bytes needed there"},
  {"dos-tiff-truncated-strip.eps", 1, 40, 30, 8, RC_READ_ERROR, 0, "strip cut"},
};
// clang-format on

// Shown by its file name in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, GetsItsResultAndLeavesNothing) {
  const Case& c = GetParam();
  ASSERT_TRUE(testhost::bindRealSibling());
  const int32_t residentBlocks = krnLiveBlocks();
  const std::string path = std::string(EPS_SOURCE_DIR) + "/tests/hostile/" + c.file;
  ASSERT_TRUE(testhost::fileExists(path)) << path;

  const testhost::Described d = testhost::describeFile(path);
  EXPECT_EQ(d.result, c.info);
  if (c.info == RC_SUCCESS) {
    if (c.width != ANY) {
      EXPECT_EQ(d.info.width, c.width);
    }
    EXPECT_EQ(d.info.height, c.height);
    EXPECT_EQ(d.info.bitsPerPixel, c.bits);
  }
  EXPECT_EQ(krnLiveBlocks(), residentBlocks);
  EXPECT_EQ(krnOpenHandles(), 0);

  // The same load with a read buffer of one byte: refills at every byte.
  std::vector<testhost::Loaded> loads;
  for (uint32_t buffer : {4096u, 1u}) {
    testhost::LoadSetup setup;
    setup.hostStorage = true;
    setup.maxRows = ROW_LIMIT;
    setup.readBufferSize = buffer;
    loads.push_back(testhost::loadFile(path, setup));
    const testhost::Loaded& l = loads.back();
    SCOPED_TRACE("read buffer " + std::to_string(buffer));
    if (c.load != ANY) {
      EXPECT_EQ(l.result, c.load);
    }
    if (c.rows != ANY) {
      EXPECT_EQ(static_cast<int32_t>(l.rows.size()), c.rows);
    }
    EXPECT_FALSE(l.badRowCall);
    EXPECT_EQ(krnLiveBlocks(), residentBlocks);
    EXPECT_EQ(krnOpenHandles(), 0);
  }
  EXPECT_TRUE(loads[0] == loads[1]);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Hostile, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name = param.param.file;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Every file of the corpus is in the table, so that none is made and never
// tried.
TEST(HostileCorpus, EveryFileIsListed) {
  const std::string dir = std::string(EPS_SOURCE_DIR) + "/tests/hostile";
  std::vector<std::string> listed;
  for (const Case& c : CASES) listed.emplace_back(c.file);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".eps") continue;
    ++files;
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  EXPECT_EQ(files, static_cast<int>(listed.size()));
}

}  // namespace
