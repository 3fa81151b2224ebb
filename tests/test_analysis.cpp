// The statement analysis on text EPS: probe, scan, operator search and
// operand resolution.  The files are described as fltInfo does without the
// PostScript evaluator (describeByAnalysis), which answers after the
// analysis where it declines a file (see test_ps_dispatch.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exports/entries.h"
#include "read/analysis.h"
#include "support/testhost.h"

namespace {

using testhost::TempDir;

constexpr uint8_t PATTERN = 0xA5;
constexpr uint32_t CALL_MARK = 0xDEADBEEFu;

// What one describe call did.
struct Described {
  int32_t result = 0;
  FileInfo info{};
  int32_t position = -1;  // file position after the call
  uint32_t reserved0 = 0; // the InfoCall's first field after the call
};

Described describeFile(const std::string& path) {
  Described d;
  std::memset(&d.info, PATTERN, sizeof d.info);
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  EXPECT_GE(h, 0);
  InfoCall call{};
  call.reserved0 = CALL_MARK;
  call.fileHandle = h;
  call.info = &d.info;
  d.result = describeByAnalysis(&call);
  d.position = krnSeek(h, 0, KRN_SEEK_CUR);
  d.reserved0 = call.reserved0;
  EXPECT_EQ(call.fileHandle, h);
  EXPECT_EQ(call.info, &d.info);
  krnClose(h);
  return d;
}

Described describe(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir.path("in.eps");
  testhost::writeFile(path, bytes);
  return describeFile(path);
}

// Byte ranges of the FileInfo that the text path writes.
enum Field : uint32_t {
  F_FORMAT = 1,
  F_WIDTH = 2,
  F_HEIGHT = 4,
  F_BITS = 8,
  F_SIZE = 16,
  F_COMPRESSION = 32,
  F_ALL = 63
};

// Every byte outside the fields named in written still holds the pattern,
// and every field not named is untouched.
void expectOnlyWritten(const FileInfo& info, uint32_t written) {
  struct Range {
    Field field;
    size_t from, to;
  };
  const Range ranges[] = {{F_FORMAT, 0, 4},   {F_WIDTH, 20, 24},
                          {F_HEIGHT, 24, 28}, {F_BITS, 28, 32},
                          {F_SIZE, 36, 40},   {F_COMPRESSION, 40, 45}};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  for (size_t i = 0; i < sizeof info; ++i) {
    bool inWritten = false;
    for (const Range& r : ranges)
      if ((written & r.field) && i >= r.from && i < r.to) inWritten = true;
    if (!inWritten) {
      ASSERT_EQ(bytes[i], PATTERN) << "byte " << i << " of the FileInfo";
    }
  }
}

void expectDescribed(const Described& d, int32_t width, int32_t height,
                     int32_t bits, uint32_t imageSize) {
  EXPECT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
  EXPECT_EQ(d.info.width, width);
  EXPECT_EQ(d.info.height, height);
  EXPECT_EQ(d.info.bitsPerPixel, bits);
  EXPECT_EQ(d.info.imageSize, imageSize);
  EXPECT_STREQ(d.info.compression, "None");
  expectOnlyWritten(d.info, F_ALL);
  EXPECT_EQ(d.reserved0, CALL_MARK);
}

const std::string HEAD =
    "%!PS-Adobe-2.0 EPSF-2.0\n%%BoundingBox: 0 0 100 50\n";
const std::string HEX = "00FF00FF00FF\n";

std::string imageFile(const std::string& statement) {
  return HEAD + statement + "\n" + HEX;
}

int32_t hexStart(const std::string& statement) {
  return static_cast<int32_t>(HEAD.size() + statement.size() + 1);
}

// ---- Round trip with the writer ----------------------------------------

TEST(FltInfo, DescribesEveryFileTheWriterMakes) {
  TempDir dir;
  for (int32_t width : {1, 59, 60, 61, 150}) {
    for (int32_t height : {1, 2, 7}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      const std::string path = dir.path("w.eps");
      testhost::SaveHost host(testhost::makeImage(width, height), path);
      ASSERT_EQ(host.save(), RC_SUCCESS);
      const std::string bytes = testhost::toText(testhost::readFile(path));
      const size_t dopic = bytes.find("\r\ndopic\r\n");
      ASSERT_NE(dopic, std::string::npos);

      const Described d = describeFile(path);
      const uint32_t rowBytes = (static_cast<uint32_t>(width) * 8 + 31) / 32 * 4;
      expectDescribed(d, width, height, 8, rowBytes * static_cast<uint32_t>(height));
      EXPECT_EQ(d.position, static_cast<int32_t>(dopic + 9));
      EXPECT_TRUE(testhost::kernelClean());
    }
  }
}

TEST(FltInfo, WriterFourByTwo) {
  TempDir dir;
  const std::string path = dir.path("4x2.eps");
  testhost::Image img;
  img.width = 4;
  img.height = 2;
  img.rows = {{0x00, 0x10, 0xA0, 0xFF}, {0x7F, 0x80, 0x09, 0x0A}};
  testhost::SaveHost host(img, path);
  ASSERT_EQ(host.save(), RC_SUCCESS);
  const std::string bytes = testhost::toText(testhost::readFile(path));
  const Described d = describeFile(path);
  expectDescribed(d, 4, 2, 8, 8);
  ASSERT_GE(d.position, 0);
  EXPECT_EQ(bytes.substr(static_cast<size_t>(d.position), 10), "0010A0FF\r\n");
  EXPECT_TRUE(testhost::kernelClean());
}

// ---- Image statements ---------------------------------------------------

TEST(FltInfo, ImageStatementShapes) {
  struct Shape {
    const char* name;
    std::string prolog;     // lines before the image statement
    std::string statement;  // the statement after which the hex data start
    int32_t width, height, bits;
    uint32_t imageSize;
  };
  const std::string PROC = "{currentfile picstr readhexstring pop}";
  const std::vector<Shape> shapes = {
      {"plain image", "", "100 50 8 [100 0 0 -50 0 50] " + PROC + " image",
       100, 50, 8, 5000},
      {"false 3 colorimage", "",
       "100 50 8 [100 0 0 -50 0 50] " + PROC + " false 3 colorimage", 100, 50,
       24, 300 * 50},
      {"false 4 colorimage", "",
       "100 50 8 [100 0 0 -50 0 50] " + PROC + " false 4 colorimage", 100, 50,
       32, 400 * 50},
      {"4 bits colorimage", "",
       "100 50 4 [100 0 0 -50 0 50] " + PROC + " false 3 colorimage", 100, 50,
       4, 52 * 50},
      {"width from matrix", "", "0 50 8 [100 0 0 -50 0 50] " + PROC + " image",
       100, 50, 8, 5000},
      {"height from matrix", "",
       "100 0 8 [100 0 0 -50 0 50] " + PROC + " image", 100, 50, 8, 5000},
      {"names", "/w 7 def\n/h 9 def\n/b 1 def\n",
       "w h b [w 0 0 h neg 0 h] {currentfile s readhexstring pop} image", 7, 9,
       1, 36},
      {"first definition wins", "/w 7 def\n/w 9 def\n",
       "w 3 1 [1 0 0 1 0 0] {} image", 7, 3, 1, 12},
      {"name through name", "/w 7 def\n/w2 w def\n",
       "w2 3 1 [1 0 0 1 0 0] {} image", 7, 3, 1, 12},
      {"gsave", "", "gsave 5 6 1 [5 0 0 6 0 6] {x} image", 5, 6, 1, 24},
      {"words behind operator", "", "4 5 8 [4 0 0 5 0 5] {x} image extra words",
       4, 5, 8, 20},
      {"procedure called by name", "/p {4 5 8 [4 0 0 5 0 5] {x} image} def\n",
       "q p", 4, 5, 8, 20},
      {"procedure ending in its own name",
       "/fact {4 5 8 [4 0 0 5 0 5] {x} image fact} def\n", "fact", 4, 5, 8, 20},
      {"long last word is cut", "",
       "4 5 8 [4 0 0 5 0 5] {x} image " + std::string(150, 'z'), 4, 5, 8, 20},
      {"name of 99 bytes", "/" + std::string(99, 'n') + " 4 def\n",
       std::string(99, 'n') + " 5 8 [4 0 0 5 0 5] {x} image", 4, 5, 8, 20},
      {"unsigned component byte", "",
       "4 5 8 [4 0 0 5 0 5] {x} \xC8 colorimage", 4, 5, 8 * (200 - 48), 3040},
      {"largest width", "",
       "2147483647 1 1 [1 0 0 1 0 0] {x} image", INT32_MAX, 1, 1, 0x10000000u},
      {"alias closes a definition", "/bd {bind def} bind def\n/a 1 bd\n",
       "5 6 1 [5 0 0 6 0 6] {x} image", 5, 6, 1, 24},
      {"alias of 11 bytes",
       "/abcdefghijk {bind def} bind def\n/a 1 abcdefghijk\n",
       "5 6 1 [5 0 0 6 0 6] {x} image", 5, 6, 1, 24},
      // A name of 12 bytes cannot be held: the alias before it stays.
      {"longer alias not remembered",
       "/bd {bind def} bind def\n/abcdefghijkl {bind def} bind def\n/a 1 bd\n",
       "5 6 1 [5 0 0 6 0 6] {x} image", 5, 6, 1, 24},
      // The first "p" searches p's value and finds nothing; the definition
      // of q between the two calls must make the second search find q.
      {"procedure searched again after a new definition",
       "/p {q} def\np\n/q {4 5 8 [4 0 0 5 0 5] {x} image} def\n", "p", 4, 5,
       8, 20},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Described d = describe(HEAD + s.prolog + s.statement + "\n" + HEX);
    expectDescribed(d, s.width, s.height, s.bits, s.imageSize);
    EXPECT_EQ(d.position,
              static_cast<int32_t>(HEAD.size() + s.prolog.size() +
                                   s.statement.size() + 1));
    EXPECT_TRUE(testhost::kernelClean());
  }
}

// Files that are not described, with the fields written before the
// analysis gave up.
TEST(FltInfo, NotDescribed) {
  struct Miss {
    const char* name;
    std::string bytes;
    uint32_t written;
    int32_t width = 0, height = 0;
  };
  const std::string PROC = " {x} image";
  const std::vector<Miss> misses = {
      {"bits zero", imageFile("100 50 0 [100 0 0 -50 0 50]" + PROC),
       F_WIDTH | F_HEIGHT, 100, 50},
      {"second definition on one line",
       HEAD + "/w 4 def /h 5 def\nw h 8 [4 0 0 5 0 5]" + PROC + "\n", F_WIDTH,
       4},
      {"operator alone on its line",
       HEAD + "4 5 8 [4 0 0 5 0 5] {currentfile s readhexstring pop}\nimage\n" +
           HEX,
       0},
      {"alias definition makes no entry",
       HEAD + "/bd {bind def} bind def\n/doimg {4 5 8 [4 0 0 5 0 5]" + PROC +
           "} bd\ndoimg\n",
       0},
      {"no line end at the end", HEAD + "100 50 1 stuff", 0},
      {"no operator", HEAD + "1 2 3 moveto\n", 0},
      {"short file", "%!PS-Adobe\n", 0},
      {"other signature", std::string(40, 'x'), 0},
      {"dos eps without sibling",
       std::string("\xC5\xD0\xD3\xC6") + std::string(40, '\0'), 0},
      // Bounded answers: every one of these ends.
      {"fallback position behind last word", HEAD + "0 image\n", 0},
      {"zero fallback yields zero", imageFile("0 5 8 [0 0 0 5 0 5]" + PROC), 0},
      {"entry without second word",
       HEAD + "/w def\nw 5 8 [4 0 0 5 0 5]" + PROC + "\n", 0},
      {"names defined through each other",
       HEAD + "/a b def\n/b a def\na 5 8 [4 0 0 5 0 5]" + PROC + "\n", 0},
      {"procedures calling each other", HEAD + "/a {b} def\n/b {a} def\na\n",
       0},
      {"word of 100 bytes matches no name of 99",
       HEAD + "/" + std::string(99, 'n') + " 4 def\n" + std::string(100, 'n') +
           " 5 8 [4 0 0 5 0 5]" + PROC + "\n",
       0},
      {"name of 100 bytes matches nothing",
       HEAD + "/" + std::string(100, 'n') + " 4 def\n" +
           std::string(100, 'n') + " 5 8 [4 0 0 5 0 5]" + PROC + "\n",
       0},
      {"width beyond 32 bits", imageFile("4294967297 5 8 [1 0 0 5 0 5]" + PROC),
       0},
      // The value's third word is "image": the width is then word 2; the
      // height, word 3, is that "image", here a defined name; the bits would
      // be word 4, behind the operator.
      {"third word of a value is image",
       HEAD + "/image 5 def\n/p {q 4 image 8} def\np\n", F_WIDTH | F_HEIGHT, 4,
       5},
      {"colorimage alone", HEAD + "/c {colorimage} def\nc\n", 0},
      // Searching e from g blocks g inside e's value; searching e on its own
      // does not, and reaches the "image" in g's value.  That statement
      // ends the analysis (its operands do not resolve), so the image
      // statement behind it is never reached.
      {"procedure searched again without what blocked it",
       HEAD + "/e {foo g bar} def\n/g {image e baz} def\ng\ne\n" +
           "4 5 8 [4 0 0 5 0 5]" + PROC + "\n",
       0},
      {"colorimage after one word", HEAD + "/c {x colorimage} def\nc\n", 0},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    const Described d = describe(m.bytes);
    EXPECT_EQ(d.result, RC_NOT_MINE);
    expectOnlyWritten(d.info, m.written);
    if (m.written & F_WIDTH) {
      EXPECT_EQ(d.info.width, m.width);
    }
    if (m.written & F_HEIGHT) {
      EXPECT_EQ(d.info.height, m.height);
    }
    EXPECT_EQ(d.reserved0, CALL_MARK);
    EXPECT_TRUE(testhost::kernelClean());
  }
}

TEST(FltInfo, UnresolvedOperandLeavesPositionBehindStatement) {
  const std::string statement = "100 50 0 [100 0 0 -50 0 50] {x} image";
  const Described d = describe(imageFile(statement));
  EXPECT_EQ(d.result, RC_NOT_MINE);
  EXPECT_EQ(d.position, hexStart(statement));
}

TEST(FltInfo, NoRecordToDescribeInto) {
  EXPECT_EQ(fltInfo(nullptr), RC_NOT_MINE);
  InfoCall call{};
  call.fileHandle = 0;
  EXPECT_EQ(fltInfo(&call), RC_NOT_MINE);
  EXPECT_TRUE(testhost::kernelClean());
}

TEST(FltInfo, OtherSignatureReadsOnlyTheProbe) {
  TempDir dir;
  const std::string path = dir.path("x.bin");
  testhost::writeFile(path, std::string(4096, 'x'));
  krnResetFaults();
  const Described d = describeFile(path);
  EXPECT_EQ(d.result, RC_NOT_MINE);
  EXPECT_EQ(krnCallCount(KRN_FAULT_READ), 1);
  EXPECT_EQ(d.position, 30);
  EXPECT_TRUE(testhost::kernelClean());
}

// 500 definitions fill the table; a 501st makes no entry.
TEST(FltInfo, DefinitionsBeyondTheTable) {
  std::string prolog;
  for (int i = 0; i < 499; ++i) prolog += "/d" + std::to_string(i) + " 1 def\n";
  const std::string image = "w 6 1 [1 0 0 6 0 6] {x} image";
  const Described last = describe(imageFile(prolog + "/w 7 def\n" + image));
  expectDescribed(last, 7, 6, 1, 24);
  const Described beyond =
      describe(imageFile(prolog + "/d499 1 def\n/w 7 def\n" + image));
  EXPECT_EQ(beyond.result, RC_NOT_MINE);
  expectOnlyWritten(beyond.info, 0);
  EXPECT_TRUE(testhost::kernelClean());
}

// Every allocation failure gives RC_NO_MEMORY and leaves nothing behind.
TEST(FltInfo, AllocationFailures) {
  const std::string bytes =
      imageFile("/w 7 def\n/h 9 def\nw h 8 [7 0 0 9 0 9] {x} image");
  TempDir dir;
  const std::string path = dir.path("in.eps");
  testhost::writeFile(path, bytes);
  int32_t failures = 0;
  for (int32_t n = 1; n < 10; ++n) {
    krnFailNth(KRN_FAULT_ALLOC, n);
    const Described d = describeFile(path);
    krnResetFaults();
    EXPECT_TRUE(testhost::kernelClean());
    if (d.result == RC_SUCCESS) {
      expectDescribed(d, 7, 9, 8, 72);
      break;
    }
    EXPECT_EQ(d.result, RC_NO_MEMORY) << "allocation " << n;
    expectOnlyWritten(d.info, 0);
    ++failures;
  }
  EXPECT_EQ(failures, 3);  // the statement buffer and two definitions
}

// A read that fails ends the statement being read.  In the first statement,
// which is skipped whatever its result, the scan then goes on with the rest
// of the line and the file is still described; anywhere else the analysis
// ends with RC_NOT_MINE and the FileInfo untouched.  Nothing is left behind
// either way.
TEST(FltInfo, ReadFailures) {
  const std::string bytes =
      imageFile("/p {4 5 8 [4 0 0 5 0 5] {x} image} def\nq p");
  TempDir dir;
  const std::string path = dir.path("in.eps");
  testhost::writeFile(path, bytes);
  krnResetFaults();
  expectDescribed(describeFile(path), 4, 5, 8, 20);
  const int32_t reads = krnCallCount(KRN_FAULT_READ);
  // The probe, then one read per byte of the first line.
  const int32_t firstLineReads =
      1 + static_cast<int32_t>(HEAD.find('\n') + 1);
  ASSERT_GT(reads, firstLineReads);
  for (int32_t n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    krnFailNth(KRN_FAULT_READ, n);
    const Described d = describeFile(path);
    krnResetFaults();
    EXPECT_TRUE(testhost::kernelClean());
    if (n > 1 && n <= firstLineReads) {
      expectDescribed(d, 4, 5, 8, 20);
    } else {
      EXPECT_EQ(d.result, RC_NOT_MINE);
      expectOnlyWritten(d.info, 0);
    }
  }
}

// The text path keeps all of its state in the call: threads describing files
// at once see the same answers.
TEST(FltInfo, ConcurrentCalls) {
  TempDir dir;
  const std::string path = dir.path("w.eps");
  testhost::SaveHost host(testhost::makeImage(61, 3), path);
  ASSERT_EQ(host.save(), RC_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int32_t> described{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Described d = describeFile(path);
        if (d.result == RC_SUCCESS && d.info.width == 61 && d.info.height == 3)
          ++described;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(described.load(), 200);
  EXPECT_TRUE(testhost::kernelClean());
}

TEST(ParseOperand, Values) {
  struct P {
    const char* word;
    int32_t value;
  };
  const P table[] = {{"[100", 100},       {"50]", 50},      {"0", 0},
                     {"[]", 0},           {"", 0},          {"-50", -1},
                     {"12.5", -1},        {"width", -1},    {"0007", 7},
                     {"2147483647", INT32_MAX},             {"2147483648", -1},
                     {"99999999999999999999999999", -1},    {"[1]2", 12}};
  for (const P& p : table) EXPECT_EQ(parseOperand(p.word), p.value) << p.word;
}

}  // namespace
