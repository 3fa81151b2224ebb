// Test support: a host that describes and loads files through any filter's
// entries (this filter's own, or the sibling's), keeping every row it is
// handed; the real sibling TIFF filter bound for DOS EPS delegations; and
// TIFF and DOS EPS files made on the spot.
#ifndef EPSFILTER_TESTS_FILTERHOST_H
#define EPSFILTER_TESTS_FILTERHOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "frame/records.h"
#include "testhost.h"

namespace testhost {

struct Described {
  int32_t result = 0;
  FileInfo info{};
  bool operator==(const Described& o) const;
};

// fltInfo (or `describe`) on a handle the host opens and closes itself.
Described describeFile(const std::string& path, FltInfoFn describe = fltInfo);

struct LoadSetup {
  FltLoadFn load = fltLoad;
  FltInfoFn describe = fltInfo;  // what getFileInfo calls
  uint32_t readBufferSize = 4096;
  // Bytes of each row kept; 0: as many as the description's width and bits
  // per pixel make, at most MAX_KEPT_ROW.
  uint32_t rowBytes = 0;
  // The host stops the load (returns 0) after this many rows; -1: never.
  int32_t maxRows = -1;
  // The host's Bitmap comes with storage of its own (flag set, no pixels),
  // so that the load allocates none for it.
  bool hostStorage = false;
};

constexpr uint32_t MAX_KEPT_ROW = 1u << 16;

struct Loaded {
  int32_t result = 0;
  int32_t describeResult = 0;  // of getFileInfo's fltInfo, 0 if not called
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  bool badRowCall = false;  // a row came out of order or with a wrong count
  int32_t colorCount = 0;
  bool gotPalette = false;
  bool gotStorage = false;
  bool operator==(const Loaded& o) const;
};

// Loads `path` through setup.load; afterwards the Bitmap's storage and
// palette, which belong to the host, have been given back.
Loaded loadFile(const std::string& path, const LoadSetup& setup = {});

// The sibling TIFF filter built beside this filter, loaded once and bound
// to this filter's preview delegation (moduleState.previewInfo and
// previewLoad) for the rest of the process.  False if it cannot be.
bool bindRealSibling();
FltInfoFn siblingInfo();
FltLoadFn siblingLoad();

// A strip-organised TIFF file of `width` x `height` pixels written by
// libtiff: 8-bit grey (samples 1) or RGB (samples 3), values from `seed`.
Bytes makeTiff(uint32_t width, uint32_t height, uint16_t samples, uint32_t seed,
               uint32_t rowsPerStrip = 2);

// A DOS EPS file: the 30-byte header, `psLength` bytes standing for the
// PostScript section, then `tiff` as its TIFF preview.
Bytes makeDosEps(const Bytes& tiff, uint32_t psLength = 64);

}  // namespace testhost

#endif
