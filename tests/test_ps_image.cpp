// Image capture: the formats the samples become, the orientation of the
// delivered rows, and the reader's streaming, short data, stops and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "frame/records.h"
#include "host/load.h"
#include "kernel/kernel_testing.h"
#include "ps/image.h"
#include "support/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;
using testhost::KernelCleanTest;
using PsImageBudget = KernelCleanTest;
using PsImageHost = KernelCleanTest;

// Samples per pixel in the source data. Grey, mask and Indexed fall to the default of 1; an
// Indexed pixel is a single index whatever its base space has.
int32_t componentsOf(int32_t space) {
  switch (space) {
    case PS_SPACE_RGB: case PS_SPACE_LAB: return 3;
    case PS_SPACE_CMYK: return 4;
    default: return 1;
  }
}

// An image drawn the usual way: row 0 of the data at the top of the page.
PsImageParams imageOf(int32_t width, int32_t height, int32_t bits,
                      int32_t space) {
  // Zeroed first, so what is not set below means: no Decode array, one source, a mask that paints
  // zeros, and no lookup table. Tests change single fields afterwards.
  PsImageParams p{};
  p.width = width;
  p.height = height;
  p.bitsPerComponent = bits;
  p.space = space;
  // Must agree with the space: a test that changes the space by hand has to change this as well,
  // or the parameters are refused.
  p.components = componentsOf(space);
  // Takes the unit square to raster coordinates. The top left corner (0, 1) gives y = -height +
  // height = 0, the first row of data, and the bottom left corner (0, 0) gives y = height, so row
  // 0 is at the top.
  const double m[6] = {double(width), 0, 0, -double(height), 0, double(height)};
  const double identity[6] = {1, 0, 0, 1, 0, 0};
  std::memcpy(p.imageMatrix, m, sizeof m);
  std::memcpy(p.ctm, identity, sizeof identity);
  // The white point and the range of a and b matter to Lab; they are filled in for the other
  // spaces too, so that a test can ask for Lab by its space alone.
  p.whitePoint[0] = 0.9642; p.whitePoint[1] = 1; p.whitePoint[2] = 0.8249;
  p.range[0] = -100; p.range[1] = 100; p.range[2] = -100; p.range[3] = 100;
  return p;
}

// Values come in pairs, low then high, one pair per component in component order. The count is not
// checked against the array, so a caller must not give more than decode holds.
void setDecode(PsImageParams* p, std::initializer_list<double> values) {
  p->hasDecode = true;
  int i = 0;
  for (double v : values) p->decode[i++] = v;
}

// What a sink has received. The callback is given a pointer without a length, so rowBytes has to
// be set from the format before the first row arrives.
struct Collector {
  size_t rowBytes = 0;
  Rows rows;
  std::vector<int32_t> indexes;
  // Delivered indexes start at 0, so the default of -1 matches no row and the sink goes on to the
  // end.
  int32_t stopAt = -1;     // row index at which the sink answers stopWith
  int32_t stopWith = 1;
};

// Copies the row, since the memory behind the pointer may be reused after the call. The row is
// recorded before the answer is chosen, so the row that is answered with a stop counts as
// received: stopAt 2 leaves three rows. The answer 1 asks for more.
int32_t collect(void* arg, const uint8_t* row, int32_t index) {
  auto* c = static_cast<Collector*>(arg);
  c->rows.emplace_back(row, row + c->rowBytes);
  c->indexes.push_back(index);
  return index == c->stopAt ? c->stopWith : 1;
}

// A sink that lends the reader a row buffer, and scribbles over it after
// each row as a host may.
struct Lender {
  // A copy of the run's collector with its row size and stop settings. runImage copies it back
  // when the image is finished.
  Collector rows;
  Bytes buffer;
  int32_t inPlace = 0;  // rows handed over in the buffer itself
};

int32_t collectLent(void* arg, const uint8_t* row, int32_t index) {
  auto* l = static_cast<Lender*>(arg);
  // The address tells the two ways apart: a row built in the lent buffer, or a row handed over
  // from where it already lay.
  if (row == l->buffer.data()) ++l->inPlace;
  const int32_t r = collect(&l->rows, row, index);
  // After the copy, or the collected row would be 0xA5 throughout. A reader that counted on the
  // buffer keeping an earlier row's bytes, or on its being zero, would now deliver wrong rows.
  std::fill(l->buffer.begin(), l->buffer.end(), uint8_t{0xA5});
  return r;
}

// How the data reach the reader: psImageFeed with or without a lent row
// buffer, or written at psImageSpace's pointer (one source only).
enum class Feed { PLAIN, LENT, SPACE };

// The record of one run. When the run ends early, the later fields keep their defaults: described
// false means that the format was refused, and rowsFed -1 that the image was never finished.
struct Outcome {
  bool described = false;
  PsImageFormat format{};
  int32_t beginError = 0;
  // 1 while more data are wanted, 0 once the image is complete, otherwise an error code; a stop
  // from the sink comes through as the sink gave it. It starts at 1 so that the feeding loops are
  // entered.
  int32_t lastFeed = 1;
  int32_t finish = 0;
  int32_t rowsFed = -1;
  Collector sink;
  int32_t inPlace = 0;
  // Read after the reader is destroyed or refused, so any difference from the budget given is
  // storage that was not returned.
  uint64_t budgetLeftAfter = 0;
};

// 4294967296 bytes, far more than the images here take, so a refusal for want of budget comes from
// a test that passes a smaller amount. Tests also compare the amount returned with it.
constexpr uint64_t PLENTY = 1ull << 32;

// Runs an image: `sources` holds the data of each source (one unless
// multipleSources), fed round robin in chunks of `chunk` bytes.
Outcome runImage(const PsImageParams& p, const std::vector<Bytes>& sources,
             size_t chunk = SIZE_MAX, uint64_t budgetBytes = PLENTY,
             int32_t stopAt = -1, int32_t stopWith = 1, Feed feed = Feed::PLAIN) {
  // The order is fixed: format, row size, begin, data, finish, destroy, and then the reading of
  // the budget. An early return leaves the rest of the record at its defaults.
  Outcome run;
  run.described = psImageFormat(&p, &run.format);
  if (!run.described) return run;
  // Set along with the stop settings before the lender is made below, because the lender takes a
  // copy of the collector.
  run.sink.rowBytes = psImageRowBytes(&run.format);
  run.sink.stopAt = stopAt;
  run.sink.stopWith = stopWith;
  PsBudget budget{budgetBytes, 1000000};
  // The buffer is longer than a row, but the sink declares rowBytes as its size, which is the part
  // the reader may use.
  Lender lender{run.sink, Bytes(run.sink.rowBytes + 16), 0};
  // A plain sink passes a null buffer of size 0, so the reader has to supply its own memory for
  // rows. The argument is the collector in one case and the lender around it in the other, to
  // match the callback.
  const PsImageSink sink =
      feed == Feed::PLAIN
          ? PsImageSink{collect, &run.sink, nullptr, 0}
          : PsImageSink{collectLent, &lender, lender.buffer.data(), run.sink.rowBytes};
  PsImageReader* reader = psImageBegin(&p, &run.format, sink, &budget, &run.beginError);
  // A refusal still records the budget, which lets the tests see that a begin that failed half way
  // gave back what it had taken.
  if (!reader) {
    run.budgetLeftAfter = budget.bytesLeft;
    return run;
  }
  // Writing in place needs a single source. With several, a SPACE run falls through to the feeding
  // loop below, still with the lent buffer.
  if (feed == Feed::SPACE && sources.size() == 1) {
    // The source writes at most `chunk` bytes at a time where the reader
    // takes them.
    size_t at = 0;
    // Ends when the data run out, when the reader answers something other than 1, or when it
    // offers no space.
    while (run.lastFeed == 1 && at < sources[0].size()) {
      size_t room = 0;
      uint8_t* space = psImageSpace(reader, &room);
      if (!space) break;
      // The reader's room can be less than the chunk, so even an unlimited chunk may go in by
      // several steps.
      size_t n = std::min({room, chunk, sources[0].size() - at});
      std::memcpy(space, sources[0].data() + at, n);
      run.lastFeed = psImageCommit(reader, n);
      at += n;
    }
    // Finish comes first because it may still deliver rows, and destroy comes before the budget is
    // read because that is where the storage is given back.
    run.finish = psImageFinish(reader, &run.rowsFed);
    psImageDestroy(reader, &budget);
    run.budgetLeftAfter = budget.bytesLeft;
    // The rows went to the lender's copy of the collector; run.sink is still empty at this point.
    run.sink = lender.rows;
    run.inPlace = lender.inPlace;
    return run;
  }
  // The offset of the next unread byte in each source.
  std::vector<size_t> at(sources.size(), 0);
  bool more = true;
  // A round in which no source had a byte left leaves more false and ends the loop. That is how
  // short data end: lastFeed is still 1 and finish has to fill in the rest. An empty source is not
  // fed at all.
  while (more && run.lastFeed == 1) {
    more = false;
    // The answer is tested within the round too, so that once the image is complete or stopped the
    // remaining sources are not fed.
    for (size_t k = 0; k < sources.size() && run.lastFeed == 1; ++k) {
      const size_t left = sources[k].size() - at[k];
      // The default chunk, SIZE_MAX, gives a source's data in a single call.
      const size_t n = left < chunk ? left : chunk;
      if (n == 0) continue;
      run.lastFeed = psImageFeed(reader, static_cast<int32_t>(k),
                                 sources[k].data() + at[k], n);
      at[k] += n;
      more = true;
    }
  }
  // Called after a stop or an error as well, since finish has to report that outcome again.
  run.finish = psImageFinish(reader, &run.rowsFed);
  psImageDestroy(reader, &budget);
  run.budgetLeftAfter = budget.bytesLeft;
  if (feed != Feed::PLAIN) {
    run.sink = lender.rows;
    run.inPlace = lender.inPlace;
  }
  return run;
}

