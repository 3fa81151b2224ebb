// Whole programs in the shapes image-producing programs write, described
// and loaded through the evaluator, their rows compared with the image the
// program was written from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ps/image.h"
#include "ps/reader.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;
using psprogram::ascii85;
using psprogram::hex;
using psprogram::joined;
using psprogram::pattern;

class PsPrograms : public testhost::KernelCleanTest {};

std::string header(const char* bbox = "0 0 7 3") {
  return std::string("%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: (a test, see http://example.org/x)\n") +
         "%%Title: /tmp/picture.eps\n%%BoundingBox: " + bbox + "\n%%EndComments\n";
}

void expectRows(const psprogram::Loaded& l, const Rows& expected) {
  ASSERT_EQ(l.result, RC_SUCCESS);
  ASSERT_EQ(l.rows.size(), expected.size());
  for (size_t y = 0; y < expected.size(); ++y) EXPECT_EQ(l.rows[y], expected[y]) << "row " << y;
}

// pnmtops' shape: the operands on lines of their own, a procedure that
// reads a row of hex from currentfile, the grey image operator.
TEST_F(PsPrograms, GreyHexRowsThroughAProcedure) {
  const Rows rows = pattern(7, 3, 1);
  const std::string program = header() +
                              "/readstring {\n  currentfile exch readhexstring pop\n} bind def\n"
                              "/picstr 7 string def\n%%EndProlog\n%%Page: 1 1\ngsave\n"
                              "0 0 translate\n7 3 scale\n7 3 8\n[ 7 0 0 -3 0 3 ]\n"
                              "{ picstr readstring }\nimage\n" +
                              hex(joined(rows), 10) + "grestore\nshowpage\n%%Trailer\n%%EOF\n";
  const psprogram::Described d = psprogram::describe(program);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
  EXPECT_EQ(d.info.width, 7);
  EXPECT_EQ(d.info.height, 3);
  EXPECT_EQ(d.info.bitsPerPixel, 8);
  EXPECT_EQ(d.info.imageSize, 24u);
  EXPECT_STREQ(d.info.compression, "ASCIIHex");
  EXPECT_EQ(d.opens, 0);

  const psprogram::Loaded l = psprogram::load(program);
  expectRows(l, rows);
  EXPECT_EQ(l.rowsHeld, 3);
  EXPECT_EQ(l.flags, (std::vector<int32_t>{7, 3, 11}));
  EXPECT_EQ(l.indices, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(l.bitmap.colorCount, 256);
  ASSERT_EQ(l.palette.size(), 1024u);
  EXPECT_EQ(l.palette[4 * 200], 200);
  EXPECT_EQ(l.bitmap.rowOrder, 0);
}

// pnmtops' RGB: one procedure a component, each reading its own row.
TEST_F(PsPrograms, ColorImageWithOneProcedureAComponent) {
  const Rows rgb = pattern(7, 3, 3);
  std::string data;
  for (const Bytes& row : rgb)
    for (int c = 0; c < 3; ++c) {
      Bytes plane;
      for (int x = 0; x < 7; ++x) plane.push_back(row[3 * x + c]);
      data += hex(plane, 0);
    }
  const std::string program =
      header() + "/rpicstr 7 string def /gpicstr 7 string def /bpicstr 7 string def\n"
                 "7 3 8\n[ 7 0 0 -3 0 3 ]\n"
                 "{ currentfile rpicstr readhexstring pop }\n"
                 "{ currentfile gpicstr readhexstring pop }\n"
                 "{ currentfile bpicstr readhexstring pop }\ntrue 3\ncolorimage\n" +
      data + "showpage\n";
  const psprogram::Loaded l = psprogram::load(program);
  EXPECT_EQ(l.info.bitsPerPixel, 24);
  expectRows(l, rgb);
}

// matplotlib's and cairo's shape: the image matrix puts row 0 of the data at
// the bottom, so the last row of the data is the top of the page.
TEST_F(PsPrograms, BottomUpRowsArriveTopFirst) {
  const Rows rgb = pattern(5, 4, 3);
  const std::string program =
      header("0 0 5 4") + "gsave\n0 0 translate\n5 4 scale\n/DataString 15 string def\n"
                          "5 4 8 [ 5 0 0 4 0 0 ]\n{\ncurrentfile DataString readhexstring pop\n"
                          "} bind false 3 colorimage\n" +
      hex(joined(rgb), 30) + "grestore\n";
  const psprogram::Loaded l = psprogram::load(program);
  expectRows(l, Rows(rgb.rbegin(), rgb.rend()));
}

// pdftops' shape: a procedure takes the operands its caller pushed.
TEST_F(PsPrograms, OperandsPassedToAProcedure) {
  const Rows rows = pattern(7, 3, 1);
  const std::string program =
      header() + "/pdfIm1 {\n  /pdfImBuf1 4 index string def\n"
                 "  { currentfile pdfImBuf1 readhexstring pop } image\n} def\n"
                 "7 3 8 [7 0 0 -3 0 3] pdfIm1\n" +
      hex(joined(rows)) + "%-EOD-\n";
  expectRows(psprogram::load(program), rows);
}

// ImageMagick's shape: the size comes from the data through currentfile
// and token, and the pixels from run-length packets the program expands.
TEST_F(PsPrograms, SizeAndPixelsComputedFromTheData) {
  const std::string prolog =
      "/DirectClassPacket {\n"
      "  currentfile color_packet readhexstring pop pop\n"
      "  compression 0 eq { /number_pixels 3 def } {\n"
      "    currentfile byte readhexstring pop 0 get\n"
      "    /number_pixels exch 1 add 3 mul def\n  } ifelse\n"
      "  0 3 number_pixels 1 sub { pixels exch color_packet putinterval } for\n"
      "  pixels 0 number_pixels getinterval\n} bind def\n"
      "/DirectClassImage {\n  systemdict /colorimage known {\n"
      "    columns rows 8 [ columns 0 0 rows neg 0 rows ]\n"
      "    { DirectClassPacket } false 3 colorimage\n  } { stop } ifelse\n} bind def\n"
      "/DisplayImage {\n  gsave\n  /buffer 512 string def\n  /byte 1 string def\n"
      "  /color_packet 3 string def\n  /pixels 768 string def\n"
      "  currentfile buffer readline pop\n  token pop /x exch def\n  token pop /y exch def pop\n"
      "  x y translate\n"
      "  currentfile buffer readline pop\n  token pop /x exch def\n  token pop /y exch def pop\n"
      "  currentfile buffer readline pop\n  token pop /pointsize exch def pop\n"
      "  /Times-Roman findfont pointsize scalefont setfont\n  x y scale\n"
      "  currentfile buffer readline pop\n  token pop /columns exch def\n"
      "  token pop /rows exch def pop\n"
      "  currentfile buffer readline pop\n  token pop /class exch def pop\n"
      "  currentfile buffer readline pop\n  token pop /compression exch def pop\n"
      "  class 0 gt { PseudoClassImage } { DirectClassImage } ifelse\n"
      "  grestore\n} bind def\n";
  // A 4 x 2 image in runs: 3 pixels of one colour, 1, then 4.
  const std::string data = "ff0000 02\n00ff00 00\n0000ff 03\n";
  const std::string program = header("0 0 4 2") + prolog + "%%EndProlog\nDisplayImage\n0 0\n4 2\n12\n4 2\n0\n1\n" + data +
                              "\nshowpage\n";
  const psprogram::Described d = psprogram::describe(program);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.width, 4);
  EXPECT_EQ(d.info.height, 2);
  EXPECT_EQ(d.info.bitsPerPixel, 24);
  EXPECT_STREQ(d.info.compression, "ASCIIHex");
  const Rows expected = {{255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0},
                         {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255}};
  expectRows(psprogram::load(program), expected);
}

