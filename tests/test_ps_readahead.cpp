// The read-ahead of a large program file: the bytes come in file order
// whatever mix of reads takes them, a section's limit holds, and once it
// stops the kernel file stands right behind the buffered bytes, so that a
// seek or a step back finds what reading without it would.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "ps/bounds.h"
#include "ps/input.h"
#include "ps/readahead.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fileBytes(size_t size) {
  Bytes b(size);
  uint32_t s = 5;
  for (uint8_t& c : b) {
    s = s * 1103515245u + 12345u;
    c = static_cast<uint8_t>(s >> 16);
  }
  return b;
}

// A kernel-file input over `path` from `start`, allowed to read ahead; the
// buffer is the evaluator's program buffer.
struct KernelInput {
  KrnHandle file;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(psbounds::FILE_BUFFER);
  PsInput in{};
  KernelInput(const std::string& path, int32_t start, int64_t limit) {
    file = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    krnSeek(file, start, KRN_SEEK_SET);
    inputInitKernel(&in, file, buffer.data(), static_cast<uint32_t>(buffer.size()));
    in.limit = limit;
    in.mayReadAhead = true;
  }
  ~KernelInput() {
    inputStopReadAhead(&in);
    krnClose(file);
  }
};

// Reads `count` bytes in a mix of single bytes, short reads and reads
// large enough to go straight to the caller.
Bytes takeMixed(PsInput* in, size_t count, uint32_t* step) {
  Bytes out;
  while (out.size() < count) {
    const uint32_t kind = (*step)++ % 3;
    if (kind == 0) {
      const int32_t c = inputGet(in);
      if (c < 0) break;
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    size_t want = kind == 1 ? 777 : 70001;
    if (want > count - out.size()) want = count - out.size();
    const size_t at = out.size();
    out.resize(at + want);
    const uint32_t got = inputRead(in, out.data() + at, static_cast<uint32_t>(want));
    out.resize(at + got);
    if (got == 0) break;
  }
  return out;
}

class PsReadAhead : public testhost::KernelCleanTest {};

TEST_F(PsReadAhead, GivesTheFileInOrderAndStopsAtItsEndOrLimit) {
  struct Case {
    size_t size;
    int32_t start;
    int64_t limit;  // -1: to the end of the file
  };
  const Case cases[] = {
      {(1u << 20) + 300000, 0, -1},      // a slot past where it starts
      {(3u << 20) + 12345, 0, -1},       // many slots, a short last one
      {(3u << 20) + 12345, 1000, -1},    // from inside a page
      {(5u << 20) + 7, 4093, 3u << 20},  // a section: the limit ends it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.start));
    const Bytes all = fileBytes(c.size);
    const std::string path = dir.path("f.bin");
    testhost::writeFile(path, all);
    KernelInput k(path, c.start, c.limit);
    uint32_t step = 0;
    const Bytes got = takeMixed(&k.in, c.size, &step);
    const size_t expected = c.limit >= 0 ? static_cast<size_t>(c.limit) : c.size - c.start;
    ASSERT_EQ(got.size(), expected);
    EXPECT_TRUE(Bytes(all.begin() + c.start, all.begin() + c.start + expected) == got);
    EXPECT_NE(k.in.ahead, nullptr) << "the read-ahead never started";
    EXPECT_EQ(inputGet(&k.in), -1);
    inputStopReadAhead(&k.in);
    EXPECT_EQ(k.in.ahead, nullptr);
    EXPECT_EQ(krnSeek(k.file, 0, KRN_SEEK_CUR), static_cast<int32_t>(c.start + expected));
  }
}

TEST_F(PsReadAhead, StoppedMidwayLeavesTheFileBehindTheBufferedBytes) {
  const size_t size = (4u << 20) + 333;
  const Bytes all = fileBytes(size);
  const std::string path = dir.path("f.bin");
  testhost::writeFile(path, all);
  // Stops at a slot's start, inside one, and one byte before its end.
  for (size_t stopAt : {size_t{2} << 20, (size_t{2} << 20) + 4321,
                        (size_t{3} << 20) - 1}) {
    SCOPED_TRACE(stopAt);
    KernelInput k(path, 0, -1);
    uint32_t step = 0;
    Bytes got = takeMixed(&k.in, stopAt, &step);
    ASSERT_EQ(got.size(), stopAt);
    ASSERT_NE(k.in.ahead, nullptr);
    inputStopReadAhead(&k.in);
    EXPECT_EQ(inputPosition(&k.in), static_cast<int64_t>(stopAt));
    EXPECT_EQ(krnSeek(k.file, 0, KRN_SEEK_CUR),
              static_cast<int32_t>(k.in.consumed + k.in.end));
    // The rest reads on without it, from the very next byte.
    const Bytes rest = takeMixed(&k.in, size, &step);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(k.in.ahead, nullptr);
    EXPECT_TRUE(got == all);
  }
}

TEST_F(PsReadAhead, LargeLoadsReadTheirImagesWhole) {
  using psprogram::hex;
  using psprogram::pattern;
  // Hex rows through a procedure (about 4.7 MB of data), and ASCII85 bands
  // (3 MB) as tiff2ps paints them, a filter a band, each ended inside a
  // slot.
  const int32_t h = 768;
  const auto rows = pattern(1024, h, 3);
  const std::string hexProgram =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1024 768\n/s 3072 string def\n"
      "1024 768 scale 1024 768 8 [1024 0 0 -768 0 768] {currentfile s readhexstring pop}\n"
      "false 3 colorimage\n" + hex(psprogram::joined(rows), 72) + "\nshowpage\n";
  std::string bandsText =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1024 768\n1024 768 scale\n"
      "/DeviceRGB setcolorspace\n/y 0 def\n768 {\n"
      " /f currentfile /ASCII85Decode filter def\n"
      " << /ImageType 1 /Width 1024 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
      "    /ImageMatrix [1024 0 0 -768 0 768 y sub] /DataSource f >> image\n"
      " f status { f flushfile } if /y y 1 add def\n} repeat\n";
  for (const auto& row : rows) bandsText += psprogram::ascii85(row) + "~>\n";
  bandsText += "showpage\n";
  const std::string& bands = bandsText;
  // One ASCII85 image (2.9 MB): the filter reads the file's buffer in
  // place, fill after fill.
  const std::string a85Program =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1024 768\n1024 768 scale\n"
      "/DeviceRGB setcolorspace\n<< /ImageType 1 /Width 1024 /Height 768 /BitsPerComponent 8\n"
      "   /Decode [0 1 0 1 0 1] /ImageMatrix [1024 0 0 -768 0 768]\n"
      "   /DataSource currentfile /ASCII85Decode filter >> image\n" +
      psprogram::ascii85(psprogram::joined(rows)) + "~>\nshowpage\n";
  for (const std::string* program : {&hexProgram, &bands, &a85Program}) {
    ASSERT_GT(program->size(), size_t{2} << 20);
    // Listing reads through all the data, as the load does.
    const psprogram::Described listed = psprogram::describe(*program, true);
    ASSERT_EQ(listed.result, RC_SUCCESS);
    ASSERT_EQ(listed.list.count, 1);
    EXPECT_EQ(listed.list.images[0].height, h);
    const psprogram::Loaded got = psprogram::load(*program);
    ASSERT_EQ(got.result, RC_SUCCESS);
    ASSERT_EQ(got.rows.size(), rows.size());
    for (int32_t y = 0; y < h; ++y) ASSERT_EQ(got.rows[y], rows[y]) << "row " << y;
  }
}

TEST_F(PsReadAhead, ASeekBackAfterItFindsTheBytesAgain) {
  // The program reads 2.2 MB of its own text in small pieces (the
  // read-ahead starts on the way), goes back with setfileposition to the
  // image behind its first line, and paints it.
  const auto rows = psprogram::pattern(64, 8, 1);
  const std::string head =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 8\n/s 1000 string def\n"
      "{ 2200 { currentfile s readstring pop pop } repeat currentfile ";
  const std::string rest = " setfileposition } exec\n";
  const size_t imageAt = head.size() + 8 + rest.size();
  char position[16];
  std::snprintf(position, sizeof position, "%08zu", imageAt);
  const std::string program =
      head + position + rest +
      "64 8 8 [64 0 0 -8 0 8] {currentfile 64 string readhexstring pop} image\n" +
      psprogram::hex(psprogram::joined(rows)) + "\n" + std::string(3u << 20, ' ');
  const psprogram::Loaded got = psprogram::load(program);
  ASSERT_EQ(got.result, RC_SUCCESS);
  ASSERT_EQ(got.rows.size(), rows.size());
  for (size_t y = 0; y < rows.size(); ++y)
    EXPECT_EQ(got.rows[y], rows[y]) << "row " << y;
}

}  // namespace
