// End to end through build/bin/epsfilter: round trips through EPS, TIFF
// in and out, clear messages and statuses for bad inputs, batches with a
// bad file, the overwrite protection and the temporary-file rename, and
// info's JSON parsed back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "host/kindrows.h"
#include "support/filterhost.h"
#include "support/testhost.h"
#include "support/toolrun.h"

using host::ColorModel;
using host::FileType;
using host::PixelFormat;
using testhost::Bytes;

namespace {

using testhost::ToolRun;

const std::string& TOOL = testhost::toolPath();

// Runs the tool in `dir` under a time limit (a hang fails with status
// 124), after the shell commands of `prelude` (such as a ulimit).
ToolRun run(const testhost::TempDir& dir, const std::string& args,
            const std::string& prelude = "") {
  return testhost::runTool(dir, args, prelude);
}

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;
  std::vector<Bytes> rows;
};

void writePicture(const std::string& path, const Picture& p) {
  host::WriterSpec choice = host::writerSpecFromName(path);
  PixelFormat target;
  std::string error;
  ASSERT_TRUE(host::writerFormatFor(&choice, p.format, &target, &error)) << error;
  host::ImageWriter w;
  ASSERT_TRUE(host::openImageWriter(path, choice, p.width, p.height, p.format, &w)) << w.error;
  for (const Bytes& row : p.rows) ASSERT_TRUE(w.writeRow(&w, row.data())) << w.error;
  ASSERT_TRUE(w.finish(&w)) << w.error;
  host::closeImageWriter(&w);
}

Picture readPicture(const std::string& path) {
  Picture p;
  host::ImageReader r;
  EXPECT_TRUE(host::openImageReader(path, &r, 1u << 30)) << path << ": " << r.error;
  if (!r.readRow) return p;
  p = Picture{r.width, r.height, r.format, {}};
  for (int32_t y = 0; y < r.height; ++y) {
    Bytes row(host::rowBytes(r.format, r.width));
    EXPECT_TRUE(r.readRow(&r, row.data())) << r.error;
    p.rows.push_back(row);
  }
  host::closeImageReader(&r);
  return p;
}

Picture randomPicture(PixelFormat f, int32_t w, int32_t h, uint32_t seed) {
  Picture p{w, h, std::move(f), {}};
  std::mt19937 rng(seed);
  const size_t n = host::rowBytes(p.format, w);
  for (int32_t y = 0; y < h; ++y) {
    Bytes row(n);
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    if (p.format.model == ColorModel::Indexed)
      for (auto& b : row) b = static_cast<uint8_t>(b % p.format.palette.size());
    p.rows.push_back(row);
  }
  return p;
}

// The grey each source pixel must become.
std::vector<Bytes> greyOf(const Picture& p) {
  std::vector<Bytes> g;
  for (const Bytes& row : p.rows) {
    Bytes out(static_cast<size_t>(p.width));
    host::rowToGrey8(p.format, row.data(), p.width, out.data());
    g.push_back(out);
  }
  return g;
}

// The rows each source becomes in the kind it is saved in by default.
std::vector<Bytes> kindRowsOf(const Picture& p) {
  const epswrite::EpsKind kind = host::kindOfFormat(p.format);
  host::KindConverter converter;
  EXPECT_TRUE(host::openKindConverter(&converter, p.format, kind, p.width));
  std::vector<Bytes> rows;
  for (const Bytes& row : p.rows) {
    Bytes out(epswrite::kindRowBytes(kind, p.width));
    host::convertRow(&converter, row.data(), p.width, out.data());
    rows.push_back(out);
  }
  return rows;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A small JSON reader for what info --json prints: an array of objects
// whose values are strings, numbers and booleans, and arrays kept as text.
using JsonObject = std::map<std::string, std::string>;
bool parseJson(const std::string& text, std::vector<JsonObject>* out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto str = [&](std::string* s) {
    if (text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        if (text[i] == 'u') {
          if (i + 4 >= text.size()) return false;
          s->push_back(static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16)));
          i += 4;
          continue;
        }
      }
      s->push_back(text[i]);
    }
    return i++ < text.size();
  };
  ws();
  if (text[i++] != '[') return false;
  for (ws(); i < text.size() && text[i] != ']';) {
    if (text[i++] != '{') return false;
    JsonObject o;
    for (ws(); text[i] != '}';) {
      std::string key, value;
      if (!str(&key)) return false;
      ws();
      if (text[i++] != ':') return false;
      ws();
      if (text[i] == '"') {
        if (!str(&value)) return false;
      } else if (text[i] == '[' || text[i] == '{') {
        // A nested value (info's "images") is kept as its raw text.
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
          const char c = text[i];
          value.push_back(c);
          if (inString) {
            if (c == '\\' && i + 1 < text.size()) value.push_back(text[++i]);
            else if (c == '"') inString = false;
          } else if (c == '"') {
            inString = true;
          } else if (c == '[' || c == '{') {
            ++depth;
          } else if ((c == ']' || c == '}') && --depth == 0) {
            ++i;
            break;
          }
        }
        if (depth != 0) return false;
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && !std::isspace(static_cast<unsigned char>(text[i])))
          value.push_back(text[i++]);
      }
      o[key] = value;
      ws();
      if (text[i] == ',') ++i;
      ws();
    }
    ++i;
    out->push_back(o);
    ws();
    if (text[i] == ',') ++i;
    ws();
  }
  return i < text.size();
}

}  // namespace

