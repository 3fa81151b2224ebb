// The host library's EPS writer: every kind it writes loads back through
// the module byte for byte, uncompressed through the statement analysis,
// Level 2 data (ASCII85 with Flate or RunLength) through the PostScript
// evaluator and through a decoder of the test's own; grey is the module's own
// file; the parallel deflate joins into one valid zlib stream; and every
// failed write fails the save, so that nothing half-written is committed.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "exports/entries.h"
#include "host/epsmark.h"
#include "host/kindrows.h"
#include "host/messages.h"
#include "host/outfile.h"
#include "host/richsave.h"
#include "host/save.h"
#include "support/epsdata.h"
#include "support/faultwalk.h"
#include "support/filterhost.h"
#include "support/testhost.h"
#include "write/ascii85.h"
#include "write/richwriter.h"
#include "write/runlength.h"
#include "write/stripedeflate.h"

using host::ColorModel;
using host::PaletteEntry;
using host::PixelFormat;
using host::RichSaveOptions;
using epswrite::EpsCompression;
using epswrite::EpsKind;
using namespace testhost;

namespace {

// The palette matters only for ColorModel::Indexed and stays empty for the others. It is taken by
// value and moved in, so a caller's own vector is left intact for working out the expected rows.
PixelFormat format(ColorModel model, int32_t bits, std::vector<PaletteEntry> palette = {}) {
  PixelFormat f;
  f.model = model;
  f.bitsPerSample = bits;
  f.palette = std::move(palette);
  return f;
}

// A picture of `width` × `height` with rows filled by fill(x, y, sample).
template <typename Fill>
Picture pictureOf(const PixelFormat& f, int32_t width, int32_t height, Fill fill) {
  // Packs the samples as the format lays them out: interleaved by pixel, 16-bit samples high byte
  // first, samples under 8 bits from the top of each byte down. fill must return a value that fits
  // the sample when it is narrower than a byte, since nothing masks it there and an extra bit
  // would run into the neighbouring sample.
  Picture p;
  p.format = f;
  p.width = width;
  p.height = height;
  const int32_t samples = host::samplesPerPixel(f.model);
  for (int32_t y = 0; y < height; ++y) {
    // The row has to start at zero, because narrow samples are only ORed into it and the unused
    // bits at its end are never written.
    Bytes row(host::rowBytes(f, width), 0);
    for (int32_t x = 0; x < width; ++x)
      for (int32_t c = 0; c < samples; ++c) {
        const uint32_t v = fill(x, y, c);
        const size_t i = static_cast<size_t>(x * samples + c);
        if (f.bitsPerSample == 16) {
          row[2 * i] = static_cast<uint8_t>(v >> 8);
          row[2 * i + 1] = static_cast<uint8_t>(v);
        } else if (f.bitsPerSample == 8) {
          row[i] = static_cast<uint8_t>(v);
        } else {
          // With 4 bits, per is 2: sample 3 goes to byte 1 with shift 8 - 4 * 2 = 0, the low half.
          // With 1 bit, per is 8: sample 10 goes to byte 1 with shift 8 - 1 * 3 = 5, the third bit
          // from the left.
          const auto per = static_cast<size_t>(8 / f.bitsPerSample);
          const auto shift = static_cast<unsigned>(8 - f.bitsPerSample * static_cast<int32_t>(i % per + 1));
          row[i / per] = static_cast<uint8_t>(row[i / per] | (v << shift));
        }
      }
    p.rows.push_back(std::move(row));
  }
  return p;
}

// Depends on the coordinates alone, so the source picture and the expected rows can each compute
// it in any order and agree. The arithmetic is unsigned and wraps. The three factors are odd, so
// without the shift bit 0 would be just the parity of x + y + c, a plain checkerboard in the
// bilevel cases. Callers cut the result down to their range with & or %.
uint32_t noise(int32_t x, int32_t y, int32_t c) {
  return (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^
          static_cast<uint32_t>(c) * 977u) >> 7;
}

// One case: a source picture and the rows (in the kind's layout) that the
// file must hold.
struct KindCase {
  // Serves as the label in a failure message and as the stem of the file name, so it must be
  // unique and fit for a path.
  const char* name;
  Picture picture;
  EpsKind kind;
  std::vector<Bytes> expected;
};

// 23 is no multiple of 8 or 2, so bilevel rows end with one spare bit in their third byte and
// 4-bit rows with a spare half byte. The mark line searched for in EveryKindReadsBackExactly
// spells these two numbers out as "23 4" and must change with them.
constexpr int32_t W = 23, H = 4;

// Pairs each source format with the kind the writer should choose and the rows it should hold. The
// expected rows come straight from the fill formulas and never pass through the host library's
// conversion, so an error in that conversion cannot hide on both sides. The fill lambdas capture
// locals by reference, which holds because each is used up before the function returns.
std::vector<KindCase> kindCases() {
  std::vector<KindCase> cases;
  const auto rowsOf = [](int32_t bytesPerPixel, auto value) {
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < H; ++y) {
      Bytes r;
      for (int32_t x = 0; x < W; ++x)
        for (int32_t c = 0; c < bytesPerPixel; ++c) r.push_back(static_cast<uint8_t>(value(x, y, c)));
      rows.push_back(r);
    }
    return rows;
  };
  // Builds rows in the bilevel layout, where a set bit is white and the leftmost pixel is the top
  // bit: pixel 10 is 0x80 >> 2 = 0x20 in byte 1. The spare bit at the end of a row stays 0.
  const auto bits = [](auto isWhite) {
    std::vector<Bytes> rows;
    for (int32_t y = 0; y < H; ++y) {
      Bytes r((W + 7) / 8, 0);
      for (int32_t x = 0; x < W; ++x)
        if (isWhite(x, y)) r[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
      rows.push_back(r);
    }
    return rows;
  };
  const auto bit = [](int32_t x, int32_t y) { return (noise(x, y, 0) & 1) != 0; };
  const auto byte = [](int32_t x, int32_t y, int32_t c) { return noise(x, y, c) & 255; };

  cases.push_back({"grey1", pictureOf(format(ColorModel::Grey, 1), W, H,
                                      [&](int32_t x, int32_t y, int32_t) { return bit(x, y) ? 1u : 0u; }),
                   EpsKind::Bilevel, bits(bit)});
  cases.push_back({"grey8", pictureOf(format(ColorModel::Grey, 8), W, H, byte), EpsKind::Grey,
                   rowsOf(1, byte)});
  // Multiplying by 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so the 8-bit result
  // is the same whether the reduction rounds or just takes the high byte.
  cases.push_back({"grey16", pictureOf(format(ColorModel::Grey, 16), W, H,
                                       [&](int32_t x, int32_t y, int32_t c) { return byte(x, y, c) * 257; }),
                   EpsKind::Grey, rowsOf(1, byte)});
  // Alpha over white: opaque pixels keep their level, clear ones are white.
  const auto clear = [](int32_t x, int32_t y) { return (x + y) % 3 == 0; };
  cases.push_back({"greyalpha8", pictureOf(format(ColorModel::GreyAlpha, 8), W, H,
                                           [&](int32_t x, int32_t y, int32_t c) {
                                             // Sample 1 is alpha. Clear pixels keep a noisy grey
                                             // level underneath, so a writer that ignored alpha
                                             // would give that level instead of the white
                                             // expected.
                                             return c == 1 ? (clear(x, y) ? 0u : 255u) : byte(x, y, 0);
                                           }),
                   EpsKind::Grey,
                   rowsOf(1, [&](int32_t x, int32_t y, int32_t) { return clear(x, y) ? 255u : byte(x, y, 0); })});
  cases.push_back({"rgb8", pictureOf(format(ColorModel::Rgb, 8), W, H, byte), EpsKind::Rgb,
                   rowsOf(3, byte)});
  cases.push_back({"rgb16", pictureOf(format(ColorModel::Rgb, 16), W, H,
                                      [&](int32_t x, int32_t y, int32_t c) { return byte(x, y, c) * 257; }),
                   EpsKind::Rgb, rowsOf(3, byte)});
  cases.push_back({"rgba8", pictureOf(format(ColorModel::Rgba, 8), W, H,
                                      [&](int32_t x, int32_t y, int32_t c) {
                                        return c == 3 ? (clear(x, y) ? 0u : 255u) : byte(x, y, c);
                                      }),
                   EpsKind::Rgb,
                   rowsOf(3, [&](int32_t x, int32_t y, int32_t c) { return clear(x, y) ? 255u : byte(x, y, c); })});
  cases.push_back({"cmyk8", pictureOf(format(ColorModel::Cmyk, 8), W, H, byte), EpsKind::Cmyk,
                   rowsOf(4, byte)});
  // One entry is a pure grey, but the others are coloured, and the whole picture must then be Rgb.
  // Only 4 of the 16 indices that 4 bits allow are in use, hence the % 4 in the fill.
  const std::vector<PaletteEntry> colours = {
      {200, 10, 30, 255}, {0, 128, 255, 255}, {17, 17, 17, 255}, {90, 250, 4, 255}};
  cases.push_back({"palette-colour", pictureOf(format(ColorModel::Indexed, 4, colours), W, H,
                                               [&](int32_t x, int32_t y, int32_t) { return noise(x, y, 0) % 4; }),
                   EpsKind::Rgb, rowsOf(3, [&](int32_t x, int32_t y, int32_t c) {
                     const PaletteEntry& e = colours[noise(x, y, 0) % 4];
                     return c == 0 ? e.red : c == 1 ? e.green : e.blue;
                   })});
  // Every entry has equal red, green and blue, so the indexed picture is to be written as Grey.
  // The levels are not in order, which tells a looked-up level from a bare index: index 4 must
  // come out as 128.
  std::vector<PaletteEntry> greys;
  for (int v : {0, 60, 61, 255, 128}) {
    const auto l = static_cast<uint8_t>(v);
    greys.push_back({l, l, l, 255});
  }
  cases.push_back({"palette-grey", pictureOf(format(ColorModel::Indexed, 8, greys), W, H,
                                             [&](int32_t x, int32_t y, int32_t) { return noise(x, y, 1) % 5; }),
                   EpsKind::Grey,
                   rowsOf(1, [&](int32_t x, int32_t y, int32_t) { return greys[noise(x, y, 1) % 5].red; })});
  // Index 0 white, 1 black: the bits follow the colours, not the indices.
  const std::vector<PaletteEntry> wb = {{255, 255, 255, 255}, {0, 0, 0, 255}};
  cases.push_back({"palette-bilevel", pictureOf(format(ColorModel::Indexed, 1, wb), W, H,
                                                [&](int32_t x, int32_t y, int32_t) { return bit(x, y) ? 1u : 0u; }),
                   EpsKind::Bilevel, bits([&](int32_t x, int32_t y) { return !bit(x, y); })});
  return cases;
}

// Each call makes its own row source, so one picture can be saved again and again.
bool save(Picture* p, const std::string& path, const RichSaveOptions& options,
          host::SaveOutcome* outcome) {
  host::RowSource source = sourceOf(p);
  return host::saveRichEps(path, &source, options, outcome);
}

// Filtered data is a single stream with the rows back to back, so the comparison needs them
// without any separator.
Bytes joined(const std::vector<Bytes>& rows) {
  Bytes all;
  for (const Bytes& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

class RichWriter : public KernelCleanTest {};

// Each kind is saved under each compression. Uncompressed files are checked through the module
// alone; compressed ones first through the test's own decoder, then through the module. A failure
// in the first of these points at the writer, one only in the second at the evaluator.
TEST_F(RichWriter, EveryKindReadsBackExactly) {
  for (KindCase& c : kindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::kindOfFormat(c.picture.format), c.kind);
    for (EpsCompression comp :
         {EpsCompression::None, EpsCompression::RunLength, EpsCompression::Flate}) {
      SCOPED_TRACE(epswrite::compressionName(comp));
      // The three compressions share one path, so each save replaces the file of the one before.
      const std::string path = dir.path(std::string(c.name) + ".eps");
      RichSaveOptions options;
      options.compression = comp;
      host::SaveOutcome outcome;
      ASSERT_TRUE(save(&c.picture, path, options, &outcome)) << outcome.error;
      EXPECT_EQ(outcome.rowsGiven, H);
      const std::string text = toText(readFile(path));
      const Described d = describeFile(path);
      // What info shows: the mark of a compressed file, or the kind the
      // module's description names.
      host::EpsMark mark;
      const bool marked = host::readEpsMark(path, &mark);
      // Only uncompressed grey goes without a mark: that file has to equal the module's own, as
      // GreyIsTheModulesOwnFile checks, and so has no room for an extra line.
      EXPECT_EQ(marked, comp != EpsCompression::None || c.kind != EpsKind::Grey);
      if (marked) {
        EXPECT_EQ(mark.width, W);
        EXPECT_EQ(mark.height, H);
        // The numeric value of an EpsKind doubles as its bits per pixel, here and in the checks of
        // the module's description below.
        EXPECT_EQ(mark.bitsPerPixel, static_cast<int32_t>(c.kind));
        EXPECT_EQ(mark.kind, epswrite::kindName(c.kind));
        EXPECT_EQ(mark.compression, epswrite::compressionName(comp));
      }
      if (comp == EpsCompression::None) {
        EXPECT_STREQ(host::kindOfBits(d.info.bitsPerPixel), epswrite::kindName(c.kind));
        // The module's analysis and hex loader (its "None"), no evaluator.
        ASSERT_EQ(d.result, RC_SUCCESS);
        EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
        EXPECT_STREQ(d.info.compression, "None");
        EXPECT_EQ(d.info.width, W);
        EXPECT_EQ(d.info.height, H);
        EXPECT_EQ(d.info.bitsPerPixel, static_cast<int32_t>(c.kind));
        const Loaded l = loadFile(path);
        ASSERT_EQ(l.result, RC_SUCCESS);
        EXPECT_EQ(l.rows, c.expected);
        continue;
      }
      EXPECT_NE(text.find("%%LanguageLevel: 2\r\n"), std::string::npos);
      EXPECT_NE(text.find(std::string("%EpsfilterImage: 23 4 ") + epswrite::kindName(c.kind) +
                          " " + epswrite::compressionName(comp) + "\r\n"),
                std::string::npos);
      Bytes raw;
      std::string why;
      ASSERT_TRUE(decodeFilteredData(text, &raw, &why)) << why;
      EXPECT_EQ(raw, joined(c.expected));
      // The module's PostScript evaluator, which the analysis hands such
      // files to, reads them back exactly too.
      ASSERT_EQ(d.result, RC_SUCCESS);
      EXPECT_EQ(d.info.format, EPS_FORMAT_RASTER);
      EXPECT_EQ(d.info.width, W);
      EXPECT_EQ(d.info.height, H);
      EXPECT_EQ(d.info.bitsPerPixel, static_cast<int32_t>(c.kind));
      EXPECT_STREQ(d.info.compression, comp == EpsCompression::Flate ? "ASCII85+Flate"
                                                                      : "ASCII85+RunLength");
      const Loaded l = loadFile(path);
      ASSERT_EQ(l.result, RC_SUCCESS);
      EXPECT_EQ(l.rows, c.expected);
    }
  }
}

// Grey saves are the module's files to the byte, from grey sources and,
// with the grey option, from colour.
TEST_F(RichWriter, GreyIsTheModulesOwnFile) {
  // The sizes include a picture without columns and one without rows, where both writers must
  // still agree.
  struct Size {
    int32_t w, h;
  };
  for (const Size s : {Size{4, 2}, Size{60, 3}, Size{61, 2}, Size{150, 5}, Size{0, 3}, Size{7, 0}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    Image img = makeImage(s.w, s.h, static_cast<uint32_t>(s.w * 31 + s.h));
    const std::string theirs = dir.path("module.eps"), ours = dir.path("ours.eps");
    SaveHost module(img, theirs);
    // Without rows the module is held only to the result its begin gave. The host's save below
    // must succeed even then, with the same bytes.
    ASSERT_EQ(module.save(), s.h > 0 ? RC_SUCCESS : module.beginResult);
    Picture p;
    p.format = format(ColorModel::Grey, 8);
    p.width = s.w;
    p.height = s.h;
    p.rows = img.rows;
    host::SaveOutcome outcome;
    ASSERT_TRUE(save(&p, ours, {}, &outcome)) << outcome.error;
    EXPECT_EQ(readFile(ours), readFile(theirs));
  }

  // A colour source with 16-bit samples and alpha tests the conversion itself: the path through
  // the module's save entry and the writer's grey option must reduce each pixel to the same level.
  Picture colour = smoothPicture(format(ColorModel::Rgba, 16), 70, 9);
  host::FilterModule module;
  module.save = fltSave;
  host::RowSource source = sourceOf(&colour);
  host::SaveOutcome outcome;
  ASSERT_TRUE(host::saveThroughFilter(module, dir.path("module.eps"), &source, &outcome))
      << outcome.error;
  RichSaveOptions grey;
  grey.grey = true;
  ASSERT_TRUE(save(&colour, dir.path("ours.eps"), grey, &outcome)) << outcome.error;
  EXPECT_EQ(readFile(dir.path("ours.eps")), readFile(dir.path("module.eps")));
}

// Hex takes 2 characters a byte and ASCII85 5 for 4 bytes, so the encoding alone only gets down to
// 5/8 of the hex. To come under half, the compressor must shrink the data below about 80 %: 1.25 *
// 0.8 = 1 character a byte. The pictures are smooth ones, as noise would not compress that far.
TEST_F(RichWriter, CompressedPhotosAreLessThanHalfTheHex) {
  struct Case {
    PixelFormat f;
    EpsCompression comp;
  };
  for (const Case& c : {Case{format(ColorModel::Grey, 1), EpsCompression::Flate},
                        Case{format(ColorModel::Grey, 1), EpsCompression::RunLength},
                        Case{format(ColorModel::Grey, 8), EpsCompression::Flate},
                        Case{format(ColorModel::Rgb, 8), EpsCompression::Flate},
                        Case{format(ColorModel::Cmyk, 8), EpsCompression::Flate}}) {
    Picture p = smoothPicture(c.f, 320, 240);
    SCOPED_TRACE(epswrite::kindName(host::kindOfFormat(c.f)) + std::string(" ") +
                 epswrite::compressionName(c.comp));
    host::SaveOutcome outcome;
    ASSERT_TRUE(save(&p, dir.path("hex.eps"), {}, &outcome)) << outcome.error;
    RichSaveOptions options;
    options.compression = c.comp;
    ASSERT_TRUE(save(&p, dir.path("small.eps"), options, &outcome)) << outcome.error;
    const size_t hex = readFile(dir.path("hex.eps")).size();
    const size_t small = readFile(dir.path("small.eps")).size();
    EXPECT_LT(2 * small, hex) << small << " bytes against " << hex;
  }
}

// The stripes' join itself is tested in test_stripedeflate.cpp.
TEST(StripeDeflate, AFailingSinkStopsTheStream) {
  // The sink lambda captures nothing and gets its state through the void pointer. It accepts calls
  // 1 and 2 and refuses the third.
  struct Sink {
    int calls = 0;
  } s;
  auto sink = [](void* arg, const uint8_t*, size_t) { return ++static_cast<Sink*>(arg)->calls < 3; };
  epswrite::StripeDeflateSetup setup;
  setup.threads = 2;
  setup.stripeBytes = 1024;
  epswrite::StripeDeflate deflater(setup, sink, &s);
  // Ten puts of 100000 bytes make some 976 stripes of 1024 bytes, far more than the sink accepts.
  // The refusal may come back from any put or only from finish, so either one counts.
  Bytes data(100000, 7);
  bool ok = true;
  for (int i = 0; i < 10 && ok; ++i) ok = deflater.put(data.data(), data.size());
  ok = ok && deflater.finish();
  EXPECT_FALSE(ok);
  // A refusing sink must not be reported as a lack of memory, and once it has refused it must not
  // be called again, so the count stays at 3.
  EXPECT_FALSE(deflater.outOfMemory());
  EXPECT_EQ(s.calls, 3);
}

// The short lengths cover empty input and every remainder modulo 4, so each size of final partial
// group occurs. The generator has a fixed seed, so every run encodes the same bytes.
TEST(Ascii85, DecodesBackAndNoLineLooksLikeAComment) {
  std::mt19937 rng(9);
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 300000}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    // About a quarter of the bytes are zero, so among the 75000 groups of the longest input some
    // 300 are all zero, the case ASCII85 can shorten to a single z.
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    std::vector<char> text;
    epswrite::Ascii85Encoder e;
    // In pieces that split groups.
    for (size_t at = 0; at < n;) {
      // Pieces of 1 to 11 bytes rarely end on a group of 4, so the encoder has to carry both its
      // partial group and its place in the line from call to call.
      const size_t k = std::min<size_t>(n - at, 1 + rng() % 11);
      epswrite::ascii85Put(&e, data.data() + at, k, &text);
      at += k;
    }
    epswrite::ascii85Finish(&e, &text);
    const std::string t(text.begin(), text.end());
    ASSERT_EQ(t.substr(t.size() - 4), "~>\r\n");
    Bytes back;
    std::string why;
    ASSERT_TRUE(decodeAscii85(t.substr(0, t.size() - 4), &back, &why)) << why;
    EXPECT_EQ(back, data);
    size_t lines = 0, blankFirst = 0;
    for (size_t at = 0; at < t.size();) {
      const size_t end = t.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = t.substr(at, end - at);
      // The one character beyond ASCII85_LINE leaves room for the blank put before a line that
      // would start with a percent sign. That sign is an ordinary ASCII85 digit, value 4, but at
      // the start of a line it could be read as a comment.
      EXPECT_LE(line.size(), static_cast<size_t>(epswrite::ASCII85_LINE + 1));
      EXPECT_NE(line.substr(0, 1), "%");
      if (line.substr(0, 2) == " %") ++blankFirst;
      ++lines;
      at = end + 2;
    }
    // Only the long input has enough lines to be sure that some needed the blank. Without this
    // check the test could pass with the rule never used.
    if (n == 300000) {
      EXPECT_GT(blankFirst, 0u) << "the comment rule was never needed";
    }
  }
}

TEST(RunLength, DecodesBackWithinItsBound) {
  std::mt19937 rng(3);
  Bytes data;
  // Runs grow 1, 8, 15 up to 295, each followed by run % 131 random bytes. Both kinds thus pass
  // 128, the most one RunLength record holds: a run of 260 is followed by 129 bytes to copy.
  for (int32_t run = 1; run < 300; run += 7) {  // runs of every length, and copies
    data.insert(data.end(), static_cast<size_t>(run), static_cast<uint8_t>(run));
    for (int32_t k = 0; k < run % 131; ++k) data.push_back(static_cast<uint8_t>(rng()));
  }
  // The last piece size exceeds the whole data, so everything goes through in one call; the others
  // make runs break at call borders.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{100000}}) {
    Bytes out;
    // Starts at 1 for the end marker. Each call may then add its n bytes, a length byte for each
    // full 128 and one for the rest: 5 bytes may take 6, and single bytes 2 each.
    size_t bound = 1;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      epswrite::runLengthEncode(data.data() + at, n, &out);
      bound += n + n / 128 + 1;
    }
    epswrite::runLengthEnd(&out);
    EXPECT_LE(out.size(), bound);
    Bytes back;
    std::string why;
    ASSERT_TRUE(runLengthDecode(out, &back, &why)) << why;
    EXPECT_EQ(back, data);
  }
}

