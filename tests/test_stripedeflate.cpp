// The PNG writer's compression: the deflate walk that finds where a
// one-shot stream's final block starts and ends, and the libdeflate coder
// whose stripes are joined with it into one zlib stream.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "write/deflatewalk.h"
#include "write/libdeflatecoder.h"
#include "write/literalblock.h"
#include "write/stripedeflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs, a slow wave with a little noise (a photograph's texture), and
// noise, in pieces of `piece` bytes.
Bytes mixed(size_t n, size_t piece, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    switch ((i / piece) % 3) {
      case 0: b[i] = static_cast<uint8_t>(i / 1000); break;
      case 1: b[i] = static_cast<uint8_t>((i % 4096) / 16 + rng() % 5); break;
      default: b[i] = static_cast<uint8_t>(rng()); break;
    }
  }
  return b;
}

// zlib's raw deflate of `in`, in one stream, with the given parameters.
Bytes zlibRaw(const Bytes& in, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Inflates a raw deflate stream; false unless zlib finds its end exactly at
// the end of the bytes.
bool zlibInflateRaw(const Bytes& in, size_t expected, Bytes* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(expected + 1, 0);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int r = inflate(&z, Z_FINISH);
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  out->resize(out->size() - z.avail_out);
  inflateEnd(&z);
  return whole;
}

// Joins stream `a` to `b` as the libdeflate coder does: a's final block made
// non-final, then an empty stored block to a byte boundary.
Bytes join(Bytes a, const epswrite::DeflateEnd& end, const Bytes& b) {
  a[end.finalBlockBit / 8] &= static_cast<uint8_t>(~(1u << (end.finalBlockBit % 8)));
  if (a.size() * 8 - end.endBit < 3) a.push_back(0);
  for (const uint8_t v : {uint8_t{0x00}, uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xFF}}) a.push_back(v);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bits, lowest first; Huffman codes go in from their first bit.
struct BitWriter {
  Bytes out;
  uint32_t used = 0;
  void put(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (used % 8 == 0) out.push_back(0);
      out.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (used % 8));
      ++used;
    }
  }
  void code(uint32_t code, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) put(code >> i, 1);
  }
};

// A final dynamic block that holds "a": the literal code gives 'a' and the
// end code two bits each, and, with `b`, 'b' one bit; without it the code
// is incomplete, which zlib refuses.
Bytes dynamicBlock(bool b) {
  BitWriter w;
  w.put(1, 1);   // BFINAL
  w.put(2, 2);   // dynamic
  w.put(0, 5);   // 257 literal/length codes
  w.put(0, 5);   // 1 distance code
  w.put(14, 4);  // 18 code-length code lengths, in their order:
  // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: lengths 2 for 18, 0, 2, 1
  for (uint32_t len : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) w.put(len, 3);
  // Their codes: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
  const auto zeros = [&](uint32_t n) {
    w.code(3, 2);
    w.put(n - 11, 7);
  };
  zeros(97);          // up to 'a'
  w.code(2, 2);       // 'a': 2
  if (b) {
    w.code(1, 2);     // 'b': 1
    zeros(138);
    zeros(19);
  } else {
    zeros(138);
    zeros(20);
  }
  w.code(2, 2);       // end: 2
  w.code(1, 2);       // the distance code: 1
  // 'a' and the end: 10 and 11 beside 'b' (0), else 00 and 01.
  if (b) {
    w.code(2, 2);
    w.code(3, 2);
  } else {
    w.code(0, 2);
    w.code(1, 2);
  }
  return w.out;
}

}  // namespace