// PNG -> EPS -> PNG.  By default each source keeps its kind: 8-bit grey and
// 1-bit exactly, RGB and palettes as their colours, 16 bits rounded to 8,
// alpha over white.  With --grey (the filter module's own writer): 8-bit
// grey exactly, RGB and palette sources as their grey, 1-bit as black and
// white.
TEST(Cli, PngRoundTripsThroughEps) {
  testhost::TempDir dir;
  std::vector<host::PaletteEntry> palette;
  for (int i = 0; i < 16; ++i)
    palette.push_back({static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9),
                       static_cast<uint8_t>(i * 3), 255});
  const Picture sources[] = {
      randomPicture({ColorModel::Grey, 8, {}}, 61, 17, 1),
      randomPicture({ColorModel::Rgb, 8, {}}, 33, 9, 2),
      randomPicture({ColorModel::Indexed, 4, palette}, 21, 6, 3),
      randomPicture({ColorModel::Grey, 1, {}}, 19, 5, 4),
      randomPicture({ColorModel::Rgba, 16, {}}, 7, 3, 5),
  };
  int n = 0;
  for (const Picture& src : sources) {
    const std::string name = "src" + std::to_string(n++);
    SCOPED_TRACE(name);
    writePicture(dir.path(name + ".png"), src);
    for (const bool grey : {true, false}) {
      ToolRun r = run(dir, std::string("save ") + (grey ? "--grey " : "") + name + ".png " +
                               name + ".eps -f");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      r = run(dir, "load -f " + name + ".eps " + name + ".back.png");
      ASSERT_EQ(r.status, 0) << r.err;
      const Picture back = readPicture(dir.path(name + ".back.png"));
      EXPECT_EQ(back.width, src.width);
      if (grey) {
        EXPECT_EQ(back.format.model, ColorModel::Grey);
        EXPECT_EQ(back.format.bitsPerSample, 8);
        EXPECT_EQ(back.rows, greyOf(src));
        continue;
      }
      const epswrite::EpsKind kind = host::kindOfFormat(src.format);
      EXPECT_EQ(back.format.model, kind == epswrite::EpsKind::Rgb ? ColorModel::Rgb : ColorModel::Grey);
      EXPECT_EQ(back.format.bitsPerSample, kind == epswrite::EpsKind::Bilevel ? 1 : 8);
      EXPECT_EQ(back.rows, kindRowsOf(src));
    }
  }
}

