// The C interface of libepsfilter-host.so (host/epsfilter.h): every kind of
// image from memory, a regular file's descriptor, a pipe and a path, each row
// layout, the limits, the hostile corpus, and what it leaves behind.
#include <dirent.h>
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/filterhost.h"
#include "support/faultwalk.h"
#include "host/epsfilter.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;

// ---- Images and the files that hold them --------------------------------

struct Source {
  // The prefix matters: a name that starts with "dos" is expected to report is_dos_eps as 1, every
  // other name 0.
  const char* name;
  int32_t width, height;
  int32_t kind, bitsPerSample, samples;
  Bytes file;      // the EPS file
  Bytes native;    // every row as the filter delivers it, packed
  Bytes rgb;       // every row as EPSF_ROWS_RGB8
  // Stays empty for images without a palette, so its size doubles as the palette_size that
  // epsf_describe must report, 0 included.
  std::vector<std::array<uint8_t, 3>> palette;
};

// Gives the same sample for the same place every time, so expected rows need no stored data. Each
// coordinate has its own factor, so a shifted row, a swapped column or components in the wrong
// order change the bytes. For x = 1, y = 2 the first component is 7 + 26 + 0 + 3 * 3 = 42 and the
// second is 71 more, 113.
uint8_t level(int32_t x, int32_t y, int32_t c) {
  return static_cast<uint8_t>((x * 7 + y * 13 + c * 71 + (x ^ y) * 3) & 0xFF);
}

// Breaks the line after every 36 bytes (72 digits), whatever the row length, so line ends fall in
// the middle of image rows. That is harmless to the data, since readhexstring skips characters
// that are not hexadecimal digits.
std::string hexOf(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
    if (i % 36 == 35) s += '\n';
  }
  return s + "\n";
}

// A text EPS file with `image` (1 and 8 bits) or `colorimage` (3 and 4
// components) and hexadecimal rows, in the shape the statement analysis
// resolves through /name value def definitions.
Source textEps(const char* name, int32_t w, int32_t h, int32_t bits, int32_t comps) {
  Source s{name, w, h, 0, bits, comps, {}, {}, {}, {}};
  // The number of components decides first; the bit depth only separates bilevel from grey when
  // there is a single component.
  s.kind = comps == 4 ? EPSF_KIND_CMYK
           : comps == 3 ? EPSF_KIND_RGB
           : bits == 1  ? EPSF_KIND_BILEVEL
                        : EPSF_KIND_GREY;
  for (int32_t y = 0; y < h; ++y) {
    if (bits == 1) {
      // Rows are padded to whole bytes: 37 pixels take (37 + 7) / 8 = 5 bytes, and the last 3 bits
      // stay zero. The tests compare native rows byte for byte, so the padding bits count too.
      Bytes row(static_cast<size_t>((w + 7) / 8), 0);
      for (int32_t x = 0; x < w; ++x) {
        // Draws runs three pixels wide, one black and two white, that move by one run per row. In
        // row 0, pixels 0 to 2 are black and 3 to 8 white; in row 1, pixels 0 to 5 are white and 6
        // to 8 black. The runs do not line up with byte borders, so a wrong bit order shows.
        const bool white = ((x / 3 + y) % 3) != 0;
        // The leftmost pixel is the highest bit and a set bit is white, as `image` reads 1-bit
        // samples. The first byte of row 0 therefore comes out as 0x1F.
        if (white) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        const uint8_t v = white ? 255 : 0;
        s.rgb.insert(s.rgb.end(), {v, v, v});
      }
      s.native.insert(s.native.end(), row.begin(), row.end());
      continue;
    }
    for (int32_t x = 0; x < w; ++x) {
      uint8_t px[4];
      for (int32_t c = 0; c < comps; ++c) px[c] = level(x, y, c);
      s.native.insert(s.native.end(), px, px + comps);
      if (comps == 1) {
        s.rgb.insert(s.rgb.end(), {px[0], px[0], px[0]});
      } else if (comps == 3) {
        s.rgb.insert(s.rgb.end(), px, px + 3);
      } else {
        for (int c = 0; c < 3; ++c) {
          // The expected conversion adds black to each of the other inks and stops at full ink.
          // Cyan 100 with black 50 gives red 105; cyan 200 with black 100 passes 255 and gives 0.
          const int ink = px[c] + px[3];
          s.rgb.push_back(static_cast<uint8_t>(ink >= 255 ? 0 : 255 - ink));
        }
      }
    }
  }
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " +
                     std::to_string(h) + "\n%%EndComments\n/w " + std::to_string(w) +
                     " def\n/h " + std::to_string(h) + " def\n";
  const std::string proc = "{currentfile row readhexstring pop}";
  if (comps == 1) {
    // The string holds exactly one row, rounded up to bytes for 1 bit: w = 37 gives 44 idiv 8 = 5.
    // Each call of the data procedure then fetches one image row.
    text += bits == 1 ? "/row w 7 add 8 idiv string def\n" : "/row w string def\n";
    // Operands, procedure and operator have to share one line, because the statement analysis does
    // not describe a file whose operator stands alone on its line. The hexadecimal data must start
    // on the very next line. The matrix with h neg puts the first data row at the top.
    text += "w h " + std::to_string(bits) + " [w 0 0 h neg 0 h] " + proc + " image\n";
  } else {
    text += "/row w " + std::to_string(comps) + " mul string def\n";
    // The `false` says that all components come interleaved from the one procedure, which is the
    // order in which the native rows were built.
    text += "w h 8 [w 0 0 h neg 0 h] " + proc + " false " + std::to_string(comps) +
            " colorimage\n";
  }
  text += hexOf(s.native) + "showpage\n%%EOF\n";
  s.file.assign(text.begin(), text.end());
  return s;
}