// A code that zlib finds incomplete is refused; complete, it is taken.
TEST(DeflateWalk, RefusesAnIncompleteCode) {
  epswrite::DeflateWalker walker;
  epswrite::DeflateEnd end;
  Bytes got;
  const Bytes complete = dynamicBlock(true), incomplete = dynamicBlock(false);
  ASSERT_TRUE(zlibInflateRaw(complete, 1, &got));
  EXPECT_EQ(got, Bytes{'a'});
  EXPECT_TRUE(walker.walk(complete.data(), complete.size(), 1, &end));
  EXPECT_FALSE(zlibInflateRaw(incomplete, 1, &got));
  EXPECT_FALSE(walker.walk(incomplete.data(), incomplete.size(), 1, &end));
}

// A block of literals alone, final or followed by the next stripe's
// stream, inflates to its bytes in zlib and libdeflate, and the walk takes
// it, whatever the counts: empty, one value, two, all 256 evenly, counts
// whose optimal code would be longer than 15 bits, noise, or texture.  Its
// size is the plan's, within a few bytes of the entropy bound.
TEST(LiteralBlock, InflatesToItsBytesFinalOrJoined) {
  std::mt19937 rng(5);
  const auto fill = [&](const char* kind) {
    Bytes b;
    const std::string k = kind;
    if (k == "one byte") b = {0x42};
    if (k == "one value") b.assign(5000, 7);
    if (k == "two values") for (int i = 0; i < 3001; ++i) b.push_back(i % 3 ? 0 : 255);
    if (k == "all evenly") for (int i = 0; i < 256 * 40; ++i) b.push_back(static_cast<uint8_t>(i));
    if (k == "doubling") {
      // Each value twice as common as the one before: the optimal code
      // takes a bit more for each, 20 bits for the rarest.
      for (uint32_t v = 0; v < 20; ++v)
        b.insert(b.end(), size_t{1} << v, static_cast<uint8_t>(v * 9));
      std::shuffle(b.begin(), b.end(), rng);
    }
    if (k == "noise") for (int i = 0; i < 200000; ++i) b.push_back(static_cast<uint8_t>(rng()));
    if (k == "texture")
      for (int i = 0; i < 100000; ++i) b.push_back(static_cast<uint8_t>(i / 700 + rng() % 9));
    return b;
  };
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ASSERT_NE(d, nullptr);
  epswrite::DeflateWalker walker;
  const Bytes next = mixed(3000, 500, 9);
  const Bytes nextStream = zlibRaw(next, 6, Z_DEFAULT_STRATEGY);
  for (const char* kind : {"empty", "one byte", "one value", "two values", "all evenly", "doubling",
                           "noise", "texture"}) {
    const Bytes in = fill(kind);
    uint32_t counts[256];
    epswrite::countBytes(in.data(), in.size(), counts);
    epswrite::LiteralBlock plan;
    epswrite::planLiteralBlock(counts, &plan);
    for (uint32_t s = 0; s < 257; ++s) EXPECT_LE(plan.lengths[s], 15u);
    double entropy = 0;
    for (uint32_t c : counts)
      if (c) entropy += c * std::log2(static_cast<double>(in.size()) / c);
    for (bool last : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (last ? ", final" : ", joined"));
      Bytes block(epswrite::literalBlockBytes(plan, last) + 8);
      size_t written = 0;
      ASSERT_TRUE(epswrite::writeLiteralBlock(plan, in.data(), in.size(), last, block.data(),
                                              block.size(), &written));
      ASSERT_EQ(written, epswrite::literalBlockBytes(plan, last));
      block.resize(written);
      // Huffman coding is within a bit a byte of the entropy, and the header
      // takes some hundred bytes at most.
      EXPECT_LE(written, entropy / 8 + static_cast<double>(in.size()) / 8 + 300);
      Bytes stream = block, want = in, got;
      if (!last) {
        stream.insert(stream.end(), nextStream.begin(), nextStream.end());
        want.insert(want.end(), next.begin(), next.end());
      }
      ASSERT_TRUE(zlibInflateRaw(stream, want.size(), &got));
      EXPECT_EQ(got, want);
      Bytes viaLibdeflate(want.size() + 1);
      size_t inflated = 0, used = 0;
      ASSERT_EQ(libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(),
                                                 viaLibdeflate.data(), viaLibdeflate.size(),
                                                 &used, &inflated),
                LIBDEFLATE_SUCCESS);
      EXPECT_EQ(used, stream.size());
      viaLibdeflate.resize(inflated);
      EXPECT_EQ(viaLibdeflate, want);
      epswrite::DeflateEnd end;
      EXPECT_TRUE(walker.walk(stream.data(), stream.size(), want.size(), &end));
    }
  }
  libdeflate_free_decompressor(d);
}