// pnmtops -rle's shape: a procedure that expands runs into a string.
TEST_F(PsPrograms, RunLengthProcedure) {
  const std::string prolog =
      "/rlestr1 1 string def\n/rlestr 128 string def\n"
      "/readrlestring {\n  currentfile rlestr1 readhexstring pop 0 get\n"
      "  dup 127 le {\n    currentfile rlestr 0 4 3 roll 1 add getinterval readhexstring pop\n"
      "  } {\n    256 exch sub dup currentfile rlestr1 readhexstring pop 0 get\n"
      "    exch 0 exch 1 exch 1 sub { rlestr exch 2 index put } for pop\n"
      "    rlestr exch 0 exch getinterval\n  } ifelse\n} bind def\n";
  // Rows of 6: a literal run of 2, a repeat of 4; then a repeat of 6.
  const std::string program = header("0 0 6 2") + prolog +
                              "6 2 8 [6 0 0 -2 0 2] { readrlestring } image\n"
                              "01 1020 fc 30\nfa 77\n";
  const Rows expected = {{0x10, 0x20, 0x30, 0x30, 0x30, 0x30}, {0x77, 0x77, 0x77, 0x77, 0x77, 0x77}};
  expectRows(psprogram::load(program), expected);
}

// Level 2 dictionary form, data through an ASCII85 filter on currentfile.
TEST_F(PsPrograms, DictionaryImageThroughAscii85) {
  const Rows rgb = pattern(7, 3, 3);
  const std::string a85 = ascii85(joined(rgb));
  const std::string program =
      header() + "/DeviceRGB setcolorspace\n7 3 scale\n"
                 "<< /ImageType 1 /Width 7 /Height 3 /BitsPerComponent 8\n"
                 "   /Decode [0 1 0 1 0 1] /ImageMatrix [7 0 0 -3 0 3]\n"
                 "   /DataSource currentfile /ASCII85Decode filter >> image\n" +
      a85 + "~>\nshowpage\n";
  const psprogram::Described d = psprogram::describe(program);
  ASSERT_EQ(d.result, RC_SUCCESS);
  EXPECT_STREQ(d.info.compression, "ASCII85");
  expectRows(psprogram::load(program), rgb);
}