// A 1-bit EPS stays 1-bit in PNG and TIFF; PBM inverts to its 1 = black;
// CMYK rows become CMYK TIFF and RGB PNG.
TEST(Cli, LoadKeepsBitsAndColourWhereTheTypeCan) {
  testhost::TempDir dir;
  auto eps = [&](const char* name, int w, int h, const char* bitsOp, const char* hex) {
    testhost::writeFile(dir.path(name),
                        "%!PS-Adobe-3.0 EPSF-3.0\n/picstr 64 string def\n" + std::to_string(w) +
                            " " + std::to_string(h) + " " + bitsOp + "\n" + hex + "\nshowpage\n");
  };
  eps("one.eps", 9, 2, "1 [9 0 0 2 0 0] {currentfile picstr readhexstring pop} image",
      "FF80A500");
  eps("cmyk.eps", 2, 1,
      "8 [2 0 0 1 0 0] {currentfile picstr readhexstring pop} false 4 colorimage",
      "FF000000000000FF");
  for (const char* out : {"one.png", "one.tif", "one.pbm", "cmyk.tif", "cmyk.png", "cmyk.ppm"}) {
    const std::string in = std::string(out).substr(0, std::string(out).find('.')) + ".eps";
    const ToolRun r = run(dir, "load " + in + " " + out);
    ASSERT_EQ(r.status, 0) << out << ": " << r.err;
  }
  for (const char* out : {"one.png", "one.tif", "one.pbm"}) {
    const Picture p = readPicture(dir.path(out));
    EXPECT_EQ(p.format.model, ColorModel::Grey) << out;
    EXPECT_EQ(p.format.bitsPerSample, 1) << out;
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0][0], 0xFF) << out;
    EXPECT_EQ(p.rows[1], (Bytes{0xA5, 0x00})) << out;
  }
  EXPECT_EQ(testhost::readFile(dir.path("one.pbm")),
            (Bytes{'P', '4', '\n', '9', ' ', '2', '\n', 0x00, 0x00, 0x5A, 0x80}));
  const Picture tif = readPicture(dir.path("cmyk.tif"));
  EXPECT_EQ(tif.format.model, ColorModel::Cmyk);
  EXPECT_EQ(tif.rows, (std::vector<Bytes>{{255, 0, 0, 0, 0, 0, 0, 255}}));
  for (const char* out : {"cmyk.png", "cmyk.ppm"}) {
    const Picture rgb = readPicture(dir.path(out));
    EXPECT_EQ(rgb.format.model, ColorModel::Rgb) << out;
    EXPECT_EQ(rgb.rows, (std::vector<Bytes>{{0, 255, 255, 0, 0, 0}})) << out;
  }
  // --raw: the rows exactly as delivered.
  ToolRun r = run(dir, "load --raw one.eps rows.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testhost::readFile(dir.path("rows.bin")), (Bytes{0xFF, 0x80, 0xA5, 0x00}));
  // A PBM holds only 1-bit images.
  r = run(dir, "load cmyk.eps cmyk.pbm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "cmyk.pbm: a PBM file holds 1-bit images only")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("cmyk.pbm")));
}

TEST(Cli, TiffInAndOut) {
  testhost::TempDir dir;
  const Picture grey = randomPicture({ColorModel::Grey, 8, {}}, 45, 11, 7);
  const Picture rgb = randomPicture({ColorModel::Rgb, 16, {}}, 12, 4, 8);
  writePicture(dir.path("g.tif"), grey);
  writePicture(dir.path("c.tif"), rgb);
  for (const char* name : {"g", "c"}) {
    for (const bool toGrey : {true, false}) {
      ToolRun r = run(dir, std::string("save -f ") + (toGrey ? "--grey " : "") + name + ".tif " +
                               name + ".eps");
      ASSERT_EQ(r.status, 0) << r.err;
      r = run(dir, std::string("load -f ") + name + ".eps " + name + ".back.tif");
      ASSERT_EQ(r.status, 0) << r.err;
      const Picture back = readPicture(dir.path(std::string(name) + ".back.tif"));
      const Picture& src = name[0] == 'g' ? grey : rgb;
      EXPECT_EQ(back.rows, toGrey ? greyOf(src) : kindRowsOf(src)) << name;
    }
  }
}

TEST(Cli, BadInputsGetClearWordsAndFailure) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("empty.eps"), std::string());
  testhost::writeFile(dir.path("text.eps"), std::string("just some words, no PostScript\n"));
  testhost::writeFile(dir.path("wide.eps"),
                      std::string("%!PS-Adobe-3.0 EPSF-3.0\n/picstr 1 string def\n"
                                  "100000000 1 8 [1 0 0 1 0 0] "
                                  "{currentfile picstr readhexstring pop} image\n00\n"));
  ASSERT_EQ(mkfifo(dir.path("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.path("pipe.eps").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("folder.eps"));
  struct Case {
    const char* args;
    const char* words;
  };
  const Case cases[] = {
      {"info missing.eps", "missing.eps: No such file or directory"},
      {"info empty.eps", "empty.eps: is empty: not an EPS raster image this filter can read"},
      {"info text.eps", "text.eps: not an EPS raster image this filter can read"},
      {"load missing.eps out.png", "missing.eps: No such file or directory"},
      {"load empty.eps out.png", "empty.eps: is empty"},
      {"load text.eps out.png", "text.eps: not an EPS raster image this filter can read"},
      {"load text.eps out.gif", "out.gif: cannot write this type"},
      {"load wide.eps out.png", "wide.eps: the image is 100000000 pixels wide, wider than"},
      {"save missing.png out.eps", "missing.png: No such file or directory"},
      {"save empty.eps out.eps", "empty.eps: is empty"},
      {"save text.eps out.eps", "text.eps: is not a PNM, PNG or TIFF image"},
      // A FIFO with no writer, a device and a folder are refused at once (a
      // hang would end in the time limit's status 124).
      {"save pipe.png out.eps", "pipe.png: is a pipe (FIFO), not a regular file"},
      {"load pipe.eps out.png", "pipe.eps: is a pipe (FIFO), not a regular file"},
      {"info pipe.eps", "pipe.eps: is a pipe (FIFO), not a regular file"},
      {"save /dev/zero out.eps", "/dev/zero: is a device, not a regular file"},
      {"load /dev/zero out.png", "/dev/zero: is a device, not a regular file"},
      {"load folder.eps out.png", "folder.eps: is a folder, not a file"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_TRUE(contains(r.err, c.words)) << c.args << ": " << r.err;
    EXPECT_FALSE(testhost::fileExists(dir.path("out.png")));
    EXPECT_FALSE(testhost::fileExists(dir.path("out.eps")));
  }
  // Nothing half-written is left behind: no temporary files.
  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

  const Case usage[] = {
      {"load onlyone.eps", "load takes an input and an output"},
      {"frobnicate", "unknown command"},
      {"load -j 0 a b", "-j takes a number"},
      {"info --max-pixels x a.eps", "--max-pixels takes a positive number"},
  };
  for (const Case& c : usage) {
    const ToolRun r = run(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_TRUE(contains(r.err, c.words)) << c.args << ": " << r.err;
  }
}

TEST(Cli, PixelLimitRefusesLoadsAndSaves) {
  testhost::TempDir dir;
  writePicture(dir.path("p.png"), randomPicture({ColorModel::Grey, 8, {}}, 20, 10, 9));
  ASSERT_EQ(run(dir, "save p.png p.eps").status, 0);
  ToolRun r = run(dir, "load --max-pixels 199 p.eps q.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "p.eps: the image has 20 x 10 pixels, more than the limit of 199"))
      << r.err;
  r = run(dir, "save --max-pixels 199 p.png q.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "p.png: the image has 20 x 10 pixels")) << r.err;
  EXPECT_EQ(run(dir, "load --max-pixels 200 p.eps q.png").status, 0);
}

// A file that declares a huge image is refused by the default limit before
// any decoding: the tool answers at once instead of writing gigapixels.
TEST(Cli, HostileDeclaredSizeIsRefusedAtOnce) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("huge.eps"),
                      std::string("%!PS-Adobe-3.0 EPSF-3.0\n/picstr 1 string def\n"
                                  "100000 2147483647 8 [1 0 0 1 0 0] "
                                  "{currentfile picstr readhexstring pop} image\n00\n"));
  const ToolRun r = run(dir, "load huge.eps huge.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "more than the limit of 1000000000")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("huge.png")));
}

TEST(Cli, BatchReportsTheBadFileAndGoesOn) {
  testhost::TempDir dir;
  std::vector<Picture> pics;
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    pics.push_back(randomPicture({ColorModel::Grey, 8, {}}, 10 + i, 4, static_cast<uint32_t>(20 + i)));
    writePicture(dir.path("p" + std::to_string(i) + ".png"), pics.back());
    inputs += " p" + std::to_string(i) + ".png";
  }
  testhost::writeFile(dir.path("bad.png"), std::string("\x89PNG\r\n\x1a\n broken", 16));
  ToolRun r = run(dir, "save -j 3 -o eps" + inputs + " bad.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "bad.png: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "6 of 7 files saved, 1 failed")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("eps/bad.eps")));

  r = run(dir, "load -q -o back -t pgm eps/*.eps");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // -q: no summary
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(readPicture(dir.path("back/p" + std::to_string(i) + ".pgm")).rows,
              pics[static_cast<size_t>(i)].rows);

  // Two inputs that would make the same output are refused up front.
  r = run(dir, "save -o eps2 p0.png eps/p0.eps");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "both be written to")) << r.err;
}

