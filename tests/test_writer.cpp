// fltSave: the file it writes, byte for byte, and every way a save can fail.
#include <gtest/gtest.h>

#include <string>

#include "exports/entries.h"
#include "support/testhost.h"

using namespace testhost;

namespace {

// PostScript's readhexstring skips characters that are not hex digits, so the line breaks inside
// and after a row of picture data do no harm. The matrix has a negative height because the data
// runs from the top row down while PostScript's y axis points up.
const std::string PROLOG =
    "/picstr width string def\r\n/dopic {\r\ngsave\r\nwidth height 8\r\n"
    "[width 0 0 height neg 0 height]\r\n"
    "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n"
    "} def\r\npixwidth pixheight scale\r\ndopic\r\n";

const std::string TRAILER = "%%Trailer\r\nshowpage\r\n";

// Everything a saved file holds before its first row. w and h are the pixel size and pw and ph the
// page size; callers work out the page size themselves, so that a wrong scale in the save shows up
// as a difference. The spacing after the colons differs from line to line and is part of the
// expected bytes.
std::string header(int w, int h, int pw, int ph) {
  return "%!PS-Adobe-3.0 EPSF-3.0\r\n%%TemplateBox:0 0 " + std::to_string(w) +
         " " + std::to_string(h) + "\r\n%%BoundingBox: 0 0 " +
         std::to_string(pw) + " " + std::to_string(ph) +
         "\r\n%%PageOrigin:0 0\r\n/width " + std::to_string(w) +
         " def\r\n/height " + std::to_string(h) + " def\r\n/pixwidth " +
         std::to_string(pw) + " def\r\n/pixheight " + std::to_string(ph) +
         " def\r\n" + PROLOG;
}

Image fourByTwo() {
  Image img;
  img.width = 4;
  img.height = 2;
  img.rows = {{0x00, 0x10, 0xA0, 0xFF}, {0x7F, 0x80, 0x09, 0x0A}};
  return img;
}

// Tests that loop save to the same path again and again, so each case relies on the save replacing
// the file of the case before.
class WriterTest : public KernelCleanTest {
 protected:
  std::string out = dir.path("out.eps");
};

TEST_F(WriterTest, FourByTwoExampleByteForByte) {
  SaveHost host(fourByTwo(), out);
  ASSERT_EQ(host.save(), RC_SUCCESS);
  const std::string file = toText(readFile(out));
  // Checks the expected text itself, since a slip in PROLOG would otherwise show up only as a
  // mismatch of the whole file.
  EXPECT_EQ(PROLOG.size(), 189u);
  EXPECT_EQ(file, header(4, 2, 5, 2) + "0010A0FF\r\n7F80090A\r\n" + TRAILER);
  // 154 bytes of header lines, 189 of PROLOG, two rows of 8 digits plus CR LF (20) and 21 of
  // trailer make 384.
  EXPECT_EQ(file.size(), 384u);
  EXPECT_EQ(host.beginCalls, 1);
  EXPECT_EQ(host.endCalls, 1);
}

TEST_F(WriterTest, RowWalkFollowsRowOrder) {
  struct Case {
    int32_t rowOrder;
    std::vector<int32_t> asked;
  };
  // Only order 2 walks from the last row to the first; the unlisted value 3 falls back to the
  // forward walk.
  for (const Case& c : {Case{0, {0, 1, 2}}, Case{1, {0, 1, 2}},
                        Case{2, {2, 1, 0}}, Case{3, {0, 1, 2}}}) {
    Image img;
    img.width = 1;
    img.height = 3;
    img.rows = {{0x01}, {0x02}, {0x03}};
    SaveHost host(img, out, c.rowOrder);
    ASSERT_EQ(host.save(), RC_SUCCESS) << "rowOrder " << c.rowOrder;
    EXPECT_EQ(host.rowsAsked, c.asked) << "rowOrder " << c.rowOrder;
    const std::string rows = c.rowOrder == 2 ? "03\r\n02\r\n01\r\n"
                                             : "01\r\n02\r\n03\r\n";
    EXPECT_EQ(toText(readFile(out)), header(1, 3, 1, 3) + rows + TRAILER);
  }
}

TEST_F(WriterTest, RowsBreakIntoLinesOf120Digits) {
  struct Case {
    int32_t width;
    std::vector<size_t> lineLengths;  // digits on each line of the row
  };
  // A full line is ended as soon as it holds 120 digits, and the row's end adds a line break of
  // its own. A width of 60 therefore gives one full line and then an empty one, and a width of 0
  // gives just the empty one.
  for (const Case& c : {Case{0, {0}}, Case{1, {2}}, Case{59, {118}},
                        Case{60, {120, 0}}, Case{61, {120, 2}},
                        Case{150, {120, 120, 60}}, Case{120, {120, 120, 0}}}) {
    Image img = makeImage(c.width, 2, static_cast<uint32_t>(c.width));
    SaveHost host(img, out);
    ASSERT_EQ(host.save(), RC_SUCCESS) << "width " << c.width;
    const std::string file = toText(readFile(out));
    // Multiplying before dividing matters: 59 * 5 / 4 is 73, while 59 / 4 * 5 would be 70.
    const std::string head = header(c.width, 2, c.width * 5 / 4, 2);
    ASSERT_EQ(file.compare(0, head.size(), head), 0);
    std::string expected;
    static const char* hex = "0123456789ABCDEF";
    for (const Bytes& row : img.rows) {
      std::string digits;
      for (uint8_t b : row) {
        digits += hex[b >> 4];
        digits += hex[b & 15];
      }
      // For a closing length of 0, at equals digits.size(), which substr accepts and answers with
      // an empty string; a larger start would throw.
      size_t at = 0;
      for (size_t len : c.lineLengths) {
        expected += digits.substr(at, len) + "\r\n";
        at += len;
      }
    }
    EXPECT_EQ(file.substr(head.size()), expected + TRAILER) << "width " << c.width;
  }
}

TEST_F(WriterTest, DigitsAreUpperCaseHighHalfFirst) {
  Image img;
  img.width = 4;
  img.height = 1;
  img.rows = {{0x00, 0x9F, 0xA0, 0xFF}};
  SaveHost host(img, out);
  ASSERT_EQ(host.save(), RC_SUCCESS);
  EXPECT_EQ(toText(readFile(out)), header(4, 1, 5, 1) + "009FA0FF\r\n" + TRAILER);
}

TEST_F(WriterTest, HeightZeroWritesNoRowAndReturnsBeginConvertsValue) {
  SaveHost host(makeImage(4, 0), out);
  // With no row callback to replace it, the value from the begin call comes back as the save's
  // result. Once rows are written, a positive value such as 2 gives way to RC_SUCCESS, as
  // BeginConvertFailureStopsBeforeTheFile shows.
  host.beginResult = 7;
  EXPECT_EQ(host.save(), 7);
  EXPECT_TRUE(host.rowsAsked.empty());
  EXPECT_EQ(toText(readFile(out)), header(4, 0, 5, 0) + TRAILER);
  EXPECT_EQ(host.endCalls, 1);
}

TEST_F(WriterTest, PageSizeIsOneAndAQuarterTruncated) {
  struct Case {
    int32_t w, h, pw, ph;
  };
  // 3 * 1.25 is 3.75 and becomes 3, 5 * 1.25 is 6.25 and becomes 6: the fraction is dropped, not
  // rounded.
  for (const Case& c : {Case{100, 1000, 125, 1250}, Case{3, 1000, 3, 1250},
                        Case{5, 1000, 6, 1250}, Case{8, 2, 10, 2}}) {
    Image img = makeImage(c.w, c.h);
    SaveHost host(img, out);
    ASSERT_EQ(host.save(), RC_SUCCESS);
    const std::string file = toText(readFile(out));
    EXPECT_EQ(file.compare(0, header(c.w, c.h, c.pw, c.ph).size(),
                           header(c.w, c.h, c.pw, c.ph)), 0)
        << c.w << "x" << c.h;
  }
}

TEST_F(WriterTest, PageSizesPastTheSignedRangeAreStatedExactly) {
  // The caller's Bitmap claims 2,000,000 x 3 while the copy is 1 x 3: the
  // page size 2,500,000 still fits; 2,000,000,000 gives 2,500,000,000,
  // which does not fit a signed 32-bit integer and is written exactly.
  SaveHost host(makeImage(1, 3), out);
  host.source.width = 2000000000;
  ASSERT_EQ(host.save(), RC_SUCCESS);
  const std::string file = toText(readFile(out));
  // Searched for as text because header() takes int and cannot hold 2500000000.
  EXPECT_NE(file.find("%%BoundingBox: 0 0 2500000000 3\r\n"), std::string::npos);
  EXPECT_NE(file.find("/pixwidth 2500000000 def\r\n"), std::string::npos);
}

TEST_F(WriterTest, SaveFlagIsSetOnlyOnceBitsAreAccepted) {
  SaveHost host(fourByTwo(), out);
  host.call.saveFlags = 5;
  ASSERT_EQ(host.save(), RC_SUCCESS);
  // 5 | 0x800 is 0x805: the save adds its bit and keeps the caller's.
  EXPECT_EQ(host.call.saveFlags, 0x805u);
  for (uint32_t seen : host.flagsSeen) EXPECT_EQ(seen, 0x805u);

  // A refused depth has no side effects: flags untouched, neither begin nor end called, no file
  // made.
  for (int32_t bits : {4, 24, 1, 0, -8}) {
    SaveHost other(fourByTwo(), dir.path("bits.eps"));
    other.call.saveFlags = 5;
    other.call.bitsPerPixel = bits;
    EXPECT_EQ(other.save(), RC_BAD_BITS);
    EXPECT_EQ(other.call.saveFlags, 5u);
    EXPECT_EQ(other.beginCalls, 0);
    EXPECT_EQ(other.endCalls, 0);
    EXPECT_FALSE(fileExists(dir.path("bits.eps")));
  }
}

TEST_F(WriterTest, BeginConvertFailureStopsBeforeTheFile) {
  // Zero counts as failure along with the negatives. Each value is returned unchanged, and the end
  // call is still made to match the begin call.
  for (int32_t value : {0, -1, -1000}) {
    SaveHost host(fourByTwo(), out);
    host.beginResult = value;
    EXPECT_EQ(host.save(), value);
    EXPECT_EQ(host.endCalls, 1);
    EXPECT_EQ(host.call.saveFlags, 0x800u);
    // Holds only while nothing has been saved to this path yet, so the successful save has to come
    // after the loop.
    EXPECT_FALSE(fileExists(out));
  }
  SaveHost two(fourByTwo(), out);
  two.beginResult = 2;  // 2 counts as success
  EXPECT_EQ(two.save(), RC_SUCCESS);
}

TEST_F(WriterTest, CreateFailure) {
  SaveHost host(fourByTwo(), dir.path("no/such/folder/out.eps"));
  EXPECT_EQ(host.save(), RC_CREATE_ERROR);
  EXPECT_EQ(host.endCalls, 1);
  EXPECT_TRUE(host.rowsAsked.empty());
}

TEST_F(WriterTest, LineBufferFailureLeavesLineOne) {
  SaveHost host(fourByTwo(), out);
  krnFailNth(KRN_FAULT_ALLOC, 1);
  EXPECT_EQ(host.save(), RC_NO_MEMORY);
  EXPECT_EQ(toText(readFile(out)), "%!PS-Adobe-3.0 EPSF-3.0\r\n");
  EXPECT_EQ(host.endCalls, 1);
}

TEST_F(WriterTest, GetRowFailureStopsWithoutTrailer) {
  SaveHost host(makeImage(3, 3), out);
  host.failRowCall = 2;
  host.failRowResult = -2;
  EXPECT_EQ(host.save(), -2);
  const std::string file = toText(readFile(out));
  const std::string head = header(3, 3, 3, 3);
  // Three pixels give 6 digits plus CR LF, 8 bytes.
  EXPECT_EQ(file.size(), head.size() + 8);  // the first row only
  EXPECT_EQ(file.find("%%Trailer"), std::string::npos);
  EXPECT_EQ(host.endCalls, 1);
  EXPECT_EQ(host.rowsAsked.size(), 2u);
}

// Each write of a 3 x 3 save, counted from 1: line 1, lines 2 to 19 (18
// writes), one write per row, then "%%Trailer" and "showpage".  A short
// write anywhere is an error; after it no further row is fetched, and the
// trailer is still attempted.
TEST_F(WriterTest, EveryShortWriteIsReported) {
  const int32_t rows = 3;
  // 24 writes in all; a row of 6 digits and its line break go out as one.
  const int32_t writes = 1 + 18 + rows + 2;
  for (int32_t n = 1; n <= writes; ++n) {
    SaveHost host(makeImage(3, rows), out);
    krnFailNth(KRN_FAULT_WRITE, n);
    EXPECT_EQ(host.save(), RC_WRITE_ERROR) << "write " << n;
    EXPECT_EQ(host.endCalls, 1) << "write " << n;
    const size_t rowsFetched = host.rowsAsked.size();
    if (n <= 19) {
      EXPECT_EQ(rowsFetched, 0u) << "write " << n;
    } else if (n <= 19 + rows) {
      // Write 20 carries the first row, so failing it leaves one row fetched, and failing write 22
      // leaves all three.
      EXPECT_EQ(rowsFetched, static_cast<size_t>(n - 19)) << "write " << n;
    } else {
      EXPECT_EQ(rowsFetched, static_cast<size_t>(rows)) << "write " << n;
    }
    const std::string file = toText(readFile(out));
    // The last write is "showpage" itself, so its failure is the one case where the text cannot be
    // expected whole.
    if (n != writes) {
      EXPECT_NE(file.find("showpage\r\n"), std::string::npos);
    }
    krnResetFaults();
    EXPECT_TRUE(kernelClean()) << "write " << n;
  }
  // One write more than the save makes: nothing fails.
  SaveHost host(makeImage(3, rows), out);
  // Pins the total: a save making a 25th write would fail here, though the loop above would still
  // pass.
  krnFailNth(KRN_FAULT_WRITE, writes + 1);
  EXPECT_EQ(host.save(), RC_SUCCESS);
}

TEST_F(WriterTest, ShortWriteInsideALongRowEndsTheWalk) {
  // A row of 150 bytes takes three writes: two full lines and one of 60
  // digits.  Failing the first full line of row 0 stops after row 0.
  SaveHost host(makeImage(150, 3), out);
  // Writes 1 to 19 are the header, so 20 is the first line of row 0.
  krnFailNth(KRN_FAULT_WRITE, 20);
  EXPECT_EQ(host.save(), RC_WRITE_ERROR);
  EXPECT_EQ(host.rowsAsked.size(), 1u);
  EXPECT_NE(toText(readFile(out)).find("%%Trailer\r\nshowpage\r\n"), std::string::npos);
}

TEST_F(WriterTest, SavingOverAnExistingFileEmptiesItFirst) {
  // Far longer than the new file, so leftover bytes would show in the size.
  writeFile(out, std::string(10000, 'x'));
  SaveHost host(fourByTwo(), out);
  ASSERT_EQ(host.save(), RC_SUCCESS);
  EXPECT_EQ(readFile(out).size(), 384u);
}

}  // namespace
