// The PNG reader's own decoder (host/pngfast.h) against libpng alone, on
// files made here by libpng and by the host's writer: every colour type and
// bit depth, every filter, chunks of every size, and damaged copies of them
// (CRCs, truncation, zlib errors, too much and too little data, a bad
// Adler-32, a bad filter byte, chunks out of place, vast sizes).  The two
// must give the same open, the same rows, and fail at the same row with the
// same words (fuzz/pngdiff.h).
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/pngdiff.h"
#include "host/budget.h"
#include "host/imageio.h"
#include "support/testhost.h"

using testhost::Bytes;

namespace {

constexpr uint64_t MAX_PIXELS = uint64_t{1} << 28;

struct Made {
  int width = 1, height = 1;
  int colorType = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  int filters = PNG_ALL_FILTERS;
  size_t idatBytes = 8192;  // libpng's IDAT chunk size
  int paletteSize = 0;      // colour type 3: entries, the first three transparent
  bool ancillary = false;   // gAMA, pHYs and tEXt before the data
  uint32_t seed = 1;
  int level = -1;           // zlib's level, -1 libpng's default
};

void toBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A picture with smooth parts and noise, so that libpng picks every
// filter; palette indices below the palette's size.
bool makePng(const Made& m, Bytes* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int channels = m.colorType == PNG_COLOR_TYPE_RGB ? 3
                       : m.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                       : m.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  const size_t rowBytes = (static_cast<size_t>(m.width) * channels * m.depth + 7) / 8;
  std::vector<Bytes> rows(static_cast<size_t>(m.height), Bytes(rowBytes));
  std::mt19937 rng(m.seed);
  for (int y = 0; y < m.height; ++y)
    for (size_t i = 0; i < rowBytes; ++i) {
      const bool noisy = (y / 5 + i / 40) % 3 == 0;
      uint8_t v = static_cast<uint8_t>(noisy ? rng() : (i * i / 7 + static_cast<size_t>(y) * 3 + rng() % 3));
      if (m.colorType == PNG_COLOR_TYPE_PALETTE && m.depth == 8)
        v = static_cast<uint8_t>(v % m.paletteSize);
      rows[static_cast<size_t>(y)][i] = v;
    }
  std::vector<png_bytep> pointers;
  for (Bytes& r : rows) pointers.push_back(r.data());
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, toBytes, nullptr);
  png_set_compression_buffer_size(png, m.idatBytes);
  if (m.level >= 0) png_set_compression_level(png, m.level);
  png_set_IHDR(png, info, static_cast<png_uint_32>(m.width), static_cast<png_uint_32>(m.height),
               m.depth, m.colorType, m.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (m.colorType == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> colors(static_cast<size_t>(m.paletteSize));
    for (size_t i = 0; i < colors.size(); ++i)
      colors[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)};
    png_set_PLTE(png, info, colors.data(), m.paletteSize);
    png_byte alpha[3] = {0, 128, 200};
    png_set_tRNS(png, info, alpha, m.paletteSize < 3 ? m.paletteSize : 3, nullptr);
  }
  if (m.ancillary) {
    png_set_gAMA(png, info, 0.45455);
    png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("made by the test");
    png_set_text(png, info, &text, 1);
  }
  png_set_filter(png, 0, m.filters);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- Chunks -----------------------------------------------------------------

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putBe32(Bytes* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunksOf(const Bytes& png) {
  std::vector<Chunk> out;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t n = be32(&png[at]);
    if (n > png.size() - at - 12) break;
    out.push_back({std::string(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8),
                   Bytes(png.begin() + static_cast<long>(at) + 8, png.begin() + static_cast<long>(at + 8 + n))});
    at += 12 + n;
  }
  return out;
}

void putChunk(Bytes* png, const std::string& type, const Bytes& data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  putBe32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes assemble(const std::vector<Chunk>& chunks) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Chunk& c : chunks) putChunk(&png, c.type, c.data);
  return png;
}

// The zlib stream of the IDAT chunks, and the file with another stream in
// IDAT chunks of `idatBytes` in their place.
Bytes streamOf(const std::vector<Chunk>& chunks) {
  Bytes z;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  return z;
}

std::vector<Chunk> withStream(const std::vector<Chunk>& chunks, const Bytes& z, size_t idatBytes) {
  std::vector<Chunk> out;
  bool placed = false;
  for (const Chunk& c : chunks) {
    if (c.type != "IDAT") {
      out.push_back(c);
      continue;
    }
    if (placed) continue;
    placed = true;
    for (size_t at = 0; at < z.size(); at += idatBytes)
      out.push_back({"IDAT", Bytes(z.begin() + static_cast<long>(at),
                                   z.begin() + static_cast<long>(std::min(z.size(), at + idatBytes)))});
  }
  return out;
}

