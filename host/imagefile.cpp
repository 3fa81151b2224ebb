// Choosing the reader and writer of a file, and the pixel format a writer
// takes for a given source.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "host/budget.h"
#include "host/imageio.h"
#include "host/inputfile.h"

namespace host {

namespace {

// The length test comes first, since a path shorter than the suffix would put the pointer before
// the string's start.
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

}  // namespace

FileType typeFromName(const std::string& path) {
  for (const char* e : {".pbm", ".pgm", ".ppm", ".pnm"})
    if (endsWith(path, e)) return FileType::Pnm;
  if (endsWith(path, ".png")) return FileType::Png;
  if (endsWith(path, ".tif") || endsWith(path, ".tiff")) return FileType::Tiff;
  for (const char* e : {".eps", ".epsf", ".epsi", ".ps"})
    if (endsWith(path, e)) return FileType::Eps;
  if (endsWith(path, ".bin") || endsWith(path, ".raw")) return FileType::Raw;
  return FileType::Unknown;
}

// Each length test guards the comparison after it, so input that is too short falls through to
// Unknown. The TIFF signatures contain a zero byte, hence memcmp with an explicit length rather
// than a string comparison.
FileType typeFromMagic(const uint8_t* b, size_t n) {
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return FileType::Png;
  if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0 ||
                 std::memcmp(b, "II+\0", 4) == 0 || std::memcmp(b, "MM\0+", 4) == 0))
    return FileType::Tiff;
  // P1 to P6 all count as PNM here; whether a variant can be read is left to openPnmReader.
  if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return FileType::Pnm;
  if (n >= 4 && (std::memcmp(b, "%!PS", 4) == 0 ||
                 std::memcmp(b, "\xC5\xD0\xD3\xC6", 4) == 0))
    return FileType::Eps;
  return FileType::Unknown;
}

std::string pixelLimitWords(uint64_t width, uint64_t height, uint64_t maxPixels) {
  return "the image has " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + std::to_string(maxPixels) + " (--max-pixels)";
}

// Reads up to 8 bytes, closes that descriptor and lets the opener of the type found open the path
// again. What the opener reports is then checked in one place for all types: row length, positive
// dimensions, supported format. On failure the reader is left closed, with only its error set.
bool openImageReader(const std::string& path, ImageReader* reader,
                     uint64_t maxPixels) {
  *reader = ImageReader{};
  const int fd = openRegularFile(path, &reader->error);
  if (fd < 0) return false;
  uint8_t head[8] = {};
  ssize_t got;
  do got = read(fd, head, sizeof head);
  while (got < 0 && errno == EINTR);
  close(fd);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  bool ok = false;
  switch (typeFromMagic(head, n)) {
    case FileType::Pnm: ok = openPnmReader(path, reader, maxPixels); break;
    case FileType::Png: ok = openPngReader(path, reader, maxPixels); break;
    case FileType::Tiff: ok = openTiffReader(path, reader, maxPixels); break;
    case FileType::Eps:
      reader->error = "is an EPS file; save takes PNM, PNG or TIFF images";
      return false;
    default:
      reader->error = n == 0 ? "is empty" : "is not a PNM, PNG or TIFF image";
      return false;
  }
  // A result of 0 from rowBytes is taken to mean a row above MAX_ROW_BYTES.
  if (ok && rowBytes(reader->format, reader->width, MAX_ROW_BYTES) == 0) {
    reader->error = "has rows longer than this tool reads (" +
                    std::to_string(MAX_ROW_BYTES >> 20) + " MiB a row)";
    ok = false;
  }
  if (ok && (reader->width <= 0 || reader->height <= 0)) {
    reader->error = "has no pixels";
    ok = false;
  }
  if (ok && !formatSupported(reader->format)) {
    reader->error = "has a pixel format this tool does not convert";
    ok = false;
  }
  if (!ok) {
    // closeImageReader resets the whole record, error included, so the words are kept aside and
    // put back.
    std::string why = reader->error;
    closeImageReader(reader);
    reader->error = why;
  }
  return ok;
}

// The type's own close runs before the memory is given back to the budget. The reset then clears
// both the close pointer and the reserved count, so a second call does nothing.
void closeImageReader(ImageReader* reader) {
  if (reader->close) reader->close(reader);
  if (reader->reserved) releaseMemory(reader->reserved);
  *reader = ImageReader{};
}

WriterSpec writerSpecFromName(const std::string& path) {
  WriterSpec choice;
  choice.type = typeFromName(path);
  if (choice.type == FileType::Pnm) {
    // The letter before the final m tells the kind, and setting bit 0x20 lowers its case: in
    // "X.PGM" it is 'G' (0x47), which becomes 'g' (0x67). The 'n' of .pnm gives 0, leaving the
    // choice to writerFormatFor. The index is valid because typeFromName has matched a
    // four-character suffix.
    const char k = static_cast<char>(path[path.size() - 2] | 0x20);  // .pXm
    choice.pnmKind = k == 'b' ? 'b' : k == 'g' ? 'g' : k == 'p' ? 'p' : 0;
  }
  return choice;
}