// A filter on currentfile reads ahead of what the image takes; the program
// goes on at the byte after its end-of-data mark all the same, whether it
// flushes the filter or puts the next statement right behind the mark, and
// however far the data reach (past the filter's buffer of 64 KiB, and past
// the program file's).  The second image is then seen, and its data are
// its own.
TEST_F(PsPrograms, TheProgramGoesOnAfterFilteredData) {
  for (const int32_t width : {7, 3000}) {
    const Rows first = pattern(width, 40, 1, 3);
    const Rows second = pattern(5, 2, 1, 9);
    const struct {
      const char* filter;
      std::string data1, data2;
    } encodings[] = {
        {"/ASCII85Decode", ascii85(joined(first)) + "~>", ascii85(joined(second)) + "~>"},
        {"/ASCIIHexDecode", hex(joined(first)) + ">", hex(joined(second)) + ">"},
    };
    for (const auto& e : encodings) {
      for (const bool flush : {false, true}) {
        SCOPED_TRACE(std::string(e.filter) + (flush ? " flushed" : " not flushed") + " width " +
                     std::to_string(width));
        const std::string w = std::to_string(width);
        const std::string after = flush ? "\ns flushfile\n" : "\n";
        const std::string program =
            header() + "/s currentfile " + e.filter + " filter def\n" + w + " 40 8 [" + w +
            " 0 0 -40 0 40] s image\n" + e.data1 + after +
            "/s currentfile " + e.filter + " filter def\n"
            "5 2 8 [5 0 0 -2 0 2] s image\n" + e.data2 + after + "showpage\n";
        const psprogram::Described d = psprogram::describe(program, true);
        ASSERT_EQ(d.result, RC_SUCCESS);
        ASSERT_EQ(d.list.count, 2);
        EXPECT_EQ(d.list.images[1].width, 5);
        expectRows(psprogram::load(program, 1), second);
      }
    }
  }
}

// A text filter on currentfile takes from the file only the bytes it has
// decoded: the program reads on right behind its end-of-data mark even
// while decoded bytes wait in the filter, and a filter that is never read
// to its end leaves the rest of its data to the program.
TEST_F(PsPrograms, ATextFilterTakesNoByteOfTheFilePastItsData) {
  const std::vector<uint8_t> bytes = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::string tail(40000, ' ');  // far past any buffer's first fill
  const struct {
    const char* filter;
    std::string data;
  } encodings[] = {
      {"/ASCII85Decode", ascii85(bytes) + "~>"},
      {"/ASCIIHexDecode", hex(bytes) + ">"},
  };
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.filter);
    const std::string program = header() + "currentfile " + e.filter +
                                " filter dup 4 string readstring\n" + e.data +
                                " pop exch 4 string readstring pop (after)\n" + tail;
    EXPECT_EQ(psprogram::stackAfter(program), "(abcd) (efgh) (after)");
  }
}

