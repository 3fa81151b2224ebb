// libjpeg's entry points as DCTDecode calls them, reached through a table
// filled the first time a program decodes a JPEG stream.  Nothing else in
// the evaluator needs libjpeg, so a module that reads hex, ASCII85 or Flate
// data never loads it: that spares every start of the tool the library's
// loading and relocation.
#ifndef EPSFILTER_PS_FILTERS_JPEGCALLS_H
#define EPSFILTER_PS_FILTERS_JPEGCALLS_H

#include <cstdio>

#include <jpeglib.h>

namespace psf {

struct JpegCalls {
  jpeg_error_mgr* (*stdError)(jpeg_error_mgr*);
  void (*createDecompress)(j_decompress_ptr, int, size_t);
  void (*destroyDecompress)(j_decompress_ptr);
  int (*readHeader)(j_decompress_ptr, boolean);
  boolean (*startDecompress)(j_decompress_ptr);
  JDIMENSION (*readScanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION);
  boolean (*finishDecompress)(j_decompress_ptr);
  boolean (*resyncToRestart)(j_decompress_ptr, int);
};

// The table, or nullptr where the library cannot be loaded (or lacks one of
// the entries).  Loaded once per process, safely from any thread; the
// library stays loaded until the process ends.
const JpegCalls* jpegCalls();

}  // namespace psf

#endif
