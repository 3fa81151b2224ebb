// The tool in real shell pipelines: "-" as an input reads standard input (a
// pipe, or a redirected file), "-" as an output writes standard output with
// the type from -t; the pixels that come out of a pipe are the ones that
// went in.  Also the names save takes for EPS, a reader that goes away
// (EPIPE, reported, never a kill by SIGPIPE), and that a failure sends
// nothing down the pipe and leaves no temporary file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "support/filterhost.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using testhost::Bytes;

namespace {

const std::string TOOL = std::string(EPS_BINARY_DIR) + "/bin/epsfilter";

struct Shell {
  int status = -1;      // of the whole line: the last command's, or pipefail's
  std::string err;      // the tool's standard error (every command's, in fact)
};

// Runs `line` with bash in `dir`, E standing for the tool, under a time
// limit, with pipefail so that the tool's own status counts.  TMPDIR is
// `tmp`, so that what the tool leaves there can be seen.
Shell sh(const testhost::TempDir& dir, const std::string& tmp, const std::string& line) {
  const std::string script = dir.path(".line.sh"), err = dir.path(".stderr");
  testhost::writeFile(script, "set -o pipefail\nE='" + TOOL + "'\n" + line + "\n");
  const std::string cmd = "cd '" + dir.root() + "' && TMPDIR='" + tmp + "' timeout 60 bash '" +
                          script + "' 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  Shell r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = testhost::toText(testhost::readFile(err));
  std::filesystem::remove(script);
  std::filesystem::remove(err);
  return r;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// An image with `model` samples of every value, written as `path` (its
// extension picks the type); returns its rows as 8-bit grey, what save
// makes of them.
std::vector<Bytes> writeSource(const std::string& path, ColorModel model, int32_t w, int32_t h,
                               uint32_t seed) {
  const PixelFormat f{model, 8, {}};
  host::WriterSpec choice = host::writerSpecFromName(path);
  PixelFormat target;
  std::string error;
  EXPECT_TRUE(host::writerFormatFor(&choice, f, &target, &error)) << error;
  host::ImageWriter writer;
  EXPECT_TRUE(host::openImageWriter(path, choice, w, h, f, &writer)) << writer.error;
  std::mt19937 rng(seed);
  std::vector<Bytes> grey;
  Bytes row(host::rowBytes(f, w));
  for (int32_t y = 0; y < h; ++y) {
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    EXPECT_TRUE(writer.writeRow(&writer, row.data())) << writer.error;
    Bytes g(static_cast<size_t>(w));
    host::rowToGrey8(f, row.data(), w, g.data());
    grey.push_back(g);
  }
  EXPECT_TRUE(writer.finish(&writer)) << writer.error;
  host::closeImageWriter(&writer);
  return grey;
}

// The rows of an image file as 8-bit grey; empty if it cannot be read.
std::vector<Bytes> greyRows(const std::string& path) {
  host::ImageReader r;
  std::vector<Bytes> rows;
  if (!host::openImageReader(path, &r, 1u << 30)) {
    ADD_FAILURE() << path << ": " << r.error;
    return rows;
  }
  Bytes row(host::rowBytes(r.format, r.width));
  for (int32_t y = 0; y < r.height; ++y) {
    if (!r.readRow(&r, row.data())) {
      ADD_FAILURE() << path << ": " << r.error;
      break;
    }
    Bytes g(static_cast<size_t>(r.width));
    host::rowToGrey8(r.format, row.data(), r.width, g.data());
    rows.push_back(g);
  }
  host::closeImageReader(&r);
  return rows;
}

// What is left in a folder, the tool's own run files aside.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  return names;
}

class CliPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = dir.path("tmp");
    std::filesystem::create_directory(tmp);
  }
  void TearDown() override {
    EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "temporary files left";
  }
  Shell run(const std::string& line) { return sh(dir, tmp, line); }
  testhost::TempDir dir;
  std::string tmp;
};

}  // namespace