// Every write of a save is checked: with any one of the kernel's writes
// failing the save fails, and with none failing the file is the one a clean
// save writes.  Through an output held by a descriptor, as the tool saves, a
// failure leaves nothing behind once the output is discarded, and a
// success is committed whole.
TEST_F(RichWriter, EveryFailedWriteFailsTheSaveAndLeavesNothing) {
  struct Case {
    PixelFormat f;
    EpsCompression comp;
    bool preview;
  };
  for (const Case& c : {Case{format(ColorModel::Grey, 1), EpsCompression::None, false},
                        Case{format(ColorModel::Grey, 8), EpsCompression::RunLength, false},
                        Case{format(ColorModel::Rgb, 8), EpsCompression::Flate, false},
                        Case{format(ColorModel::Cmyk, 8), EpsCompression::None, true},
                        Case{format(ColorModel::Rgb, 8), EpsCompression::Flate, true}}) {
    SCOPED_TRACE(epswrite::kindName(host::kindOfFormat(c.f)) + std::string(" ") +
                 epswrite::compressionName(c.comp) + (c.preview ? " preview" : ""));
    Picture p = smoothPicture(c.f, 90, 7);
    RichSaveOptions options;
    options.compression = c.comp;
    options.preview = c.preview;
    options.threads = 2;
    host::SaveOutcome outcome;
    ASSERT_TRUE(save(&p, dir.path("clean.eps"), options, &outcome)) << outcome.error;
    const Bytes clean = readFile(dir.path("clean.eps"));

    const std::string part = dir.path("part.eps");
    // The first lambda makes one save and hands back its result code; the second judges it. A
    // positive n is the number of the write that failed, otherwise no write failed and the file
    // must equal the clean one.
    const int struck = walkFaults(
        KRN_FAULT_WRITE,
        [&] {
          host::SaveOutcome o;
          save(&p, part, options, &o);
          return o.result;
        },
        [&](int32_t n, int32_t result) {
          if (n > 0) {
            EXPECT_EQ(result, RC_WRITE_ERROR) << "write " << n;
          } else {
            ASSERT_EQ(result, RC_SUCCESS);
            EXPECT_EQ(readFile(part), clean);
          }
        });
    EXPECT_GE(struck, 3);  // the prolog, the data, the trailer at least
    // Failing the open must give its own result code, not that of a write. The faults are reset
    // right after, so that the saves below run without one.
    krnFailNth(KRN_FAULT_OPEN, 1);
    EXPECT_FALSE(save(&p, part, options, &outcome));
    EXPECT_EQ(outcome.result, RC_CREATE_ERROR);
    krnResetFaults();

    // The tool's way: one descriptor from creation to commit or discard.
    const std::string folder = dir.path("out");
    std::filesystem::create_directory(folder);
    // With fd at -1 the save goes to the pending output's own descriptor. Any other fd takes the
    // data instead, while the pending output is still begun and then discarded, so the folder
    // shows whether that cleans up. The caller stays the owner of an fd it passes in.
    const auto attempt = [&](Picture* source, int fd) {
      host::PendingOutput out;
      std::string error;
      EXPECT_TRUE(host::beginOutput(folder + "/out.eps", true, &out, &error)) << error;
      host::RowSource rows = sourceOf(source);
      host::SaveOutcome o;
      if (host::saveRichEpsTo(fd >= 0 ? fd : out.fd, "out.eps", &rows, options, &o)) {
        EXPECT_TRUE(host::commitOutput(&out, &error)) << error;
      } else {
        host::discardOutput(&out);
      }
      return o;
    };
    ASSERT_TRUE(attempt(&p, -1).error.empty());
    EXPECT_EQ(readFile(folder + "/out.eps"), clean);
    // The committed file has to go first, or the checks for an empty folder after the failed
    // attempts could not hold.
    std::filesystem::remove(folder + "/out.eps");
    Picture broken = p;
    // Row 5 of 7 breaks, so the save stops with part of the picture already taken. The failure is
    // set on a copy, since the next attempt needs p whole.
    broken.failAt = 5;
    EXPECT_EQ(attempt(&broken, -1).result, host::HOST_STOPPED);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // On Linux this device opens normally and fails each write with ENOSPC, which brings a real
    // system error through the descriptor path. The save must pass on the system's words as well
    // as the result code.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const host::SaveOutcome o = attempt(&p, full);
    ::close(full);
    EXPECT_EQ(o.result, RC_WRITE_ERROR);
    EXPECT_NE(o.error.find("No space left"), std::string::npos) << o.error;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove(folder);
  }
}

TEST_F(RichWriter, ASourceThatFailsStopsTheSaveWithItsWords) {
  Picture p = smoothPicture(format(ColorModel::Rgb, 8), 30, 10);
  // Rows 0 to 3 are delivered before the break, hence 4 rows given. The source's own message must
  // reach the outcome unchanged, with hex data and with Flate, and with a preview asked for as
  // well.
  p.failAt = 4;
  for (EpsCompression comp : {EpsCompression::None, EpsCompression::Flate}) {
    RichSaveOptions options;
    options.compression = comp;
    options.preview = true;
    host::SaveOutcome outcome;
    EXPECT_FALSE(save(&p, dir.path("x.eps"), options, &outcome));
    EXPECT_EQ(outcome.result, host::HOST_STOPPED);
    EXPECT_EQ(outcome.rowsGiven, 4);
    EXPECT_EQ(outcome.error, "the picture broke at row 4");
  }
}

}  // namespace
