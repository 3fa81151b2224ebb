// The host's image readers and writers: what a writer writes, the reader
// gives back; files made by netpbm read the same; damaged files fail with
// words, never a crash.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "support/testhost.h"

using host::ColorModel;
using host::FileType;
using host::PixelFormat;
using testhost::Bytes;

namespace {

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;
  std::vector<Bytes> rows;
};

// Random rows whose padding bits (behind the last pixel of a packed row)
// are zero, so that rows compare whole.
Picture randomPicture(const PixelFormat& f, int32_t width, int32_t height, uint32_t seed) {
  Picture p{width, height, f, {}};
  std::mt19937 rng(seed);
  const size_t n = host::rowBytes(f, width);
  const uint64_t usedBits = static_cast<uint64_t>(width) *
                            static_cast<uint64_t>(host::samplesPerPixel(f.model)) *
                            static_cast<uint64_t>(f.bitsPerSample);
  for (int32_t y = 0; y < height; ++y) {
    Bytes row(n);
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    if (f.model == ColorModel::Indexed && f.bitsPerSample == 8)
      for (auto& b : row) b = static_cast<uint8_t>(b % f.palette.size());
    if (usedBits % 8) row[n - 1] &= static_cast<uint8_t>(0xFF00u >> (usedBits % 8));
    p.rows.push_back(std::move(row));
  }
  return p;
}

bool writePicture(const std::string& path, host::WriterSpec choice, const Picture& p,
                  std::string* error) {
  host::ImageWriter w;
  if (!host::openImageWriter(path, choice, p.width, p.height, p.format, &w)) {
    *error = w.error;
    return false;
  }
  bool ok = true;
  for (const Bytes& row : p.rows) ok = ok && w.writeRow(&w, row.data());
  ok = ok && w.finish(&w);
  if (!ok) *error = w.error;
  host::closeImageWriter(&w);
  return ok;
}

bool readPicture(const std::string& path, Picture* p, std::string* error) {
  host::ImageReader r;
  if (!host::openImageReader(path, &r, 1u << 30)) {
    *error = r.error;
    return false;
  }
  *p = Picture{r.width, r.height, r.format, {}};
  const size_t n = host::rowBytes(r.format, r.width);
  bool ok = true;
  for (int32_t y = 0; y < r.height && ok; ++y) {
    Bytes row(n);
    ok = r.readRow(&r, row.data());
    p->rows.push_back(std::move(row));
  }
  if (!ok) *error = r.error;
  host::closeImageReader(&r);
  return ok;
}

std::vector<host::PaletteEntry> somePalette(size_t n, bool withAlpha) {
  std::vector<host::PaletteEntry> pal;
  for (size_t i = 0; i < n; ++i)
    pal.push_back({static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i),
                   static_cast<uint8_t>(i * 11), static_cast<uint8_t>(withAlpha ? i * 60 : 255)});
  return pal;
}