// A DOS EPS file whose TIFF preview is the image: 8-bit grey, RGB, or an
// 8-bit palette of colours that are not grey.
Source dosEps(const char* name, int32_t w, int32_t h, int comps, bool palette) {
  Source s{name, w, h, 0, 8, comps, {}, {}, {}, {}};
  s.kind = palette ? EPSF_KIND_INDEXED : comps == 3 ? EPSF_KIND_RGB : EPSF_KIND_GREY;
  testhost::TempDir dir;
  const std::string path = dir.path("p.tif");
  // These handlers are global to libtiff, so from here on its messages are silenced for the whole
  // test process, not just for this file.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // The source is returned with an empty file; the test that goes through every kind asserts that
  // no file is empty before using it.
  if (!tif) return s;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, comps);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Three rows per strip make every preview span several strips: 10 rows give strips of 3, 3, 3
  // and 1. Row delivery thus has to cross strip borders and handle a short last strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (palette) {
    std::vector<uint16_t> r(256), g(256), b(256);
    for (int i = 0; i < 256; ++i) {
      // The third channel wraps at 256: entry 100 is 100, 155 and 500 - 256 = 244. Neighbouring
      // entries differ in all three channels, so an index that is off by one shows up in the RGB
      // rows.
      s.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i * 5)});
      // TIFF colour maps hold 16-bit values. Multiplying by 257 repeats the byte in both halves,
      // so 100 becomes 0x6464 and 255 becomes 65535, and taking the high byte gives back the
      // palette entry exactly.
      r[i] = static_cast<uint16_t>(s.palette.back()[0] * 257);
      g[i] = static_cast<uint16_t>(s.palette.back()[1] * 257);
      b[i] = static_cast<uint16_t>(s.palette.back()[2] * 257);
    }
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, comps == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  }
  for (int32_t y = 0; y < h; ++y) {
    Bytes row;
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) row.push_back(level(x, y, c));
    TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    s.native.insert(s.native.end(), row.begin(), row.end());
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = row.data() + x * comps;
      // For a palette image the native row keeps the index, while the expected RGB row holds the
      // colour that the index selects.
      if (palette) s.rgb.insert(s.rgb.end(), s.palette[*p].begin(), s.palette[*p].end());
      else if (comps == 1) s.rgb.insert(s.rgb.end(), {p[0], p[0], p[0]});
      else s.rgb.insert(s.rgb.end(), p, p + 3);
    }
  }
  // Closing writes out what libtiff still holds, including the directory, so it has to come before
  // the file is read back.
  TIFFClose(tif);
  s.file = testhost::makeDosEps(testhost::readFile(path));
  return s;
}