// An Indexed space with a lookup string, 1-bit indices.
TEST_F(PsPrograms, IndexedImage) {
  const std::string program =
      header("0 0 8 2") +
      "[/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace\n"
      "<< /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 1 /Decode [0 1]\n"
      "   /ImageMatrix [8 0 0 -2 0 2] /DataSource currentfile /ASCIIHexDecode filter >> image\n"
      "a5 0f>\n";
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_GT(l.info.bitsPerPixel, 0);
  EXPECT_STREQ(l.info.compression, "ASCIIHex");
  // Whatever the delivered depth, index 1 (blue) and index 0 (red) must
  // show in the order of the bits.
  ASSERT_EQ(l.rows.size(), 2u);
  if (l.info.bitsPerPixel == 24) {
    EXPECT_EQ(l.rows[0][0], 0);     // bit 1: blue
    EXPECT_EQ(l.rows[0][2], 255);
    EXPECT_EQ(l.rows[0][3], 255);   // bit 0: red
  } else {
    ASSERT_EQ(l.info.bitsPerPixel, 8);
    EXPECT_EQ(l.rows[0][0], 1);
    EXPECT_EQ(l.rows[0][1], 0);
    ASSERT_GE(l.palette.size(), 8u);
    EXPECT_EQ(l.palette[2], 255);  // entry 0 red (blue, green, red, 0)
    EXPECT_EQ(l.palette[4], 255);  // entry 1 blue
  }
}

// Colour spaces taken by their components: each program's rows equal those
// of the same samples in the device space it stands for.
TEST_F(PsPrograms, ColourSpacesByTheirComponents) {
  const std::string image3 =
      "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
      " /ImageMatrix [2 0 0 -1 0 1] /DataSource <102030405060> >> image\n";
  const std::string image4 =
      "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1 0 1]"
      " /ImageMatrix [2 0 0 -1 0 1] /DataSource <1020304050607080> >> image\n";
  const std::string image1 =
      "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1]"
      " /ImageMatrix [2 0 0 -1 0 1] /DataSource <10f0> >> image\n";
  struct Pair {
    const char* space;
    const std::string* image;
    const char* device;
  } pairs[] = {
      {"[/ICCBased << /N 3 >>]", &image3, "/DeviceRGB"},
      {"[/CIEBasedABC << >>]", &image3, "/DeviceRGB"},
      {"[/ICCBased << /N 4 >>]", &image4, "/DeviceCMYK"},
      {"[/DeviceN [/Cyan /Magenta /Yellow /Black] /DeviceCMYK {}]", &image4, "/DeviceCMYK"},
      {"[/ICCBased << /N 1 >>]", &image1, "/DeviceGray"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.space);
    const psprogram::Loaded l =
        psprogram::load(header("0 0 2 1") + p.space + " setcolorspace\n" + *p.image);
    const psprogram::Loaded device =
        psprogram::load(header("0 0 2 1") + p.device + " setcolorspace\n" + *p.image);
    ASSERT_EQ(device.result, RC_SUCCESS);
    expectRows(l, device.rows);
    EXPECT_EQ(l.info.bitsPerPixel, device.info.bitsPerPixel);
  }
  // A separation's tint is ink: grey is its complement.
  const psprogram::Loaded tint = psprogram::load(
      header("0 0 2 1") + "[/Separation /Spot /DeviceGray {1 exch sub}] setcolorspace\n" + image1);
  ASSERT_EQ(tint.result, RC_SUCCESS);
  EXPECT_EQ(tint.info.bitsPerPixel, 8);
  EXPECT_EQ(tint.rows, Rows({{0xef, 0x0f}}));
  // Lab becomes RGB.
  const psprogram::Loaded lab = psprogram::load(
      header("0 0 2 1") + "[/Lab << /WhitePoint [0.9505 1 1.089] >>] setcolorspace\n" + image3);
  ASSERT_EQ(lab.result, RC_SUCCESS);
  EXPECT_EQ(lab.info.bitsPerPixel, 24);
}