// Every way an image can go through a pipe gives the pixels that went in:
// save from a pipe and from a redirected file, load into a pipe as each
// type (TIFF's writer seeks back, so the tool cannot stream it as it goes),
// and the whole chain PNG | save | load | PGM with no file between.
TEST_F(CliPipes, PipesCarryThePixels) {
  const std::vector<Bytes> grey = writeSource(dir.path("rgb.png"), ColorModel::Rgb, 67, 41, 7);
  writeSource(dir.path("grey.pgm"), ColorModel::Grey, 30, 9, 8);

  // --grey: the module's 8-bit grey file, whatever the source holds.
  Shell r = run("cat rgb.png | $E save --grey - piped.eps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run("$E load piped.eps piped.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("piped.pgm")), grey);

  r = run("$E save - redirected.eps < grey.pgm && $E load redirected.eps redirected.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("redirected.png")), greyRows(dir.path("grey.pgm")));

  struct Out {
    const char* args;
    const char* name;
  };
  for (const Out& o : {Out{"-t png", "out.png"}, Out{"-t tif", "out.tif"},
                       Out{"-t .PGM", "out.pgm"}, Out{"--type pnm", "out.pnm"}}) {
    SCOPED_TRACE(o.args);
    r = run(std::string("$E load piped.eps - ") + o.args + " | cat > " + o.name);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(greyRows(dir.path(o.name)), grey);
  }

  // --raw needs no type: the rows as they are, 8-bit grey here.
  r = run("$E load --raw piped.eps - | cat > rows.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes all;
  for (const Bytes& row : grey) all.insert(all.end(), row.begin(), row.end());
  EXPECT_EQ(testhost::readFile(dir.path("rows.bin")), all);

  r = run("cat rgb.png | $E save --grey - - -t eps | $E load - - -t pgm | cat > chain.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("chain.pgm")), grey);
  // The EPS that went down the pipe is the one a file gets.
  r = run("$E save --grey rgb.png - -t eps | cmp - piped.eps");
  EXPECT_EQ(r.status, 0) << r.err;
}

// A DOS EPS file through standard input: the TIFF module reads its preview
// from the spooled copy as it would from the file.
TEST_F(CliPipes, DosEpsFromStandardInput) {
  if (!testhost::fileExists(std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL"))
    GTEST_SKIP() << "needs the TIFF sibling";
  testhost::writeFile(dir.path("dos.eps"), testhost::makeDosEps(testhost::makeTiff(23, 11, 1, 5)));
  testhost::writeFile(dir.path("preview.tif"), testhost::makeTiff(23, 11, 1, 5));
  const Shell r = run("cat dos.eps | $E load - - -t pgm | cat > dos.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("dos.pgm")), greyRows(dir.path("preview.tif")));
}

// save takes the names people give EPS files, and -t eps for any name;
// standard output needs -t; -t for another type is refused by save and
// picks the type of load's output whatever its name.
TEST_F(CliPipes, OutputTypesByNameAndByOption) {
  writeSource(dir.path("g.png"), ColorModel::Grey, 12, 5, 3);
  const std::vector<Bytes> grey = greyRows(dir.path("g.png"));
  for (const char* name : {"a.eps", "b.epsf", "c.epsi", "d.ps", "E.EPS"}) {
    SCOPED_TRACE(name);
    const Shell r = run(std::string("$E save g.png ") + name + " && $E load " + name +
                        " back.pgm --force");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(greyRows(dir.path("back.pgm")), grey);
  }
  Shell r = run("$E save g.png picture.data -t eps && $E load picture.data back.pgm --force");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("back.pgm")), grey);
  r = run("$E load a.eps rows.data -t pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("rows.data")), grey);

  struct Refused {
    const char* line;
    int status;
    const char* words;
  };
  const Refused refused[] = {
      {"$E load a.eps - > out", 2, "standard output (-) has no name to tell the type by; give "
                                   "it with -t (png, tif, pgm, ppm, pbm, pnm or bin, or use "
                                   "--raw)"},
      {"$E save g.png - > out", 2, "give it with -t (eps)"},
      {"$E save g.png - -t png > out", 1, "-t png: save writes EPS files only (-t eps)"},
      {"$E save g.png g.tif", 1, "g.tif: the output of save is an EPS file (.eps, .epsf, .epsi "
                                 "or .ps, or any name with -t eps)"},
      {"$E load a.eps - -t gif > out", 1, "-t gif: cannot write this type"},
      {"$E load -o outdir - < a.eps", 2, "standard input (-) has no name to name an output "
                                         "after; use load - OUT"},
      {"$E load - x.png < /dev/null", 1, "-: is empty"},
      {"cat g.png | $E load - x.png", 1, "-: not an EPS raster image"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.line);
    r = run(c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.words)) << r.err;
  }
  EXPECT_FALSE(testhost::fileExists(dir.path("x.png")));
  EXPECT_FALSE(testhost::fileExists(dir.path("outdir")));
  // Nothing went to standard output for any of them.
  EXPECT_EQ(testhost::readFile(dir.path("out")), Bytes{});
}

// A reader that stops early gets the tool a write error (EPIPE), reported
// and counted as a failure, not a death by SIGPIPE; a load the tool refuses
// sends nothing down the pipe; the memory budget holds for standard input
// as for files.  No temporary file is left by any of them (TearDown).
TEST_F(CliPipes, FailuresAreReportedAndSendNothing) {
  writeSource(dir.path("big.pgm"), ColorModel::Grey, 700, 400, 11);
  ASSERT_EQ(run("$E save big.pgm big.eps").status, 0);

  Shell r = run("$E load big.eps - -t pgm | head -c 10 > /dev/null");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "epsfilter: -: cannot write: Broken pipe")) << r.err;
  r = run("cat big.pgm | $E save - - -t eps | head -c 10 > /dev/null");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "cannot write: Broken pipe")) << r.err;

  // 10 x 6 grey whose hex data end in the third row.
  std::string hex;
  for (int i = 0; i < 23; ++i) hex += "7F";
  testhost::writeFile(dir.path("short.eps"),
                      "%!PS-Adobe-3.0 EPSF-3.0\n/picstr 1 string def\n10 6 8 [1 0 0 1 0 0] "
                      "{currentfile picstr readhexstring pop} image\n" + hex);
  r = run("cat short.eps | $E load - - -t pgm > short.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "-: the image data end early, in row 3 of 6")) << r.err;
  EXPECT_EQ(testhost::readFile(dir.path("short.pgm")), Bytes{});
  r = run("cat short.eps | $E load --keep-truncated - - -t pgm > kept.pgm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(greyRows(dir.path("kept.pgm")).size(), 6u);

  r = run("cat big.eps | $E load --memory-budget 4K - - -t pgm > budget.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "more than the budget of 4.0 KiB (--memory-budget)")) << r.err;
  EXPECT_EQ(testhost::readFile(dir.path("budget.pgm")), Bytes{});
}