// A plan is for the bytes it was counted from: other bytes, or too little
// room, are refused rather than written past the room.
TEST(LiteralBlock, RefusesOtherBytesAndTooLittleRoom) {
  Bytes skewed(100000, 0), flat(100000);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i * 7);
  skewed[5] = 200;
  uint32_t counts[256];
  epswrite::countBytes(skewed.data(), skewed.size(), counts);
  epswrite::LiteralBlock plan;
  epswrite::planLiteralBlock(counts, &plan);
  const size_t bytes = epswrite::literalBlockBytes(plan, true);
  // Guard bytes after the room show any write past it.
  Bytes out(bytes + 8 + 64, 0xA5);
  size_t written = 0;
  EXPECT_FALSE(epswrite::writeLiteralBlock(plan, flat.data(), flat.size(), true, out.data(),
                                           bytes + 8, &written));
  EXPECT_FALSE(epswrite::writeLiteralBlock(plan, skewed.data(), skewed.size() - 1, true,
                                           out.data(), bytes + 8, &written));
  EXPECT_FALSE(epswrite::writeLiteralBlock(plan, skewed.data(), skewed.size(), true, out.data(),
                                           bytes + 7, &written));
  for (size_t i = bytes + 8; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
  EXPECT_TRUE(epswrite::writeLiteralBlock(plan, skewed.data(), skewed.size(), true, out.data(),
                                          bytes + 8, &written));
}

// The walk finds the final block and its end in streams of every block
// type zlib makes: joined there to another stream, zlib inflates both.
TEST(DeflateWalk, FindsTheFinalBlockOfEveryKindOfStream) {
  struct Kind {
    const char* name;
    int level, strategy;
  };
  const Kind kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY}, {"fixed", 6, Z_FIXED},
                        {"huffman only", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE},
                        {"fast", 1, Z_DEFAULT_STRATEGY},     {"best", 9, Z_DEFAULT_STRATEGY}};
  epswrite::DeflateWalker walker;
  ASSERT_TRUE(walker.ready());
  uint32_t seed = 1;
  for (const Kind& k : kinds) {
    // Up to several blocks, and one of a single byte.
    for (size_t n : {size_t{1}, size_t{3000}, size_t{300000}}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(n) + " bytes");
      const Bytes first = mixed(n, 20000, seed++), second = mixed(5000, 700, seed++);
      const Bytes a = zlibRaw(first, k.level, k.strategy);
      const Bytes b = zlibRaw(second, 6, Z_DEFAULT_STRATEGY);
      epswrite::DeflateEnd end;
      ASSERT_TRUE(walker.walk(a.data(), a.size(), first.size(), &end));
      EXPECT_LE(end.endBit, a.size() * 8);
      Bytes want = first, got;
      want.insert(want.end(), second.begin(), second.end());
      ASSERT_TRUE(zlibInflateRaw(join(a, end, b), want.size(), &got));
      EXPECT_EQ(got, want);
    }
  }
  // Two stored blocks made by hand: the positions are known.
  const Bytes stored = {0x00, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c', 0x01, 0, 0, 0xFF, 0xFF};
  epswrite::DeflateEnd end;
  ASSERT_TRUE(walker.walk(stored.data(), stored.size(), 3, &end));
  EXPECT_EQ(end.finalBlockBit, 64u);
  EXPECT_EQ(end.endBit, 104u);
}

