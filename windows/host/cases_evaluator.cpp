// The PostScript evaluator in the DLL: a program whose data are ASCII85
// over Flate (compressed here with MinGW's zlib) is described and loaded
// through the filter's entries, by the evaluator, since the statement
// analysis declines filtered data; a DCT stream, for which this build has
// no decoder, is not read.
#include <zlib.h>

#include <cstring>
#include <string>

#include "suite.h"

namespace winhost {

namespace {

// Makes small EPS texts in memory, writes them to work files and hands those to describeFile and
// loadFile. In the first pass the joined rows of a pattern image are deflated, then encoded by
// ascii85, and program sets the result behind an image operator that names the decoders in the
// same order they must run. The fields and rows that come back are held against the source image.
// The second pass only describes.
std::string ascii85(const Bytes& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    // Four bytes make one big-endian number, and a short last group is filled with zeros but gives
    // only n + 1 characters. The single byte 0x41 becomes 0x41000000, whose first base 85 digits
    // are 20 and 75, so it is written "5l".
    uint32_t v = 0;
    const size_t n = bytes.size() - i < 4 ? bytes.size() - i : 4;
    for (size_t k = 0; k < 4; ++k) v = v * 256 + (k < n ? bytes[i + k] : 0u);
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.append(group, n + 1);
    // Fifteen groups of five characters make lines of 75; the decoder skips the line breaks.
    if ((i / 4) % 15 == 14) out += '\n';
  }
  return out + "~>\n";
}

// The data must start right after "image" and its newline, since currentfile reads on from there.
// The matrix maps the top of the unit square to image row 0, so the rows are given from the top
// down. The data must carry their own end mark, as showpage follows directly.
std::string program(int32_t width, int32_t height, const char* filters, const std::string& data) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + w + " " + h + "\n%%EndComments\n" +
         w + " " + h + " scale\n/DeviceGray setcolorspace\n<< /ImageType 1 /Width " + w +
         " /Height " + h + " /BitsPerComponent 8 /Decode [0 1]\n   /ImageMatrix [" + w +
         " 0 0 -" + h + " 0 " + h + "]\n   /DataSource currentfile " + filters +
         " >> image\n" + data + "showpage\n";
}

}  // namespace

void caseEvaluator() {
  KernelBalance balance;
  const Image image = patternImage(61, 17, 5);
  Bytes samples;
  for (const Bytes& row : image.rows) samples.insert(samples.end(), row.begin(), row.end());
  // packedSize goes in as the room available and comes out as the length used.
  uLongf packedSize = compressBound(static_cast<uLong>(samples.size()));
  Bytes packed(packedSize);
  if (!expect(compress2(packed.data(), &packedSize, samples.data(),
                        static_cast<uLong>(samples.size()), 9) == Z_OK,
              "zlib cannot compress"))
    return;
  // Without this cut the unused tail of the buffer would be encoded as well.
  packed.resize(packedSize);

  const std::string text = program(image.width, image.height,
                                   "/ASCII85Decode filter /FlateDecode filter", ascii85(packed));
  const std::string path = work("flate.eps");
  if (!expect(writeFile(path, Bytes(text.begin(), text.end())), "cannot write %s", path.c_str()))
    return;
  FileInfo info{};
  const int32_t described = describeFile(filter, path, info);
  expect(described == RC_SUCCESS && info.format == EPS_FORMAT_RASTER &&
             info.width == image.width && info.height == image.height &&
             info.bitsPerPixel == 8 && std::strcmp(info.compression, "ASCII85+Flate") == 0,
         "fltInfo %d format %d size %dx%d bits %d compression %s", static_cast<int>(described),
         static_cast<int>(info.format), static_cast<int>(info.width),
         static_cast<int>(info.height), static_cast<int>(info.bitsPerPixel), info.compression);
  LoadRun load = loadFile(filter, path, image.width);
  expect(load.result == RC_SUCCESS, "fltLoad gave %d", static_cast<int>(load.result));
  expect(load.rows == image.rows, "loaded rows differ from the image (%u rows)",
         static_cast<unsigned>(load.rows.size()));
  releaseBitmap(load.bitmap);

  // JPEG-shaped bytes under DCTDecode: no decoder here, so not mine.
  const std::string dct = program(8, 8, "/ASCIIHexDecode filter /DCTDecode filter",
                                  "FFD8FFE000104A464946>\n");
  const std::string dctPath = work("dct.eps");
  expect(writeFile(dctPath, Bytes(dct.begin(), dct.end())), "cannot write %s", dctPath.c_str());
  FileInfo dctInfo{};
  const int32_t dctDescribed = describeFile(filter, dctPath, dctInfo);
  expect(dctDescribed == RC_NOT_MINE, "a DCT stream: fltInfo gave %d",
         static_cast<int>(dctDescribed));
}

}  // namespace winhost
