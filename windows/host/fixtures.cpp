// Fixture files of the Windows test host.
#include "fixtures.h"

namespace winhost {

namespace {

// Low byte first, as the "II" byte order asks; bits above the low 16 are dropped. 42 becomes 2A
// 00.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Appends one 12-byte directory entry: tag, type, a count that is always 1, and the value. Types
// other than 3 get the full 32-bit value field.
void entry(Bytes& b, uint32_t tag, uint32_t type, uint32_t value) {
  put16(b, tag);
  put16(b, type);
  put32(b, 1);
  if (type == 3) {  // SHORT: left-justified in the value field
    put16(b, value);
    put16(b, 0);
  } else {
    put32(b, value);
  }
}

}  // namespace

Bytes greyTiff(const Image& image) {
  // Must equal the number of entry() calls below, since DATA is worked out from it.
  constexpr uint32_t ENTRIES = 9;
  constexpr uint32_t DIR = 8;
  // Offset of the first pixel: 8 + 2 (entry count) + 12 * 9 + 4 (next-directory offset) = 122. The
  // rows follow the directory without a gap.
  constexpr uint32_t DATA = DIR + 2 + 12 * ENTRIES + 4;
  const uint32_t size = static_cast<uint32_t>(image.width) *
                        static_cast<uint32_t>(image.height);
  Bytes b = {'I', 'I', 42, 0};
  put32(b, DIR);
  put16(b, ENTRIES);
  // Entries stand in ascending tag order, as TIFF requires.
  entry(b, 256, 3, static_cast<uint32_t>(image.width));   // ImageWidth
  entry(b, 257, 3, static_cast<uint32_t>(image.height));  // ImageLength
  entry(b, 258, 3, 8);                                     // BitsPerSample
  entry(b, 259, 3, 1);                                     // no compression
  entry(b, 262, 3, 1);                                     // black is zero
  entry(b, 273, 4, DATA);                                  // StripOffsets
  entry(b, 277, 3, 1);                                     // SamplesPerPixel
  entry(b, 278, 3, static_cast<uint32_t>(image.height));  // RowsPerStrip
  entry(b, 279, 4, size);                                  // StripByteCounts
  put32(b, 0);                                             // no next directory
  // The rows go in unchecked, so each must hold exactly width bytes for StripByteCounts to be
  // true. For the 4 x 2 image the second row starts at 126 and the file ends at 130.
  for (const Bytes& row : image.rows) b.insert(b.end(), row.begin(), row.end());
  return b;
}

DosEps dosEps(const Bytes& tiff, uint32_t padding, uint32_t trailing,
              bool namePreview) {
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 0 0 1 1\r\nshowpage\r\n";
  DosEps out;
  // The header is 4 signature bytes, six 32-bit fields and a 16-bit checksum: 4 + 24 + 2 = 30.
  const uint32_t psOffset = 30;
  const auto psLength = static_cast<uint32_t>(ps.size());
  // The PostScript text is 59 bytes long, so a padding of 3 puts the TIFF at 30 + 59 + 3 = 92.
  out.tiffOffset = psOffset + psLength + padding;
  out.tiffLength = static_cast<uint32_t>(tiff.size());
  Bytes& b = out.bytes;
  b = {0xC5, 0xD0, 0xD3, 0xC6};
  put32(b, psOffset);
  put32(b, psLength);
  put32(b, 0);  // no metafile preview
  put32(b, 0);
  // Only the header fields become 0 without a preview; out.tiffOffset and out.tiffLength still
  // tell where the TIFF bytes lie.
  put32(b, namePreview ? out.tiffOffset : 0);
  put32(b, namePreview ? out.tiffLength : 0);
  put16(b, 0xFFFF);  // checksum not computed
  b.insert(b.end(), ps.begin(), ps.end());
  b.insert(b.end(), padding, '%');
  b.insert(b.end(), tiff.begin(), tiff.end());
  // Bytes behind the section: a window that ends at the file's end shows.
  for (uint32_t i = 0; i < trailing; ++i) b.push_back(static_cast<uint8_t>(0xA5 ^ i));
  return out;
}

// picstr is 4 bytes long, so each readhexstring call takes one row of 8 hex digits. The matrix
// comes to [4 0 0 -2 0 2], which puts the first row at the top.
std::string example4x2File() {
  return "%!PS-Adobe-3.0 EPSF-3.0\r\n"
         "%%TemplateBox:0 0 4 2\r\n"
         "%%BoundingBox: 0 0 5 2\r\n"
         "%%PageOrigin:0 0\r\n"
         "/width 4 def\r\n"
         "/height 2 def\r\n"
         "/pixwidth 5 def\r\n"
         "/pixheight 2 def\r\n"
         "/picstr width string def\r\n"
         "/dopic {\r\n"
         "gsave\r\n"
         "width height 8\r\n"
         "[width 0 0 height neg 0 height]\r\n"
         "{currentfile picstr readhexstring pop}\r\n"
         "image\r\n"
         "grestore\r\n"
         "} def\r\n"
         "pixwidth pixheight scale\r\n"
         "dopic\r\n"
         "0010A0FF\r\n"
         "7F80090A\r\n"
         "%%Trailer\r\n"
         "showpage\r\n";
}

// The same samples as the two hex lines of example4x2File; change both together.
Image example4x2Image() {
  Image image;
  image.width = 4;
  image.height = 2;
  image.rows = {{0x00, 0x10, 0xA0, 0xFF}, {0x7F, 0x80, 0x09, 0x0A}};
  return image;
}

}  // namespace winhost