Bytes inflated(const Bytes& z) {
  Bytes out(1 << 24);
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(n);
  return out;
}

Bytes deflated(const Bytes& raw) {
  Bytes out(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(n);
  return out;
}

class PngRead : public ::testing::Test {
 protected:
  void TearDown() override { host::setMemoryBudget(host::DEFAULT_MEMORY_BUDGET); }

  // Both readers on `png`: they agree.  Returns what libpng gave.
  pngdiff::Reading agree(const Bytes& png, const std::string& what) {
    const std::string path = dir_.path("t.png");
    testhost::writeFile(path, png);
    const pngdiff::Reading ours = pngdiff::readPng(path, false, MAX_PIXELS);
    const pngdiff::Reading libpng = pngdiff::readPng(path, true, MAX_PIXELS);
    EXPECT_EQ(pngdiff::difference(ours, libpng), "") << what;
    return libpng;
  }

  // The decoder alone reads it whole (it is not left to libpng).
  void takenWhole(const Bytes& png, const std::string& what) {
    const std::string path = dir_.path("own.png");
    testhost::writeFile(path, png);
    setenv("EPSFILTER_PNG_READER", "own", 1);
    host::ImageReader r;
    const bool opened = host::openPngReader(path, &r, MAX_PIXELS);
    EXPECT_TRUE(opened) << what << ": " << r.error;
    if (opened) {
      std::vector<uint8_t> row(host::rowBytes(r.format, r.width));
      for (int32_t y = 0; y < r.height; ++y)
        if (!r.readRow(&r, row.data())) {
          ADD_FAILURE() << what << ": row " << y << ": " << r.error;
          break;
        }
    }
    host::closeImageReader(&r);
    unsetenv("EPSFILTER_PNG_READER");
  }

  testhost::TempDir dir_;
};

struct Format {
  int colorType;
  int depth;
};
const Format FORMATS[] = {
    {PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},    {PNG_COLOR_TYPE_GRAY, 4},
    {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},   {PNG_COLOR_TYPE_RGB, 8},
    {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_PALETTE, 1}, {PNG_COLOR_TYPE_PALETTE, 2},
    {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8}, {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_RGB_ALPHA, 16},
};

std::string nameOf(const Made& m) {
  return "type " + std::to_string(m.colorType) + " depth " + std::to_string(m.depth) + " " +
         std::to_string(m.width) + "x" + std::to_string(m.height) + " filters " +
         std::to_string(m.filters) + " idat " + std::to_string(m.idatBytes) +
         (m.interlace ? " interlaced" : "");
}

// Every format, size, filter and chunking: the same rows, and the plain
// files are the decoder's own (none left to libpng).
TEST_F(PngRead, EveryFormatAndFilterGivesLibpngsRows) {
  const int filterChoices[] = {PNG_ALL_FILTERS, PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                               PNG_FILTER_AVG, PNG_FILTER_PAETH};
  const std::pair<int, int> sizes[] = {{1, 1}, {13, 7}, {67, 40}, {3, 33}};
  for (const Format& f : FORMATS)
    for (const auto& size : sizes)
      for (int filters : filterChoices)
        for (size_t idat : {size_t{8192}, size_t{17}})
          for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
            Made m;
            m.colorType = f.colorType;
            m.depth = f.depth;
            m.width = size.first;
            m.height = size.second;
            m.filters = filters;
            m.idatBytes = idat;
            m.interlace = interlace;
            m.paletteSize = 1 << (f.depth < 8 ? f.depth : 7);
            m.ancillary = filters == PNG_ALL_FILTERS;
            m.seed = static_cast<uint32_t>(size.first * 31 + filters);
            Bytes png;
            ASSERT_TRUE(makePng(m, &png)) << nameOf(m);
            const pngdiff::Reading libpng = agree(png, nameOf(m));
            EXPECT_TRUE(libpng.opened && libpng.rowError.empty()) << nameOf(m);
            EXPECT_EQ(libpng.rows.size(), static_cast<size_t>(m.height)) << nameOf(m);
            if (interlace == PNG_INTERLACE_NONE) takenWhole(png, nameOf(m));
          }
}

