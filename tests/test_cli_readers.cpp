// The tool's readers, through build/bin/epsfilter: info names the reader of
// each file and lists every image its program paints (table and JSON),
// load --image N takes one of them at its own size, --strict runs no
// PostScript, and an evaluated file whose data end early is found out as
// the analysis' files are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testhost.h"
#include "support/toolrun.h"

namespace {

using testhost::ToolRun;

ToolRun run(const testhost::TempDir& dir, const std::string& args) {
  return testhost::runTool(dir, args);
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The pixels of a binary PGM the tool wrote (no comments in it).
struct Grey {
  int width = 0, height = 0;
  std::string pixels;
};
Grey readPgm(const std::string& path) {
  const std::string text = testhost::toText(testhost::readFile(path));
  Grey g;
  int maxval = 0, used = 0;
  if (std::sscanf(text.c_str(), "P5 %d %d %d%n", &g.width, &g.height, &maxval, &used) != 3)
    return {};
  g.pixels = text.substr(static_cast<size_t>(used) + 1);
  return g;
}

// Two images, the operands on lines of their own (which the statement
// analysis does not read): a 2 x 1 and then a 3 x 2 grey image, each at the
// page's own scale.
const char* const TWO_IMAGES =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 3 3\n"
    "gsave 2 1 scale\n2 1 8\n[2 0 0 1 0 0]\n{<00ff>}\nimage grestore\n"
    "gsave 3 2 scale\n3 2 8\n[3 0 0 -2 0 2]\n{<102030405060>}\nimage grestore\n"
    "showpage\n";

// A 4 x 3 grey image from currentfile, as pnmtops lays it out.
const char* const HEX_IMAGE_HEAD =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 4 3\n"
    "/picstr 4 string def\n4 3 scale\n4 3 8\n[4 0 0 -3 0 3]\n"
    "{currentfile picstr readhexstring pop}\nimage\n";

TEST(CliReaders, InfoNamesTheReaderAndListsEveryImage) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("two.eps"), std::string(TWO_IMAGES));
  testhost::writeFile(dir.path("own.pgm"), std::string("P5 3 2 255\n") + "abcdef");
  ASSERT_EQ(run(dir, "save own.pgm own.eps").status, 0);

  ToolRun r = run(dir, "info two.eps own.eps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "READER")) << r.out;
  EXPECT_TRUE(contains(r.out, "evaluator  Procedure")) << r.out;
  EXPECT_TRUE(contains(r.out, "analysis   None")) << r.out;
  EXPECT_TRUE(contains(r.out, "image 0: 2 x 1, 8 bits a pixel; grey image")) << r.out;
  EXPECT_TRUE(contains(r.out, "image 1: 3 x 2, 8 bits a pixel; grey image")) << r.out;

  r = run(dir, "info --json two.eps own.eps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"reader\": \"evaluator\", \"imagesPainted\": 2")) << r.out;
  EXPECT_TRUE(contains(r.out, "{\"index\": 1, \"width\": 3, \"height\": 2, \"bitsPerPixel\": 8"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\"reader\": \"analysis\", \"imagesPainted\": 1")) << r.out;
  // The nested arrays keep it JSON.
  testhost::writeFile(dir.path("info.json"), r.out);
  EXPECT_EQ(std::system(("/usr/bin/python3 -c 'import json,sys; "
                         "d=json.load(open(sys.argv[1])); "
                         "assert [len(x[\"images\"]) for x in d] == [2, 1]' '" +
                         dir.path("info.json") + "'")
                            .c_str()),
            0)
      << r.out;
}

