// What a file of the host library's EPS writer says about itself: all but
// its uncompressed grey files (which are the module's own) carry the comment
// "%EpsfilterImage: W H kind compression" near their start (in a DOS EPS
// file, near the start of its PostScript section).  `info` shows it: the
// module may not describe such a file at all (compressed data) or describe
// only its preview (DOS EPS).
#ifndef EPSFILTER_HOST_EPSMARK_H
#define EPSFILTER_HOST_EPSMARK_H

#include <cstdint>
#include <string>

namespace host {

struct EpsMark {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;   // 1, 8, 24 or 32
  std::string kind;           // "1-bit", "grey", "RGB", "CMYK"
  std::string compression;    // "RunLength", "Flate" (or "None")
};

// Reads the mark from the first lines of `path`; false if there is none.
bool readEpsMark(const std::string& path, EpsMark* mark);

// The kind a description's bits per pixel stand for: "1-bit", "4-bit grey",
// "grey", "RGB", "CMYK", or "" for any other value.
const char* kindOfBits(int32_t bitsPerPixel);

}  // namespace host

#endif
