// Test support for the host library's EPS writer: pictures held in memory
// as row sources, smooth photo-like test pictures, an independent decoder of
// the Level 2 data our compressed files hold (ASCII85, then zlib's own
// inflate or a RunLength decoder of its own), and Ghostscript renders read
// back as PNM or PAM.
#ifndef EPSFILTER_TESTS_SUPPORT_EPSDATA_H
#define EPSFILTER_TESTS_SUPPORT_EPSDATA_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/pixels.h"
#include "host/save.h"

namespace testhost {

using Bytes = std::vector<uint8_t>;

struct Picture {
  host::PixelFormat format;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Bytes> rows;  // rowBytes(format, width) bytes each
  int32_t failAt = -1;      // the source fails at this row
};

// A source reading the picture's rows (it must outlive the source).
host::RowSource sourceOf(Picture* picture);

// A smooth picture with the look of a photograph (blended waves and
// gradients, no noise) in `format`: palettes get indices into their entries.
Picture smoothPicture(const host::PixelFormat& format, int32_t width, int32_t height);

// The bytes of ASCII85 text (blanks and line ends skipped, 'z' for four
// zeros, up to its end), and of RunLength records (to their end byte).
bool decodeAscii85(const std::string& text, Bytes* out, std::string* why);
bool runLengthDecode(const Bytes& in, Bytes* out, std::string* why);

// The bytes of a file of ours between the data's start (the line behind
// "} exec") and its ASCII85 end marker, decoded: ASCII85, then Flate or
// RunLength as the file's filter line says.  False, with the reason.
bool decodeFilteredData(const std::string& file, Bytes* raw, std::string* why);

// An image read from a PNM (P4, P5, P6) or PAM (P7) file: `channels` bytes a
// pixel (P4 unpacked to one byte a pixel, 0 white / 1 black as PBM has it).
struct Raster {
  int32_t width = 0, height = 0, channels = 0;
  Bytes pixels;
};
bool readRaster(const std::string& path, Raster* out);

// Renders `eps` with Ghostscript on `device` (pbmraw, pgmraw, ppmraw,
// pamcmyk32) at the resolution that maps its page box, 1.25 points a pixel
// rounded down, to width × height device pixels.  False if gs failed.
bool renderEps(const std::string& eps, const std::string& device, int32_t width,
               int32_t height, const std::string& out);

bool haveProgram(const char* name);

}  // namespace testhost

#endif
