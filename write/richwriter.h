// The EPS writer of the host library and the tool: writes an image in its
// own kind (1-bit, 8-bit grey, RGB, CMYK), uncompressed as hexadecimal, or
// Level 2 data through RunLength or Flate with ASCII85, and optionally as a
// DOS EPS file with a TIFF preview.
//
// Uncompressed files have the shape of the filter module's own files (its
// fltSave): the same comments and prolog, the operands as /name value def,
// the drawing procedure called by name, the rows in hex lines of 120
// digits, so that the module's statement analysis reads every kind back
// exactly.  An 8-bit grey file is byte for byte the file fltSave writes.
//
// Compressed files are EPSF-3.0 with %%LanguageLevel: 2: the image operator
// reads currentfile /ASCII85Decode filter /FlateDecode (or /RunLengthDecode)
// filter.
//
// Every file but the uncompressed grey one carries the comment
// "%EpsfilterImage: W H kind compression", behind the header's comments,
// which says what it holds.  Flate data are deflated on every core, a band of rows at a
// time.
//
// The page box is the module's: 1.25 points a pixel, rounded down.  Rows are
// asked for once each, top row first; memory stays flat in the height.  All
// file work goes through the kernel's file services.
#ifndef EPSFILTER_WRITE_RICHWRITER_H
#define EPSFILTER_WRITE_RICHWRITER_H

#include <cstdint>

#include "write/epskind.h"
#include "write/tiffout.h"

namespace epswrite {

struct RichEpsSpec {
  int32_t width = 0;
  int32_t height = 0;
  EpsKind kind = EpsKind::Grey;
  EpsCompression compression = EpsCompression::None;
  bool dosPreview = false;   // a DOS EPS file with a TIFF preview
  int32_t previewSize = 0;   // the preview's longer side at most; 0 full size
  int32_t threads = 0;       // for Flate: deflate workers, 0 one a core
  // The preview's TIFF writer (tiffout.h), which a preview needs: the host
  // takes it from its TIFF codec plug-in.
  TiffSectionFn tiffSection = nullptr;
};

// Fills `row` (kindRowBytes(kind, width) bytes) with row `index`, in the
// kind's layout (epskind.h); 1 to go on, any other value stops the save.
typedef int32_t (*EpsRowFn)(void* arg, int32_t index, uint8_t* row);

// Writes the image to `fileName` (created, or emptied).  RC_SUCCESS;
// RC_BAD_FORMAT for a plan it cannot write (a preview of an empty image or
// with no TIFF writer, a row too long to hold); RC_CREATE_ERROR, RC_WRITE_ERROR (any write or the
// close failed), RC_NO_MEMORY; or the row function's own value.  On
// failure the file is left as far as it was written: the caller removes
// it.
int32_t writeRichEps(const char* fileName, const RichEpsSpec& plan, EpsRowFn rows,
                     void* arg);

// The page box of a side of `pixels` pixels: 1.25 times, rounded down.
inline int64_t pageSize(int32_t pixels) { return int64_t{pixels} * 1250 / 1000; }

// The longest row kindRowBytes may give for a file of ours: 256 MiB.
constexpr uint64_t MAX_KIND_ROW_BYTES = uint64_t{256} << 20;

}  // namespace epswrite

#endif
