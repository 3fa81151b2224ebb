// A DOS EPS file's PostScript section read by the evaluator through
// fltInfo and fltLoad: where the file has no TIFF preview (a metafile
// only) or one the sibling refuses, through a window that ends where the
// header says the section ends and never reaches past the file; and the
// preview still wins where the sibling reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;

void put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 30-byte header with the sections' offsets and lengths as given (not
// checked: a test gives hostile ones on purpose).
Bytes dosHeader(uint32_t psAt, uint32_t psLength, uint32_t wmfAt, uint32_t wmfLength,
                uint32_t tiffAt, uint32_t tiffLength) {
  Bytes b(30, 0);
  const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  std::memcpy(b.data(), magic, 4);
  put32(&b, 4, psAt);
  put32(&b, 8, psLength);
  put32(&b, 12, wmfAt);
  put32(&b, 16, wmfLength);
  put32(&b, 20, tiffAt);
  put32(&b, 24, tiffLength);
  b[28] = b[29] = 0xFF;
  return b;
}

void append(Bytes* b, const std::string& s) { b->insert(b->end(), s.begin(), s.end()); }

// A 4 x 3 grey image from currentfile; the rows follow.
const std::string PROGRAM =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4 3\n"
    "/picstr 4 string def\n4 3 scale\n4 3 8\n[4 0 0 -3 0 3]\n"
    "{currentfile picstr readhexstring pop}\nimage\n";
const std::string ROWS = "01020304\n05060708\n090a0b0c\n";

// A file with a PostScript section and a metafile after it, nothing else.
Bytes metafileOnly(const std::string& section, const std::string& metafile) {
  Bytes b = dosHeader(30, static_cast<uint32_t>(section.size()),
                      30 + static_cast<uint32_t>(section.size()),
                      static_cast<uint32_t>(metafile.size()), 0, 0);
  append(&b, section);
  append(&b, metafile);
  return b;
}

// The module keeps one block while it is attached with the sibling bound:
// this thread's preview window.  Everything else must come back.
class DosPostScript : public ::testing::Test {
 protected:
  void SetUp() override {
    sibling = testhost::bindRealSibling();
    blocks = krnLiveBlocks();
    handles = krnOpenHandles();
  }
  void TearDown() override {
    EXPECT_EQ(krnLiveBlocks(), blocks);
    EXPECT_EQ(krnOpenHandles(), handles);
  }
  bool sibling = false;
  int32_t blocks = 0;
  int32_t handles = 0;
  testhost::TempDir dir;
};

TEST_F(DosPostScript, MetafileOnlyIsReadFromItsPostScriptSection) {
  const std::string path = dir.path("wmf.eps");
  // The metafile stands as hex digits: read past the section, they would
  // be taken as more data.
  testhost::writeFile(path, metafileOnly(PROGRAM + ROWS + "showpage\n", "ffffffffffffffff"));
  const testhost::Described d = testhost::describeFile(path);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
  EXPECT_EQ(d.info.width, 4);
  EXPECT_EQ(d.info.height, 3);
  EXPECT_STREQ(d.info.compression, "ASCIIHex");
  // Without the evaluator it is what it was: nothing this filter reads.
  EXPECT_EQ(testhost::describeFile(path, describeByAnalysis).result, RC_NOT_MINE);

  const testhost::Loaded l = testhost::loadFile(path);
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[0], (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(l.rows[2], (Bytes{9, 10, 11, 12}));
}

// The section ends inside the data: the rest of the file is not the
// program's, and the rows the section lacks are zero samples.
TEST_F(DosPostScript, TheWindowEndsWhereTheSectionEnds) {
  const std::string path = dir.path("cut.eps");
  const std::string section = PROGRAM + "01020304\n0506";
  testhost::writeFile(path, metafileOnly(section, "ffffffffffffffffffffffff\nshowpage\n"));
  const testhost::Loaded l = testhost::loadFile(path);
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[0], (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(l.rows[1], (Bytes{5, 6, 0, 0}));
  EXPECT_EQ(l.rows[2], (Bytes{0, 0, 0, 0}));
}

// Headers that lie about the section.
TEST_F(DosPostScript, HostileSectionBounds) {
  const std::string whole = PROGRAM + ROWS + "showpage\n";
  struct Case {
    const char* name;
    uint32_t psAt;
    uint32_t psLength;
    int32_t result;
  } cases[] = {
      // A length past the file's end: read to the end of the file.
      {"length past the end", 30, 0xFFFFFFF0u, RC_SUCCESS},
      {"offset past the end", 0x7FFFFFF0u, 100, RC_NOT_MINE},
      {"offset inside the header", 4, 100, RC_NOT_MINE},
      {"empty section", 30, 0, RC_NOT_MINE},
      {"section that is not PostScript", 31, 100, RC_NOT_MINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = dosHeader(c.psAt, c.psLength, 0, 0, 0, 0);
    append(&b, whole);
    const std::string path = dir.path("hostile.eps");
    testhost::writeFile(path, b);
    const testhost::Described d = testhost::describeFile(path);
    EXPECT_EQ(d.result, c.result);
    const testhost::Loaded l = testhost::loadFile(path);
    if (c.result == RC_SUCCESS) {
      EXPECT_EQ(l.result, RC_SUCCESS);
      ASSERT_EQ(l.rows.size(), 3u);
      EXPECT_EQ(l.rows[1], (Bytes{5, 6, 7, 8}));
    } else {
      EXPECT_NE(l.result, RC_SUCCESS);
      EXPECT_TRUE(l.rows.empty());
    }
  }
}

// A preview the sibling reads is what the file is; one it refuses leaves
// the file to its PostScript section.
TEST_F(DosPostScript, ThePreviewWinsWhereTheSiblingReadsIt) {
  if (!sibling) GTEST_SKIP() << "the TIFF sibling is not built";
  const std::string section = PROGRAM + ROWS + "showpage\n";
  const Bytes tiff = testhost::makeTiff(6, 5, 1, 3);
  ASSERT_FALSE(tiff.empty());
  const auto size = static_cast<uint32_t>(section.size());
  Bytes good = dosHeader(30, size, 0, 0, 30 + size, static_cast<uint32_t>(tiff.size()));
  append(&good, section);
  good.insert(good.end(), tiff.begin(), tiff.end());
  testhost::writeFile(dir.path("good.eps"), good);
  testhost::Described d = testhost::describeFile(dir.path("good.eps"));
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
  EXPECT_EQ(d.info.width, 6);

  // The same with the TIFF's first bytes spoilt: the sibling refuses it.
  Bytes bad = good;
  bad[30 + size] = 'X';
  bad[30 + size + 1] = 'X';
  testhost::writeFile(dir.path("bad.eps"), bad);
  d = testhost::describeFile(dir.path("bad.eps"));
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
  EXPECT_EQ(d.info.width, 4);
  const testhost::Loaded l = testhost::loadFile(dir.path("bad.eps"));
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[1], (Bytes{5, 6, 7, 8}));
}

}  // namespace