// A reader begun by hand, for tests that feed it themselves.  Destroyed
// with its test if the test has not done so.
struct Begun {
  // The reader is given the addresses of the sink and the budget in this object, so both must stay
  // in place for as long as it lives.
  PsImageFormat format{};
  Collector sink;
  PsBudget budget;
  PsImageReader* reader = nullptr;
  // If the format or the begin is refused, the reader stays null and the error code is dropped; a
  // test that depends on the reader checks the pointer.
  explicit Begun(const PsImageParams& p, uint64_t bytes = PLENTY) : budget{bytes, 0} {
    if (!psImageFormat(&p, &format)) return;
    sink.rowBytes = psImageRowBytes(&format);
    int32_t error = 0;
    reader = psImageBegin(&p, &format, PsImageSink{collect, &sink, nullptr, 0}, &budget, &error);
  }
  // Not copyable: a copy would own the same reader a second time, and that reader would still
  // point to the first object's sink and budget.
  Begun(const Begun&) = delete;
  Begun& operator=(const Begun&) = delete;
  // Clears the pointer, so the destructor's later call does not hand over the same reader again.
  // Tests call it early in order to look at the budget while the object still exists.
  void destroy() {
    psImageDestroy(reader, &budget);
    reader = nullptr;
  }
  ~Begun() { destroy(); }
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator step.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

// Joins rows without a mark between them. It serves both to compare deliveries with a flat list
// and to turn a raster into source data.
Bytes concat(const Rows& rows) {
  Bytes all;
  for (const Bytes& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// A table case's name as a test name: letters and digits, the rest '_'.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  // Characters are replaced one for one, so "rgb planar 2-bit" becomes rgb_planar_2_bit. Names in
  // one table must still differ after this.
  std::string name = param.param.name;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// ---- Formats and conversions --------------------------------------------

struct ConversionCase {
  const char* name;
  int32_t width, height, bits, space;
  std::vector<double> decode;  // empty: none given
  bool multiple;
  std::vector<Bytes> data;     // per source
  int32_t bitsPerPixel;
  int32_t paletteCount;
  // Padding bits at the ends of rows are included, so they are compared too.
  Bytes expected;              // all delivered rows, one after another
};

// Makes a failing case print its name rather than a dump of the structure's bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// An empty decode list leaves hasDecode false, so the case tests the default of its space and not
// an array that happens to equal it.
PsImageParams paramsOf(const ConversionCase& c) {
  PsImageParams p = imageOf(c.width, c.height, c.bits, c.space);
  p.multipleSources = c.multiple;
  if (!c.decode.empty()) {
    p.hasDecode = true;
    for (size_t i = 0; i < c.decode.size(); ++i) p.decode[i] = c.decode[i];
  }
  return p;
}

// Samples are packed from the high bit down. In grey1, 0xB3 0x7F holds ten pixels, so the second
// byte keeps its top two bits, 01, and becomes 0x40. Grey2 scales by 85: 0x1B is 0 1 2 3 and gives
// 0 85 170 255. A Decode that is neither the full range nor its inverse moves 1-bit and 4-bit grey
// to 8 bits: in grey4 half, sample 15 is 0.5, or 128, and sample 8 is 8/15 of that, or 68. In
// grey8 clamped, 128 maps to 128/255 × 3 − 1 = 0.506, which is 129.
const ConversionCase kConversions[] = {
    // Grey at 1 and 4 bits keeps its depth; the bits past the last pixel
    // come out 0.
    {"grey1", 10, 1, 1, PS_SPACE_GRAY, {}, false, {{0xB3, 0x7F}}, 1, 2, {0xB3, 0x40}},
    {"grey1 inverted", 10, 1, 1, PS_SPACE_GRAY, {1, 0}, false, {{0xB3, 0x7F}}, 1, 2, {0x4C, 0x80}},
    {"grey1 half", 4, 1, 1, PS_SPACE_GRAY, {0, 0.5}, false, {{0xA0}}, 8, 256, {128, 0, 128, 0}},
    {"grey2", 4, 1, 2, PS_SPACE_GRAY, {}, false, {{0x1B}}, 8, 256, {0, 85, 170, 255}},
    {"grey2 inverted", 4, 1, 2, PS_SPACE_GRAY, {1, 0}, false, {{0x1B}}, 8, 256, {255, 170, 85, 0}},
    {"grey4", 3, 1, 4, PS_SPACE_GRAY, {}, false, {{0x0F, 0x8A}}, 4, 16, {0x0F, 0x80}},
    {"grey4 inverted", 3, 1, 4, PS_SPACE_GRAY, {1, 0}, false, {{0x0F, 0x8A}}, 4, 16, {0xF0, 0x70}},
    {"grey4 half", 3, 1, 4, PS_SPACE_GRAY, {0, 0.5}, false, {{0x0F, 0x80}}, 8, 256, {0, 128, 68}},
    {"grey8", 4, 2, 8, PS_SPACE_GRAY, {}, false, {{0, 1, 128, 255, 7, 8, 9, 10}}, 8, 256,
     {0, 1, 128, 255, 7, 8, 9, 10}},
    {"grey8 inverted", 4, 1, 8, PS_SPACE_GRAY, {1, 0}, false, {{0, 1, 128, 255}}, 8, 256,
     {255, 254, 127, 0}},
    {"grey8 narrowed", 3, 1, 8, PS_SPACE_GRAY, {0.2, 0.8}, false, {{0, 128, 255}}, 8, 256,
     {51, 128, 204}},
    // Decode values outside 0..1 are clamped.
    {"grey8 clamped", 5, 1, 8, PS_SPACE_GRAY, {-1, 2}, false, {{0, 85, 128, 170, 255}}, 8, 256,
     {0, 0, 129, 255, 255}},
    {"grey12", 2, 1, 12, PS_SPACE_GRAY, {}, false, {{0xFF, 0xF8, 0x00}}, 8, 256, {255, 128}},
    {"grey12 odd", 3, 1, 12, PS_SPACE_GRAY, {}, false, {{0x00, 0x10, 0x01, 0x7F, 0xF0}}, 8, 256,
     {0, 0, 127}},
    {"grey16", 3, 1, 16, PS_SPACE_GRAY, {}, false, {{0xFF, 0xFF, 0x80, 0x00, 0x01, 0x01}}, 8, 256,
     {255, 128, 1}},
    {"grey16 inverted", 2, 1, 16, PS_SPACE_GRAY, {1, 0}, false, {{0xFF, 0xFF, 0x00, 0x00}}, 8, 256,
     {0, 255}},
    {"rgb8", 2, 1, 8, PS_SPACE_RGB, {}, false, {{1, 2, 3, 4, 5, 6}}, 24, 0, {1, 2, 3, 4, 5, 6}},
    {"rgb8 inverted", 2, 1, 8, PS_SPACE_RGB, {1, 0, 1, 0, 1, 0}, false, {{1, 2, 3, 4, 5, 6}}, 24, 0,
     {254, 253, 252, 251, 250, 249}},
    {"rgb8 green inverted", 2, 1, 8, PS_SPACE_RGB, {0, 1, 1, 0, 0, 1}, false, {{1, 2, 3, 4, 5, 6}},
     24, 0, {1, 253, 3, 4, 250, 6}},
    {"rgb4", 2, 1, 4, PS_SPACE_RGB, {}, false, {{0x01, 0x23, 0x4F}}, 24, 0,
     {0, 17, 34, 51, 68, 255}},
    {"rgb1", 3, 1, 1, PS_SPACE_RGB, {}, false, {{0xA5, 0x80}}, 24, 0,
     {255, 0, 255, 0, 0, 255, 0, 255, 255}},
    {"rgb16", 1, 1, 16, PS_SPACE_RGB, {}, false, {{0xFF, 0xFF, 0x00, 0x80, 0x7F, 0xFF}}, 24, 0,
     {255, 0, 127}},
    {"rgb planar", 3, 1, 8, PS_SPACE_RGB, {}, true, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 24, 0,
     {1, 4, 7, 2, 5, 8, 3, 6, 9}},
    {"rgb planar inverted", 2, 1, 8, PS_SPACE_RGB, {1, 0, 1, 0, 1, 0}, true, {{0, 1}, {2, 3}, {4, 5}},
     24, 0, {255, 253, 251, 254, 252, 250}},
    {"rgb planar 2-bit", 2, 1, 2, PS_SPACE_RGB, {}, true, {{0x40}, {0x90}, {0xF0}}, 24, 0,
     {85, 170, 255, 0, 85, 255}},
    {"cmyk8", 1, 2, 8, PS_SPACE_CMYK, {}, false, {{1, 2, 3, 4, 5, 6, 7, 8}}, 32, 0,
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"cmyk2", 1, 1, 2, PS_SPACE_CMYK, {}, false, {{0x1B}}, 32, 0, {0, 85, 170, 255}},
    {"cmyk planar 1-bit", 2, 1, 1, PS_SPACE_CMYK, {}, true, {{0x80}, {0x40}, {0xC0}, {0x00}}, 32, 0,
     {255, 0, 255, 0, 0, 255, 255, 0}},
    {"cmyk8 inverted", 1, 1, 8, PS_SPACE_CMYK, {1, 0, 1, 0, 1, 0, 1, 0}, false, {{0, 10, 200, 255}},
     32, 0, {255, 245, 55, 0}},
    // A mask that paints zeros keeps its bits (0 painted black, palette 0).
    {"mask zeros", 9, 1, 1, PS_SPACE_MASK, {}, false, {{0x5A, 0xFF}}, 1, 2, {0x5A, 0x80}},
};

class Conversion : public KernelCleanTest,
                   public ::testing::WithParamInterface<ConversionCase> {};

// Runs each case with single bytes and with whole sources. Single bytes split rows, and split
// 12-bit and 16-bit samples between calls, so the reader must carry the incomplete part over.
TEST_P(Conversion, DeliversTheExpectedRows) {
  const ConversionCase& c = GetParam();
  const PsImageParams p = paramsOf(c);
  for (const size_t chunk : {size_t{1}, SIZE_MAX}) {
    const Outcome run = runImage(p, c.data, chunk);
    ASSERT_TRUE(run.described);
    EXPECT_EQ(run.format.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(run.format.paletteCount, c.paletteCount);
    EXPECT_EQ(run.format.width, c.width);
    EXPECT_EQ(run.format.height, c.height);
    // These images are drawn upright, so they can be streamed and need not be held.
    EXPECT_FALSE(run.format.wholeImage);
    EXPECT_EQ(run.beginError, RC_SUCCESS);
    EXPECT_EQ(run.lastFeed, 0) << "the data complete the image";
    EXPECT_EQ(run.finish, RC_SUCCESS);
    EXPECT_EQ(run.rowsFed, c.height);
    EXPECT_EQ(concat(run.sink.rows), c.expected) << "chunk " << chunk;
    // All the storage charged to the budget is returned once the reader is destroyed.
    EXPECT_EQ(run.budgetLeftAfter, PLENTY);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conversion, ::testing::ValuesIn(kConversions),
    caseName<ConversionCase>);

// The grey palettes are those of the filter's own loader (blue, green, red,
// 0): 0/255, steps of 16, and the identity.
TEST(PsImageFormat, GreyPalettesAreTheLoadersRamps) {
  for (const int32_t bits : {1, 4, 8}) {
    PsImageFormat f{};
    const PsImageParams p = imageOf(5, 5, bits, PS_SPACE_GRAY);
    ASSERT_TRUE(psImageFormat(&p, &f));
    ASSERT_EQ(f.paletteCount, 1 << bits);
    for (int32_t i = 0; i < f.paletteCount; ++i) {
      // The 4-bit ramp goes up in steps of 16, so its last entry is 15 × 16 = 240 and not 255. The
      // 1-bit ramp has 0 and 255, and at 8 bits an entry is its own index.
      const int32_t level = bits == 1 ? 255 * i : bits == 4 ? 16 * i : i;
      const uint8_t* e = f.palette + 4 * i;
      EXPECT_EQ(e[0], level);
      EXPECT_EQ(e[1], level);
      EXPECT_EQ(e[2], level);
      EXPECT_EQ(e[3], 0);
    }
  }
}

// The palette stays the same for both kinds of mask, so the bits have to change: 0xF0 is delivered
// as it is when zeros paint, and as 0x0F when ones do.
TEST(PsImageFormat, MaskPaintsBlackOnWhiteWhicheverSampleValuePaints) {
  for (const bool ones : {false, true}) {
    PsImageParams p = imageOf(8, 1, 1, PS_SPACE_MASK);
    p.maskPaintsOnes = ones;
    const Outcome run = runImage(p, {{0xF0}});
    ASSERT_TRUE(run.described);
    ASSERT_EQ(run.format.paletteCount, 2);
    EXPECT_EQ(run.format.palette[0], 0);    // entry 0: black, painted
    EXPECT_EQ(run.format.palette[4], 255);  // entry 1: white
    // Painted pixels are 0 bits.
    ASSERT_EQ(run.sink.rows.size(), 1u);
    EXPECT_EQ(run.sink.rows[0][0], ones ? 0x0F : 0xF0) << "paints ones " << ones;
  }
}

// Indexed: the palette is the lookup in RGB whatever the base; indices of
// any depth become 8-bit; past hival they are clamped.
TEST(PsImageFormat, IndexedBecomesAnRgbPaletteForEachBase) {
  struct Case {
    int32_t base;
    Bytes lookup;
    std::vector<std::array<int, 3>> colours;  // red, green, blue
  };
  // In the last CMYK entry the black of 200 is added to each ink: 255 − 210 = 45 red, 255 − 220 =
  // 35 green and 255 − 230 = 25 blue. A Lab byte of 127 is −100 + 127/255 × 200 = −0.39, close
  // enough to neutral for black and white.
  const Case cases[] = {
      {PS_SPACE_GRAY, {0, 100, 255}, {{0, 0, 0}, {100, 100, 100}, {255, 255, 255}}},
      {PS_SPACE_RGB, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}},
      // CMYK by 1 − min(1, c + k): no ink is white, full black is black.
      {PS_SPACE_CMYK, {0, 0, 0, 0, 255, 0, 0, 0, 10, 20, 30, 200},
       {{255, 255, 255}, {0, 255, 255}, {45, 35, 25}}},
      // Lab, L from 0 to 100 and a, b over −100..100: black, white, and a
      // bytes of 128 are a = b = 0.39, very near grey.
      {PS_SPACE_LAB, {0, 127, 127, 255, 127, 127, 128, 128, 128}, {{0, 0, 0}, {255, 255, 255}, {120, 118, 118}}},
  };
  for (const Case& c : cases) {
    // Two bits can express index 3 while hival allows up to 2, which is what brings the clamp into
    // play.
    PsImageParams p = imageOf(4, 1, 2, PS_SPACE_INDEXED);
    p.baseSpace = c.base;
    p.hival = 2;
    // The parameters borrow the table, so it has to outlive the run.
    p.lookup = c.lookup.data();
    p.lookupLength = c.lookup.size();
    const Outcome run = runImage(p, {{0x1B}});  // indices 0 1 2 3
    ASSERT_TRUE(run.described) << c.base;
    EXPECT_EQ(run.format.bitsPerPixel, 8);
    ASSERT_EQ(run.format.paletteCount, 3);
    for (int32_t i = 0; i < 3; ++i) {
      // Palette entries are four bytes in the order blue, green, red, 0, so red is compared with
      // e[2]. The integer bases must match exactly; Lab is allowed 2 levels.
      const uint8_t* e = run.format.palette + 4 * i;
      EXPECT_NEAR(e[2], c.colours[i][0], c.base == PS_SPACE_LAB ? 2 : 0) << c.base << " entry " << i;
      EXPECT_NEAR(e[1], c.colours[i][1], c.base == PS_SPACE_LAB ? 2 : 0) << c.base << " entry " << i;
      EXPECT_NEAR(e[0], c.colours[i][2], c.base == PS_SPACE_LAB ? 2 : 0) << c.base << " entry " << i;
      EXPECT_EQ(e[3], 0);
    }
    ASSERT_EQ(run.sink.rows.size(), 1u);
    EXPECT_EQ(run.sink.rows[0], (Bytes{0, 1, 2, 2})) << "index 3 is past hival 2";
  }
}

// Covers identity, reversal, a lookup that is too short, and more entries than a palette can hold.
TEST(PsImageFormat, IndexedDecodeAndDepths) {
  Bytes lookup(256 * 3);
  for (size_t i = 0; i < lookup.size(); ++i) lookup[i] = static_cast<uint8_t>(i * 7);
  {
    // 8-bit indices over a full palette are the samples themselves.
    PsImageParams p = imageOf(3, 1, 8, PS_SPACE_INDEXED);
    p.baseSpace = PS_SPACE_RGB;
    p.hival = 255;
    p.lookup = lookup.data();
    p.lookupLength = lookup.size();
    const Outcome run = runImage(p, {{0, 77, 255}});
    EXPECT_EQ(run.format.paletteCount, 256);
    EXPECT_EQ(concat(run.sink.rows), (Bytes{0, 77, 255}));
    // Entry 77 starts at lookup byte 231, whose value is 231 × 7 = 1617, or 81 once cut to a byte.
    EXPECT_EQ(run.format.palette[4 * 77 + 2], static_cast<uint8_t>(77 * 3 * 7));
  }
  {
    // Decode [3 0] reverses 2-bit indices.
    PsImageParams p = imageOf(4, 1, 2, PS_SPACE_INDEXED);
    p.baseSpace = PS_SPACE_GRAY;
    p.hival = 3;
    p.lookup = lookup.data();
    p.lookupLength = 4;
    // For Indexed, Decode gives indices and not fractions of a colour: sample s becomes 3 − s
    // here, so 0 1 2 3 is delivered as 3 2 1 0.
    setDecode(&p, {3, 0});
    const Outcome run = runImage(p, {{0x1B}});
    EXPECT_EQ(concat(run.sink.rows), (Bytes{3, 2, 1, 0}));
  }
  {
    // A lookup shorter than hival asks: the missing bytes are 0.
    PsImageParams p = imageOf(2, 1, 8, PS_SPACE_INDEXED);
    p.baseSpace = PS_SPACE_RGB;
    p.hival = 3;
    // Four bytes fill entry 0 and the red of entry 1. The checks below read entry 1's red (8), its
    // green, which is missing, and the red of entry 3, which lies wholly past the end.
    const Bytes shortLookup = {9, 9, 9, 8};
    p.lookup = shortLookup.data();
    p.lookupLength = shortLookup.size();
    PsImageFormat f{};
    ASSERT_TRUE(psImageFormat(&p, &f));
    EXPECT_EQ(f.palette[4 + 2], 8);
    EXPECT_EQ(f.palette[4 + 1], 0);
    EXPECT_EQ(f.palette[12 + 2], 0);
  }
  {
    // More than 256 entries: 24-bit RGB, each pixel its entry's colour.
    Bytes big(4096 * 3);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
    PsImageParams p = imageOf(2, 1, 12, PS_SPACE_INDEXED);
    p.baseSpace = PS_SPACE_RGB;
    // 300 entries are more than an 8-bit pixel can select, so the colours themselves are delivered
    // and there is no palette.
    p.hival = 299;
    p.lookup = big.data();
    p.lookupLength = big.size();
    const Outcome run = runImage(p, {{0x12, 0xC0, 0x05}});  // indices 300 (clamped to 299), 5
    EXPECT_EQ(run.format.bitsPerPixel, 24);
    EXPECT_EQ(run.format.paletteCount, 0);
    // Entry 299 begins at byte 897 and entry 5 at byte 15. Pixels in delivered rows are red,
    // green, blue, the reverse of the order within a palette entry.
    const Bytes expected = {big[897], big[898], big[899], big[15], big[16], big[17]};
    EXPECT_EQ(concat(run.sink.rows), expected);
  }
}

// Lab against reference conversions (D65 and D50 whites): sRGB primaries
// and greys, each within 1 level.
TEST(PsImageFormat, LabMatchesKnownSrgbValues) {
  struct Case {
    double white[3];
    double lab[3];
    int rgb[3];
  };
  const Case cases[] = {
      {{0.95047, 1, 1.08883}, {100, 0, 0}, {255, 255, 255}},
      {{0.95047, 1, 1.08883}, {0, 0, 0}, {0, 0, 0}},
      {{0.95047, 1, 1.08883}, {50, 0, 0}, {119, 119, 119}},
      {{0.95047, 1, 1.08883}, {53.2408, 80.0925, 67.2032}, {255, 0, 0}},
      {{0.95047, 1, 1.08883}, {87.7347, -86.1827, 83.1793}, {0, 255, 0}},
      {{0.95047, 1, 1.08883}, {32.2970, 79.1875, -107.8602}, {0, 0, 255}},
      {{0.9642, 1, 0.8249}, {100, 0, 0}, {255, 255, 255}},
      {{0.9642, 1, 0.8249}, {54.2917, 80.8125, 69.8851}, {255, 0, 0}},
      {{0.9642, 1, 0.8249}, {29.5676, 68.2986, -112.0294}, {0, 0, 255}},
  };
  for (const Case& c : cases) {
    // Sixteen bits keep the rounding of the inputs small: a step in a or b is 255/65535, about
    // 0.004, so the allowed difference of 1 level is left to the conversion.
    PsImageParams p = imageOf(1, 1, 16, PS_SPACE_LAB);
    std::memcpy(p.whitePoint, c.white, sizeof c.white);
    // Wider than the default of −100 to 100, which would cut off the b values of the two blues,
    // −107.86 and −112.03.
    p.range[0] = -128; p.range[1] = 127; p.range[2] = -128; p.range[3] = 127;
    setDecode(&p, {0, 100, -128, 127, -128, 127});
    Bytes data;
    const double lo[3] = {0, -128, -128}, span[3] = {100, 255, 255};
    for (int k = 0; k < 3; ++k) {
      // The inverse of the Decode set above: L 50 is half of 65535, which rounds to 32768. The
      // high byte is stored first, as the reader expects 16-bit samples.
      const auto v = static_cast<uint32_t>(std::lround((c.lab[k] - lo[k]) / span[k] * 65535));
      data.push_back(static_cast<uint8_t>(v >> 8));
      data.push_back(static_cast<uint8_t>(v));
    }
    const Outcome run = runImage(p, {data});
    ASSERT_EQ(run.format.bitsPerPixel, 24);
    ASSERT_EQ(run.sink.rows.size(), 1u);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(run.sink.rows[0][k], c.rgb[k], 1)
          << "L " << c.lab[0] << " a " << c.lab[1] << " b " << c.lab[2] << " channel " << k;
  }
}

TEST(PsImageFormat, LabDefaultDecodeIsTheRange) {
  // 8-bit Lab with range −100..100: L byte 255 is 100, a and b bytes 0 and
  // 255 are the range's ends, clamped colours come out.
  PsImageParams p = imageOf(2, 1, 8, PS_SPACE_LAB);
  // Replaces the white point that imageOf sets. L 100 with a and b near 0 has to come out white
  // under this one as well.
  p.whitePoint[0] = 0.95047; p.whitePoint[1] = 1; p.whitePoint[2] = 1.08883;
  // (255*100/255, a = −100 + 127.5/255·200 ≈ 0) is white; L 0 is black.
  const Outcome run = runImage(p, {{255, 127, 128, 0, 127, 128}});
  ASSERT_EQ(run.sink.rows.size(), 1u);
  EXPECT_NEAR(run.sink.rows[0][0], 255, 1);
  EXPECT_NEAR(run.sink.rows[0][1], 255, 1);
  EXPECT_NEAR(run.sink.rows[0][2], 255, 1);
  // Byte 3 is the red of the second pixel, whose L is 0.
  EXPECT_EQ(run.sink.rows[0][3], 0);
}

// What the host makes of each format, through the palette a loader gives
// the Bitmap: grey ramps and masks read as grey, an Indexed palette as
// indexed with its colours, 24 bits as RGB, 32 as CMYK.
TEST_F(PsImageHost, TheHostReadsEachFormatAsItsModel) {
  // Shared by the Indexed case through a pointer, so it is declared outside the list of cases.
  const Bytes lookup = {10, 20, 30, 40, 50, 60};
  struct Case { PsImageParams p; host::ColorModel model; int32_t bits; };
  std::vector<Case> cases;
  for (const int32_t b : {1, 2, 4, 8, 12, 16})
    cases.push_back({imageOf(3, 3, b, PS_SPACE_GRAY), host::ColorModel::Grey, b == 1 || b == 4 ? b : 8});
  PsImageParams decoded = imageOf(3, 3, 4, PS_SPACE_GRAY);
  // Half the range does not fit the 4-bit ramp, so this 4-bit image is expected at 8 bits, still
  // as grey.
  setDecode(&decoded, {0, 0.5});
  cases.push_back({decoded, host::ColorModel::Grey, 8});
  cases.push_back({imageOf(3, 3, 1, PS_SPACE_MASK), host::ColorModel::Grey, 1});
  PsImageParams indexed = imageOf(3, 3, 4, PS_SPACE_INDEXED);
  indexed.baseSpace = PS_SPACE_RGB;
  indexed.hival = 1;
  indexed.lookup = lookup.data();
  indexed.lookupLength = lookup.size();
  cases.push_back({indexed, host::ColorModel::Indexed, 8});
  cases.push_back({imageOf(3, 3, 16, PS_SPACE_RGB), host::ColorModel::Rgb, 24});
  cases.push_back({imageOf(3, 3, 8, PS_SPACE_LAB), host::ColorModel::Rgb, 24});
  cases.push_back({imageOf(3, 3, 2, PS_SPACE_CMYK), host::ColorModel::Cmyk, 32});
  for (const Case& c : cases) {
    PsImageFormat f{};
    ASSERT_TRUE(psImageFormat(&c.p, &f));
    EXPECT_EQ(f.bitsPerPixel, c.bits) << c.p.space << " " << c.p.bitsPerComponent;
    Bitmap bitmap{};
    bitmap.colorCount = f.paletteCount;
    // A format without a palette leaves the bitmap's handle empty, and the same test decides at
    // the end whether there is a palette to free.
    if (f.paletteCount > 0) bitmap.palette = krnCreatePalette(f.palette, f.paletteCount);
    host::PixelFormat pixels;
    std::string error;
    ASSERT_TRUE(host::loadedRowFormat(f.bitsPerPixel, bitmap, &pixels, &error)) << error;
    EXPECT_EQ(pixels.model, c.model) << c.p.space << " " << c.p.bitsPerComponent;
    if (c.model == host::ColorModel::Indexed) {
      // hival 1 means two entries. Entry 1 comes from lookup bytes 3 to 5, and finding 40 as red
      // shows that the blue-first palette order is undone correctly.
      ASSERT_EQ(pixels.palette.size(), 2u);
      EXPECT_EQ(pixels.palette[1].red, 40);
      EXPECT_EQ(pixels.palette[1].green, 50);
      EXPECT_EQ(pixels.palette[1].blue, 60);
    }
    if (bitmap.palette) krnFreePalette(bitmap.palette);
  }
}

// ---- Orientation -------------------------------------------------------

// The 3 × 2 raster  1 2 3 / 4 5 6  drawn through these transforms, as the
// page shows it (device y up: the top row is the highest).
struct OrientationCase {
  const char* name;
  double imageMatrix[6];
  double ctm[6];
  // Whether the image has to be held until its data are complete: true where the top delivered row
  // is not the first row of the data.
  bool whole;
  std::vector<std::vector<int>> rows;
};

// To derive a row, take a point (u, v) of the unit square: the image matrix gives its place in the
// raster and the CTM its place on the page. In "quarter left" the page position is (−v, u), so the
// top of the page is the raster's right column, read from v = 1 downwards: 3 then 6. In "bottom
// up" y is 2v, so the first row of data lies at the bottom. Transforms that are not a right-angle
// turn or a mirroring keep the raster and can stream.
const OrientationCase kOrientations[] = {
    {"upright", {3, 0, 0, -2, 0, 2}, {1, 0, 0, 1, 0, 0}, false, {{1, 2, 3}, {4, 5, 6}}},
    {"bottom up", {3, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 0, 0}, true, {{4, 5, 6}, {1, 2, 3}}},
    {"mirrored", {-3, 0, 0, -2, 3, 2}, {1, 0, 0, 1, 0, 0}, false, {{3, 2, 1}, {6, 5, 4}}},
    {"half turn", {3, 0, 0, -2, 0, 2}, {-1, 0, 0, -1, 0, 0}, true, {{6, 5, 4}, {3, 2, 1}}},
    {"quarter left", {3, 0, 0, -2, 0, 2}, {0, 1, -1, 0, 0, 0}, true, {{3, 6}, {2, 5}, {1, 4}}},
    {"quarter right", {3, 0, 0, -2, 0, 2}, {0, -1, 1, 0, 0, 0}, true, {{4, 1}, {5, 2}, {6, 3}}},
    {"transposed", {3, 0, 0, -2, 0, 2}, {0, -1, -1, 0, 0, 0}, true, {{1, 4}, {2, 5}, {3, 6}}},
    {"anti-transposed", {3, 0, 0, -2, 0, 2}, {0, 1, 1, 0, 0, 0}, true, {{6, 3}, {5, 2}, {4, 1}}},
    // The turn in the image matrix instead of the CTM, and rotate's own
    // rounding of cos 90°.
    {"turned data", {0, 2, 3, 0, 0, 0}, {1, 0, 0, 1, 0, 0}, true, {{3, 6}, {2, 5}, {1, 4}}},
    {"rotate 90 rounding", {3, 0, 0, -2, 0, 2}, {6.123e-17, 1, -1, 6.123e-17, 0, 0}, true,
     {{3, 6}, {2, 5}, {1, 4}}},
    {"scaled page", {3, 0, 0, -2, 0, 2}, {4.1666, 0, 0, 4.1666, 36, 36}, false, {{1, 2, 3}, {4, 5, 6}}},
    // Anything else keeps the raster.
    {"skewed", {3, 0, 0, 2, 0, 0}, {1, 0, 0.5, 1, 0, 0}, false, {{1, 2, 3}, {4, 5, 6}}},
    {"45 degrees", {3, 0, 0, 2, 0, 0}, {0.7071, 0.7071, -0.7071, 0.7071, 0, 0}, false,
     {{1, 2, 3}, {4, 5, 6}}},
    {"degenerate matrix", {0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0}, false, {{1, 2, 3}, {4, 5, 6}}},
    {"degenerate ctm", {3, 0, 0, 2, 0, 0}, {0, 0, 0, 0, 0, 0}, false, {{1, 2, 3}, {4, 5, 6}}},
    {"not finite", {3, 0, 0, 2, 0, 0}, {NAN, 0, 0, 1, 0, 0}, false, {{1, 2, 3}, {4, 5, 6}}},
};

// Packs pixel values of a delivered format: values are 1..6, so at 1 bit
// their low bit, at 4 bits themselves, at 24 and 32 bits (v, 10v, 20v, 30v).
Bytes packRow(const std::vector<int>& values, int32_t bits) {
  // A row is rounded up to whole bytes and starts at zero, since the small depths are put in with
  // OR and the padding must be 0. The row 1 2 3 is 0xA0 at 1 bit and 0x12 0x30 at 4 bits.
  Bytes out((values.size() * bits + 7) / 8, 0);
  for (size_t j = 0; j < values.size(); ++j) {
    const int v = values[j];
    switch (bits) {
      case 1: out[j / 8] |= static_cast<uint8_t>((v & 1) << (7 - j % 8)); break;
      case 4: out[j / 2] |= static_cast<uint8_t>(v << (j % 2 ? 0 : 4)); break;
      case 8: out[j] = static_cast<uint8_t>(v); break;
      default:
        // The bytes of a pixel differ, so a swap within the pixel shows as well as a pixel in the
        // wrong place: value 2 gives 2, 20, 40, 60. The largest, 30 × 6 = 180, still fits.
        for (int32_t b = 0; b < bits / 8; ++b)
          out[j * bits / 8 + b] = static_cast<uint8_t>(b == 0 ? v : 10 * b * v);
    }
  }
  return out;
}

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << c.name; }

class Orienting : public KernelCleanTest,
                  public ::testing::WithParamInterface<OrientationCase> {};

// Repeats a transform at each delivered pixel size, since moving bits, half bytes and groups of
// bytes are different work.
TEST_P(Orienting, DeliversTheRowsAsThePageShowsThem) {
  const OrientationCase& c = GetParam();
  for (const int32_t bits : {1, 4, 8, 24, 32}) {
    const int32_t space = bits == 24 ? PS_SPACE_RGB : bits == 32 ? PS_SPACE_CMYK : PS_SPACE_GRAY;
    PsImageParams p = imageOf(3, 2, bits <= 8 ? bits : 8, space);
    std::memcpy(p.imageMatrix, c.imageMatrix, sizeof c.imageMatrix);
    std::memcpy(p.ctm, c.ctm, sizeof c.ctm);
    // At these depths with the default Decode the delivered pixels are laid out like the source
    // samples, so packRow can make both the input and the expected rows.
    const Bytes data = concat({packRow({1, 2, 3}, bits), packRow({4, 5, 6}, bits)});
    for (const size_t chunk : {size_t{1}, SIZE_MAX}) {
      const Outcome run = runImage(p, {data}, chunk);
      ASSERT_TRUE(run.described);
      EXPECT_EQ(run.format.wholeImage, c.whole);
      // A quarter turn exchanges width and height, so both are taken from the expected rows and
      // not from the raster.
      EXPECT_EQ(run.format.height, static_cast<int32_t>(c.rows.size()));
      EXPECT_EQ(run.format.width, static_cast<int32_t>(c.rows[0].size()));
      EXPECT_EQ(run.finish, RC_SUCCESS);
      Rows expected;
      for (const auto& r : c.rows) expected.push_back(packRow(r, bits));
      EXPECT_EQ(run.sink.rows, expected) << bits << " bits, chunk " << chunk;
      EXPECT_EQ(run.sink.indexes.size(), c.rows.size());
      // Indexes count delivered rows from 0 upwards, also where the raster is read from its last
      // row.
      for (size_t i = 0; i < run.sink.indexes.size(); ++i)
        EXPECT_EQ(run.sink.indexes[i], static_cast<int32_t>(i));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Orienting, ::testing::ValuesIn(kOrientations),
    caseName<OrientationCase>);

// Pixel x of a packed row of `bits`-bit pixels, as a number.
uint32_t pixelAt(const Bytes& row, size_t x, int32_t bits) {
  // Reads from the high bit down, and takes a pixel of several bytes as one number with the first
  // byte highest. putPixel writes the same way, so a pixel can be moved between rows without
  // regard to what it means.
  switch (bits) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15u;
    default: {
      uint32_t v = 0;
      for (int32_t b = 0; b < bits / 8; ++b) v = v << 8 | row[x * bits / 8 + b];
      return v;
    }
  }
}

// The small depths are combined with OR, so the row must start zeroed and v must fit the depth.
// Larger pixels are written from the last byte back, taking the low eight bits of v each time.
void putPixel(Bytes* row, size_t x, int32_t bits, uint32_t v) {
  switch (bits) {
    case 1: (*row)[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8)); break;
    case 4: (*row)[x / 2] |= static_cast<uint8_t>(v << (x % 2 ? 0 : 4)); break;
    default:
      for (int32_t b = bits / 8 - 1; b >= 0; --b, v >>= 8)
        (*row)[x * bits / 8 + b] = static_cast<uint8_t>(v);
  }
}

// Larger images, of more delivered rows than a turn gathers at a time,
// against the mapping worked out pixel by pixel: delivered (r, j) is the
// raster's (x, y) with x, y as in the orientation's definition.
TEST(PsImageReader, EveryOrientationMapsEachPixelOfALargerImage) {
  // The flags say how delivered coordinates lead back to the raster: turn exchanges the axes, and
  // the other two reverse one direction each.
  struct Turn { double ctm[6]; bool turn, mirrorX, flipY; };
  const Turn turns[] = {
      {{1, 0, 0, 1, 0, 0}, false, false, false},  {{-1, 0, 0, 1, 0, 0}, false, true, false},
      {{1, 0, 0, -1, 0, 0}, false, false, true},  {{-1, 0, 0, -1, 0, 0}, false, true, true},
      {{0, 1, -1, 0, 0, 0}, true, false, true},   {{0, -1, 1, 0, 0, 0}, true, true, false},
      {{0, -1, -1, 0, 0, 0}, true, false, false}, {{0, 1, 1, 0, 0, 0}, true, true, true},
  };
  // Neither side is a multiple of 8, so rows end in part bytes both before and after a turn: at 1
  // bit, 75 pixels take 10 bytes and 41 take 6.
  const int32_t w = 75, h = 41;
  uint32_t seed = 10;
  for (const int32_t bits : {1, 4, 8, 24, 32}) {
    const int32_t space = bits == 24 ? PS_SPACE_RGB : bits == 32 ? PS_SPACE_CMYK : PS_SPACE_GRAY;
    const size_t rowBytes = (static_cast<size_t>(w) * bits + 7) / 8;
    Rows raster;
    for (int32_t y = 0; y < h; ++y) {
      Bytes row = randomBytes(rowBytes, seed++);
      // Clears the bits past the last pixel: 75 bits leave 3 in the last byte, and the mask is
      // 0xE0. The shift relies on the row not ending on a byte boundary; if it did, the mask would
      // clear a whole byte of pixels.
      if (bits < 8) row.back() &= static_cast<uint8_t>(0xFF << (8 - (w * bits) % 8));
      raster.push_back(row);
    }
    for (const Turn& t : turns) {
      PsImageParams p = imageOf(w, h, bits <= 8 ? bits : 8, space);
      std::memcpy(p.ctm, t.ctm, sizeof t.ctm);
      const int32_t outW = t.turn ? h : w, outH = t.turn ? w : h;
      Rows expected;
      for (int32_t r = 0; r < outH; ++r) {
        Bytes row((static_cast<size_t>(outW) * bits + 7) / 8, 0);
        for (int32_t j = 0; j < outW; ++j) {
          int32_t x, y;
          if (t.turn) {
            // With the axes exchanged, a delivered row is a raster column. For the CTM 0 1 −1 0,
            // row 0 has x = 74 and y = j: the last column, read from the top.
            x = t.flipY ? w - 1 - r : r;
            y = t.mirrorX ? h - 1 - j : j;
          } else {
            x = t.mirrorX ? w - 1 - j : j;
            y = t.flipY ? h - 1 - r : r;
          }
          putPixel(&row, static_cast<size_t>(j), bits, pixelAt(raster[y], static_cast<size_t>(x), bits));
        }
        expected.push_back(row);
      }
      // Chunks of 1000 bytes fall across row boundaries at the larger depths, so turning is tested
      // together with rows that arrive in parts.
      const Outcome run = runImage(p, {concat(raster)}, 1000);
      // Mirroring alone works within a row and streams; exchanged axes or a reversed row order
      // need the whole image.
      EXPECT_EQ(run.format.wholeImage, t.turn || t.flipY);
      EXPECT_EQ(run.sink.rows, expected) << bits << " bits, ctm " << t.ctm[0] << " " << t.ctm[1]
                                         << " " << t.ctm[2] << " " << t.ctm[3];
    }
  }
}

// Streaming: an upright or mirrored image's rows reach the sink while the
// data come, before the last byte.
TEST(PsImageReader, UprightRowsStreamAndTurnedOnesWaitForTheEnd) {
  for (const bool turned : {false, true}) {
    PsImageParams p = imageOf(4, 3, 8, PS_SPACE_GRAY);
    if (turned) { p.ctm[0] = 0; p.ctm[1] = 1; p.ctm[2] = -1; p.ctm[3] = 0; }
    Begun b(p);
    PsImageReader* r = b.reader;
    const auto& sink = b.sink;
    ASSERT_NE(r, nullptr);
    const Bytes data(12, 9);
    // Eight bytes are two rows of four. The upright image has delivered both by now, while the
    // turned one has to wait, since its first row takes a pixel from each row of data.
    EXPECT_EQ(psImageFeed(r, 0, data.data(), 8), 1);
    EXPECT_EQ(sink.rows.size(), turned ? 0u : 2u);
    // With these 5 bytes 13 have been given for an image of 12.
    EXPECT_EQ(psImageFeed(r, 0, data.data(), 5), 0) << "complete; the byte past it is ignored";
    EXPECT_EQ(psImageFeed(r, 0, data.data(), 5), 0);
    EXPECT_EQ(sink.rows.size(), turned ? 0u : 3u);
    int32_t fed = 0;
    EXPECT_EQ(psImageFinish(r, &fed), RC_SUCCESS);
    // Counts rows of source data, so it is 3 for the turned image too, although that one delivers
    // four rows.
    EXPECT_EQ(fed, 3);
    EXPECT_EQ(sink.rows.size(), turned ? 4u : 3u);
    EXPECT_EQ(psImageFinish(r, &fed), RC_SUCCESS) << "a second finish delivers nothing";
    EXPECT_EQ(sink.rows.size(), turned ? 4u : 3u);
    b.destroy();
    EXPECT_EQ(b.budget.bytesLeft, PLENTY);
  }
}

// ---- Chunks, short data, stops -------------------------------------------

TEST(PsImageReader, ChunkSizesDoNotChangeTheRows) {
  struct Case { int32_t bits, space; bool multiple; double ctm[6]; };
  // Mixes depths, interleaved and separate sources, and streamed and held orientations, since a
  // chunk boundary meets different code in each.
  const Case cases[] = {
      {8, PS_SPACE_RGB, false, {1, 0, 0, 1, 0, 0}},
      {8, PS_SPACE_RGB, true, {1, 0, 0, 1, 0, 0}},
      {12, PS_SPACE_CMYK, true, {-1, 0, 0, 1, 0, 0}},
      {1, PS_SPACE_GRAY, false, {0, 1, -1, 0, 0, 0}},
      {4, PS_SPACE_GRAY, false, {-1, 0, 0, 1, 0, 0}},
      {16, PS_SPACE_LAB, false, {1, 0, 0, -1, 0, 0}},
      {2, PS_SPACE_RGB, true, {0, -1, -1, 0, 0, 0}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // 37 pixels leave part of a byte unused at the depths below 8 bits, and at 12 bits where the
    // samples of a row come to an odd number of half bytes.
    PsImageParams p = imageOf(37, 23, c.bits, c.space);
    p.multipleSources = c.multiple;
    std::memcpy(p.ctm, c.ctm, sizeof c.ctm);
    const int32_t n = componentsOf(c.space);
    std::vector<Bytes> sources;
    if (c.multiple) {
      // Each source pads its own rows to a byte, so the row length is rounded up before it is
      // multiplied by the 23 rows. At 12 bits a plane's row is 444 bits, which is 56 bytes.
      for (int32_t k = 0; k < n; ++k)
        sources.push_back(randomBytes((37 * c.bits + 7) / 8 * 23, seed++));
    } else {
      // Interleaved rows are padded once, after the last component of the last pixel.
      sources.push_back(randomBytes((37 * n * c.bits + 7) / 8 * 23, seed++));
    }
    // The data given whole are the standard for the split runs. That the rows themselves are right
    // is for the other tests to show.
    const Outcome whole = runImage(p, sources);
    ASSERT_EQ(whole.finish, RC_SUCCESS);
    ASSERT_EQ(whole.rowsFed, 23);
    ASSERT_FALSE(whole.sink.rows.empty());
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
      const Outcome split = runImage(p, sources, chunk);
      EXPECT_EQ(split.sink.rows, whole.sink.rows) << c.bits << " bits, chunk " << chunk;
      EXPECT_EQ(split.rowsFed, 23);
    }
  }
}

// A sink that lends its row buffer gets the same rows, however the data
// come: fed, or written where the reader takes them; whole, in chunks, or
// short.  Streamed rows are built in the lent buffer itself.
TEST(PsImageReader, ALentRowBufferAndWritingInPlaceGiveTheSameRows) {
  struct Case {
    const char* what;
    int32_t bits, space;
    // Whether rows are delivered as the data come, which decides how many of them may be built in
    // the lent buffer.
    bool multiple, streams;
    double ctm[6];
    std::initializer_list<double> decode;
  };
  const Case cases[] = {
      {"RGB as it lies", 8, PS_SPACE_RGB, false, true, {1, 0, 0, 1, 0, 0}, {}},
      {"1-bit grey, padded rows", 1, PS_SPACE_GRAY, false, true, {1, 0, 0, 1, 0, 0}, {}},
      {"inverted grey", 8, PS_SPACE_GRAY, false, true, {1, 0, 0, 1, 0, 0}, {1, 0}},
      {"mirrored CMYK", 8, PS_SPACE_CMYK, false, true, {-1, 0, 0, 1, 0, 0}, {}},
      {"mirrored 4-bit grey", 4, PS_SPACE_GRAY, false, true, {-1, 0, 0, 1, 0, 0}, {}},
      {"RGB planes", 8, PS_SPACE_RGB, true, true, {1, 0, 0, 1, 0, 0}, {}},
      {"CMYK planes", 8, PS_SPACE_CMYK, true, true, {1, 0, 0, 1, 0, 0}, {}},
      {"flipped RGB, held", 8, PS_SPACE_RGB, false, false, {1, 0, 0, -1, 0, 0}, {}},
      {"turned 12-bit Lab", 12, PS_SPACE_LAB, false, false, {0, 1, -1, 0, 0, 0}, {}},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    PsImageParams p = imageOf(37, 23, c.bits, c.space);
    p.multipleSources = c.multiple;
    std::memcpy(p.ctm, c.ctm, sizeof c.ctm);
    if (c.decode.size()) setDecode(&p, c.decode);
    const int32_t n = componentsOf(c.space);
    // The bytes of one source: a single component per pixel when there are several sources,
    // otherwise all of them.
    const size_t plane = (37 * (c.multiple ? 1 : n) * c.bits + 7) / 8 * 23;
    // The second cut stops the data in the middle of a row as a rule. For 8-bit RGB a source of
    // 2553 bytes loses 1279, and the 1274 left are 11 rows of 111 bytes and 53 bytes of the next.
    for (const size_t cut : {size_t{0}, plane / 2 + 3}) {
      std::vector<Bytes> sources;
      for (int32_t k = 0; k < (c.multiple ? n : 1); ++k) {
        Bytes b = randomBytes(plane, seed++);
        b.resize(plane - cut);
        sources.push_back(b);
      }
      // The standard is a run without a lent buffer, on the same data, so short sources are
      // compared with what finish makes of them there.
      const Outcome plain = runImage(p, sources);
      ASSERT_EQ(plain.finish, RC_SUCCESS) << c.what;
      ASSERT_EQ(plain.sink.rows.size(), static_cast<size_t>(plain.format.height));
      for (const Feed feed : {Feed::LENT, Feed::SPACE}) {
        for (const size_t chunk : {size_t{1}, size_t{50}, SIZE_MAX}) {
          SCOPED_TRACE(std::string(c.what) + (feed == Feed::LENT ? ", fed" : ", in place") +
                       ", chunks of " + std::to_string(chunk) + ", cut " + std::to_string(cut));
          const Outcome lent = runImage(p, sources, chunk, PLENTY, -1, 1, feed);
          EXPECT_EQ(lent.finish, RC_SUCCESS);
          EXPECT_EQ(lent.rowsFed, plain.rowsFed);
          EXPECT_EQ(lent.sink.rows, plain.sink.rows);
          EXPECT_EQ(lent.sink.indexes, plain.sink.indexes);
          EXPECT_EQ(lent.budgetLeftAfter, PLENTY);
          // Whole rows fed as they lie go out as they lie; every other
          // streamed row is built in the lent buffer.
          if (!c.streams) {
            // Rows of a held image are delivered from storage other than the lent buffer.
            EXPECT_EQ(lent.inPlace, 0);
          } else if (chunk != SIZE_MAX || feed == Feed::SPACE) {
            // Chunks of 50 can hold whole rows of the narrower cases, but those need their padding
            // cleared, their samples inverted or their pixels reversed, and so are still built in
            // the buffer. The one case that is delivered unchanged, RGB, has rows of 111 bytes and
            // cannot arrive whole in such a chunk.
            EXPECT_EQ(lent.inPlace, 23);
          }
        }
      }
    }
  }
  // Writing in place has no room with several sources, nor once the image
  // is complete.
  PsImageParams planes = imageOf(2, 1, 8, PS_SPACE_RGB);
  planes.multipleSources = true;
  Begun b(planes);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  size_t room = 1;
  EXPECT_EQ(psImageSpace(b.reader, &room), nullptr);
  EXPECT_EQ(room, 0u);
  // With several sources even a commit of nothing is refused, because there is no telling which
  // source it would be for.
  EXPECT_EQ(psImageCommit(b.reader, 0), RC_BAD_FORMAT);
  Begun one(imageOf(2, 1, 8, PS_SPACE_GRAY));
  uint8_t* at = psImageSpace(one.reader, &room);
  ASSERT_NE(at, nullptr);
  // The room is the whole image of 2 bytes.
  EXPECT_EQ(room, 2u);
  // The refusal does no lasting harm: the commit of 2 below still completes the image with the
  // bytes written at the same pointer.
  EXPECT_EQ(psImageCommit(one.reader, 3), RC_BAD_FORMAT) << "more than the room";
  at[0] = 7;
  at[1] = 9;
  EXPECT_EQ(psImageCommit(one.reader, 2), 0);
  EXPECT_EQ(psImageSpace(one.reader, &room), nullptr);
  EXPECT_EQ(one.sink.rows, (Rows{{7, 9}}));
}

// Planes of 8-bit samples interleaved, at widths on both sides of the
// vector steps: every pixel takes its k-th sample from plane k.
TEST(PsImageReader, PlanesInterleaveIntoPixelsAtEveryWidth) {
  uint32_t seed = 90;
  for (const int32_t space : {PS_SPACE_RGB, PS_SPACE_CMYK}) {
    const auto n = static_cast<size_t>(componentsOf(space));
    // Widths just below, at and above 16, with larger ones that are and are not multiples of it,
    // so both full steps and leftovers are met.
    for (const int32_t width : {1, 15, 16, 17, 33, 64, 100}) {
      PsImageParams p = imageOf(width, 2, 8, space);
      p.multipleSources = true;
      std::vector<Bytes> planes;
      for (size_t k = 0; k < n; ++k) planes.push_back(randomBytes(2 * static_cast<size_t>(width), seed++));
      // Chunks of 7 make the planes arrive unevenly within a row, except at width 1, where a chunk
      // holds a plane's 2 bytes.
      const Outcome run = runImage(p, planes, 7);
      ASSERT_EQ(run.sink.rows.size(), 2u);
      for (size_t y = 0; y < 2; ++y) {
        Bytes expected;
        for (size_t x = 0; x < static_cast<size_t>(width); ++x)
          for (size_t k = 0; k < n; ++k) expected.push_back(planes[k][y * static_cast<size_t>(width) + x]);
        EXPECT_EQ(run.sink.rows[y], expected) << n << " planes, width " << width << ", row " << y;
      }
    }
  }
}

// Rows need a sample from each plane, so what arrives early has to be kept until the slowest
// source catches up.
TEST(PsImageReader, ASourceMayRunAheadOfTheOthers) {
  PsImageParams p = imageOf(5, 4, 8, PS_SPACE_RGB);
  p.multipleSources = true;
  const std::vector<Bytes> planes = {randomBytes(20, 1), randomBytes(20, 2), randomBytes(20, 3)};
  const Outcome together = runImage(p, planes, 5);
  ASSERT_EQ(together.rowsFed, 4);
  // Every plane whole, one after the other.
  Begun b(p);
  PsImageReader* r = b.reader;
  const auto& sink = b.sink;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(psImageFeed(r, 0, planes[0].data(), 20), 1);
  // The answer is 1 and not 0, because this plane is full while the image still lacks the other
  // two. The extra bytes must not replace those already held.
  EXPECT_EQ(psImageFeed(r, 0, planes[0].data(), 20), 1) << "past its plane: ignored";
  EXPECT_EQ(psImageFeed(r, 1, planes[1].data(), 20), 1);
  EXPECT_TRUE(sink.rows.empty());
  // The last plane completes all four rows at once, so they are delivered within this call.
  EXPECT_EQ(psImageFeed(r, 2, planes[2].data(), 20), 0);
  EXPECT_EQ(sink.rows, together.sink.rows);
  // A source index out of range is refused even after completion, and the finish below still
  // succeeds, so the bad call does not spoil the image.
  EXPECT_EQ(psImageFeed(r, 3, planes[2].data(), 1), RC_BAD_FORMAT) << "no fourth source";
  EXPECT_EQ(psImageFinish(r, nullptr), RC_SUCCESS);
  b.destroy();
  EXPECT_EQ(b.budget.bytesLeft, PLENTY);
}

// Finish treats absent samples as zeros and still delivers the full height; rowsFed tells how much
// of it came from data.
TEST(PsImageReader, ShortDataGivesZeroSamplesAndCountsTheRowsItHeld) {
  // 4 × 5 grey, 2.5 rows of data: row 2 keeps its two bytes.
  for (const bool flipped : {false, true}) {
    PsImageParams p = imageOf(4, 5, 8, PS_SPACE_GRAY);
    // Puts the first row of data at the bottom, so the image is held and the gap shows at the top
    // of the delivered rows.
    if (flipped) p.imageMatrix[3] = 5, p.imageMatrix[5] = 0;
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Outcome run = runImage(p, {data}, 3);
    EXPECT_EQ(run.lastFeed, 1);
    EXPECT_EQ(run.finish, RC_SUCCESS);
    // Ten bytes at four to a row are two whole rows. The row with two bytes keeps them but is not
    // counted.
    EXPECT_EQ(run.rowsFed, 2);
    Rows expected = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    if (flipped) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(run.sink.rows, expected);
  }
  {
    // Zero samples are converted like any others: inverted grey gives white.
    PsImageParams p = imageOf(2, 2, 8, PS_SPACE_GRAY);
    setDecode(&p, {1, 0});
    const Outcome run = runImage(p, {{0, 0}});
    // Two bytes fill the first of two rows. The second is made of zero samples, which the inverted
    // Decode turns into 255.
    EXPECT_EQ(run.rowsFed, 1);
    EXPECT_EQ(run.sink.rows, (Rows{{255, 255}, {255, 255}}));
  }
  {
    // Several sources: a row counts once every source has given it.
    PsImageParams p = imageOf(2, 3, 8, PS_SPACE_RGB);
    p.multipleSources = true;
    const Outcome run = runImage(p, {{1, 2, 3, 4, 5, 6}, {7, 8}, {9}});
    // The first source is complete, but row 0 lacks one sample of the third, so no row counts. The
    // samples that did arrive are delivered all the same.
    EXPECT_EQ(run.rowsFed, 0);
    EXPECT_EQ(run.sink.rows, (Rows{{1, 7, 9, 2, 8, 0}, {3, 0, 0, 4, 0, 0}, {5, 0, 0, 6, 0, 0}}));
  }
  {
    // No data at all.
    const PsImageParams p = imageOf(3, 2, 1, PS_SPACE_GRAY);
    const Outcome run = runImage(p, {{}});
    EXPECT_EQ(run.rowsFed, 0);
    EXPECT_EQ(run.sink.rows, (Rows{{0}, {0}}));
  }
}

// Any answer but 1 is a stop, zero and positive values included, and it must come back unchanged
// instead of being turned into an error code.
TEST(PsImageReader, TheSinksStopEndsTheImageAndIsPassedBack) {
  for (const int32_t stop : {0, 2, -1, -77}) {
    for (const bool flipped : {false, true}) {
      PsImageParams p = imageOf(3, 5, 8, PS_SPACE_GRAY);
      if (flipped) p.imageMatrix[3] = 5, p.imageMatrix[5] = 0;
      // Chunks of 3 are one row each, so in the streamed image the third feed is the one that
      // meets the stop at row 2.
      const Outcome run = runImage(p, {randomBytes(15, 4)}, 3, PLENTY, 2, stop);
      EXPECT_EQ(run.sink.rows.size(), 3u) << "rows 0 to 2, then the stop";
      if (!flipped) {
        // Not asked of the flipped image: its rows are delivered by finish, so no feed can see the
        // sink's answer.
        EXPECT_EQ(run.lastFeed, stop);
      }
      EXPECT_EQ(run.finish, stop);
      EXPECT_EQ(run.budgetLeftAfter, PLENTY);
    }
  }
}

// ---- Bounds ---------------------------------------------------------------

TEST(PsImageFormat, RefusesParametersItCannotDeliver) {
  struct Case { const char* what; PsImageParams p; };
  std::vector<Case> cases;
  // Starts from parameters that are accepted and applies one change, so a refusal can be traced to
  // that change.
  auto add = [&](const char* what, auto change) {
    PsImageParams p = imageOf(10, 10, 8, PS_SPACE_RGB);
    change(p);
    cases.push_back({what, p});
  };
  add("zero width", [](PsImageParams& p) { p.width = 0; });
  add("negative height", [](PsImageParams& p) { p.height = -3; });
  add("3 bits", [](PsImageParams& p) { p.bitsPerComponent = 3; });
  add("32 bits", [](PsImageParams& p) { p.bitsPerComponent = 32; });
  add("components", [](PsImageParams& p) { p.components = 4; });
  add("space", [](PsImageParams& p) { p.space = 2; });
  // The component count is set to match the mask, leaving the depth as the reason for the refusal.
  add("8-bit mask", [](PsImageParams& p) { p.space = PS_SPACE_MASK; p.components = 1; });
  add("wide 16-bit row", [](PsImageParams& p) { p.width = INT32_MAX; p.bitsPerComponent = 16; });
  // INT32_MAX / 2 pixels of three components are over 3.2 billion samples in a row, more than an
  // int32_t can count, although a sample is a single bit.
  add("width × components", [](PsImageParams& p) { p.width = INT32_MAX / 2; p.bitsPerComponent = 1; });
  // The source row is 300 million bytes, but 800 million pixels delivered at 3 bytes are 2.4
  // billion, past INT32_MAX. The delivered size has to be checked as well as the source's.
  add("wide delivered row", [](PsImageParams& p) { p.width = 800000000; p.bitsPerComponent = 1; });
  // The raster's own row is 3 bytes long; it is the turn that makes the height the delivered
  // width.
  add("tall turned row", [](PsImageParams& p) {
    p.width = 1; p.height = INT32_MAX; p.ctm[0] = 0; p.ctm[1] = 1; p.ctm[2] = -1; p.ctm[3] = 0;
  });
  // The lookup stays empty, which is no ground for refusal in itself, since missing lookup bytes
  // count as 0.
  auto indexed = [&](const char* what, int32_t base, int32_t hival) {
    PsImageParams p = imageOf(10, 10, 8, PS_SPACE_INDEXED);
    p.baseSpace = base;
    p.hival = hival;
    cases.push_back({what, p});
  };
  indexed("hival 4096", PS_SPACE_RGB, 4096);
  indexed("hival −1", PS_SPACE_RGB, -1);
  indexed("indexed base", PS_SPACE_INDEXED, 10);
  indexed("mask base", PS_SPACE_MASK, 10);
  for (const Case& c : cases) {
    PsImageFormat f{};
    EXPECT_FALSE(psImageFormat(&c.p, &f)) << c.what;
    PsBudget budget{PLENTY, 0};
    int32_t error = 0;
    Collector sink;
    // Begin has to refuse the parameters itself and not rely on the caller having heeded
    // psImageFormat. Its budget must be untouched afterwards.
    EXPECT_EQ(psImageBegin(&c.p, &f, PsImageSink{collect, &sink, nullptr, 0}, &budget, &error), nullptr)
        << c.what;
    EXPECT_EQ(error, RC_BAD_FORMAT) << c.what;
    EXPECT_EQ(budget.bytesLeft, PLENTY);
  }
}

TEST(PsImageReader, RefusesAFormatThatIsNotTheParametersOwn) {
  const PsImageParams p = imageOf(10, 10, 8, PS_SPACE_RGB);
  PsImageFormat f{};
  ASSERT_TRUE(psImageFormat(&p, &f));
  // The parameters give rows of 30 bytes and this format claims 3000. Begin must notice the
  // difference, because the row size that the sink works with comes from the format.
  f.width = 1000;
  PsBudget budget{PLENTY, 0};
  int32_t error = 0;
  Collector sink;
  EXPECT_EQ(psImageBegin(&p, &f, PsImageSink{collect, &sink, nullptr, 0}, &budget, &error), nullptr);
  EXPECT_EQ(error, RC_BAD_FORMAT);
  EXPECT_EQ(budget.bytesLeft, PLENTY);
}

// Every budget from nothing to enough: the reader either works or refuses
// with RC_NO_MEMORY, and either way gives back all it took.
TEST_F(PsImageBudget, AShortBudgetIsRefusedWithoutALeak) {
  for (const bool flipped : {false, true}) {
    PsImageParams p = imageOf(64, 64, 8, PS_SPACE_RGB);
    if (flipped) p.imageMatrix[3] = 64, p.imageMatrix[5] = 0;
    const Bytes data = randomBytes(64 * 64 * 3, 5);
    // The rows that a run with enough budget must reproduce.
    const Outcome full = runImage(p, {data});
    ASSERT_EQ(full.finish, RC_SUCCESS);
    bool refused = false, worked = false;
    // Steps through 93 budgets from 0 to 91724. The end lies 80000 past the image's own 12288
    // bytes, to leave room for the reader's other storage when the image is held.
    for (uint64_t bytes = 0; bytes < 64 * 64 * 3 + 80000; bytes += 997) {
      const int32_t blocks = krnLiveBlocks();
      const Outcome run = runImage(p, {data}, SIZE_MAX, bytes);
      EXPECT_EQ(krnLiveBlocks(), blocks);
      EXPECT_EQ(run.budgetLeftAfter, bytes);
      // A budget that is too small is refused at begin, before any row is delivered, and not part
      // of the way through the image.
      if (run.beginError == RC_NO_MEMORY) {
        refused = true;
        EXPECT_TRUE(run.sink.rows.empty());
      } else {
        worked = true;
        EXPECT_EQ(run.sink.rows, full.sink.rows);
      }
    }
    // Both outcomes must have occurred, or the range of budgets would have missed the point where
    // one turns into the other.
    EXPECT_TRUE(refused && worked);
  }
  // The held image alone is past this budget, which a streamed image fits.
  PsImageParams p = imageOf(1000, 1000, 8, PS_SPACE_RGB);
  // A streamed image needs storage in proportion to its rows of 3000 bytes; held, the same image
  // is 3000000 bytes against a budget of 1000000.
  EXPECT_EQ(runImage(p, {{}}, SIZE_MAX, 1000000).beginError, RC_SUCCESS);
  p.imageMatrix[3] = 1000, p.imageMatrix[5] = 0;
  EXPECT_EQ(runImage(p, {{}}, SIZE_MAX, 1000000).beginError, RC_NO_MEMORY);
}

// Fails the first allocation, then the second, and so on, so that each stage of begin has to undo
// the ones before it.
TEST_F(PsImageBudget, KernelAllocationFailuresAreRefusedWithoutALeak) {
  PsImageParams p = imageOf(9, 7, 4, PS_SPACE_GRAY);
  p.ctm[0] = 0; p.ctm[1] = 1; p.ctm[2] = -1; p.ctm[3] = 0;
  // Nine pixels of 4 bits are 36 bits, padded to 5 bytes, for 7 rows.
  const Bytes data = randomBytes(5 * 7, 6);
  const Outcome full = runImage(p, {data});
  ASSERT_EQ(full.finish, RC_SUCCESS);
  for (int32_t n = 1; n < 20; ++n) {
    krnFailNth(KRN_FAULT_ALLOC, n);
    const Outcome run = runImage(p, {data});
    // Cleared after each run, so that a fault the run did not reach cannot strike a later
    // allocation.
    krnResetFaults();
    EXPECT_EQ(krnLiveBlocks(), 0) << n;
    // Begin succeeds once n is past the allocations the run makes. The rows must then be complete,
    // and higher values of n would test nothing new.
    if (run.beginError == RC_SUCCESS) {
      EXPECT_EQ(run.sink.rows, full.sink.rows);
      break;
    }
    EXPECT_EQ(run.beginError, RC_NO_MEMORY) << n;
  }
}

// The other sources give nothing, so what source 0 sends has to be held. That storage grows with
// the data and can run out after a begin that succeeded.
TEST_F(PsImageBudget, ASourceRunningPastTheBudgetEndsTheImage) {
  PsImageParams p = imageOf(1000, 100, 8, PS_SPACE_RGB);
  p.multipleSources = true;
  Begun b(p, 150000);
  PsImageReader* r = b.reader;
  ASSERT_NE(r, nullptr);
  const Bytes plane(100000, 3);
  EXPECT_EQ(psImageFeed(r, 0, plane.data(), plane.size()), RC_NO_MEMORY);
  // The failure is kept: ten bytes for another source get the same answer, and so does finish, so
  // a caller that missed the first error still learns of it.
  EXPECT_EQ(psImageFeed(r, 1, plane.data(), 10), RC_NO_MEMORY);
  EXPECT_EQ(psImageFinish(r, nullptr), RC_NO_MEMORY);
  b.destroy();
  // What was held for the first source is given back as well, though the image ended in an error.
  EXPECT_EQ(b.budget.bytesLeft, 150000u);
}

}  // namespace