// The rows as 8-bit RGB, so that a palette file and a grey or RGB file of
// the same pixels compare equal.
std::vector<Bytes> asRgb(const Picture& p) {
  std::vector<Bytes> out;
  for (const Bytes& row : p.rows) {
    Bytes rgb(3 * static_cast<size_t>(p.width));
    host::rowToRgb8(p.format, row.data(), p.width, rgb.data());
    out.push_back(rgb);
  }
  return out;
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// Every pixel format each writer keeps comes back unchanged from the reader.
TEST(HostImageIo, WrittenImagesReadBackUnchanged) {
  struct Case {
    const char* name;
    host::WriterSpec choice;
    PixelFormat format;
  };
  const host::WriterSpec pbm{FileType::Pnm, 'b'}, pgm{FileType::Pnm, 'g'},
      ppm{FileType::Pnm, 'p'}, png{FileType::Png, 0}, tif{FileType::Tiff, 0};
  const Case cases[] = {
      {"a.pbm", pbm, {ColorModel::Grey, 1, {}}},
      {"b.pgm", pgm, {ColorModel::Grey, 8, {}}},
      {"c.pgm", pgm, {ColorModel::Grey, 16, {}}},
      {"d.ppm", ppm, {ColorModel::Rgb, 8, {}}},
      {"e.png", png, {ColorModel::Grey, 1, {}}},
      {"f.png", png, {ColorModel::Grey, 2, {}}},
      {"g.png", png, {ColorModel::Grey, 4, {}}},
      {"h.png", png, {ColorModel::Grey, 8, {}}},
      {"i.png", png, {ColorModel::Grey, 16, {}}},
      {"j.png", png, {ColorModel::GreyAlpha, 8, {}}},
      {"k.png", png, {ColorModel::Indexed, 4, somePalette(16, true)}},
      {"l.png", png, {ColorModel::Indexed, 8, somePalette(200, false)}},
      {"m.png", png, {ColorModel::Rgb, 8, {}}},
      {"n.png", png, {ColorModel::Rgba, 16, {}}},
      {"o.tif", tif, {ColorModel::Grey, 1, {}}},
      {"p.tif", tif, {ColorModel::Grey, 4, {}}},
      {"q.tif", tif, {ColorModel::Grey, 8, {}}},
      {"r.tif", tif, {ColorModel::Grey, 16, {}}},
      {"s.tif", tif, {ColorModel::Indexed, 8, somePalette(256, false)}},
      {"t.tif", tif, {ColorModel::Rgb, 16, {}}},
      {"u.tif", tif, {ColorModel::Rgba, 8, {}}},
      {"v.tif", tif, {ColorModel::Cmyk, 8, {}}},
  };
  testhost::TempDir dir;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture in = randomPicture(c.format, 13, 7, seed++);
    std::string error;
    ASSERT_TRUE(writePicture(dir.path(c.name), c.choice, in, &error)) << error;
    Picture out;
    ASSERT_TRUE(readPicture(dir.path(c.name), &out, &error)) << error;
    EXPECT_EQ(out.width, 13);
    EXPECT_EQ(out.height, 7);
    EXPECT_EQ(out.format.model, c.format.model);
    EXPECT_EQ(out.format.bitsPerSample, c.format.bitsPerSample);
    EXPECT_EQ(out.rows, in.rows);
    if (c.format.model == ColorModel::Indexed) {
      ASSERT_GE(out.format.palette.size(), c.format.palette.size());
      for (size_t i = 0; i < c.format.palette.size(); ++i) {
        EXPECT_EQ(out.format.palette[i].red, c.format.palette[i].red);
        EXPECT_EQ(out.format.palette[i].alpha, c.format.palette[i].alpha);
      }
    }
  }
}