// What the walk takes, zlib takes too: damaged streams are refused, and any
// stream of one flipped bit that it accepts inflates in zlib to the length
// it was told.
TEST(DeflateWalk, RefusesWhatZlibWouldNot) {
  epswrite::DeflateWalker walker;
  const Bytes data = mixed(60000, 9000, 7);
  const Bytes good = zlibRaw(data, 6, Z_DEFAULT_STRATEGY);
  epswrite::DeflateEnd end;
  ASSERT_TRUE(walker.walk(good.data(), good.size(), data.size(), &end));
  struct Case {
    const char* what;
    Bytes stream;
    uint64_t length;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes reserved = good;
  reserved[0] |= 0x06;  // BTYPE 3
  Bytes padded = good;
  if (end.endBit % 8) padded.back() |= 0x80;
  const Case cases[] = {
      {"one byte short", Bytes(good.begin(), good.end() - 1), data.size()},
      {"a byte after the end", longer, data.size()},
      {"a reserved block type", reserved, data.size()},
      {"told one byte more", good, data.size() + 1},
      {"told one byte less", good, data.size() - 1},
      {"a stored length and a wrong complement", Bytes{0x01, 3, 0, 0xFC, 0xFE, 'a', 'b', 'c'}, 3},
      {"a stored block past the end", Bytes{0x01, 4, 0, 0xFB, 0xFF, 'a', 'b', 'c'}, 4},
      {"nothing", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(walker.walk(c.stream.data(), c.stream.size(), c.length, &end));
  }
  if (end.endBit % 8) {
    EXPECT_FALSE(walker.walk(padded.data(), padded.size(), data.size(), &end));
  }
  std::mt19937 rng(3);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes bad = good;
    const size_t bit = rng() % (bad.size() * 8);
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (!walker.walk(bad.data(), bad.size(), data.size(), &end)) continue;
    ++accepted;
    Bytes got;
    EXPECT_TRUE(zlibInflateRaw(bad, data.size(), &got)) << "bit " << bit;
    EXPECT_EQ(got.size(), data.size()) << "bit " << bit;
  }
  // Flips in literals keep a stream valid: some must have been accepted.
  EXPECT_GT(accepted, 0);
}

// The stripes, deflated apart on several workers, by zlib with the bytes
// before each as its dictionary or by libdeflate on their own (stored when
// noise), make one zlib stream that zlib inflates, with the right Adler-32,
// whatever the mix of stripes and the number of workers.
TEST(StripeDeflate, StripesJoinIntoOneZlibStream) {
  std::mt19937 rng(11);
  for (bool libdeflate : {false, true}) {
    for (int32_t threads : {1, 3, 8}) {
      // Empty, shorter than a stripe, and many stripes that are runs,
      // texture and noise in turn, ending in a short one: more than the
      // slots of 8 workers.
      for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{20 * 262144 + 999}}) {
        SCOPED_TRACE(std::string(libdeflate ? "libdeflate, " : "zlib, ") +
                     std::to_string(threads) + " workers, " + std::to_string(size) + " bytes");
        const Bytes input = mixed(size, 262144, static_cast<uint32_t>(size));
        epswrite::LibdeflateCoder coder(4);
        epswrite::StripeDeflateSetup setup;
        setup.threads = threads;
        if (libdeflate) setup.coder = &coder;
        Bytes out;
        auto sink = [](void* arg, const uint8_t* data, size_t n) {
          auto* o = static_cast<Bytes*>(arg);
          o->insert(o->end(), data, data + n);
          return true;
        };
        epswrite::StripeDeflate deflater(setup, sink, &out);
        // In uneven pieces, as rows come.
        for (size_t at = 0; at < size;) {
          const size_t n = std::min<size_t>(size - at, 1 + rng() % 100000);
          ASSERT_TRUE(deflater.put(input.data() + at, n));
          at += n;
        }
        ASSERT_TRUE(deflater.finish());
        Bytes back(size + 1);
        uLongf backSize = static_cast<uLongf>(back.size());
        ASSERT_EQ(uncompress(back.data(), &backSize, out.data(), static_cast<uLong>(out.size())),
                  Z_OK);
        back.resize(backSize);
        EXPECT_EQ(back, input);
        if (!libdeflate) continue;
        const epswrite::LibdeflateCoder::Counts counts = coder.counts();
        EXPECT_EQ(counts.declined, 0u);
        if (size > 262144) {
          // The noise stripes stored, the others compressed.
          EXPECT_GE(counts.stored, 6u);
          EXPECT_GE(counts.compressed, 14u);
          EXPECT_LT(out.size(), size * 2 / 3);
        }
      }
    }
  }
}