TEST(Cli, ExistingFilesAreKeptUnlessForcedAndFailuresKeepThem) {
  testhost::TempDir dir;
  writePicture(dir.path("a.png"), randomPicture({ColorModel::Grey, 8, {}}, 8, 8, 30));
  testhost::writeFile(dir.path("a.eps"), std::string("precious"));
  ToolRun r = run(dir, "save a.png a.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "a.eps: already exists (use --force to replace it)")) << r.err;
  EXPECT_EQ(testhost::toText(testhost::readFile(dir.path("a.eps"))), "precious");

  // A save that fails half-way with --force leaves the old file as it was:
  // the PNG's data end after its header.
  const Bytes png = testhost::readFile(dir.path("a.png"));
  testhost::writeFile(dir.path("cut.png"), Bytes(png.begin(), png.begin() + 60));
  r = run(dir, "save --force cut.png a.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "cut.png: ")) << r.err;
  EXPECT_EQ(testhost::toText(testhost::readFile(dir.path("a.eps"))), "precious");

  // A load likewise.
  testhost::writeFile(dir.path("b.png"), std::string("mine"));
  ASSERT_EQ(run(dir, "save --force a.png a.eps").status, 0);
  r = run(dir, "load a.eps b.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testhost::toText(testhost::readFile(dir.path("b.png"))), "mine");
  ASSERT_EQ(run(dir, "load -f a.eps b.png").status, 0);
  EXPECT_EQ(readPicture(dir.path("b.png")).width, 8);

  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// True once process `pid` holds an output file that has no name yet (an
// O_TMPFILE file shows in /proc as "FOLDER/#INODE (deleted)").
bool holdsUnnamedOutput(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind(folder + "/#", 0) == 0 || target.find(folder + "/.epsfilter-") == 0)
      return true;
  }
  return false;
}

namespace {

// Starts `epsfilter COMMAND IN OUT` with its output and messages thrown
// away, for a test that signals it; the child's pid, or -1.
pid_t startQuietly(const char* command, const std::string& in, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(TOOL.c_str(), "epsfilter", command, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

// A save ended by any signal that ends a process leaves no file and no
// target behind; SIGPIPE and SIGXFSZ are ignored, so the save completes.
TEST(Cli, SignalledSaveLeavesNothingBehind) {
  testhost::TempDir dir;
  // A sparse 20000 x 20000 PGM: a header and 400 MB of zeros that take no
  // disk, long enough to save that the signal comes in the middle.
  const std::string header = "P5\n20000 20000\n255\n";
  const std::string pgm = dir.path("big.pgm");
  testhost::writeFile(pgm, header);
  ASSERT_EQ(truncate(pgm.c_str(), static_cast<off_t>(header.size()) + 20000LL * 20000LL), 0);
  const std::string eps = dir.path("big.eps");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(eps);
    const pid_t pid = startQuietly("save", pgm, eps);
    ASSERT_GE(pid, 0);
    for (int i = 0; i < 1000 && !holdsUnnamedOutput(pid, dir.root()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(holdsUnnamedOutput(pid, dir.root()));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (sig == SIGPIPE || sig == SIGXFSZ) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(testhost::fileExists(eps));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_FALSE(testhost::fileExists(eps));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.root()))
      EXPECT_TRUE(e.path() == pgm || e.path() == eps) << "left behind: " << e.path();
  }
}

// Bytes written so far to the unnamed output process `pid` holds, or -1.
long long unnamedOutputBytes(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    if (target.rfind(folder + "/#", 0) == 0 && stat(e.path().c_str(), &st) == 0)
      return static_cast<long long>(st.st_size);
  }
  return -1;
}

// A load whose output is being written by the writer thread, ended by a
// signal, dies by that signal and leaves nothing; SIGPIPE and SIGXFSZ are
// ignored there too, and the load completes.
TEST(Cli, SignalledLoadLeavesNothingBehind) {
  testhost::TempDir dir;
  const std::string header = "P5\n8000 8000\n255\n";
  const std::string pgm = dir.path("big.pgm");
  testhost::writeFile(pgm, header);
  ASSERT_EQ(truncate(pgm.c_str(), static_cast<off_t>(header.size()) + 8000LL * 8000LL), 0);
  const std::string eps = dir.path("big.eps");
  ASSERT_EQ(run(dir, "save big.pgm big.eps").status, 0);
  const std::string out = dir.path("out.pgm");
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(out);
    const pid_t pid = startQuietly("load", eps, out);
    ASSERT_GE(pid, 0);
    // Two buffers out: the writer thread runs.
    for (int i = 0; i < 2000 && unnamedOutputBytes(pid, dir.root()) < (2 << 20); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (sig == SIGPIPE) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(std::filesystem::file_size(out), header.size() + 8000u * 8000u);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_FALSE(testhost::fileExists(out));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.root()))
      EXPECT_TRUE(e.path() == pgm || e.path() == eps || e.path() == out)
          << "left behind: " << e.path();
  }
}

TEST(Cli, InfoJsonParsesBack) {
  testhost::TempDir dir;
  writePicture(dir.path("a.png"), randomPicture({ColorModel::Grey, 8, {}}, 61, 3, 40));
  ASSERT_EQ(run(dir, "save a.png a.eps").status, 0);
  testhost::writeFile(dir.path("q\"uote.eps"), std::string("%!PS\nnothing\n"));
  const ToolRun r = run(dir, "info --json a.eps 'q\"uote.eps'");
  EXPECT_EQ(r.status, 1);
  std::vector<JsonObject> objects;
  ASSERT_TRUE(parseJson(r.out, &objects)) << r.out;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["file"], "a.eps");
  EXPECT_EQ(objects[0]["ok"], "true");
  EXPECT_EQ(objects[0]["format"], "16");
  EXPECT_EQ(objects[0]["width"], "61");
  EXPECT_EQ(objects[0]["height"], "3");
  EXPECT_EQ(objects[0]["bitsPerPixel"], "8");
  EXPECT_EQ(objects[0]["imageSize"], "192");  // 64 bytes a row, 4-byte padded
  EXPECT_EQ(objects[0]["compression"], "None");
  EXPECT_EQ(objects[1]["file"], "q\"uote.eps");
  EXPECT_EQ(objects[1]["ok"], "false");
  EXPECT_EQ(objects[1]["error"], "not an EPS raster image this filter can read");

  const ToolRun table = run(dir, "info a.eps");
  EXPECT_EQ(table.status, 0);
  EXPECT_TRUE(contains(table.out, "a.eps  EPS")) << table.out;
  EXPECT_TRUE(contains(table.out, "None")) << table.out;
}