// Built once, on first use, and shared by all tests. The order is part of the contract: tests pick
// entries by position (1 is grey, 2 RGB, 3 CMYK, 5 DOS RGB, 6 DOS palette), and the first open
// takes the last entry. Putting a new source in the middle changes what those tests run on.
const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      textEps("bilevel", 37, 11, 1, 1),  textEps("grey", 29, 13, 8, 1),
      textEps("rgb", 17, 9, 8, 3),       textEps("cmyk", 15, 7, 8, 4),
      dosEps("dos-grey", 21, 10, 1, false), dosEps("dos-rgb", 19, 8, 3, false),
      dosEps("dos-palette", 23, 6, 1, true),
  };
  return all;
}

// ---- Reading ---------------------------------------------------------------

struct Collected {
  int status = 0;
  Bytes bytes;
  int32_t rows = 0;
  // Turns false at the first row that arrives out of turn and stays false.
  bool inOrder = true;
};

// The row callback behind readAll. It checks y against the number of rows seen so far before
// counting the new one, so a skipped, repeated or reordered row is noticed. Rows are joined
// without gaps, which lets the tests compare against the packed expectation in one step. Returning
// 0 lets the read go on.
int collect(void* user, int32_t y, const uint8_t* row, size_t bytes) {
  auto* c = static_cast<Collected*>(user);
  c->inOrder = c->inOrder && y == c->rows;
  c->bytes.insert(c->bytes.end(), row, row + bytes);
  ++c->rows;
  return 0;
}

Collected readAll(epsf_image* image, int rows) {
  Collected c;
  c.status = epsf_read(image, rows, collect, &c);
  return c;
}

// Counts the directory entries, which include "." and ".." and the descriptor that opendir itself
// uses. The surplus is the same on each call, so only the difference between two counts has a
// meaning.
int openFiles() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Opens that go through each way in: memory, the descriptor of a regular
// file (at an offset, after bytes that are not the file's), a pipe, a path.
enum class Way { Memory, FileDescriptor, Pipe, Path };
const Way allWays[] = {Way::Memory, Way::FileDescriptor, Way::Pipe, Way::Path};
const char* nameOf(Way w) {
  switch (w) {
    case Way::Memory: return "memory";
    case Way::FileDescriptor: return "descriptor";
    case Way::Pipe: return "pipe";
    default: return "path";
  }
}

// The filter module is loaded, and this thread's delegation window made,
// by the first open; the tests count what is left behind from there on.
// It is done from each test's SetUp, not from a global environment: a
// failure there would make every test count as skipped, not failed.
std::string loadTheFilter() {
  // The static makes the open happen once per process; later calls return the stored text, which
  // is empty on success. The source used is a DOS EPS file, the sort whose reading goes through
  // the delegation window, so that window exists before anything is counted.
  static const std::string problem = [] {
    const Source& s = sources().back();
    epsf_image* image = nullptr;
    const int r = epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image);
    epsf_close(image);
    return r == EPSF_OK ? std::string()
                        : std::string("the first open failed: ") + epsf_last_error();
  }();
  return problem;
}