TEST(CliReaders, LoadImageNAtItsOwnSize) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("two.eps"), std::string(TWO_IMAGES));
  ToolRun r = run(dir, "load two.eps first.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  Grey g = readPgm(dir.path("first.pgm"));
  EXPECT_EQ(g.width, 2);
  EXPECT_EQ(g.height, 1);
  EXPECT_EQ(g.pixels, std::string("\x00\xff", 2));

  r = run(dir, "load --image 1 two.eps second.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  g = readPgm(dir.path("second.pgm"));
  EXPECT_EQ(g.width, 3);
  EXPECT_EQ(g.height, 2);
  EXPECT_EQ(g.pixels, "\x10\x20\x30\x40\x50\x60");

  r = run(dir, "load --image 2 two.eps third.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "paints no image 2")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("third.pgm")));
  EXPECT_EQ(run(dir, "load --image x two.eps x.pgm").status, 2);
}

TEST(CliReaders, StrictRunsNoPostScript) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("two.eps"), std::string(TWO_IMAGES));
  testhost::writeFile(dir.path("own.pgm"), std::string("P5 3 2 255\n") + "abcdef");
  ASSERT_EQ(run(dir, "save own.pgm own.eps").status, 0);

  ToolRun r = run(dir, "info --strict two.eps own.eps");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "two.eps: not an EPS raster image this filter can read without "
                              "running its PostScript"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "analysis   None")) << r.out;
  r = run(dir, "load --strict two.eps two.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "(--strict)")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("two.pgm")));
  r = run(dir, "load --strict own.eps own2.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readPgm(dir.path("own2.pgm")).pixels, "abcdef");
  for (const char* conflict : {"load --strict --image 1 two.eps x.pgm",
                               "info --strict --source postscript two.eps",
                               "info --source tiff two.eps"})
    EXPECT_EQ(run(dir, conflict).status, 2) << conflict;
}

// The evaluator's data end in the second row: refused, naming the row;
// kept, with a warning.
TEST(CliReaders, EvaluatedDataThatEndEarly) {
  testhost::TempDir dir;
  testhost::writeFile(dir.path("whole.eps"),
                      std::string(HEX_IMAGE_HEAD) + "01020304\n05060708\n090a0b0c\nshowpage\n");
  testhost::writeFile(dir.path("short.eps"), std::string(HEX_IMAGE_HEAD) + "01020304\n0506");
  ToolRun r = run(dir, "load whole.eps whole.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readPgm(dir.path("whole.pgm")).pixels, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");

  r = run(dir, "load short.eps short.pgm");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the image data end early, in row 2 of the 3 rows")) << r.err;
  EXPECT_TRUE(contains(r.err, "--keep-truncated")) << r.err;
  EXPECT_FALSE(testhost::fileExists(dir.path("short.pgm")));

  r = run(dir, "load --keep-truncated short.eps short.pgm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "holds 1 of its 3 rows in full")) << r.err;
  const Grey g = readPgm(dir.path("short.pgm"));
  EXPECT_EQ(g.pixels, std::string("\x01\x02\x03\x04\x05\x06\x00\x00\x00\x00\x00\x00", 12));
}

}  // namespace

namespace {

bool have(const char* tools) {
  return std::system(("for t in " + std::string(tools) +
                      "; do command -v $t >/dev/null 2>&1 || exit 1; done")
                         .c_str()) == 0;
}

int shell(const testhost::TempDir& dir, const std::string& command) {
  return std::system(("cd '" + dir.root() + "' && ( " + command + " ) >.shell.log 2>&1").c_str());
}

// The pixels of a binary PGM or PPM (no comments in it).
std::string pnmPixels(const std::string& path, int* width, int* height) {
  const std::string text = testhost::toText(testhost::readFile(path));
  int maxval = 0, used = 0;
  char kind = 0;
  if (std::sscanf(text.c_str(), "P%c %d %d %d%n", &kind, width, height, &maxval, &used) != 4)
    return {};
  return text.substr(static_cast<size_t>(used) + 1);
}

// A 7 x 3 source of asymmetric content.
std::string sourcePixels(int components) {
  std::string p;
  for (int i = 0; i < 7 * 3 * components; ++i) p.push_back(static_cast<char>(i * 37 + 11));
  return p;
}

// DOS EPS files made by epstool from our own EPS and from pnmtops': with a
// TIFF preview, info shows the preview and the PostScript section's image,
// and --source postscript loads the section at its full resolution; with
// a metafile only, the section is what a plain load reads.
TEST(CliReaders, DosEpsPostScriptSection) {
  if (!have("epstool gs pnmtops") ||
      !testhost::fileExists(std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL"))
    GTEST_SKIP() << "needs epstool, Ghostscript, pnmtops and the TIFF sibling";
  testhost::TempDir dir;
  testhost::writeFile(dir.path("grey.pgm"), "P5 7 3 255\n" + sourcePixels(1));
  testhost::writeFile(dir.path("rgb.ppm"), "P6 7 3 255\n" + sourcePixels(3));
  ASSERT_EQ(run(dir, "save grey.pgm own.eps").status, 0);
  ASSERT_EQ(shell(dir, "pnmtops -noturn rgb.ppm > pnm.eps"), 0);
  struct Source {
    const char* eps;
    const char* pixels;
    const char* ext;
    int components;
  } sources[] = {{"own.eps", "grey.pgm", "pgm", 1}, {"pnm.eps", "rgb.ppm", "ppm", 3}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.eps);
    const std::string withTiff = std::string("tiff-") + s.eps;
    const std::string withWmf = std::string("wmf-") + s.eps;
    ASSERT_EQ(shell(dir, std::string("epstool --add-tiff-preview --device tiffgray ") + s.eps +
                             " " + withTiff),
              0);
    ASSERT_EQ(shell(dir, std::string("epstool --add-metafile-preview ") + s.eps + " " + withWmf),
              0);

    ToolRun r = run(dir, "info " + withTiff);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "DOS EPS")) << r.out;
    EXPECT_TRUE(contains(r.out, "preview")) << r.out;
    EXPECT_TRUE(contains(r.out, "image 0 (PostScript section): 7 x 3")) << r.out;

    r = run(dir, "info --json --source postscript " + withTiff);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"format\": 16")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"width\": 7, \"height\": 3")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"reader\": \"evaluator\"")) << r.out;

    const std::string expected = sourcePixels(s.components);
    for (const std::string& args :
         {"--source postscript " + withTiff, withWmf, "--source postscript " + withWmf}) {
      SCOPED_TRACE(args);
      const std::string out = std::string("out.") + s.ext;
      r = run(dir, "load -f " + args + " " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      int w = 0, h = 0;
      EXPECT_EQ(pnmPixels(dir.path(out), &w, &h), expected);
      EXPECT_EQ(w, 7);
      EXPECT_EQ(h, 3);
    }
    // The default load still reads the preview (grey, Ghostscript's size).
    r = run(dir, "load -f " + withTiff + " preview.pgm");
    ASSERT_EQ(r.status, 0) << r.err;
    // The metafile-only file has no preview to keep to.
    EXPECT_EQ(run(dir, "info --strict " + withWmf).status, 1);
  }
}

}  // namespace
