// Test support: temporary files, a scriptable save host, and checks that an
// entry point left nothing allocated or open in the kernel.
#ifndef EPSFILTER_TESTS_TESTHOST_H
#define EPSFILTER_TESTS_TESTHOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "frame/records.h"
#include "kernel/kernel_testing.h"

namespace testhost {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::string toText(const Bytes& bytes);

// An 8-bit image for saves: rows of bytes, all of one width.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Bytes> rows;
};
Image makeImage(int32_t width, int32_t height, uint32_t seed = 1);

// A host for fltSave whose callbacks record what they were asked and can be
// told to fail.  Its address travels in convContext.
struct SaveHost {
  Image image;                 // the converted copy's rows
  Bitmap source{};             // the caller's Bitmap
  Bitmap conv{};               // the copy beginConvert hands back
  Bytes rowBuffer;
  int32_t beginResult = 1;     // what beginConvert returns
  int32_t failRowCall = 0;     // the n-th getRow call (1-based) returns...
  int32_t failRowResult = 0;   // ...this value
  int32_t beginCalls = 0;
  int32_t endCalls = 0;
  std::vector<int32_t> rowsAsked;
  std::vector<uint32_t> flagsSeen;  // saveFlags as getRow received them
  SaveCall call{};

  // Sets up source and conv from image, and a SaveCall for fileName with
  // 8 bits per pixel and the three host functions.
  SaveHost(Image img, const std::string& fileName, int32_t rowOrder = 0);
  int32_t save();  // fltSave(&call)

 private:
  std::string fileName_;
};

// Nothing the kernel handed out is still live.
bool kernelClean();

// A test that starts without armed faults, has a folder of its own, and must
// leave nothing allocated or open in the kernel.
class KernelCleanTest : public ::testing::Test {
 protected:
  void SetUp() override { krnResetFaults(); }
  void TearDown() override {
    krnResetFaults();
    EXPECT_TRUE(kernelClean()) << "blocks " << krnLiveBlocks() << ", handles "
                               << krnOpenHandles();
  }
  TempDir dir;
};

}  // namespace testhost

#endif