// Checks around each test that it gives back what it took. A test that leaves early through a
// failed ASSERT with an image still open may therefore report leftovers as well; the first failure
// is the one to look at.
class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = loadTheFilter();
    ASSERT_TRUE(problem.empty()) << problem;
    // The steps have an order: load the filter, clear fault settings and call counts, then take
    // the two baselines. Baselines taken before the load would make the module's lasting blocks
    // and descriptors look like leaks of the first test.
    krnResetFaults();
    fdsBefore = openFiles();
    blocksBefore = krnLiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(openFiles(), fdsBefore) << "descriptors left open";
    EXPECT_EQ(krnLiveBlocks(), blocksBefore) << "kernel blocks left";
    // Handles are compared with zero and not with a baseline, since none may stay open between
    // tests, not even after the first load.
    EXPECT_EQ(krnOpenHandles(), 0);
  }

  // Returns the status of the library's open, or -100 if the pipe could not be made. The caller
  // owns the image and closes it; the descriptors made here are closed before returning, so a
  // later read cannot lean on them.
  int open(Way way, const Bytes& file, epsf_image** image, const epsf_options* o = nullptr) {
    switch (way) {
      case Way::Memory: return epsf_open_memory(file.data(), file.size(), o, image);
      case Way::FileDescriptor: {
        const std::string path = dir.path("at-offset.eps");
        Bytes withPrefix(100 + file.size(), 'x');
        std::copy(file.begin(), file.end(), withPrefix.begin() + 100);
        testhost::writeFile(path, withPrefix);
        const int fd = ::open(path.c_str(), O_RDONLY);
        // Leaves the descriptor at the first byte of the EPS file. An open that started from byte
        // 0 would meet the 100 filler bytes and find no signature.
        lseek(fd, 100, SEEK_SET);
        const int r = epsf_open_fd(fd, o, image);
        ::close(fd);  // the image keeps a descriptor of its own
        return r;
      }
      case Way::Pipe: {
        int p[2];
        if (pipe(p) != 0) return -100;
        // The writing needs its own thread: a pipe holds a limited amount, so one thread doing
        // both would block in write before the open began to read. The loop handles partial
        // writes, and closing the write end is what lets the reader see the end of the data.
        std::thread writer([&] {
          size_t done = 0;
          while (done < file.size()) {
            const ssize_t n = write(p[1], file.data() + done, file.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          ::close(p[1]);
        });
        const int r = epsf_open_fd(p[0], o, image);
        writer.join();
        ::close(p[0]);
        return r;
      }
      default: {
        const std::string path = dir.path("whole.eps");
        testhost::writeFile(path, file);
        return epsf_open_path(path.c_str(), o, image);
      }
    }
  }

  testhost::TempDir dir;
  int fdsBefore = 0;
  int32_t blocksBefore = 0;
};

TEST_F(CapiTest, EveryKindThroughEveryWayInReadsItsPixels) {
  for (const Source& s : sources()) {
    ASSERT_FALSE(s.file.empty()) << s.name;
    for (Way way : allWays) {
      SCOPED_TRACE(std::string(s.name) + " from " + nameOf(way));
      epsf_image* image = nullptr;
      ASSERT_EQ(open(way, s.file, &image), EPSF_OK) << epsf_last_error();
      ASSERT_NE(image, nullptr);
      epsf_info info;
      ASSERT_EQ(epsf_describe(image, &info), EPSF_OK);
      EXPECT_EQ(info.width, s.width);
      EXPECT_EQ(info.height, s.height);
      EXPECT_EQ(info.kind, s.kind);
      EXPECT_EQ(info.bits_per_sample, s.bitsPerSample);
      EXPECT_EQ(info.samples_per_pixel, s.samples);
      EXPECT_EQ(info.is_dos_eps, std::strncmp(s.name, "dos", 3) == 0 ? 1 : 0);
      // This ties the reported row size to the packed rows: the bilevel source has 5 bytes times
      // 11 rows, 55 in all.
      EXPECT_EQ(info.native_row_bytes * static_cast<uint64_t>(s.height), s.native.size());
      EXPECT_EQ(info.palette_size, static_cast<int32_t>(s.palette.size()));
      for (size_t i = 0; i < s.palette.size(); ++i)
        EXPECT_EQ(0, std::memcmp(info.palette[i], s.palette[i].data(), 3)) << "entry " << i;

      const Collected native = readAll(image, EPSF_ROWS_NATIVE);
      EXPECT_EQ(native.status, EPSF_OK) << epsf_last_error();
      EXPECT_TRUE(native.inOrder);
      EXPECT_EQ(native.rows, s.height);
      EXPECT_TRUE(native.bytes == s.native);
      // A second read, in another layout, decodes the data afresh.
      const Collected rgb = readAll(image, EPSF_ROWS_RGB8);
      EXPECT_EQ(rgb.status, EPSF_OK) << epsf_last_error();
      EXPECT_TRUE(rgb.bytes == s.rgb);
      epsf_close(image);
    }
  }
}

TEST_F(CapiTest, ByteAndGreyLayoutsWidenAndReduceSamples) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    epsf_image* image = nullptr;
    ASSERT_EQ(epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image), EPSF_OK);
    const Collected bytes = readAll(image, EPSF_ROWS_BYTES);
    const Collected grey = readAll(image, EPSF_ROWS_GREY8);
    ASSERT_EQ(bytes.status, EPSF_OK);
    ASSERT_EQ(grey.status, EPSF_OK);
    const size_t pixels = static_cast<size_t>(s.width) * static_cast<size_t>(s.height);
    EXPECT_EQ(epsf_row_bytes(image, EPSF_ROWS_BYTES), static_cast<size_t>(s.width * s.samples));
    ASSERT_EQ(bytes.bytes.size(), pixels * static_cast<size_t>(s.samples));
    ASSERT_EQ(grey.bytes.size(), pixels);
    for (size_t i = 0; i < pixels; ++i) {
      // The RGB row serves as the reference for both layouts: a widened bilevel or grey sample
      // equals any of its three channels, and the grey value is computed from all three.
      const uint8_t* rgb = &s.rgb[3 * i];
      // Bilevel and grey widen to levels (0 and 255 for 1 bit), palette
      // images keep their indices, colour keeps its samples.
      if (s.kind == EPSF_KIND_BILEVEL || s.kind == EPSF_KIND_GREY) {
        ASSERT_EQ(bytes.bytes[i], rgb[0]) << "pixel " << i;
      } else if (s.kind != EPSF_KIND_INDEXED) {
        // Pixel i starts at i * samples in both buffers, so for CMYK pixel 2 begins at byte 8.
        ASSERT_EQ(bytes.bytes[i * s.samples], s.native[i * s.samples]) << "pixel " << i;
      } else {
        ASSERT_EQ(bytes.bytes[i], s.native[i]) << "pixel " << i;
      }
      // The weights add up to 1000 and the 500 rounds to the nearest level. Pure red gives (76245
      // + 500) / 1000 = 76, and a grey pixel keeps its value, since (1000 * v + 500) / 1000 is v.
      // Palette images are weighted by their colours, not their indices.
      const uint8_t luma =
          static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
      ASSERT_EQ(grey.bytes[i], luma) << "pixel " << i;
    }
    epsf_close(image);
  }
}