// The host's own writer, many stripes of deflate and IDAT chunks of
// 256 KiB: the decoder takes its files, with libpng's rows.
TEST_F(PngRead, TheHostWritersFilesAreTheDecodersOwn) {
  for (const host::ColorModel model : {host::ColorModel::Rgb, host::ColorModel::Grey, host::ColorModel::Rgba}) {
    host::PixelFormat f;
    f.model = model;
    f.bitsPerSample = 8;
    const int32_t width = 700, height = 420;
    host::ImageWriter w;
    const std::string path = dir_.path("ours.png");
    ASSERT_TRUE(host::openImageWriter(path, {host::FileType::Png, 0}, width, height, f, &w)) << w.error;
    std::vector<uint8_t> row(host::rowBytes(f, width));
    std::mt19937 rng(7);
    bool ok = true;
    for (int32_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<uint8_t>(y / 60 % 2 ? rng() : i / 3 + static_cast<size_t>(y) + rng() % 4);
      ok = ok && w.writeRow(&w, row.data());
    }
    ASSERT_TRUE(ok && w.finish(&w)) << w.error;
    host::closeImageWriter(&w);
    const Bytes png = testhost::readFile(path);
    agree(png, "host writer, model " + std::to_string(static_cast<int>(model)));
    takenWhole(png, "host writer");
  }
}

// Images of several stripes, whose stripes the decoder fills again: one
// zlib stream inflated in order (libpng's), and pieces inflated alone (the
// host writer's), whole and with a byte changed in one piece, with the
// CRCs made to match, in the first, a middle and the last piece.
TEST_F(PngRead, ImagesOfManyStripesGiveLibpngsRows) {
  Made m;
  m.width = 1300;
  m.height = 1200;
  m.ancillary = true;
  Bytes png;
  ASSERT_TRUE(makePng(m, &png));
  agree(png, "libpng's 1300x1200");
  takenWhole(png, "libpng's 1300x1200");
  {
    // The same data deflated by zlib with a sync flush every 64 KiB: the
    // pieces after the marks reach back past them.
    const std::vector<Chunk> chunks = chunksOf(png);
    const Bytes raw = inflated(streamOf(chunks));
    z_stream d{};
    ASSERT_EQ(deflateInit(&d, 6), Z_OK);
    Bytes z(compressBound(static_cast<uLong>(raw.size())) + raw.size() / 1000 + 64);
    d.next_out = z.data();
    d.avail_out = static_cast<uInt>(z.size());
    for (size_t at = 0; at < raw.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, raw.size() - at);
      d.next_in = const_cast<Bytef*>(raw.data() + at);
      d.avail_in = static_cast<uInt>(n);
      const bool end = at + n == raw.size();
      ASSERT_EQ(deflate(&d, end ? Z_FINISH : Z_SYNC_FLUSH), end ? Z_STREAM_END : Z_OK);
    }
    z.resize(d.total_out);
    deflateEnd(&d);
    const Bytes flushed = assemble(withStream(chunks, z, 100000));
    agree(flushed, "1300x1200 sync-flushed by zlib");
    takenWhole(flushed, "1300x1200 sync-flushed by zlib");
  }

  host::PixelFormat f;
  f.model = host::ColorModel::Rgb;
  host::ImageWriter w;
  const std::string path = dir_.path("ours.png");
  ASSERT_TRUE(host::openImageWriter(path, {host::FileType::Png, 0}, m.width, m.height, f, &w)) << w.error;
  std::vector<uint8_t> row(host::rowBytes(f, m.width));
  std::mt19937 rng(3);
  bool ok = true;
  for (int y = 0; y < m.height; ++y) {
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<uint8_t>(y / 100 % 3 == 2 ? rng() : i / 5 + static_cast<size_t>(y) / 3 + rng() % 5);
    ok = ok && w.writeRow(&w, row.data());
  }
  ASSERT_TRUE(ok && w.finish(&w)) << w.error;
  host::closeImageWriter(&w);
  const Bytes ours = testhost::readFile(path);
  agree(ours, "the host writer's 1300x1200");
  takenWhole(ours, "the host writer's 1300x1200");
  const std::vector<Chunk> chunks = chunksOf(ours);
  const Bytes z = streamOf(chunks);
  for (const size_t at : {size_t{100}, z.size() / 2, z.size() - 40}) {
    Bytes bad = z;
    bad[at] ^= 0x55;
    agree(assemble(withStream(chunks, bad, 256 * 1024)),
          "the host writer's 1300x1200, stream byte " + std::to_string(at) + " changed");
  }
}