// Outputs of several megabytes are written by a thread that takes whole
// buffers while the rows go on: the file must hold every byte in order
// (PNM and raw rows alike), a write failing on that thread must stop the
// rows with the system's words, and a writer closed half-way must have
// written nothing but a front part of the file.
TEST(HostImageIo, LargeOutputsWrittenBehindTheRows) {
  testhost::TempDir dir;
  const PixelFormat grey{ColorModel::Grey, 8, {}};
  // 6 MB: past the size at which the writer thread starts, and not a whole
  // number of buffers, so the last one is partial.
  const Picture in = randomPicture(grey, 2999, 2001, 77);
  Bytes all;
  for (const Bytes& row : in.rows) all.insert(all.end(), row.begin(), row.end());
  std::string error;
  ASSERT_TRUE(writePicture(dir.path("big.pgm"), {FileType::Pnm, 'g'}, in, &error)) << error;
  Picture back;
  ASSERT_TRUE(readPicture(dir.path("big.pgm"), &back, &error)) << error;
  EXPECT_TRUE(back.rows == in.rows);
  ASSERT_TRUE(writePicture(dir.path("big.bin"), {FileType::Raw, 0}, in, &error)) << error;
  EXPECT_TRUE(testhost::readFile(dir.path("big.bin")) == all);

  // A pipe nobody reads: the thread's write fails with EPIPE, and the rows
  // learn of it within a few buffers (three of 1 MiB here), long before
  // the last row.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  for (const host::WriterSpec choice : {host::WriterSpec{FileType::Pnm, 'g'},
                                        host::WriterSpec{FileType::Raw, 0}}) {
    host::ImageWriter w;
    ASSERT_TRUE(host::openImageWriterOn(fds[1], "pipe", choice, in.width, in.height, grey, &w))
        << w.error;
    int32_t y = 0;
    while (y < in.height && w.writeRow(&w, in.rows[static_cast<size_t>(y)].data())) ++y;
    EXPECT_LT(y, in.height * 2 / 3);
    EXPECT_EQ(w.error, "Broken pipe");
    EXPECT_FALSE(w.finish(&w));
    EXPECT_EQ(w.error, "cannot write: Broken pipe");
    host::closeImageWriter(&w);
  }
  close(fds[1]);
  sigaction(SIGPIPE, &old, nullptr);

  // Closed without finishing, after 3.5 MB of rows: whatever reached the
  // file is the front of those rows, nothing of a buffer being refilled.
  const int fd = open(dir.path("half.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  host::ImageWriter w;
  ASSERT_TRUE(host::openImageWriterOn(fd, "half.bin", {FileType::Raw, 0}, in.width, in.height,
                                      grey, &w));
  const size_t rows = 3500000 / static_cast<size_t>(in.width);
  for (size_t y = 0; y < rows; ++y) ASSERT_TRUE(w.writeRow(&w, in.rows[y].data())) << w.error;
  host::closeImageWriter(&w);
  close(fd);
  const Bytes half = testhost::readFile(dir.path("half.bin"));
  EXPECT_LE(half.size(), rows * static_cast<size_t>(in.width));
  EXPECT_EQ(half.size() % (size_t{1} << 20), 0u);
  EXPECT_TRUE(std::equal(half.begin(), half.end(), all.begin()));
}

// A PGM with 4-bit samples is written with maximum 15 and read back scaled
// to 8 bits, as any PGM of another maximum is.
TEST(HostImageIo, PnmMaximumsOtherThan255AreScaled) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("m15.pgm"), std::string("P5\n3 1\n15\n\x00\x0F\x07", 13));
  testhost::writeFile(dir.path("m1000.pgm"),
                      std::string("P5 2 1 1000 \x03\xE8\x01\xF4", 16));
  testhost::writeFile(dir.path("comment.pgm"), std::string("P5\n# made by hand\n2 1\n255\nAB"));
  Picture p;
  std::string error;
  ASSERT_TRUE(readPicture(dir.path("m15.pgm"), &p, &error)) << error;
  EXPECT_EQ(p.rows[0], (Bytes{0, 255, 119}));
  ASSERT_TRUE(readPicture(dir.path("m1000.pgm"), &p, &error)) << error;
  EXPECT_EQ(p.format.bitsPerSample, 16);
  EXPECT_EQ(p.rows[0], (Bytes{0xFF, 0xFF, 0x80, 0x00}));  // 1000 and 500 of 1000
  ASSERT_TRUE(readPicture(dir.path("comment.pgm"), &p, &error)) << error;
  EXPECT_EQ(p.rows[0], (Bytes{'A', 'B'}));
}