TEST_F(CapiTest, ReadImageFillsTheCallersBufferAtItsStride) {
  const Source& s = sources()[2];  // RGB
  epsf_image* image = nullptr;
  ASSERT_EQ(epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image), EPSF_OK);
  // For 17 RGB pixels a row is 51 bytes and the stride 56, which leaves 5 bytes of padding that
  // must keep the fill value.
  const size_t row = static_cast<size_t>(s.width) * 3, stride = row + 5;
  Bytes buffer(stride * static_cast<size_t>(s.height), 0xAB);
  // Too short a stride or buffer is refused before anything is decoded.
  EXPECT_EQ(epsf_read_image(image, EPSF_ROWS_RGB8, buffer.data(), row - 1, buffer.size()),
            EPSF_ERR_ARGUMENT);
  // The last row needs no padding, so the smallest buffer that will do is stride * (height - 1) +
  // row: 56 * 8 + 51 = 499 bytes. The size passed is one less.
  EXPECT_EQ(epsf_read_image(image, EPSF_ROWS_RGB8, buffer.data(), stride,
                            stride * static_cast<size_t>(s.height - 1) + row - 1),
            EPSF_ERR_ARGUMENT);
  // With a stride this large, the product with the row count does not fit in size_t. The size
  // check must refuse it and not compare a wrapped, small number with the buffer size.
  EXPECT_EQ(epsf_read_image(image, EPSF_ROWS_RGB8, buffer.data(), SIZE_MAX / 2, SIZE_MAX),
            EPSF_ERR_ARGUMENT);
  // The whole buffer still holds the fill, which proves that none of the refused calls wrote to
  // it.
  EXPECT_EQ(buffer, Bytes(buffer.size(), 0xAB));
  EXPECT_EQ(epsf_read_image(image, 42, buffer.data(), stride, buffer.size()), EPSF_ERR_ARGUMENT);
  ASSERT_EQ(epsf_read_image(image, EPSF_ROWS_RGB8, buffer.data(), stride, buffer.size()), EPSF_OK);
  for (int32_t y = 0; y < s.height; ++y) {
    const uint8_t* got = buffer.data() + static_cast<size_t>(y) * stride;
    EXPECT_EQ(0, std::memcmp(got, s.rgb.data() + static_cast<size_t>(y) * row, row)) << y;
    EXPECT_EQ(got[row], 0xAB) << "padding of row " << y << " written";
  }
  epsf_close(image);
}