// Rows of 4096 bytes and more, in images of several stripes: the decoder
// unfilters those on several threads at once, each row a span at a time
// behind the row above, rows taken in turn.  Pixels of every size (1 to 8
// bytes, the vector paths of 3 and 4 among them), an odd row length, each
// filter of the row above alone and libpng's mix of all five (its rows
// with runs of the same filter): libpng's rows.
TEST_F(PngRead, WideRowsUnfilteredAcrossThreadsGiveLibpngsRows) {
  const struct {
    int colorType, depth, width;
  } wide[] = {
      {PNG_COLOR_TYPE_GRAY, 8, 4501},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2300},
      {PNG_COLOR_TYPE_RGB, 8, 1501},       {PNG_COLOR_TYPE_RGB_ALPHA, 8, 1100},
      {PNG_COLOR_TYPE_RGB, 16, 700},       {PNG_COLOR_TYPE_RGB_ALPHA, 16, 600},
  };
  for (const auto& w : wide)
    for (int filters : {PNG_ALL_FILTERS, PNG_FILTER_AVG, PNG_FILTER_PAETH}) {
      Made m;
      m.colorType = w.colorType;
      m.depth = w.depth;
      m.width = w.width;
      m.height = 560;  // above 2 MiB of data, and rows of a few stripes
      m.filters = filters;
      m.idatBytes = 65536;
      m.level = 1;
      m.seed = static_cast<uint32_t>(w.width + filters);
      Bytes png;
      ASSERT_TRUE(makePng(m, &png)) << nameOf(m);
      agree(png, nameOf(m));
      takenWhole(png, nameOf(m));
    }
}

