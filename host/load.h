// Describing and loading through a filter's fltInfo and fltLoad, with the
// host functions getFileInfo and rowCallback.  A load streams: the host
// sets bit 0 of the Bitmap's flags, so the filter allocates no storage, and
// each delivered row goes straight to a sink.
#ifndef EPSFILTER_HOST_LOAD_H
#define EPSFILTER_HOST_LOAD_H

#include <cstdint>
#include <string>

#include "frame/records.h"
#include "host/module.h"
#include "host/pixels.h"
#include "host/save.h"

namespace host {

// getFileInfo as the filter calls it, for the module given: opens the named
// file through krnOpen, runs fltInfo on it and closes it.  Returns
// fltInfo's result (RC_OPEN_ERROR if the file cannot be opened).
int32_t describeFile(const FilterModule& module, const char* fileName,
                     FileInfo* info);
// The same with a filter's fltInfo given directly (RC_NOT_MINE if null).
int32_t describeFile(FltInfoFn describe, const char* fileName, FileInfo* info);

// The pixel format of the rows a load delivers, from the bits per pixel the
// file was described with and the Bitmap's palette as the filter left it:
// 1, 2, 4 and 8 bits with a grey ramp (or no palette) are grey; with any
// other palette they are indexed; 16 is grey; 24 is RGB; 32 is CMYK.
bool loadedRowFormat(int32_t bitsPerPixel, const Bitmap& bitmap,
                     PixelFormat* format, std::string* error);

// Receives the rows of a load.
struct RowSink {
  // Called once, before the first row, with the description and the format
  // of the rows that follow.
  bool (*begin)(RowSink* sink, const FileInfo& info, const PixelFormat& format,
                std::string* error) = nullptr;
  // Row `index` (rows come in order, 0 first), rowBytes(format, width) bytes.
  bool (*row)(RowSink* sink, const uint8_t* row, int32_t index,
              std::string* error) = nullptr;
  void* state = nullptr;
};

struct LoadOptions {
  uint64_t maxPixels = 1000000000u;  // refuse larger images
  uint32_t readBufferSize = 1u << 20;
  ProgressFn progress = nullptr;
  void* progressArg = nullptr;
};

struct LoadOutcome {
  int32_t result = 0;        // fltLoad's result
  std::string error;         // words for a failure; empty on success
  FileInfo info{};           // the description getFileInfo gave
  int32_t rowsDelivered = 0;
};

// Loads `fileName` through the module's fltLoad into `sink`.  Before the
// filter decodes anything, the described width × height is checked against
// options.maxPixels.  True if every row reached the sink.
bool loadThroughFilter(const FilterModule& module, const std::string& fileName,
                       const LoadOptions& options, RowSink* sink,
                       LoadOutcome* outcome);

// Loads `fileName` into `bitmap` the classic way: any storage and palette
// it already holds are released and bit 0 of its flags is cleared, so the
// filter gives it kernel storage (krnAllocBitmap) and its
// palette, and each delivered row is copied into that storage.  The Bitmap
// keeps storage and palette on every path; the caller releases them with
// krnFreeBitmap and krnFreePalette.  When the kernel could not give the
// storage (out of memory, or past its 2 GiB limit) the rows still come, and
// the load is stopped at the first with words saying so.
bool loadIntoBitmap(const FilterModule& module, const std::string& fileName,
                    const LoadOptions& options, Bitmap* bitmap, LoadOutcome* outcome);

}  // namespace host

#endif