TEST_F(CapiTest, PixelLimitRefusesBeforeLoading) {
  const Source& s = sources()[1];
  const uint64_t pixels = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  // The limit is inclusive: this image has 29 * 13 = 377 pixels, so 376 is refused here and 377 is
  // accepted below.
  epsf_options o{sizeof(epsf_options), 0, pixels - 1};
  epsf_image* image = reinterpret_cast<epsf_image*>(&o);  // must be cleared
  EXPECT_EQ(epsf_open_memory(s.file.data(), s.file.size(), &o, &image), EPSF_ERR_TOO_LARGE);
  EXPECT_EQ(image, nullptr);
  EXPECT_NE(std::string(epsf_last_error()).find("more than the limit"), std::string::npos)
      << epsf_last_error();
  o.max_pixels = pixels;
  ASSERT_EQ(epsf_open_memory(s.file.data(), s.file.size(), &o, &image), EPSF_OK);
  epsf_close(image);
  // A caller with an older, shorter record is told so, not misread.
  o.struct_size = 4;
  EXPECT_EQ(epsf_open_memory(s.file.data(), s.file.size(), &o, &image), EPSF_ERR_ARGUMENT);
}

TEST_F(CapiTest, RowFunctionStopsTheReadAndTheImageStaysUsable) {
  const Source& s = sources()[5];  // a DOS EPS file: the stop crosses the delegation
  epsf_image* image = nullptr;
  ASSERT_EQ(epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image), EPSF_OK);
  int32_t seen = 0;
  // Without captures the lambda converts to the plain function pointer that the C interface takes,
  // so the counter travels through `user`. It stores y + 1 on each call; the expected 3 shows that
  // rows 0 to 2 arrived and none came after the stop.
  const auto stopAtThree = [](void* user, int32_t y, const uint8_t*, size_t) {
    *static_cast<int32_t*>(user) = y + 1;
    return y == 2 ? 1 : 0;
  };
  EXPECT_EQ(epsf_read(image, EPSF_ROWS_NATIVE, stopAtThree, &seen), EPSF_ERR_STOPPED);
  EXPECT_EQ(seen, 3);
  EXPECT_STRNE(epsf_last_error(), "");
  EXPECT_TRUE(readAll(image, EPSF_ROWS_NATIVE).bytes == s.native);
  // A call that succeeds clears the words left by the stopped read before it.
  EXPECT_STREQ(epsf_last_error(), "");
  epsf_close(image);
}

TEST_F(CapiTest, CallsFromInsideARowFunctionAreRefused) {
  const Source& s = sources()[5];
  epsf_image* image = nullptr;
  ASSERT_EQ(epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image), EPSF_OK);
  struct Nested {
    const Source* s;
    epsf_image* image;
    int status = 0;
  } nested{&s, image};
  // Tries a second open only in the first row, then lets the read go on. The nested call has to
  // come back with a status instead of waiting, and the outer read must still finish with success.
  const auto reenter = [](void* user, int32_t y, const uint8_t*, size_t) {
    auto* n = static_cast<Nested*>(user);
    if (y == 0) {
      epsf_image* other = nullptr;
      n->status = epsf_open_memory(n->s->file.data(), n->s->file.size(), nullptr, &other);
      if (other) epsf_close(other);
    }
    return 0;
  };
  EXPECT_EQ(epsf_read(image, EPSF_ROWS_NATIVE, reenter, &nested), EPSF_OK) << epsf_last_error();
  EXPECT_EQ(nested.status, EPSF_ERR_BUSY);
  epsf_close(image);
}

TEST_F(CapiTest, DataThatChangedSinceTheOpenIsDamagedNotMisread) {
  const std::string path = dir.path("changing.eps");
  testhost::writeFile(path, sources()[1].file);
  const int fd = ::open(path.c_str(), O_RDONLY);
  epsf_image* image = nullptr;
  ASSERT_EQ(epsf_open_fd(fd, nullptr, &image), EPSF_OK);
  ::close(fd);
  testhost::writeFile(path, sources()[2].file);  // the same file, another image
  const Collected c = readAll(image, EPSF_ROWS_NATIVE);
  // The open saw a grey image of 29 by 13 and the file now holds RGB of 17 by 9. The mismatch has
  // to be noticed before a row is handed out, hence no rows at all.
  EXPECT_EQ(c.status, EPSF_ERR_BAD_DATA);
  EXPECT_EQ(c.rows, 0);
  epsf_close(image);
}

