// The imaging host's side of the filter calls: loading a filter module and
// taking its entries by export number, and the host functions that a save
// and a load hand to the filter.
#ifndef EPSFILTER_WINDOWS_HOST_HOSTCALLS_H
#define EPSFILTER_WINDOWS_HOST_HOSTCALLS_H

#include <string>
#include <vector>

#include "frame/kernel.h"
#include "frame/records.h"
#include "harness.h"
#include "platform/win32.h"

namespace winhost {

// A loaded filter module and its three entries, taken by number.
struct Filter {
  HMODULE module = nullptr;
  FltInfoFn info = nullptr;   // export 100
  FltLoadFn load = nullptr;   // export 101
  FltSaveFn save = nullptr;   // export 102
};

// LoadLibraryA of the path and GetProcAddress of 100 to 102; false (and
// nothing loaded) unless all three are there.
bool openFilter(const std::string& path, Filter& filter);
void closeFilter(Filter& filter);

// An 8-bit image: height rows of width bytes.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Bytes> rows;
};
Image patternImage(int32_t width, int32_t height, uint32_t seed);

// Saves image as fileName through filter.save with the host functions
// below; the converted copy is the image itself.
struct SaveRun {
  int32_t result = 0;
  int32_t beginCalls = 0;
  int32_t endCalls = 0;
  uint32_t saveFlags = 0;       // as the SaveCall held them afterwards
  std::vector<int32_t> rowsAsked;
};
SaveRun saveImage(const Filter& filter, const std::string& fileName,
                  const Image& image, int32_t rowOrder);

// fltInfo on a kernel handle of fileName; info receives the description.
int32_t describeFile(const Filter& filter, const std::string& fileName,
                     FileInfo& info);

// fltLoad of fileName: getFileInfo answers through describeFile, and every
// row that rowCallback receives is kept, rowBytes bytes of it.
struct LoadRun {
  int32_t result = 0;
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  std::vector<int32_t> indices;
  Bitmap bitmap{};
};
LoadRun loadFile(const Filter& filter, const std::string& fileName,
                 int32_t rowBytes);
// Gives back what a load put in the Bitmap (storage and palette).
void releaseBitmap(Bitmap& bitmap);

}  // namespace winhost

#endif