// An Indexed lookup given as a procedure gives the table a string would.
TEST_F(PsPrograms, IndexedLookupProcedure) {
  const std::string image =
      "<< /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 2 /Decode [0 3]"
      " /ImageMatrix [4 0 0 -1 0 1] /DataSource <1b> >> image\n";
  const psprogram::Loaded byString = psprogram::load(
      header("0 0 4 1") + "[/Indexed /DeviceRGB 3 <000000 ff0000 00ff00 0000ff>] setcolorspace\n" + image);
  const psprogram::Loaded byProc = psprogram::load(
      header("0 0 4 1") +
      "[/Indexed /DeviceRGB 3 { dup 1 eq {pop 1 0 0} { dup 2 eq {pop 0 1 0} "
      "{ 3 eq {0 0 1} {0 0 0} ifelse } ifelse } ifelse }] setcolorspace\n" + image);
  ASSERT_EQ(byString.result, RC_SUCCESS);
  expectRows(byProc, byString.rows);
  EXPECT_EQ(byProc.palette, byString.palette);
}

// Samples given in strings, one a component.
TEST_F(PsPrograms, MultipleStringSources) {
  const std::string program =
      header("0 0 2 1") +
      "/DeviceRGB setcolorspace\n"
      "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
      "   /ImageMatrix [2 0 0 -1 0 1] /MultipleDataSources true\n"
      "   /DataSource [<0102> <0304> <0506>] >> image\n";
  expectRows(psprogram::load(program), Rows{{1, 3, 5, 2, 4, 6}});
  const psprogram::Described d = psprogram::describe(program);
  EXPECT_STREQ(d.info.compression, "String");
}

// imagemask paints a stencil: delivered as 1-bit rows.
TEST_F(PsPrograms, ImageMask) {
  const std::string program = header("0 0 8 2") +
                              "8 2 true [8 0 0 -2 0 2] {<f0 0f>} imagemask\n";
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_EQ(l.info.bitsPerPixel, 1);
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_NE(l.rows[0][0], l.rows[1][0]);
  EXPECT_EQ(l.rows[0][0] ^ l.rows[1][0], 0xFF);
}

// pnmtops without -noturn: the image turned a quarter on the page.  The
// page's top row is the image's last column, read from its top.
TEST_F(PsPrograms, QuarterTurnFollowsTheCtm) {
  const Rows rows = pattern(3, 2, 1);
  const std::string program = header("0 0 2 3") + "2 0 translate 90 rotate 3 2 scale\n"
                                                  "3 2 8 [3 0 0 -2 0 2] {currentfile 3 string readhexstring pop} image\n" +
                              hex(joined(rows));
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_EQ(l.info.width, 2);
  EXPECT_EQ(l.info.height, 3);
  Rows expected(3, Bytes(2));
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 2; ++j) expected[r][j] = rows[j][2 - r];
  expectRows(l, expected);
}

// The data end before the last row: every row is still delivered, and
// the rows the data held are told.
TEST_F(PsPrograms, ShortDataDeliversEveryRow) {
  const std::string program = header() + "7 3 8 [7 0 0 -3 0 3] {currentfile 7 string readhexstring pop} image\n"
                                         "00010203040506 10111213\n";
  const psprogram::Loaded l = psprogram::load(program);
  ASSERT_EQ(l.result, RC_SUCCESS);
  EXPECT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rowsHeld, 1);
  EXPECT_EQ(l.flags.back(), 11);
}

// The host's callback stops the load: its value comes back.
TEST_F(PsPrograms, RowCallbackStopsTheLoad) {
  const Rows rows = pattern(7, 3, 1);
  const std::string program =
      header() + "7 3 8 [7 0 0 -3 0 3] {currentfile 7 string readhexstring pop} image\n" + hex(joined(rows));
  const psprogram::Loaded l = psprogram::load(program, 0, 1, -3);
  EXPECT_EQ(l.result, -3);
  EXPECT_EQ(l.rows.size(), 2u);
}

