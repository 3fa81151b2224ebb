// Describing and loading through a filter's fltInfo and fltLoad, with the
// host functions getFileInfo and rowCallback.  A load streams: the host
// sets bit 0 of the Bitmap's flags, so the filter allocates no storage, and
// each delivered row goes straight to a sink.
#ifndef EPSFILTER_HOST_LOAD_H
#define EPSFILTER_HOST_LOAD_H

#include <cstdint>
#include <string>

#include "frame/records.h"
#include "host/imageio.h"
#include "host/inputfile.h"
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

// How far the hex data of a text EPS raster reach.
struct HexExtent {
  bool measured = false;   // a text EPS raster whose depth the loader reads
  int64_t rowDigits = 0;   // digits one row takes
  int64_t digitsHeld = -1; // digits behind the statement; counted only when
                           // the file's size says they cannot be enough
  bool truncated = false;  // they end before the last row
  int32_t rowsHeld = 0;    // rows they hold in full (the height if all)
};

// describeFile, and for a text EPS raster (format 16) the extent of its
// hex data: fltInfo leaves the file just behind the statement that holds
// the image operator, where the loader starts decoding.  Only the
// statement analysis' own files (compression "None") are measured: the
// files the PostScript evaluator describes carry their data in forms
// (filters, procedures) that a count of digits does not measure.  A null
// `extent` measures nothing.
int32_t describeAndMeasure(FltInfoFn describe, const char* fileName, FileInfo* info,
                           HexExtent* extent);

// Words for a file that fltInfo answered `result` for, `fileName` the name
// the kernel opens it by: resultMessage's, and for a DOS EPS file what keeps
// the TIFF module that reads its preview from doing so (siblingProblem).
std::string notDescribedWords(const FilterModule& module, const char* fileName,
                              int32_t result);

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
  // A file whose image data end before its last row (see LoadOutcome) is
  // refused before anything is decoded, unless this is set: then it loads,
  // every row the data do not hold black.
  bool keepTruncated = false;
};

struct LoadOutcome {
  int32_t result = 0;        // fltLoad's result
  std::string error;         // words for a failure; empty on success
  FileInfo info{};           // the description getFileInfo gave
  int32_t rowsDelivered = 0;
  // Whether the file's image data end before its last row, and how many
  // rows they hold in full (the described height when nothing is missing).
  // The filter itself loads such a file with success, the digits it lacks
  // taken as 0; the host finds it out: for text EPS from where the
  // description leaves the file, the bytes the rows need and the file's
  // size (the data behind the statement are counted only when the size
  // says they cannot be enough); for a DOS EPS preview from the row where
  // the TIFF module stops.
  bool truncated = false;
  int32_t rowsHeld = 0;
};

// Loads the open input `input` through the module's fltLoad into `sink`:
// the filter is given input.openName, a name that reaches this very data
// (/proc/self/fd/N for a file opened by openInput, or a name the caller
// serves through the kernel's hooks, as the C interface does for memory and
// descriptors), and input.size must be that of a file the filter reads
// (epsSizeProblem).  Before the filter decodes anything, the described
// width × height is checked against options.maxPixels, and the data against
// the rows they must fill.  True if every row reached the sink.  The input
// stays open; it is the caller's.
bool loadThroughFilter(const FilterModule& module, const InputFile& input,
                       const LoadOptions& options, RowSink* sink,
                       LoadOutcome* outcome);
// The same for the file `fileName`, opened once here by openInput: a
// regular file, never waited on.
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

// Loads the open input into an image file of the type `choice` names, written to
// `fd` (an output of outfile.h; `outputName` is its name in messages): each
// row goes from the filter to the encoder, converted where the type cannot
// hold it (writerFormatFor).  On failure `outputFault` tells whether the
// output, not the input, was at fault.
bool loadIntoImageFile(const FilterModule& module, const InputFile& input,
                       const LoadOptions& options, int fd, const std::string& outputName,
                       const WriterSpec& choice, LoadOutcome* outcome, bool* outputFault);

}  // namespace host

#endif