// What the coder makes of a stripe: noisy texture becomes literals, smaller
// than libdeflate's level 1 makes it; noise is stored; runs of many values,
// whose bytes spread as evenly as noise's, are compressed all the same; a
// smooth wave is compressed.  Each decodes to its bytes.
TEST(LibdeflateCoder, ChoosesByWhatTheStripeHolds) {
  std::mt19937 rng(17);
  const size_t n = 262144;
  struct Case {
    const char* what;
    uint64_t epswrite::LibdeflateCoder::Counts::*kind;
  };
  const Case cases[] = {{"texture", &epswrite::LibdeflateCoder::Counts::literal},
                        {"noise", &epswrite::LibdeflateCoder::Counts::stored},
                        {"runs", &epswrite::LibdeflateCoder::Counts::compressed},
                        {"wave", &epswrite::LibdeflateCoder::Counts::compressed}};
  libdeflate_compressor* fastest = libdeflate_alloc_compressor(1);
  ASSERT_NE(fastest, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    Bytes in(n);
    for (size_t i = 0; i < n; ++i) {
      const auto r = static_cast<uint8_t>(rng());
      in[i] = what == "texture" ? static_cast<uint8_t>(128 + (r % 16) - (r / 16 % 16))
              : what == "noise" ? r
              : what == "runs"  ? static_cast<uint8_t>(i / 1000 * 37)
                                : static_cast<uint8_t>(
                                      100 + 50 * std::sin(static_cast<double>(i) / 3000.0));
    }
    epswrite::LibdeflateCoder coder(3);
    ASSERT_TRUE(coder.start(1));
    for (bool last : {false, true}) {
      Bytes out(coder.bound(n));
      size_t written = 0;
      ASSERT_TRUE(coder.code(0, in.data(), n, last, out.data(), out.size(), &written));
      out.resize(written);
      Bytes stream = out, want = in, got;
      if (!last) {
        // Joined to a final empty stored block.
        for (uint8_t v : {uint8_t{1}, uint8_t{0}, uint8_t{0}, uint8_t{0xFF}, uint8_t{0xFF}})
          stream.push_back(v);
      }
      ASSERT_TRUE(zlibInflateRaw(stream, want.size(), &got));
      EXPECT_EQ(got, want);
      if (what == "texture") {
        Bytes level1(libdeflate_deflate_compress_bound(fastest, n));
        const size_t l1 = libdeflate_deflate_compress(fastest, in.data(), n, level1.data(),
                                                      level1.size());
        EXPECT_LT(written, l1);
      }
    }
    EXPECT_EQ(coder.counts().*c.kind, 2u);
    EXPECT_EQ(coder.counts().declined, 0u);
  }
  libdeflate_free_compressor(fastest);
}

namespace {

// Each byte less the byte `distance` before it in the whole stream (zeros
// before its start), as the PNG writer's Up filter does with rows of that
// many bytes: right only if every stripe's overlap is the end of the stripe
// before it, and zeros for the first.
class Difference final : public epswrite::StripeTransform {
 public:
  explicit Difference(size_t distance) : distance_(distance) {}
  size_t bound(size_t n) const override { return n < distance_ ? 0 : n - distance_; }
  bool apply(int32_t, const uint8_t* in, size_t n, uint8_t* out, size_t* written) override {
    if (n < distance_) return false;
    for (size_t i = distance_; i < n; ++i)
      out[i - distance_] = static_cast<uint8_t>(in[i] - in[i - distance_]);
    *written = n - distance_;
    return true;
  }