// Damaged copies of a few files, each damage at many places: the same
// rows up to the same failure, with the same words.
TEST_F(PngRead, DamagedFilesFailAsLibpngFails) {
  std::vector<Made> bases(3);
  bases[0].width = 67, bases[0].height = 40, bases[0].idatBytes = 300, bases[0].ancillary = true;
  bases[1].colorType = PNG_COLOR_TYPE_PALETTE, bases[1].depth = 4, bases[1].paletteSize = 16;
  bases[1].width = 45, bases[1].height = 30, bases[1].idatBytes = 64;
  bases[2].colorType = PNG_COLOR_TYPE_GRAY, bases[2].depth = 16, bases[2].width = 30;
  bases[2].height = 50;  // one IDAT
  for (const Made& m : bases) {
    Bytes png;
    ASSERT_TRUE(makePng(m, &png));
    const std::string base = nameOf(m);
    const std::vector<Chunk> chunks = chunksOf(png);
    const Bytes z = streamOf(chunks);
    const Bytes raw = inflated(z);

    // A byte changed in the stream, the CRCs made to match (a hostile
    // writer) and not (a damaged disk).
    for (size_t at = 0; at < z.size(); at += 1 + z.size() / 150)
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Bytes bad = z;
        bad[at] ^= flip;
        agree(assemble(withStream(chunks, bad, m.idatBytes)),
              base + ": stream byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
    for (size_t at = 8; at < png.size(); at += 1 + png.size() / 100) {
      Bytes bad = png;
      bad[at] ^= 0x10;
      agree(bad, base + ": file byte " + std::to_string(at) + " changed, CRC not");
    }
    // Cut short anywhere.
    for (size_t n = 8; n < png.size(); n += 1 + png.size() / 120)
      agree(Bytes(png.begin(), png.begin() + static_cast<long>(n)), base + ": cut to " + std::to_string(n));

    Bytes adler = z;
    adler.back() ^= 1;
    agree(assemble(withStream(chunks, adler, m.idatBytes)), base + ": Adler-32 wrong");
    Bytes trailing = z;
    trailing.insert(trailing.end(), {1, 2, 3});
    agree(assemble(withStream(chunks, trailing, m.idatBytes)), base + ": bytes after the stream");
    {
      std::vector<Chunk> more = chunks;
      more.insert(more.end() - 1, Chunk{"IDAT", Bytes{9, 9, 9, 9}});
      agree(assemble(more), base + ": an IDAT chunk after the stream");
    }
    const size_t stride = raw.size() / static_cast<size_t>(m.height);
    agree(assemble(withStream(chunks, deflated(Bytes(raw.begin(), raw.end() - static_cast<long>(stride))), m.idatBytes)),
          base + ": a row too few");
    agree(assemble(withStream(chunks, deflated(Bytes(raw.begin(), raw.end() - 1)), m.idatBytes)),
          base + ": a byte too few");
    {
      Bytes longer = raw;
      longer.insert(longer.end(), raw.begin(), raw.begin() + static_cast<long>(stride));
      agree(assemble(withStream(chunks, deflated(longer), m.idatBytes)), base + ": a row too many");
    }
    for (size_t y : {size_t{0}, static_cast<size_t>(m.height / 2), static_cast<size_t>(m.height - 1)}) {
      Bytes filter = raw;
      filter[y * stride] = 5;
      agree(assemble(withStream(chunks, deflated(filter), m.idatBytes)),
            base + ": filter 5 on row " + std::to_string(y));
    }
    {
      // Stored blocks, and the zlib header's variants libpng and the
      // decoder must agree on.
      Bytes stored(raw.size() * 2 + 64);
      uLongf n = static_cast<uLongf>(stored.size());
      ASSERT_EQ(compress2(stored.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 0), Z_OK);
      stored.resize(n);
      agree(assemble(withStream(chunks, stored, m.idatBytes)), base + ": stored blocks");
      for (const std::pair<uint8_t, uint8_t>& header : std::vector<std::pair<uint8_t, uint8_t>>{
               {0x78, 0x01}, {0x78, 0x9C}, {0x78, 0xDA}, {0x68, 0x81}, {0x88, 0x98}, {0x78, 0x9D},
               {0x78, 0xBB}, {0x79, 0x9C}}) {
        Bytes h = z;
        h[0] = header.first;
        h[1] = header.second;
        agree(assemble(withStream(chunks, h, m.idatBytes)),
              base + ": zlib header " + std::to_string(header.first) + " " + std::to_string(header.second));
      }
    }
    {
      // Chunks out of place: between the IDATs, and before them.
      std::vector<Chunk> split = withStream(chunks, z, z.size() / 2 + 1);
      for (size_t i = 0; i < split.size(); ++i)
        if (split[i].type == "IDAT") {
          split.insert(split.begin() + static_cast<long>(i) + 1, Chunk{"tEXt", Bytes{'a', 0, 'b'}});
          break;
        }
      agree(assemble(split), base + ": tEXt between the IDATs");
      for (const std::string type : {"gAMA", "tEXt", "bKGD", "sBIT", "prVt", "PRVT", "IEND", "PLTE", "tRNS", "IHDR"}) {
        std::vector<Chunk> before = chunks;
        before.insert(before.begin() + 1, Chunk{type, Bytes{0, 0, 0, 1}});
        agree(assemble(before), base + ": " + type + " of 4 bytes after IHDR");
      }
    }
  }
}

// Headers of vast or impossible images: refused at the open, with the same
// words; a budget too small for the rows, likewise.
TEST_F(PngRead, VastAndOddHeadersAreRefusedAlike) {
  Made m;
  m.width = 5;
  m.height = 4;
  Bytes png;
  ASSERT_TRUE(makePng(m, &png));
  const std::vector<Chunk> chunks = chunksOf(png);
  struct Header {
    uint32_t width, height;
    uint8_t depth, colorType, compression, filter, interlace;
  };
  const Header headers[] = {
      {0x7fffffff, 1, 8, 2, 0, 0, 0},  {1, 0x7fffffff, 8, 2, 0, 0, 0},  {0x80000000u, 1, 8, 2, 0, 0, 0},
      {0, 4, 8, 2, 0, 0, 0},           {30000000, 1, 16, 6, 0, 0, 0},   {5, 4, 7, 2, 0, 0, 0},
      {5, 4, 8, 5, 0, 0, 0},           {5, 4, 16, 3, 0, 0, 0},          {5, 4, 8, 2, 1, 0, 0},
      {5, 4, 8, 2, 0, 1, 0},           {5, 4, 8, 2, 0, 0, 2},           {20000, 20000, 8, 2, 0, 0, 0},
      {5, 4, 8, 3, 0, 0, 0},  // a palette image with no PLTE
  };
  for (const Header& h : headers) {
    std::vector<Chunk> c = chunks;
    Bytes ihdr;
    putBe32(&ihdr, h.width);
    putBe32(&ihdr, h.height);
    ihdr.insert(ihdr.end(), {h.depth, h.colorType, h.compression, h.filter, h.interlace});
    c[0].data = ihdr;
    agree(assemble(c), "IHDR " + std::to_string(h.width) + "x" + std::to_string(h.height) + " depth " +
                           std::to_string(h.depth) + " type " + std::to_string(h.colorType));
  }
  // Under a budget too small for the decoder's stripes and libpng's rows,
  // the words are the libpng path's.
  Made wide;
  wide.width = 20000;
  wide.height = 3;
  Bytes big;
  ASSERT_TRUE(makePng(wide, &big));
  host::setMemoryBudget(100 * 1024);
  const pngdiff::Reading libpng = agree(big, "20000 wide under a budget of 100 KiB");
  EXPECT_FALSE(libpng.opened);
  EXPECT_NE(libpng.openError.find("budget"), std::string::npos) << libpng.openError;
}

}  // namespace