// The files netpbm makes read like ours, and netpbm reads ours back to the
// same pixels: the PNG and TIFF paths agree with an independent decoder.
TEST(HostImageIo, AgreesWithNetpbm) {
  if (!haveTool("pnmtopng") || !haveTool("pngtopnm") || !haveTool("pnmtotiff") ||
      !haveTool("tifftopnm"))
    GTEST_SKIP() << "netpbm is not installed";
  testhost::TempDir dir;
  const Picture grey = randomPicture({ColorModel::Grey, 8, {}}, 31, 9, 5);
  const Picture rgb = randomPicture({ColorModel::Rgb, 8, {}}, 17, 5, 6);
  std::string error;
  ASSERT_TRUE(writePicture(dir.path("g.pgm"), {FileType::Pnm, 'g'}, grey, &error));
  ASSERT_TRUE(writePicture(dir.path("c.ppm"), {FileType::Pnm, 'p'}, rgb, &error));
  const std::string q = " 2>/dev/null";
  for (const char* name : {"g", "c"}) {
    const std::string n = dir.path(name), pnm = n + (name[0] == 'g' ? ".pgm" : ".ppm");
    ASSERT_EQ(std::system(("pnmtopng " + pnm + " > " + n + ".ext.png" + q).c_str()), 0);
    ASSERT_EQ(std::system(("pnmtotiff " + pnm + " > " + n + ".ext.tif" + q).c_str()), 0);
    const Picture& expected = name[0] == 'g' ? grey : rgb;
    for (const char* ext : {".ext.png", ".ext.tif"}) {
      Picture p;
      ASSERT_TRUE(readPicture(n + ext, &p, &error)) << ext << ": " << error;
      // netpbm may choose a palette for few colours: compare the colours.
      EXPECT_EQ(asRgb(p), asRgb(expected)) << name << ext;
    }
    // Ours, read by netpbm, gives the same PNM bytes.
    ASSERT_TRUE(writePicture(n + ".our.png", {FileType::Png, 0}, expected, &error));
    ASSERT_TRUE(writePicture(n + ".our.tif", {FileType::Tiff, 0}, expected, &error));
    ASSERT_EQ(std::system(("pngtopnm " + n + ".our.png > " + n + ".1.pnm" + q).c_str()), 0);
    ASSERT_EQ(std::system(("tifftopnm " + n + ".our.tif > " + n + ".2.pnm" + q).c_str()), 0);
    EXPECT_EQ(testhost::readFile(n + ".1.pnm"), testhost::readFile(pnm));
    EXPECT_EQ(testhost::readFile(n + ".2.pnm"), testhost::readFile(pnm));
  }
}