 private:
  size_t distance_;
};

}  // namespace

// Stripes transformed on the workers, each seeing the end of the stripe
// before it, join into the zlib stream of the transformed whole, whether
// the bytes come by put() or are written into reserve()'s room, by zlib or
// libdeflate, on one worker or several, and whether the stripes go to a
// StripeSink with their CRC-32 or to the ByteSink.  Room for more than a
// stripe holds beside its overlap is refused.
TEST(StripeDeflate, TransformsStripesWithTheEndOfTheOneBefore) {
  std::mt19937 rng(23);
  const size_t overlap = 333, stripeBytes = 40000;
  struct Out {
    Bytes bytes;
    size_t stripes = 0;
    bool crcsRight = true;
  };
  for (bool libdeflate : {false, true}) {
    for (int32_t threads : {1, 3, 8}) {
      for (bool withCrc : {false, true}) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{1500000}}) {
          SCOPED_TRACE(std::string(libdeflate ? "libdeflate, " : "zlib, ") +
                       std::to_string(threads) + " workers, " + std::to_string(size) + " bytes" +
                       (withCrc ? ", with CRCs" : ""));
          const Bytes input = mixed(size, 50000, static_cast<uint32_t>(size) + 1);
          Bytes want(size);
          for (size_t i = 0; i < size; ++i)
            want[i] = static_cast<uint8_t>(input[i] - (i >= overlap ? input[i - overlap] : 0));
          Difference difference(overlap);
          epswrite::LibdeflateCoder coder(4);
          epswrite::StripeDeflateSetup setup;
          setup.threads = threads;
          setup.stripeBytes = stripeBytes;
          setup.overlap = overlap;
          setup.transform = &difference;
          if (libdeflate) setup.coder = &coder;
          Out out;
          auto sink = [](void* arg, const uint8_t* data, size_t n) {
            auto* o = static_cast<Out*>(arg);
            o->bytes.insert(o->bytes.end(), data, data + n);
            return true;
          };
          auto stripeSink = [](void* arg, const uint8_t* data, size_t n, uint32_t crc) {
            auto* o = static_cast<Out*>(arg);
            o->bytes.insert(o->bytes.end(), data, data + n);
            ++o->stripes;
            if (crc != ::crc32(0, data, static_cast<uInt>(n))) o->crcsRight = false;
            return true;
          };
          if (withCrc) setup.stripeSink = stripeSink;
          epswrite::StripeDeflate deflater(setup, sink, &out);
          EXPECT_EQ(deflater.reserve(stripeBytes - overlap + 1), nullptr);
          for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(size - at, 1 + rng() % 9000);
            if (rng() % 2) {
              ASSERT_TRUE(deflater.put(input.data() + at, n));
            } else {
              uint8_t* room = deflater.reserve(n);
              ASSERT_NE(room, nullptr);
              std::memcpy(room, input.data() + at, n);
            }
            at += n;
          }
          ASSERT_TRUE(deflater.finish());
          Bytes back(size + 1);
          uLongf backSize = static_cast<uLongf>(back.size());
          ASSERT_EQ(uncompress(back.data(), &backSize, out.bytes.data(),
                               static_cast<uLong>(out.bytes.size())),
                    Z_OK);
          back.resize(backSize);
          EXPECT_EQ(back, want);
          EXPECT_TRUE(out.crcsRight);
          if (withCrc) {
            // Every stripe through the StripeSink.
            EXPECT_GE(out.stripes, size / stripeBytes + 1);
          }
        }
      }
    }
  }
}