// For a PNM spec whose kind is 0 this must run before the writer is opened, since openWriterTaking
// passes the kind on as it stands.
bool writerFormatFor(WriterSpec* specp, const PixelFormat& src,
                     PixelFormat* target, std::string* error) {
  WriterSpec& choice = *specp;
  const bool grey = src.model == ColorModel::Grey;
  if (choice.type == FileType::Pnm && choice.pnmKind == 0) {
    // A palette counts as grey only if every entry is opaque with equal red, green and blue; a
    // single entry of 255, 0, 0 or with alpha 254 makes the file a PPM.
    bool greyPalette = src.model == ColorModel::Indexed;
    for (const PaletteEntry& e : src.palette)
      if (e.red != e.green || e.green != e.blue || e.alpha != 255) greyPalette = false;
    choice.pnmKind = grey ? (src.bitsPerSample == 1 ? 'b' : 'g') : greyPalette ? 'g' : 'p';
  }
  PixelFormat grey8;
  PixelFormat rgb8;
  rgb8.model = ColorModel::Rgb;
  switch (choice.type) {
    case FileType::Raw:
      *target = src;
      return true;
    case FileType::Pnm:
      switch (choice.pnmKind) {
        case 'b':
          if (grey && src.bitsPerSample == 1) {
            *target = src;
            return true;
          }
          *error = "a PBM file holds 1-bit images only; write .pgm, .ppm or .pnm";
          return false;
        // Grey rows pass unchanged unless they are 16-bit; those and all non-grey sources, colour
        // included, are asked for as grey8.
        case 'g':
          *target = grey && src.bitsPerSample != 16 ? src : grey8;
          return true;
        case 'p':
          *target = rgb8;
          return true;
        default:
          *error = "internal: PNM kind not chosen";
          return false;
      }
    case FileType::Png:
    case FileType::Tiff:
      // PNG has no CMYK colour type.
      if (src.model == ColorModel::Cmyk && choice.type == FileType::Png) {
        *target = rgb8;
        return true;
      }
      *target = src;
      return true;
    default:
      *error = "cannot write this file type (use .png, .tif, .pgm, .ppm, .pbm, "
               ".pnm or --raw)";
      return false;
  }
}

namespace {

// Opens the writer of `choice` on `fd`, which it takes over.
bool openWriterTaking(int fd, const std::string& name, const WriterSpec& choice,
                      int32_t width, int32_t height, const PixelFormat& format,
                      ImageWriter* writer) {
  *writer = ImageWriter{};
  // The openers get the size and format only through the writer, so these must be set before the
  // switch.
  writer->width = width;
  writer->height = height;
  writer->format = format;
  bool ok = false;
  switch (choice.type) {
    case FileType::Pnm: ok = openPnmWriter(fd, choice.pnmKind, writer); break;
    case FileType::Png: ok = openPngWriter(fd, writer); break;
    case FileType::Tiff: ok = openTiffWriter(fd, name, writer); break;
    case FileType::Raw: ok = openRawWriter(fd, writer); break;
    default:
      // No opener has taken the descriptor over here, so it is closed on the spot.
      close(fd);
      writer->error = "cannot write this file type";
      break;
  }
  if (!ok) {
    std::string why = writer->error;
    closeImageWriter(writer);
    writer->error = why;
  }
  return ok;
}

}  // namespace

bool openImageWriter(const std::string& path, const WriterSpec& choice,
                     int32_t width, int32_t height, const PixelFormat& format,
                     ImageWriter* writer) {
  int fd;
  // O_TRUNC empties an existing file at once, before the type's opener has run, so the old content
  // is gone even if that opener then fails.
  do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *writer = ImageWriter{};
    writer->error = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  return openWriterTaking(fd, path, choice, width, height, format, writer);
}

bool openImageWriterOn(int fd, const std::string& name, const WriterSpec& choice,
                       int32_t width, int32_t height, const PixelFormat& format,
                       ImageWriter* writer) {
  // Closing the duplicate leaves the caller's fd open, but the two share one file position, so
  // writing through one moves the other.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    *writer = ImageWriter{};
    writer->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return openWriterTaking(own, name, choice, width, height, format, writer);
}

// This does not call finish: a caller that wants a complete file calls finish first and checks its
// result. After the reset a second call does nothing.
void closeImageWriter(ImageWriter* writer) {
  if (writer->close) writer->close(writer);
  *writer = ImageWriter{};
}

}  // namespace host
