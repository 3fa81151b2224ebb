// Every input that ever stopped a fuzz target, replayed: tests/regressions/
// holds one folder per target, each file the minimised input, and the table
// here says what must now become of it.  The sanitizer and valgrind runs of
// the suite replay them under the same watch as the fuzzers.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/imageio.h"
#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

// The pixel bound of the fuzz harness, and of a cautious host.
constexpr uint64_t MAX_PIXELS = 4u << 20;

enum class Reader { Pnm, Png, Tiff };

struct Regression {
  const char* file;  // under tests/regressions/
  Reader reader;
  const char* error;  // the open must fail with words containing this
  const char* what;   // what the input did before its fix
};

const Regression REGRESSIONS[] = {
    {"fuzz_pnm/p5-row-of-2222222222-bytes.pgm", Reader::Pnm,
     "ends before its first row",
     "a 34-byte header made the reader allocate a 2.2 GB row"},
    {"fuzz_png/ihdr-width-922746893.png", Reader::Png, "has rows longer than this tool reads",
     "a 42-byte PNG made libpng allocate a 1.8 GB row before any pixel (stored with the CRCs the harness writes)"},
    {"fuzz_tiff/rgba-path-strip-of-4-gb.tif", Reader::Tiff, "beyond the 268435456 byte limit",
     "libtiff, reading the whole image, asked for 3.98 GB for one strip"},
};

std::string regressionsDir() {
  return std::string(EPS_SOURCE_DIR) + "/tests/regressions";
}

bool openWith(Reader reader, const std::string& path, host::ImageReader* r) {
  switch (reader) {
    case Reader::Pnm: return host::openPnmReader(path, r);
    case Reader::Png: return host::openPngReader(path, r, MAX_PIXELS);
    case Reader::Tiff: return host::openTiffReader(path, r, MAX_PIXELS);
  }
  return false;
}

TEST(Regressions, EachInputIsRefusedCleanly) {
  for (const Regression& reg : REGRESSIONS) {
    SCOPED_TRACE(std::string(reg.file) + ": " + reg.what);
    const std::string path = regressionsDir() + "/" + reg.file;
    ASSERT_TRUE(testhost::fileExists(path));
    host::ImageReader reader;
    EXPECT_FALSE(openWith(reg.reader, path, &reader));
    EXPECT_FALSE(reader.error.empty());
    EXPECT_NE(reader.error.find(reg.error), std::string::npos) << reader.error;
    host::closeImageReader(&reader);
    EXPECT_EQ(reader.state, nullptr);
  }
}

// The same files offered to the filter: neither is an EPS file.
TEST(Regressions, TheFilterDoesNotTakeThem) {
  for (const Regression& reg : REGRESSIONS) {
    SCOPED_TRACE(reg.file);
    const std::string path = regressionsDir() + "/" + reg.file;
    EXPECT_EQ(testhost::describeFile(path).result, RC_NOT_MINE);
    EXPECT_TRUE(testhost::kernelClean());
  }
}

// No fixture lies in the folder without a line in the table.
TEST(Regressions, EveryFileIsListed) {
  std::vector<std::string> listed;
  for (const Regression& reg : REGRESSIONS) listed.emplace_back(reg.file);
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(regressionsDir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name =
        std::filesystem::relative(entry.path(), regressionsDir()).generic_string();
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
  EXPECT_EQ(files, listed.size());
}

}  // namespace
