// The shared test host, for the tests and the benchmarks alike (no
// GoogleTest in it): temporary folders and files, and a save host and a
// load host whose callbacks record what the filter asked and can be told to
// fail.
#ifndef EPSFILTER_TESTS_SUPPORT_HOSTS_H
#define EPSFILTER_TESTS_SUPPORT_HOSTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "frame/records.h"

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

// A host for fltLoad (or `load`, any filter's).  getFileInfo opens the
// named file with krnOpen, runs `describe` on it and closes it (or, when
// told, fills in a fixed description or returns a fixed value); the row
// callback records every row, its flags and index, and whether the filter
// handed back what the host gave it.  Its calls find the host through the
// thread it runs on.
struct LoadHost {
  LoadCall call{};
  Bitmap bitmap{};
  std::string fileName;
  FltLoadFn loadEntry = fltLoad;  // the entry load() calls
  FltInfoFn describe = fltInfo;   // what getFileInfo runs
  int32_t rowBytes = 0;           // bytes of each row to record...
  bool rowBytesFromInfo = false;  // ...or as many as the description makes
  uint32_t maxRowBytes = 1u << 16;  // (at most this many)
  int32_t stopAtRow = -1;         // the callback returns stopValue there
  int32_t stopValue = 1;
  int32_t maxRows = -1;           // it returns 0 once it holds this many
  bool fixedInfo = false;         // getFileInfo hands out `info` as it is
  int32_t infoResult = 1;         // ...and returns this
  FileInfo info{};
  int32_t getInfoCalls = 0;
  int32_t describeResult = 0;     // of the latest `describe`, 0 if none
  bool argumentsOk = true;
  bool rowsInOrder = true;        // each row came with the next index
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  std::vector<int32_t> indices;

  static constexpr FltValue USER_DATA = 0x0D0D0001u;
  static constexpr FltValue ROW_ARG = 0x0A0A0002u;

  explicit LoadHost(std::string name);
  ~LoadHost() { release(); }
  LoadHost(const LoadHost&) = delete;
  LoadHost& operator=(const LoadHost&) = delete;

  int32_t load();
  // Gives back what the load put into the Bitmap: its palette, and its
  // storage unless the host's own (`keepStorage`).
  void release();
  bool keepStorage = false;
  // The palette's entries as (blue, green, red, 0) bytes.
  Bytes paletteBytes() const;
};
}  // namespace testhost

#endif