// Every image the program paints is listed; any one can be loaded.
TEST_F(PsPrograms, ListsAndLoadsEachImage) {
  const std::string program =
      header() + "/s 2 string def\n"
                 "2 1 8 [2 0 0 -1 0 1] {currentfile s readhexstring pop} image\nA0A1\n"
                 "gsave 1 1 4 [1 0 0 -1 0 1] {<c0>} image grestore\n"
                 "(text) show\n"
                 "1 2 8 [1 0 0 -2 0 2] {currentfile 1 string readhexstring pop} false 3 colorimage\n"
                 "102030 405060\nshowpage\n";
  const psprogram::Described d = psprogram::describe(program, true);
  ASSERT_EQ(d.result, RC_SUCCESS);
  ASSERT_EQ(d.list.count, 3);
  EXPECT_EQ(d.list.painted, 3);
  EXPECT_EQ(d.list.images[0].width, 2);
  EXPECT_EQ(d.list.images[1].bitsPerComponent, 4);
  EXPECT_EQ(d.list.images[2].op, PS_OP_COLORIMAGE);
  EXPECT_EQ(d.list.images[2].height, 2);
  EXPECT_EQ(d.info.width, 2);  // the description is the first image's
  expectRows(psprogram::load(program, 0), Rows{{0xA0, 0xA1}});
  expectRows(psprogram::load(program, 2), Rows{{0x10, 0x20, 0x30}, {0x40, 0x50, 0x60}});
  EXPECT_EQ(psprogram::load(program, 3).result, RC_BAD_FORMAT);
}

// A font's encrypted part before the image, as producers embed Type 1
// fonts: eexec decrypts it (hex or binary), runs it with systemdict begun,
// and the program goes on after its padding.
std::string eexecEncrypt(const std::string& plain, bool hexForm) {
  uint16_t r = 55665;
  std::string cipher;
  for (unsigned char p : std::string("\x12\x34\x56\x78") + plain) {
    const auto c = static_cast<uint8_t>(p ^ (r >> 8));
    r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
    cipher += static_cast<char>(c);
  }
  if (!hexForm) return cipher;
  return psprogram::hex(Bytes(cipher.begin(), cipher.end()), 64);
}

TEST_F(PsPrograms, EncryptedFontSectionBeforeTheImage) {
  const std::string section =
      "userdict begin /fontval 3 def /FontName /X def end mark currentfile closefile\n";
  for (bool hexForm : {true, false}) {
    SCOPED_TRACE(hexForm ? "hex" : "binary");
    const std::string program = header("0 0 3 1") + "currentfile eexec\n" +
                                eexecEncrypt(section, hexForm) + "\n" + std::string(512, '0') +
                                "\ncleartomark\n" +
                                "fontval 1 8 [3 0 0 -1 0 1] {<0a0b0c>} image\n";
    const psprogram::Described d = psprogram::describe(program);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.width, 3);
    expectRows(psprogram::load(program), Rows{{10, 11, 12}});
  }
  // systemdict is ended with the section: a def after it goes to userdict.
  EXPECT_EQ(psprogram::stackAfter("currentfile eexec\n" + eexecEncrypt("mark currentfile closefile\n", true) +
                                  std::string(512, '0') + "\ncleartomark /y 5 def y countdictstack"),
            "5 3");
}

// Only the image operator ends the describe: a program that paints
// nothing is not ours, and neither is one that stops with an error first.
TEST_F(PsPrograms, NoImageIsNotMine) {
  EXPECT_EQ(psprogram::describe(header() + "newpath 0 0 moveto 10 10 lineto stroke showpage\n").result,
            RC_NOT_MINE);
  EXPECT_EQ(psprogram::describe(header() + "1 0 div\n1 1 8 [1 0 0 1 0 0] {<00>} image\n").result,
            RC_NOT_MINE);
  EXPECT_EQ(psprogram::describe(header() + "{ 1 0 div } stopped pop\n1 1 8 [1 0 0 1 0 0] {<00>} image\n").result,
            RC_SUCCESS);
}

}  // namespace
