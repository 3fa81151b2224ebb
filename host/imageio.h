// Streaming image readers and writers: one row at a time, top row first, so
// that memory does not grow with the image's height.
//
// A reader or writer is a plain record with the procedures of its file type;
// the open functions below pick the type and fill the record in.  Every
// function reports failure by returning false and leaving words for a person
// in `error` (without the file name; the caller adds it).
#ifndef EPSFILTER_HOST_IMAGEIO_H
#define EPSFILTER_HOST_IMAGEIO_H

#include <cstdint>
#include <string>

#include "host/pixels.h"

namespace host {

enum class FileType { Unknown, Pnm, Png, Tiff, Eps, Raw };

// The longest row, in bytes, that a reader, a writer or a load's row
// buffers may take: 256 MiB.  The pixel limit alone would allow one row of
// a gigapixel, that is gigabytes of buffer for a file of a few bytes; no
// real image has rows this long (it is 67 million 32-bit pixels).
constexpr uint64_t MAX_ROW_BYTES = uint64_t{256} << 20;

// The file type named by a file name's extension (case-insensitive): .pbm,
// .pgm, .ppm, .pnm; .png; .tif, .tiff; .eps, .epsf, .epsi, .ps; .bin, .raw.
FileType typeFromName(const std::string& path);
// The file type told by a file's first bytes (at least 4 of them).
FileType typeFromMagic(const uint8_t* bytes, size_t count);

struct ImageReader {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;   // of the rows readRow delivers
  // Reads the next row into `row` (rowBytes(format, width) bytes).
  bool (*readRow)(ImageReader* reader, uint8_t* row) = nullptr;
  void (*close)(ImageReader* reader) = nullptr;
  void* state = nullptr;
  std::string error;
  uint64_t reserved = 0;  // taken from the memory budget (budget.h) till close
};

// Opens an image file for reading by its content: binary PNM (P4, P5, P6),
// PNG, TIFF; only regular files (inputfile.h).  Only the header is read,
// and an image of more than `maxPixels` pixels is refused before anything
// is allocated for it.  Every buffer whose size the file decides (rows,
// bands of tiles or strips, the whole of an interlaced PNG or of a TIFF
// layout libtiff decodes only whole) is taken from the process's memory
// budget (budget.h) first, and given back at close.  Tiled and planar TIFF
// are read a band of tiles or strips at a time.
bool openImageReader(const std::string& path, ImageReader* reader,
                     uint64_t maxPixels);
void closeImageReader(ImageReader* reader);

// What a writer is asked to make, in the file's own terms.
struct WriterSpec {
  FileType type = FileType::Unknown;
  // For PNM: 'b' (PBM), 'g' (PGM), 'p' (PPM), or 0 for the natural type of
  // the format (PBM for 1-bit grey, PGM for other grey, PPM otherwise).
  char pnmKind = 0;
};

struct ImageWriter {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;   // of the rows writeRow takes
  bool (*writeRow)(ImageWriter* writer, const uint8_t* row) = nullptr;
  // Completes the file; false if anything could not be written.
  bool (*finish)(ImageWriter* writer) = nullptr;
  // Releases everything, finished or not.
  void (*close)(ImageWriter* writer) = nullptr;
  void* state = nullptr;
  std::string error;
};

// Chooses the PixelFormat in which a writer of `choice` takes rows of an
// image delivered in `source` form, so that as little as possible is lost:
// 1-bit stays 1-bit in PNG and TIFF, CMYK stays CMYK in TIFF and becomes RGB
// elsewhere, and so on.  False, with `error`, if the type cannot hold it.
// For PNM without a chosen kind, the kind is chosen here and written back.
bool writerFormatFor(WriterSpec* choice, const PixelFormat& source,
                     PixelFormat* target, std::string* error);

// The writer a file name asks for by its extension (PNM kind included).
WriterSpec writerSpecFromName(const std::string& path);

// Creates `path` (or empties it) and writes the header of a width × height
// image whose rows come in `format` (one writerFormatFor chose).
bool openImageWriter(const std::string& path, const WriterSpec& choice,
                     int32_t width, int32_t height, const PixelFormat& format,
                     ImageWriter* writer);
// The same into an open, empty file: the writer works on a duplicate of
// `fd`, which stays the caller's (an output of outfile.h).  `name` is the
// file's name in messages.
bool openImageWriterOn(int fd, const std::string& name, const WriterSpec& choice,
                       int32_t width, int32_t height, const PixelFormat& format,
                       ImageWriter* writer);
void closeImageWriter(ImageWriter* writer);

// "the image has W x H pixels, more than the limit of N (--max-pixels)".
std::string pixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels);

// Per-type openers, used by the ones above.  The readers open `path`
// themselves; the writers take over `fd` and close it when they are done.
bool openPnmReader(const std::string& path, ImageReader* reader,
                   uint64_t maxPixels = UINT64_MAX);
bool openPngReader(const std::string& path, ImageReader* reader,
                   uint64_t maxPixels);
bool openTiffReader(const std::string& path, ImageReader* reader,
                    uint64_t maxPixels);
bool openPnmWriter(int fd, char kind, ImageWriter* writer);
bool openPngWriter(int fd, ImageWriter* writer);
bool openTiffWriter(int fd, const std::string& name, ImageWriter* writer);
bool openRawWriter(int fd, ImageWriter* writer);

}  // namespace host

#endif
