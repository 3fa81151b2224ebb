// The installable host kit: cmake --install into a fresh prefix, then the
// installed tool finds the installed modules, and the example host builds
// against the installed headers and kernel through pkg-config.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testhost.h"

namespace {

int sh(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build's kernel needs the sanitizer runtime in the program.
const char* const SANITIZE = " -fsanitize=address,undefined";
#else
const char* const SANITIZE = "";
#endif

}  // namespace

TEST(HostKit, InstalledToolAndExampleHostWork) {
  if (sh("command -v cmake && command -v cc && command -v pkg-config") != 0)
    GTEST_SKIP() << "needs cmake, cc and pkg-config";
  testhost::TempDir dir;
  const std::string prefix = dir.path("prefix");
  ASSERT_EQ(sh("cmake --install '" + std::string(EPS_BINARY_DIR) + "' --prefix '" + prefix + "'"),
            0);
  for (const char* file : {"bin/epsfilter", "lib/libZEVIR70A.so", "lib/epsfilter/epsfilter.so",
                           "include/epsfilter/frame/records.h", "include/epsfilter/frame/kernel.h",
                           "lib/pkgconfig/epsfilter.pc", "lib/cmake/epsfilter/epsfilterConfig.cmake"})
    EXPECT_TRUE(testhost::fileExists(prefix + "/" + file)) << file;

  // The installed tool, away from the build tree, finds its modules.
  const std::string tool = prefix + "/bin/epsfilter";
  const std::string sample = std::string(EPS_SOURCE_DIR) + "/samples/sample.pgm";
  const std::string eps = dir.path("s.eps");
  ASSERT_EQ(sh("cd / && '" + tool + "' save '" + sample + "' '" + eps + "'"), 0);
  ASSERT_EQ(sh("'" + tool + "' load '" + eps + "' '" + dir.path("s.pgm") + "'"), 0);
  const testhost::Bytes in = testhost::readFile(sample), out = testhost::readFile(dir.path("s.pgm"));
  EXPECT_EQ(out, in);

  // The example host, built from the installed kit alone.
  const std::string pc = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' pkg-config";
  const std::string host = dir.path("minimal_host");
  ASSERT_EQ(sh("cc -std=c11 -Wall -Werror" + std::string(SANITIZE) + " '" + EPS_SOURCE_DIR +
               "/host/example/minimal_host.c' $(" + pc + " --cflags --libs epsfilter) -o '" +
               host + "'"),
            0);
  const std::string report = dir.path("report.txt");
  ASSERT_EQ(std::system(("'" + host + "' \"$(" + pc + " --variable=plugindir epsfilter)/epsfilter.so\" '" +
                         eps + "' > '" + report + "' 2>&1")
                            .c_str()),
            0)
      << testhost::toText(testhost::readFile(report));
  const std::string text = testhost::toText(testhost::readFile(report));
  EXPECT_NE(text.find("format 16, 96 x 64, 8 bits, None"), std::string::npos) << text;
  EXPECT_NE(text.find("fltLoad: 1, 64 rows"), std::string::npos) << text;
}
