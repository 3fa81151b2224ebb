// End to end through build/bin/epsfilter: round trips through EPS, TIFF
// in and out, clear messages and statuses for bad inputs, batches with a
// bad file, the overwrite protection and the temporary-file rename, and
// info's JSON parsed back.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "support/testhost.h"

using host::ColorModel;
using host::FileType;
using host::PixelFormat;
using testhost::Bytes;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

const std::string TOOL = std::string(EPS_BINARY_DIR) + "/bin/epsfilter";

ToolRun run(const testhost::TempDir& dir, const std::string& args) {
  const std::string out = dir.path(".stdout"), err = dir.path(".stderr");
  const std::string cmd = "cd '" + dir.root() + "' && '" + TOOL + "' " + args + " >'" + out +
                          "' 2>'" + err + "' </dev/null";
  const int raw = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testhost::toText(testhost::readFile(out));
  r.err = testhost::toText(testhost::readFile(err));
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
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

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A small JSON reader for what info --json prints: an array of flat
// objects whose values are strings, numbers and booleans.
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

// PNG -> EPS -> PNG: 8-bit grey exactly; RGB and palette sources as their
// grey; 1-bit as black and white.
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
    ToolRun r = run(dir, "save " + name + ".png " + name + ".eps");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run(dir, "load " + name + ".eps " + name + ".back.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture back = readPicture(dir.path(name + ".back.png"));
    EXPECT_EQ(back.format.model, ColorModel::Grey);
    EXPECT_EQ(back.format.bitsPerSample, 8);
    EXPECT_EQ(back.width, src.width);
    EXPECT_EQ(back.rows, greyOf(src));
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
    ToolRun r = run(dir, std::string("save ") + name + ".tif " + name + ".eps");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(dir, std::string("load ") + name + ".eps " + name + ".back.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture back = readPicture(dir.path(std::string(name) + ".back.tif"));
    EXPECT_EQ(back.rows, greyOf(name[0] == 'g' ? grey : rgb)) << name;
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
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(TOOL.c_str(), "epsfilter", "save", pgm.c_str(), eps.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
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
                           "--max-pixels", "--json", "--raw", "-j", "Examples:"})
    EXPECT_TRUE(contains(r.out, part)) << part;
  r = run(dir, "--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("epsfilter ", 0), 0u) << r.out;
}
