// The PNG reader twice on one file: with its own decoder (host/pngfast.h)
// where it takes the file, and with libpng alone (EPSFILTER_PNG_READER=
// libpng).  Both must agree on everything the rest of the host sees: the
// open's result and words, the size and pixel format, every row's bytes,
// the row a failure comes at and its words.  Shared by the differential
// test and its fuzz target.
#ifndef EPSFILTER_FUZZ_PNGDIFF_H
#define EPSFILTER_FUZZ_PNGDIFF_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "host/pixels.h"

namespace pngdiff {

// What one reading gave.
struct Reading {
  bool opened = false;
  std::string openError;
  int32_t width = 0, height = 0;
  host::PixelFormat format;
  std::vector<std::vector<uint8_t>> rows;  // up to the first failure
  std::string rowError;                    // empty if every row came
};

// Reads `path` to its end or first failure; rows only for images of at
// most `maxPixels` pixels and rows of at most `maxRowBytes`.
inline Reading readPng(const std::string& path, bool libpngOnly, uint64_t maxPixels,
                       size_t maxRowBytes = size_t{16} << 20) {
  if (libpngOnly)
    setenv("EPSFILTER_PNG_READER", "libpng", 1);
  else
    unsetenv("EPSFILTER_PNG_READER");
  Reading out;
  host::ImageReader reader;
  out.opened = host::openPngReader(path, &reader, maxPixels);
  if (!out.opened) {
    out.openError = reader.error;
  } else {
    out.width = reader.width;
    out.height = reader.height;
    out.format = reader.format;
    const size_t bytes = host::rowBytes(reader.format, reader.width);
    if (bytes > 0 && bytes <= maxRowBytes) {
      std::vector<uint8_t> row(bytes);
      for (int32_t y = 0; y < reader.height; ++y) {
        if (!reader.readRow(&reader, row.data())) {
          out.rowError = reader.error.empty() ? "(no words)" : reader.error;
          break;
        }
        out.rows.push_back(row);
      }
    }
  }
  host::closeImageReader(&reader);
  unsetenv("EPSFILTER_PNG_READER");
  return out;
}

inline bool samePalette(const host::PixelFormat& a, const host::PixelFormat& b) {
  if (a.palette.size() != b.palette.size()) return false;
  for (size_t i = 0; i < a.palette.size(); ++i) {
    const host::PaletteEntry &x = a.palette[i], &y = b.palette[i];
    if (x.red != y.red || x.green != y.green || x.blue != y.blue || x.alpha != y.alpha) return false;
  }
  return true;
}

// Empty if the two agree, else what differs first.
inline std::string difference(const Reading& ours, const Reading& libpng) {
  if (ours.opened != libpng.opened)
    return std::string("open: ") + (ours.opened ? "ours opened" : "ours failed: " + ours.openError) +
           ", libpng's " + (libpng.opened ? "opened" : "failed: " + libpng.openError);
  if (!ours.opened)
    return ours.openError == libpng.openError
               ? std::string()
               : "open words: '" + ours.openError + "' against '" + libpng.openError + "'";
  if (ours.width != libpng.width || ours.height != libpng.height) return "size";
  if (ours.format.model != libpng.format.model ||
      ours.format.bitsPerSample != libpng.format.bitsPerSample ||
      !samePalette(ours.format, libpng.format))
    return "pixel format";
  const size_t n = ours.rows.size() < libpng.rows.size() ? ours.rows.size() : libpng.rows.size();
  for (size_t y = 0; y < n; ++y)
    if (ours.rows[y] != libpng.rows[y]) return "row " + std::to_string(y) + " differs";
  if (ours.rows.size() != libpng.rows.size())
    return "rows: " + std::to_string(ours.rows.size()) + " against " +
           std::to_string(libpng.rows.size()) + " (ours '" + ours.rowError + "', libpng's '" +
           libpng.rowError + "')";
  if (ours.rowError != libpng.rowError)
    return "row words: '" + ours.rowError + "' against '" + libpng.rowError + "'";
  return std::string();
}

}  // namespace pngdiff

#endif