// DOS EPS files made by epstool describe and load like any other.
TEST(Cli, DosEpsThroughItsPreview) {
  if (std::system("command -v epstool >/dev/null 2>&1 && command -v gs >/dev/null 2>&1") != 0 ||
      !testhost::fileExists(std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL"))
    GTEST_SKIP() << "needs epstool, Ghostscript and the TIFF sibling";
  testhost::TempDir dir;
  writePicture(dir.path("a.png"), randomPicture({ColorModel::Grey, 8, {}}, 40, 20, 50));
  ASSERT_EQ(run(dir, "save a.png a.eps").status, 0);
  ASSERT_EQ(std::system(("cd '" + dir.root() +
                         "' && epstool --add-tiff4-preview a.eps dos.eps >/dev/null 2>&1")
                            .c_str()),
            0);
  ToolRun r = run(dir, "info --json dos.eps");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<JsonObject> objects;
  ASSERT_TRUE(parseJson(r.out, &objects)) << r.out;
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["format"], "63");
  EXPECT_EQ(objects[0]["bitsPerPixel"], "1");
  r = run(dir, "load dos.eps dos.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture p = readPicture(dir.path("dos.png"));
  EXPECT_EQ(std::to_string(p.width), objects[0]["width"]);
  EXPECT_EQ(std::to_string(p.height), objects[0]["height"]);
}

TEST(Cli, HelpAndVersion) {
  testhost::TempDir dir;
  ToolRun r = run(dir, "--help");
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"info FILE", "load IN.eps OUT", "save IN OUT.eps", "--force",
                           "--keep-truncated", "--memory-budget",
                           "--max-pixels", "--json", "--raw", "-j", "Examples:"})
    EXPECT_TRUE(contains(r.out, part)) << part;
  r = run(dir, "--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("epsfilter ", 0), 0u) << r.out;
}

namespace {

// A text EPS of `w` x `h` pixels at `bits` (8 grey or 32 CMYK) with the
// hex digits given, however few.
void writeEps(const std::string& path, int w, int h, int bits, const std::string& hex) {
  const std::string op = bits == 32 ? "8 [1 0 0 1 0 0] {currentfile picstr readhexstring pop} "
                                      "false 4 colorimage"
                                    : std::to_string(bits) +
                                          " [1 0 0 1 0 0] {currentfile picstr readhexstring pop} image";
  testhost::writeFile(path, "%!PS-Adobe-3.0 EPSF-3.0\n/picstr 1 string def\n" + std::to_string(w) +
                                " " + std::to_string(h) + " " + op + "\n" + hex);
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Control characters in names never reach the terminal raw, in the table
// or in messages; info --json stays valid UTF-8 JSON, a name that is not
// UTF-8 shown with U+FFFD and given exactly in fileHex.
TEST(Cli, NamesAreEscapedAndJsonStaysValid) {
  testhost::TempDir dir;
  writePicture(dir.path("a.png"), randomPicture({ColorModel::Grey, 8, {}}, 5, 2, 60));
  ASSERT_EQ(run(dir, "save a.png a.eps").status, 0);
  const Bytes eps = testhost::readFile(dir.path("a.eps"));
  testhost::writeFile(dir.path("esc\033[31mred.eps"), eps);
  testhost::writeFile(dir.path("line\nbreak.eps"), std::string("no PostScript here\n"));
  testhost::writeFile(dir.path("caf\xE9.eps"), eps);
  // The shell's globs pass the names on exactly.
  ToolRun r = run(dir, "info esc*red.eps line*break.eps caf*.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out, "esc\\033[31mred.eps  EPS")) << r.out;
  EXPECT_TRUE(contains(r.out, "\ncaf\\351.eps   ")) << r.out;
  EXPECT_EQ(r.err, "epsfilter: line\\nbreak.eps: not an EPS raster image this filter can read\n");

  r = run(dir, "load esc*red.eps esc*red.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  EXPECT_TRUE(contains(r.err, "esc\\033[31mred.eps: cannot write this type")) << r.err;

  r = run(dir, "info --json esc*red.eps line*break.eps caf*.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(validUtf8(r.out)) << r.out;
  std::vector<JsonObject> objects;
  ASSERT_TRUE(parseJson(r.out, &objects)) << r.out;
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]["file"], "esc\033[31mred.eps");  // \u001b, parsed back
  EXPECT_EQ(objects[1]["file"], "line\nbreak.eps");
  EXPECT_EQ(objects[2]["file"], "caf\xEF\xBF\xBD.eps");
  EXPECT_EQ(objects[2]["fileHex"], "636166e92e657073");
  EXPECT_EQ(objects[0].count("fileHex"), 0u);
  EXPECT_EQ(objects[2]["width"], "5");
}

// Image data that end early are refused, naming the row where they end;
// --keep-truncated writes the rows they do not hold black (K for CMYK).
TEST(Cli, TruncatedDataAreRefusedUnlessKept) {
  testhost::TempDir dir;
  // 10 x 6 grey: two full rows, then three bytes of the third.
  std::string hex;
  for (int i = 0; i < 23; ++i) hex += "7F";
  writeEps(dir.path("short.eps"), 10, 6, 8, hex);
  ToolRun r = run(dir, "load short.eps short.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "short.eps: the image data end early, in row 3 of 6 (the file "
                              "holds 46 of the 120 hex digits the rows need); use "
                              "--keep-truncated"))
      << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("short.pgm")));
  r = run(dir, "load --keep-truncated short.eps short.pgm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "warning: short.eps: the image data end early: the file holds 2 "
                              "of its 6 rows in full"))
      << r.err;
  const Picture p = readPicture(dir.path("short.pgm"));
  ASSERT_EQ(p.rows.size(), 6u);
  const Bytes grey(10, 0x7F), black(10, 0);
  Bytes partial = black;
  std::fill(partial.begin(), partial.begin() + 3, 0x7F);
  EXPECT_EQ(p.rows, (std::vector<Bytes>{grey, grey, partial, black, black, black}));

  // CMYK: black is full K, not the zeros (white) the filter gives.
  writeEps(dir.path("cmyk.eps"), 2, 3, 32, "10203040 50607080\n");
  ASSERT_EQ(run(dir, "load --keep-truncated -q cmyk.eps cmyk.tif").status, 0);
  const Picture c = readPicture(dir.path("cmyk.tif"));
  const Bytes k{0, 0, 0, 255, 0, 0, 0, 255};
  EXPECT_EQ(c.rows, (std::vector<Bytes>{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, k, k}));

  // A few hundred bytes declaring 31622 x 31622: refused before decoding.
  writeEps(dir.path("vast.eps"), 31622, 31622, 8, "00FF00FF\n");
  r = run(dir, "load vast.eps vast.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "in row 1 of 31622")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("vast.png")));

  // Complete files are not touched by the check.
  std::string full;
  for (int i = 0; i < 60; ++i) full += "3C";
  writeEps(dir.path("full.eps"), 10, 6, 8, full + "\nshowpage\n");
  r = run(dir, "load full.eps full.pgm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The output names a user may give: the longest a folder entry takes, a
// dangling link (told as such), a 0600 file replaced with --force (the mode
// kept, as cp keeps it).
TEST(Cli, OutputNamesModesAndLinks) {
  testhost::TempDir dir;
  writePicture(dir.path("a.png"), randomPicture({ColorModel::Grey, 8, {}}, 9, 4, 70));
  const std::string longEps = std::string(251, 'e') + ".eps";
  const std::string longPng = std::string(251, 'p') + ".png";
  ToolRun r = run(dir, "save a.png " + longEps);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(dir, "load " + longEps + " " + longPng);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readPicture(dir.path(longPng)).rows, readPicture(dir.path("a.png")).rows);

  ASSERT_EQ(symlink("gone.png", dir.path("dangling.png").c_str()), 0);
  r = run(dir, "load " + longEps + " dangling.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "dangling.png: is a symbolic link to a file that does not exist"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "already exists")) << r.err;

  testhost::writeFile(dir.path("private.eps"), std::string("old"));
  ASSERT_EQ(chmod(dir.path("private.eps").c_str(), 0600), 0);
  ASSERT_EQ(run(dir, "save --force a.png private.eps").status, 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.path("private.eps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(testhost::toText(testhost::readFile(dir.path("private.eps"))), "old");
}

// A write past the file size limit, or to a closed pipe, is an error with
// the system's words, not a signal that kills the run; nothing is left, and
// the message names the user's file, never a temporary one.
TEST(Cli, WriteFailuresAreReportedAsErrors) {
  testhost::TempDir dir;
  // Noise, which no encoder makes much smaller than 360 kB.
  std::string pgm = "P5\n600 600\n255\n";
  std::mt19937 noise(80);
  for (int i = 0; i < 600 * 600; ++i) pgm.push_back(static_cast<char>(noise()));
  testhost::writeFile(dir.path("big.pgm"), pgm);
  ASSERT_EQ(run(dir, "save big.pgm src.eps").status, 0);
  struct Case {
    const char* args;
    const char* output;
  };
  const Case cases[] = {{"save big.pgm big.eps", "big.eps"},
                        {"load src.eps big.tif", "big.tif"},
                        {"load src.eps big.png", "big.png"}};
  for (const Case& c : cases) {
    const ToolRun r = run(dir, c.args, "ulimit -f 64;");  // 64 blocks of 512 bytes
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_TRUE(contains(r.err, std::string(c.output) + ": ")) << c.args << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << c.args << ": " << r.err;
    EXPECT_FALSE(contains(r.err, "/proc/")) << r.err;
    EXPECT_FALSE(contains(r.err, ".epsfilter-")) << r.err;
    EXPECT_FALSE(testhost::fileExists(dir.path(c.output))) << c.args;
  }
  // PNM and raw outputs of 6.6 MB go out on a writer thread: the limit
  // fails its first buffer, one in the middle, or only the last, partial
  // one (written at finish); small ones are written as the rows come.
  std::string ppm = "P6\n1700 1300\n255\n";
  for (int y = 0; y < 1300; ++y)
    for (int x = 0; x < 1700 * 3; ++x) ppm.push_back(static_cast<char>((x * 7 + y * 3) >> 2));
  testhost::writeFile(dir.path("wide.ppm"), ppm);
  ASSERT_EQ(run(dir, "save wide.ppm wide.eps").status, 0);
  struct Limited {
    const char* args;
    const char* output;
    const char* limit;
  };
  const Limited limited[] = {{"load src.eps small.pgm", "small.pgm", "ulimit -f 64;"},
                             {"load --raw src.eps small.bin", "small.bin", "ulimit -f 64;"},
                             {"load wide.eps out.ppm", "out.ppm", "ulimit -f 64;"},
                             {"load wide.eps out.ppm", "out.ppm", "ulimit -f 5000;"},
                             {"load wide.eps out.ppm", "out.ppm", "ulimit -f 12290;"},
                             {"load --raw wide.eps out.bin", "out.bin", "ulimit -f 5000;"},
                             {"load --raw wide.eps out.bin", "out.bin", "ulimit -f 12290;"}};
  for (const Limited& c : limited) {
    const ToolRun r = run(dir, c.args, c.limit);
    EXPECT_EQ(r.status, 1) << c.args << c.limit;
    EXPECT_TRUE(contains(r.err, std::string(c.output) + ": ")) << c.args << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << c.args << c.limit << ": " << r.err;
    EXPECT_FALSE(testhost::fileExists(dir.path(c.output))) << c.args;
  }
  // Within the limit, the thread's file is the whole image.
  ASSERT_EQ(run(dir, "load wide.eps out.ppm", "ulimit -f 12950;").status, 0);
  EXPECT_EQ(testhost::toText(testhost::readFile(dir.path("out.ppm"))), ppm);

  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();

  // Standard output is a pipe nobody reads.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(TOOL.c_str(), "epsfilter", "info", dir.path("src.eps").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

namespace {

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Points the last strip of a little-endian TIFF (libtiff's own, LONG
// offsets) far past the end of the file: its rows cannot be read.
bool breakLastStrip(Bytes* tiff) {
  Bytes& b = *tiff;
  if (b.size() < 8 || b[0] != 'I') return false;
  const size_t ifd = le32(b, 4);
  const size_t entries = b[ifd] | b[ifd + 1] << 8;
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if ((b[e] | b[e + 1] << 8) != 273 || (b[e + 2] | b[e + 3] << 8) != 4) continue;
    const uint32_t count = le32(b, e + 4);
    const size_t at = count == 1 ? e + 8 : le32(b, e + 8) + 4 * (count - 1);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(0x7FFFFF00u >> (8 * k));
    return true;
  }
  return false;
}

}  // namespace

// The DOS EPS messages: a preview whose strips cannot be read names the row
// (and loads with --keep-truncated); a TIFF module that is missing,
// damaged, or no TIFF module at all is named, not hidden behind "not an
// EPS raster image".
TEST(Cli, DosEpsMessagesSayWhatIsWrong) {
  if (!testhost::fileExists(std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL"))
    GTEST_SKIP() << "needs the TIFF sibling";
  testhost::TempDir dir;
  Bytes tiff = testhost::makeTiff(8, 6, 1, 5, 2);
  ASSERT_FALSE(tiff.empty());
  testhost::writeFile(dir.path("good.eps"), testhost::makeDosEps(tiff));
  ASSERT_TRUE(breakLastStrip(&tiff));
  testhost::writeFile(dir.path("broken.eps"), testhost::makeDosEps(tiff));

  ToolRun r = run(dir, "load broken.eps broken.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "broken.eps: the TIFF preview's image data are damaged or end "
                              "early: row 5 of 6 cannot be read; use --keep-truncated"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "DOS EPS header")) << r.err;
  ASSERT_EQ(run(dir, "load good.eps good.pgm").status, 0);
  r = run(dir, "load --keep-truncated broken.eps broken.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "holds 4 of its 6 rows in full")) << r.err;
  const Picture good = readPicture(dir.path("good.pgm"));
  const Picture kept = readPicture(dir.path("broken.pgm"));
  ASSERT_EQ(kept.rows.size(), 6u);
  for (size_t y = 0; y < 6; ++y)
    EXPECT_EQ(kept.rows[y], y < 4 ? good.rows[y] : Bytes(8, 0)) << y;

  // A plug-in folder of its own: the filter, and beside it no TIFF module,
  // a damaged one, or a library that is not one.
  std::filesystem::create_directory(dir.path("filters"));
  std::filesystem::create_directory_symlink(std::string(EPS_BINARY_DIR) + "/lib", dir.path("lib"));
  std::filesystem::copy_file(std::string(EPS_FILTER_DIR) + "/epsfilter.so",
                             dir.path("filters/epsfilter.so"));
  const std::string sibling = dir.path("filters/QPTIF70N.DLL");
  const std::string filter = "--filter filters/epsfilter.so ";
  struct Case {
    const char* what;
    const char* words;
  };
  const Case cases[] = {
      {"missing", "QPTIF70N.DLL is missing"},
      {"damaged", "QPTIF70N.DLL, which cannot be loaded: "},
      {"other", "QPTIF70N.DLL, which does not export fltInfo and fltLoad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(sibling);
    if (c.what[0] == 'd') testhost::writeFile(sibling, std::string("\x7f" "ELF garbage"));
    if (c.what[0] == 'o')
      std::filesystem::copy_file(std::string(EPS_BINARY_DIR) + "/lib/libZEVIR70A.so", sibling);
    for (const char* command : {"info good.eps", "load good.eps out.pgm"}) {
      r = run(dir, filter + command);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_TRUE(contains(r.err, "good.eps: not an EPS raster image this filter can read: a DOS "
                                  "EPS file, which is read through its TIFF preview by the TIFF "
                                  "module"))
          << command << ": " << r.err;
      EXPECT_TRUE(contains(r.err, c.words)) << command << ": " << r.err;
    }
  }
  // With the module in place, the same folder reads the file.
  std::filesystem::remove(sibling);
  std::filesystem::copy_file(std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL", sibling);
  EXPECT_EQ(run(dir, filter + "load good.eps out.pgm").status, 0);
}

// SIGINT in the middle of a threaded batch: no file but finished outputs
// is left, and every output there is complete.
TEST(Cli, InterruptedBatchLeavesOnlyFinishedOutputs) {
  // Enough files that the batch outlasts the test's reaction to the first
  // output even under valgrind (a few hundred files were done by then).
  constexpr int FILES = 800;
  testhost::TempDir dir;
  std::filesystem::create_directory(dir.path("in"));
  std::vector<std::string> args{"epsfilter", "save", "-q", "-j", "64", "-o", dir.path("out")};
  std::string pgm = "P5\n300 300\n255\n";
  pgm.resize(pgm.size() + 300 * 300, '\x40');
  for (int i = 0; i < FILES; ++i) {
    const std::string name = dir.path("in/p" + std::to_string(i) + ".pgm");
    testhost::writeFile(name, pgm);
    args.push_back(name);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(TOOL.c_str(), argv.data());
    _exit(127);
  }
  auto finished = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir.path("out"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  // The signal as soon as the first output is there: the whole batch takes
  // a few tens of milliseconds, and a test slowed down (by valgrind, say)
  // that waited for more saw it end before its signal.
  for (int i = 0; i < 10000 && finished() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  size_t outputs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path("out"))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name[0], 'p') << "left behind: " << name;
    const std::string eps = testhost::toText(testhost::readFile(e.path().string()));
    EXPECT_EQ(eps.substr(eps.size() - 10), "showpage\r\n") << name << " is incomplete";
    ++outputs;
  }
  EXPECT_GT(outputs, 0u);
  EXPECT_LT(outputs, static_cast<size_t>(FILES)) << "the batch ended before the signal";
}

// --memory-budget: an interlaced PNG whose whole image passes it is
// refused with words; a batch of several that fit one at a time but not
// all at once completes, every one right (the jobs wait for the budget
// instead of multiplying it).
TEST(Cli, MemoryBudgetBoundsABatch) {
  if (std::system("command -v pnmtopng >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs pnmtopng";
  testhost::TempDir dir;
  std::string ppm = "P6\n400 300\n255\n";
  std::mt19937 noise(90);
  for (int i = 0; i < 400 * 300 * 3; ++i) ppm.push_back(static_cast<char>(noise() & 0xF0));
  testhost::writeFile(dir.path("n.ppm"), ppm);
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "i" + std::to_string(i) + ".png";
    ASSERT_EQ(std::system(("cd '" + dir.root() + "' && pnmtopng -interlace n.ppm > " + name).c_str()),
              0);
    inputs += " " + name;
  }
  // 400 x 300 RGB decoded whole: 360,000 bytes and a few rows.
  ToolRun r = run(dir, "save --memory-budget 300K i0.png i0.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "i0.png: the interlaced PNG, decoded whole, needs ")) << r.err;
  EXPECT_TRUE(contains(r.err, "more than the budget of 300 KiB (--memory-budget)")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("i0.eps")));

  r = run(dir, "save -q -j 6 --memory-budget 500K -o eps" + inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(dir, "save -q n.ppm n.eps");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes expected = testhost::readFile(dir.path("n.eps"));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(testhost::readFile(dir.path("eps/i" + std::to_string(i) + ".eps")), expected) << i;

  r = run(dir, "save --memory-budget 0 n.ppm x.eps");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "--memory-budget takes a positive size")) << r.err;
}

// Sizes past the filter's 32-bit positions are said to be that, not "cannot
// open" or "the disk may be full"; and no library prints to standard
// error on its own (damaged JPEG data in TIFF give the tool's one line).
TEST(Cli, SizeAndLibraryMessagesSayWhatIsWrong) {
  testhost::TempDir dir;
  // Sparse files: no disk is taken.
  const std::string big = dir.path("big.eps");
  testhost::writeFile(big, std::string("%!PS-Adobe-3.0 EPSF-3.0\n"));
  ASSERT_EQ(truncate(big.c_str(), off_t{1} << 31), 0);
  for (const char* command : {"info big.eps", "load big.eps big.png"}) {
    const ToolRun r = run(dir, command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(contains(r.err, "big.eps: is 2147483648 bytes; the filter reads files of less "
                                "than 2 GiB"))
        << command << ": " << r.err;
  }
  const std::string header = "P5\n40000 40000\n255\n";
  testhost::writeFile(dir.path("vast.pgm"), header);
  ASSERT_EQ(truncate(dir.path("vast.pgm").c_str(),
                     static_cast<off_t>(header.size()) + 40000LL * 40000LL),
            0);
  ToolRun r = run(dir, "save --max-pixels 2000000000 vast.pgm vast.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "vast.eps: the EPS file would be at least 3253360000 bytes, past "
                              "the 2 GiB"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "disk may be full")) << r.err;

  if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) return;
  Picture p = randomPicture({ColorModel::Rgb, 8, {}}, 64, 48, 91);
  writePicture(dir.path("rgb.tif"), p);
  ASSERT_EQ(std::system(("cd '" + dir.root() + "' && tiffcp -c jpeg -r 16 rgb.tif jpeg.tif").c_str()),
            0);
  const Bytes jpeg = testhost::readFile(dir.path("jpeg.tif"));
  std::mt19937 damage(92);
  for (int i = 0; i < 40; ++i) {
    Bytes broken = jpeg;
    for (int k = 0; k < 3; ++k) broken[200 + damage() % (broken.size() - 400)] = static_cast<uint8_t>(damage());
    if (i % 4 == 0) broken.resize(broken.size() * 2 / 3);
    testhost::writeFile(dir.path("broken.tif"), broken);
    r = run(dir, "save -q --force broken.tif broken.eps");
    std::string rest = r.err;
    for (size_t at = 0; at < rest.size();) {
      const size_t end = rest.find('\n', at);
      const std::string line = rest.substr(at, end - at);
      EXPECT_EQ(line.rfind("epsfilter: ", 0), 0u) << "printed by a library: " << line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
}

// save's options of kind, compression and preview, as info then tells them;
// a grey image saved in its own kind is the --grey file (the module's) to
// the byte; malformed values and options of save given to other commands
// are refused with words.
TEST(Cli, SaveKindsCompressionAndPreview) {
  testhost::TempDir dir;
  const Picture rgb = randomPicture({ColorModel::Rgb, 8, {}}, 40, 20, 61);
  writePicture(dir.path("rgb.png"), rgb);
  writePicture(dir.path("grey.png"), randomPicture({ColorModel::Grey, 8, {}}, 40, 20, 62));
  struct Case {
    const char* args;
    const char* kind;
    const char* data;
    const char* format;
    int width;
  };
  for (const Case& c : {Case{"rgb.png a.eps", "RGB", "None", "16", 40},
                        Case{"--compress flate rgb.png b.eps", "RGB", "Flate", "16", 40},
                        Case{"--compress rle --grey rgb.png c.eps", "grey", "RunLength", "16", 40},
                        Case{"--preview-size 8 rgb.png d.eps", "RGB", "None", "63", 8},
                        Case{"--compress flate --preview tiff rgb.png e.eps", "RGB", "Flate", "63", 40}}) {
    SCOPED_TRACE(c.args);
    ToolRun r = run(dir, std::string("save ") + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string args = c.args;
    const std::string out = args.substr(args.rfind(' ') + 1);
    r = run(dir, "info --json " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<JsonObject> objects;
    ASSERT_TRUE(parseJson(r.out, &objects)) << r.out;
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["format"], c.format);
    EXPECT_EQ(objects[0]["width"], std::to_string(c.width));
    EXPECT_EQ(objects[0]["kind"], c.kind);
    if (std::string(c.data) != "None" || std::string(c.kind) != "grey") {
      EXPECT_EQ(objects[0]["dataCompression"], c.data);
    }
    r = run(dir, "info " + out);
    EXPECT_TRUE(contains(r.out, std::string(c.kind) + ", " + c.data)) << r.out;
    // The text files load back as the picture, through the analysis or,
    // for Level 2 data, the evaluator.
    if (std::string(c.format) == "16") {
      r = run(dir, "load -f " + out + " back.png");
      ASSERT_EQ(r.status, 0) << r.err;
      const Picture back = readPicture(dir.path("back.png"));
      EXPECT_EQ(back.rows, std::string(c.kind) == "grey" ? greyOf(rgb) : rgb.rows);
    }
  }

  // Through standard input and output: the file is the one a named output
  // gets (the DOS EPS header, written last, included).
  ASSERT_EQ(std::system(("cd '" + dir.root() + "' && cat rgb.png | '" + TOOL +
                         "' save --compress flate --preview tiff - - -t eps > piped.eps")
                            .c_str()),
            0);
  EXPECT_EQ(testhost::readFile(dir.path("piped.eps")), testhost::readFile(dir.path("e.eps")));

  ASSERT_EQ(run(dir, "save grey.png own.eps").status, 0);
  ASSERT_EQ(run(dir, "save --grey grey.png module.eps").status, 0);
  EXPECT_EQ(testhost::readFile(dir.path("own.eps")), testhost::readFile(dir.path("module.eps")));

  struct Bad {
    const char* args;
    const char* words;
  };
  for (const Bad& b : {Bad{"save --compress zip rgb.png x.eps", "--compress takes flate, rle or none"},
                       Bad{"save --preview png rgb.png x.eps", "--preview takes tiff"},
                       Bad{"save --preview-size 0 rgb.png x.eps", "--preview-size takes a number"},
                       Bad{"load --compress flate a.eps x.png", "--compress is an option of save"},
                       Bad{"info --grey a.eps", "--grey is an option of save"}}) {
    const ToolRun r = run(dir, b.args);
    EXPECT_EQ(r.status, 2) << b.args;
    EXPECT_TRUE(contains(r.err, b.words)) << b.args << ": " << r.err;
  }
  EXPECT_FALSE(testhost::fileExists(dir.path("x.eps")));
}