TEST(HostImageIo, DamagedFilesFailWithWords) {
  testhost::TempDir dir;
  const Picture pic = randomPicture({ColorModel::Rgb, 8, {}}, 40, 30, 9);
  std::string error;
  ASSERT_TRUE(writePicture(dir.path("whole.png"), {FileType::Png, 0}, pic, &error));
  ASSERT_TRUE(writePicture(dir.path("whole.tif"), {FileType::Tiff, 0}, pic, &error));
  const Bytes png = testhost::readFile(dir.path("whole.png"));
  const Bytes tif = testhost::readFile(dir.path("whole.tif"));

  struct Case {
    const char* name;
    Bytes bytes;
    bool opens;  // the header is whole; a row read must then fail
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // A PNG header alone declaring a 100,000,000-pixel RGBA row of 16-bit
  // samples: 800 MB a row, refused before any row buffer is made.
  Bytes wide = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                0x05, 0xF5, 0xE1, 0x00, 0, 0, 0, 1, 16, 6, 0, 0, 0};
  const uLong crc = crc32(0, wide.data() + 12, 17);
  for (int shift = 24; shift >= 0; shift -= 8) wide.push_back(static_cast<uint8_t>(crc >> shift));
  for (uint8_t b : Bytes{0, 0, 0, 10, 'I', 'D', 'A', 'T'}) wide.push_back(b);  // libpng stops here
  {
    testhost::writeFile(dir.path("wide.png"), wide);
    host::ImageReader r;
    EXPECT_FALSE(host::openImageReader(dir.path("wide.png"), &r, 1u << 30));
    EXPECT_NE(r.error.find("has rows longer than this tool reads"), std::string::npos) << r.error;
  }
  const Case cases[] = {
      {"wide.png", wide, false},
      {"empty.png", {}, false},
      {"png-header-only.png", cut(png, 20), false},
      {"png-cut.png", cut(png, png.size() / 2), true},
      {"tif-cut.tif", cut(tif, 300), false},
      {"pgm-huge.pgm", text("P5\n4294967296 1\n255\n"), false},
      {"pgm-zero.pgm", text("P5\n0 5\n255\n"), false},
      {"pgm-maxval.pgm", text("P5\n1 1\n65536\n"), false},
      {"pgm-cut.pgm", text("P5\n4 4\n255\nabcdef"), true},
      {"ascii.pgm", text("P2\n1 1\n255\n7\n"), false},
      {"not-image.png", text("hello, world"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhost::writeFile(dir.path(c.name), c.bytes);
    host::ImageReader r;
    const bool opened = host::openImageReader(dir.path(c.name), &r, 1u << 30);
    EXPECT_EQ(opened, c.opens) << r.error;
    if (!opened) {
      EXPECT_FALSE(r.error.empty());
      continue;
    }
    std::vector<uint8_t> row(host::rowBytes(r.format, r.width));
    bool failed = false;
    for (int32_t y = 0; y < r.height && !failed; ++y) failed = !r.readRow(&r, row.data());
    EXPECT_TRUE(failed);
    EXPECT_FALSE(r.error.empty());
    host::closeImageReader(&r);
  }
}

TEST(HostImageIo, WriterFormatKeepsWhatTheTypeCanHold) {
  struct Case {
    host::WriterSpec choice;
    PixelFormat source;
    ColorModel model;
    int32_t bits;
    char kind;  // PNM kind chosen
  };
  const PixelFormat grey1{ColorModel::Grey, 1, {}}, grey4{ColorModel::Grey, 4, {}},
      rgb{ColorModel::Rgb, 8, {}}, cmyk{ColorModel::Cmyk, 8, {}},
      greyPal{ColorModel::Indexed, 8, {{5, 5, 5, 255}, {9, 9, 9, 255}}};
  const Case cases[] = {
      {{FileType::Pnm, 0}, grey1, ColorModel::Grey, 1, 'b'},
      {{FileType::Pnm, 0}, grey4, ColorModel::Grey, 4, 'g'},
      {{FileType::Pnm, 0}, greyPal, ColorModel::Grey, 8, 'g'},
      {{FileType::Pnm, 0}, cmyk, ColorModel::Rgb, 8, 'p'},
      {{FileType::Pnm, 'g'}, grey1, ColorModel::Grey, 1, 'g'},
      {{FileType::Pnm, 'g'}, rgb, ColorModel::Grey, 8, 'g'},
      {{FileType::Pnm, 'p'}, grey4, ColorModel::Rgb, 8, 'p'},
      {{FileType::Png, 0}, grey1, ColorModel::Grey, 1, 0},
      {{FileType::Png, 0}, cmyk, ColorModel::Rgb, 8, 0},
      {{FileType::Tiff, 0}, cmyk, ColorModel::Cmyk, 8, 0},
      {{FileType::Tiff, 0}, grey1, ColorModel::Grey, 1, 0},
  };
  for (const Case& c : cases) {
    host::WriterSpec choice = c.choice;
    PixelFormat target;
    std::string error;
    ASSERT_TRUE(host::writerFormatFor(&choice, c.source, &target, &error)) << error;
    EXPECT_EQ(target.model, c.model);
    EXPECT_EQ(target.bitsPerSample, c.bits);
    EXPECT_EQ(choice.pnmKind, c.kind);
  }
  host::WriterSpec pbm{FileType::Pnm, 'b'};
  PixelFormat target;
  std::string error;
  EXPECT_FALSE(host::writerFormatFor(&pbm, rgb, &target, &error));
  EXPECT_NE(error.find("1-bit"), std::string::npos);
}
