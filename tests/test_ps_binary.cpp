// Binary image data in the program file: readstring on currentfile straight
// after the image operator, Photoshop's layout of a procedure inside a
// %%BeginBinary section, the unread rest of a counted section taken as data
// rather than code, and counts that claim more than the file holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PsBinary : public testhost::KernelCleanTest {};

const std::string HEAD = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 16\n";

// Every byte value, the ones that mean something to the scanner among
// them: line ends, '%', parentheses, braces, NUL.
std::string allBytes(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return s;
}

Bytes rowOf(const std::string& data, size_t at, size_t length) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + length));
}

TEST_F(PsBinary, ReadstringRightAfterTheOperator) {
  const std::string data = allBytes(256);
  const std::string program = HEAD +
                              "/picstr 16 string def 16 16 scale\n"
                              "16 16 8 [16 0 0 -16 0 16] {currentfile picstr readstring pop} image\n" +
                              data + "\nshowpage\n";
  const psprogram::Described d = psprogram::describe(program, true);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.list.painted, 1);
  EXPECT_STREQ(d.info.compression, "Binary");
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_EQ(l.rowsHeld, 16);
  ASSERT_EQ(l.rows.size(), 16u);
  for (size_t y = 0; y < 16; ++y) EXPECT_EQ(l.rows[y], rowOf(data, 16 * y, 16)) << "row " << y;
}

// Rows of many kilobytes are read straight into the string or the row
// being built, not through the file's buffer: the program still goes on at
// the byte after the data, where a second image is painted.  The data are
// read by readstring, by the image from the file itself, and through a
// filter on it (which reads ahead of its data, so only its rows are
// looked at).
TEST_F(PsBinary, LargeRowsReadStraightAndTheProgramGoesOnAfterThem) {
  const size_t width = 9000, height = 3;
  const std::string data = allBytes(width * height);
  std::string hex;
  for (const char c : data) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[static_cast<uint8_t>(c) >> 4];
    hex += digits[static_cast<uint8_t>(c) & 15];
  }
  const std::string size = std::to_string(width) + " " + std::to_string(height);
  const std::string matrix = "[" + std::to_string(width) + " 0 0 -" + std::to_string(height) +
                             " 0 " + std::to_string(height) + "]";
  const std::string dict = "<< /ImageType 1 /Width " + std::to_string(width) + " /Height " +
                           std::to_string(height) + " /BitsPerComponent 8 /Decode [0 1]" +
                           " /ImageMatrix " + matrix + " /DataSource ";
  const struct {
    const char* what;
    std::string statement, data;
    bool goesOn = true;
  } cases[] = {
      {"readstring", "/s " + std::to_string(width) + " string def " + size + " 8 " + matrix +
                         " {currentfile s readstring pop} image\n",
       data},
      {"the file itself", "/DeviceGray setcolorspace " + dict + "currentfile >> image\n", data},
      {"a filter", "/DeviceGray setcolorspace " + dict +
                       "currentfile /ASCIIHexDecode filter >> image\n",
       hex + ">", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = HEAD + c.statement + c.data +
                                "\n1 1 8 [1 0 0 1 0 0] {<7f>} image\nshowpage\n";
    const psprogram::Loaded l = psprogram::load(program);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), height);
    for (size_t y = 0; y < height; ++y)
      EXPECT_EQ(l.rows[y], rowOf(data, width * y, width)) << "row " << y;
    if (!c.goesOn) continue;
    const psprogram::Loaded second = psprogram::load(program, 1);
    ASSERT_EQ(second.result, RC_SUCCESS);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(second.rows[0][0], 0x7f);
  }
}

// As Photoshop writes it: the painting procedure is called by name inside
// the section, carriage returns end the lines, and the program goes on
// after %%EndBinary to paint a second image.
TEST_F(PsBinary, PhotoshopStyleSection) {
  const std::string data = allBytes(30);  // 5 x 2 RGB
  const std::string section = "beginimage\r" + data;
  const std::string program =
      HEAD +
      "%ImageData: 5 2 8 3 0 5 2 \"beginimage\"\r"
      "/rowbuf 15 string def\r"
      "/beginimage {5 2 8 [5 0 0 -2 0 2] {currentfile rowbuf readstring pop} false 3 "
      "colorimage} def\r"
      "gsave 5 2 scale\r%%BeginBinary: " +
      std::to_string(section.size()) + "\r" + section +
      "\r%%EndBinary\rgrestore\r"
      "1 1 8 [1 0 0 1 0 0] {<7f>} image\rshowpage\r";
  const psprogram::Described d = psprogram::describe(program, true);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.list.painted, 2);
  EXPECT_EQ(d.info.width, 5);
  EXPECT_EQ(d.info.bitsPerPixel, 24);
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.rows[0], rowOf(data, 0, 15));
  EXPECT_EQ(l.rows[1], rowOf(data, 15, 15));
  const psprogram::Loaded second = psprogram::load(program, 1);
  ASSERT_EQ(second.result, RC_SUCCESS);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0][0], 0x7f);
}

// The image reads 4 of the section's bytes; the rest would be a syntax
// error as code.  Counted in bytes, the scanner goes on at the section's
// end, and the second image is painted; counted in lines, the section is
// not used and the evaluation ends at the rest.
TEST_F(PsBinary, TheUnreadRestOfASectionIsData) {
  const std::string data = "\x01\x02\x03\x04";
  const std::string rest(")}{>\x00\xff", 6);
  const std::string body = data + rest;
  const std::string statement =
      "2 2 8 [2 0 0 -2 0 2] {currentfile s readstring pop} image\n";
  // The image statement's own line is in the section, as many producers
  // count it: the program reads from the section's middle.
  const std::string count = std::to_string(statement.size() + body.size());
  struct Case {
    std::string comment;
    int32_t painted;
  } cases[] = {
      {"%%BeginBinary: " + count, 2},
      {"%%BeginData: " + count, 2},
      {"%%BeginData:" + count + " Binary", 2},
      {"%%BeginData: " + count + " Binary Bytes", 2},
      {"%%BeginData: " + count + " Binary Lines", 1},
      {"%%BeginBinary: none", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const std::string program = HEAD + "/s 4 string def\n" + c.comment + "\n" + statement +
                                body + "\n%%EndBinary\n1 1 8 [1 0 0 1 0 0] {<7f>} image\n";
    const psprogram::Described d = psprogram::describe(program, true);
    EXPECT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.list.painted, c.painted);
  }
}

// Counts past the end of the file, and sections whose data end early: the
// evaluation ends with the file, cleanly and at once.
TEST_F(PsBinary, CountsPastTheEndOfTheFile) {
  for (const char* count : {"40", "999999999", "4000000000", "99999999999999999999"}) {
    SCOPED_TRACE(count);
    const std::string program = HEAD + "%%BeginBinary: " + count +
                                "\n/s 8 string def 4 4 8 [4 0 0 -4 0 4] "
                                "{currentfile s readstring pop} image\n" +
                                "\x10\x20\x30\x40\x50\x60";
    const psprogram::Described d = psprogram::describe(program, true);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.list.painted, 1);
    const psprogram::Loaded l = psprogram::load(program);
    ASSERT_EQ(l.result, RC_SUCCESS);
    EXPECT_EQ(l.rowsHeld, 1);
    ASSERT_EQ(l.rows.size(), 4u);
    EXPECT_EQ(l.rows[1], (Bytes{0x50, 0x60, 0, 0}));
    EXPECT_EQ(l.rows[3], (Bytes{0, 0, 0, 0}));
  }
}

}  // namespace