TEST_F(CapiTest, WhatIsNotARasterEpsIsToldApart) {
  const std::string vector = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
                             "0 0 moveto 10 10 lineto stroke\nshowpage\n";
  // An empty vector may pass a null pointer with size 0, which has to count as data that is not
  // EPS. A null pointer with a size above 0 is an argument error, as checked further down.
  const struct {
    const char* what;
    Bytes data;
    int status;
  } cases[] = {
      {"empty", {}, EPSF_ERR_NOT_EPS},
      {"vector art", Bytes(vector.begin(), vector.end()), EPSF_ERR_NOT_EPS},
      {"a PNG signature", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, EPSF_ERR_NOT_EPS},
  };
  for (const auto& c : cases) {
    epsf_image* image = nullptr;
    EXPECT_EQ(epsf_open_memory(c.data.data(), c.data.size(), nullptr, &image), c.status) << c.what;
    EXPECT_EQ(image, nullptr);
    EXPECT_STRNE(epsf_last_error(), "") << c.what;
  }
  epsf_image* image = nullptr;
  EXPECT_EQ(epsf_open_memory(nullptr, 5, nullptr, &image), EPSF_ERR_ARGUMENT);
  EXPECT_EQ(epsf_open_path(nullptr, nullptr, &image), EPSF_ERR_ARGUMENT);
  EXPECT_EQ(epsf_open_path(dir.path("none.eps").c_str(), nullptr, &image), EPSF_ERR_IO);
  EXPECT_EQ(epsf_open_fd(-1, nullptr, &image), EPSF_ERR_IO);
  // Opening a folder for reading succeeds, but its bytes cannot be read as a file, so the failure
  // must come from the library as an input error.
  const int folder = ::open(dir.root().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(epsf_open_fd(folder, nullptr, &image), EPSF_ERR_IO);
  ::close(folder);
  EXPECT_EQ(epsf_read(nullptr, EPSF_ROWS_NATIVE, collect, nullptr), EPSF_ERR_ARGUMENT);
  EXPECT_EQ(epsf_describe(nullptr, nullptr), EPSF_ERR_ARGUMENT);
  epsf_close(nullptr);
}

TEST_F(CapiTest, HostileCorpusGivesAStatusAndWordsNeverACrash) {
  const std::string folder = std::string(EPS_SOURCE_DIR) + "/tests/hostile";
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  int files = 0, opened = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Also passes over "." and ".." and whatever else in the folder does not end in .eps.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".eps") != 0) continue;
    ++files;
    const Bytes data = testhost::readFile(folder + "/" + name);
    // Through memory and through a cut copy (the end of a file that never
    // arrived).
    for (size_t size : {data.size(), data.size() / 2}) {
      epsf_image* image = nullptr;
      const int r = epsf_open_memory(data.data(), size, nullptr, &image);
      if (r != EPSF_OK) {
        EXPECT_LT(r, 0) << name;
        EXPECT_STRNE(epsf_last_error(), "") << name;
        EXPECT_STRNE(epsf_status_text(r), "unknown status") << name;
        EXPECT_EQ(image, nullptr);
        continue;
      }
      ++opened;
      const Collected c = readAll(image, EPSF_ROWS_RGB8);
      if (c.status != EPSF_OK) EXPECT_STRNE(epsf_last_error(), "") << name;
      else EXPECT_EQ(c.bytes.size(), epsf_row_bytes(image, EPSF_ROWS_RGB8) * static_cast<size_t>(c.rows));
      epsf_close(image);
    }
  }
  closedir(d);
  // Without a lower bound, a folder that is empty or has moved would let the test pass without
  // having tried anything.
  EXPECT_GT(files, 30);
  EXPECT_GT(opened, 0);  // some of the corpus is readable, so reads ran too
}

