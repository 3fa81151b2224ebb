// The PNG and TIFF codecs, each a plug-in of its own (libepsfilter-png.so,
// libepsfilter-tiff.so) that the host loads the first time a PNG or a TIFF
// is read or written, so that a command that has none to read or write does
// not load libpng, libtiff and libtiff's own libraries at its start.
//
// The openers of imageio.h (openPngReader, ...) load the plug-in and call
// its own.  A plug-in takes what it needs of the host's state through
// CodecServices; the rest of the host it uses (pixels, inputfile) it holds
// itself, those being free of state.  Both sides are built together from
// this source tree, so C++ types cross between them.
#ifndef EPSFILTER_HOST_CODECS_H
#define EPSFILTER_HOST_CODECS_H

#include <cstdint>
#include <string>

#include "host/imageio.h"
#include "write/tiffout.h"

namespace host {

struct CodecServices {
  bool (*reserveMemory)(uint64_t bytes, const std::string& what, std::string* error);
  std::string (*pixelLimitWords)(uint64_t width, uint64_t height, uint64_t maxPixels);
};

struct Codec {
  bool (*openReader)(const std::string& path, ImageReader* reader, uint64_t maxPixels);
  // For TIFF, `name` is the file's name in libtiff's messages; PNG ignores it.
  bool (*openWriter)(int fd, const std::string& name, ImageWriter* writer);
  // TIFF only: a DOS EPS file's preview section (write/tiffout.h).
  epswrite::TiffSectionFn writeTiffSection;
};

// The TIFF plug-in's preview writer, loading the plug-in if it is not yet;
// null, with *error saying why, if it cannot be loaded.
epswrite::TiffSectionFn tiffPreviewWriter(std::string* error);

// Each plug-in's one export: its codec, once it holds the host's services.
typedef const Codec* (*CodecEntry)(const CodecServices* services);

// In a plug-in: keeps the services its entry was given (codecplugin.cpp).
void takeServices(const CodecServices* services);

}  // namespace host

#define EPS_PNG_CODEC_ENTRY "epsfilterPngCodec"
#define EPS_TIFF_CODEC_ENTRY "epsfilterTiffCodec"

#endif
