// Saving through a filter's fltSave, with the host functions beginConvert,
// getRow and endConvert that hand the writer an 8-bit grey copy of the
// source one row at a time.
#ifndef EPSFILTER_HOST_SAVE_H
#define EPSFILTER_HOST_SAVE_H

#include <cstdint>
#include <string>

#include "frame/records.h"
#include "host/imageio.h"
#include "host/module.h"
#include "host/pixels.h"

namespace host {

// Where the rows of a save come from.  Rows are asked for by index; a
// source that can only go forward (a file being read) fails a request for
// any row but the next.
struct RowSource {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;
  // Fills `row` (rowBytes(format, width) bytes) with row `index`.
  bool (*readRow)(RowSource* source, int32_t index, uint8_t* row,
                  std::string* error) = nullptr;
  void* state = nullptr;
  int32_t nextRow = 0;   // the next row a forward-only source can give
};

// A source reading the rows of an open image file, top row first.
RowSource rowSourceFromReader(ImageReader* reader);

// A source on a Bitmap that holds its pixels in kernel storage, laid out as
// a load leaves them: storedBits 1, 2, 4 or 8 are grey, or indexed through
// the Bitmap's palette when it has one; 16 grey (big-endian); 24 RGB;
// 32 CMYK.  False if the Bitmap has no storage, an unknown depth, or a
// width and depth whose rows do not fit the stored rows.
bool rowSourceFromBitmap(Bitmap* bitmap, RowSource* source, std::string* error);

typedef void (*ProgressFn)(void* arg, int64_t done, int64_t total);

struct SaveOutcome {
  int32_t result = 0;        // fltSave's result
  std::string error;         // words for a failure; empty on success
  int32_t rowsGiven = 0;     // rows getRow handed out
  int32_t endConvertCalls = 0;
};

// Saves `source` as `outPath` through the module's fltSave.  The Bitmap the
// filter sees describes the source (width, height, rowOrder 0); when
// `callerBitmap` is given, it is passed instead.  Returns true on success.
bool saveThroughFilter(const FilterModule& module, const std::string& outPath,
                       RowSource* source, SaveOutcome* outcome,
                       Bitmap* callerBitmap = nullptr,
                       ProgressFn progress = nullptr,
                       void* progressArg = nullptr);

// The same into `fd`, an open, empty file that the caller holds (an output
// of outfile.h): on this thread, the filter's krnOpen of `name` for
// creating is answered with a handle that writes to `fd`, so the output is
// never opened by name.  A failed write is told in the system's words (no
// space, the file size limit, a closed pipe), and a file that would pass
// the 2 GiB the filter's 32-bit positions reach is refused.
bool saveThroughFilterTo(const FilterModule& module, int fd, const std::string& name,
                         RowSource* source, SaveOutcome* outcome,
                         ProgressFn progress = nullptr, void* progressArg = nullptr);

// Runs save(arg), a save that creates its output with krnOpen of `name`,
// with that open answered on this thread by a handle that writes to `fd`,
// as saveThroughFilterTo does; a failed write's cause goes into
// outcome->error.  save's result is the result.  `reserve`: the bytes the
// file is known to need at least, reserved before the first write (0 when
// not known).
bool saveRoutedTo(int fd, const std::string& name, SaveOutcome* outcome, int64_t reserve,
                  bool (*save)(void* arg), void* arg);

// The least number of bytes the EPS writer needs for a width × height
// image (its rows of hex alone: two digits a pixel, 120 digits and CR LF a
// line, every row ending its line).
int64_t minimumEpsBytes(int32_t width, int32_t height);

}  // namespace host

#endif