// Each run on a thread of its own: the filter gives every thread its own
// delegation window, and a thread whose window could not be allocated never
// delegates again, so one run's fault must not decide the next run's result.
//
// One case the library cannot see: fltLoad analyses a text EPS file a second
// time itself and, by its design, loads from wherever that analysis stopped
// even when it failed, so a failed allocation there gives rows of the wrong
// bytes and success.  Such runs are counted, and there can be no more of
// them than the analysis makes allocations; DOS EPS files have none.
TEST_F(CapiTest, AllocationFailuresAnywhereGiveAStatus) {
  // One text file and one DOS EPS file, so that both loading paths are walked.
  for (const Source& s : {sources()[3], sources()[6]}) {
    SCOPED_TRACE(s.name);
    const bool text = s.kind != EPSF_KIND_INDEXED;
    const std::string path = dir.path("walked.eps");
    testhost::writeFile(path, s.file);
    krnResetFaults();
    // Run only for its count: with the counters cleared just before, the allocations of one
    // analysis are what krnCallCount reports next. For the DOS file the bound is set to 0, so no
    // misread at all is tolerated there.
    testhost::describeFile(path);
    const int32_t analysisAllocations = text ? krnCallCount(KRN_FAULT_ALLOC) : 0;
    krnResetFaults();
    int struckRuns = 0, misreads = 0;
    // Fails the first allocation, then the second, and so on, until a run ends before reaching
    // number n. If a full run made 40 allocations, n = 41 would be the first that is not struck
    // and the loop would stop there with 40 struck runs.
    for (int32_t n = 1; n <= 500; ++n) {
      int status = 0;
      bool struck = false, misread = false;
      std::string words;
      std::thread run([&] {
        krnResetFaults();
        krnFailNth(KRN_FAULT_ALLOC, n);
        epsf_image* image = nullptr;
        status = epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image);
        if (status == EPSF_OK) {
          const Collected c = readAll(image, EPSF_ROWS_RGB8);
          status = c.status;
          // Success with wrong pixels is kept apart from a failing status, because only this
          // outcome is held against the bound.
          misread = status == EPSF_OK && c.bytes != s.rgb;
          epsf_close(image);
        }
        words = epsf_last_error();
        // Has to be read before the reset below, which clears the count. A count of at least n
        // means the failing allocation was really asked for.
        struck = krnCallCount(KRN_FAULT_ALLOC) >= n;
        krnResetFaults();
      });
      run.join();
      // Checked after the join, so anything the filter set up for that thread must be gone as
      // well.
      EXPECT_EQ(krnLiveBlocks(), blocksBefore) << "after allocation " << n << " failed";
      // No allocation failed in this run, so it must behave like an ordinary one: success and the
      // right pixels.
      if (!struck) {
        EXPECT_EQ(status, EPSF_OK) << words;
        EXPECT_FALSE(misread);
        break;
      }
      ++struckRuns;
      misreads += misread ? 1 : 0;
      if (status != EPSF_OK) {
        EXPECT_NE(words, "") << "allocation " << n;
      }
    }
    EXPECT_GT(struckRuns, 0);
    EXPECT_LE(misreads, analysisAllocations);
  }
}

TEST_F(CapiTest, ImagesReadOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The -1 stays if a thread does not get to store its count, and then the check for 0
  // fails.
  std::vector<int> bad(sources().size(), -1);
  for (size_t i = 0; i < sources().size(); ++i) {
    threads.emplace_back([i, &bad] {
      const Source& s = sources()[i];
      int wrong = 0;
      for (int round = 0; round < 20; ++round) {
        epsf_image* image = nullptr;
        if (epsf_open_memory(s.file.data(), s.file.size(), nullptr, &image) != EPSF_OK) {
          ++wrong;
          continue;
        }
        wrong += readAll(image, EPSF_ROWS_NATIVE).bytes == s.native ? 0 : 1;
        epsf_close(image);
      }
      bad[i] = wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(bad[i], 0) << sources()[i].name;
}

TEST(CapiTexts, EveryStatusHasItsOwnText) {
  std::vector<std::string> seen;
  // Relies on the status codes being consecutive, running down from EPSF_OK to EPSF_ERR_BUSY. A
  // code added below EPSF_ERR_BUSY is not covered until this bound moves with it.
  for (int status = EPSF_OK; status >= EPSF_ERR_BUSY; --status) {
    const std::string text = epsf_status_text(status);
    EXPECT_NE(text, "unknown status") << status;
    for (const std::string& s : seen) EXPECT_NE(text, s) << status;
    seen.push_back(text);
  }
  EXPECT_STREQ(epsf_status_text(-77), "unknown status");
  // Compares the version compiled into the library with the one in the header this test was built
  // against.
  EXPECT_EQ(epsf_version(), EPSF_API_VERSION);
}

}  // namespace
