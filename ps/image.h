// Image capture: what the evaluator hands over when a program paints with
// image, colorimage or imagemask, and the reader that turns the program's
// samples into the rows a host Bitmap holds, oriented as the page shows
// them.
#ifndef EPSFILTER_PS_IMAGE_H
#define EPSFILTER_PS_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "ps/budget.h"

// The colour space of the samples.
enum PsSpace : int32_t {
  PS_SPACE_GRAY = 1,     // DeviceGray, CIEBasedA, ICCBased N=1
  PS_SPACE_RGB = 3,      // DeviceRGB, CIEBasedABC, ICCBased N=3
  PS_SPACE_CMYK = 4,     // DeviceCMYK, CIEBasedDEFG, ICCBased N=4
  PS_SPACE_LAB = 5,      // Lab (whitePoint, range below)
  PS_SPACE_INDEXED = 6,  // base, hival, lookup below
  PS_SPACE_MASK = 7      // imagemask: 1-bit stencil
};

// The arguments of one image operator, checked by the evaluator: width and
// height positive, bitsPerComponent in {1,2,4,8,12,16} (1 for a mask),
// components matching the space (1 for Indexed and a mask).
struct PsImageParams {
  int32_t width;
  int32_t height;
  int32_t bitsPerComponent;
  int32_t components;        // samples a pixel, as stored
  int32_t space;             // PsSpace
  bool multipleSources;      // one data source a component
  bool hasDecode;
  double decode[8];          // 2 a component; else the space's default
  bool maskPaintsOnes;       // imagemask: true paints where a sample is 1
  // Indexed: the base space (GRAY, RGB, CMYK or LAB), the highest index and
  // (hival + 1) × base components bytes of lookup, owned by the evaluator
  // while the image lives.
  int32_t baseSpace;
  int32_t hival;
  const uint8_t* lookup;
  size_t lookupLength;
  // Lab (and Indexed over Lab).
  double whitePoint[3];
  double range[4];           // amin amax bmin bmax
  // The image matrix (user space to image space, as the program gave it)
  // and the current transformation matrix at the operator: together they
  // decide which way the rows land on the page.
  double imageMatrix[6];
  double ctm[6];
};

// The rows as a host Bitmap holds them.
struct PsImageFormat {
  int32_t width;          // as delivered: after a quarter turn, the height
  int32_t height;
  int32_t bitsPerPixel;   // 1, 4 or 8 (grey, or indexed with its palette),
                          // 24 (RGB: red, green, blue) or 32 (CMYK)
  int32_t paletteCount;   // 0, or the entries of palette
  uint8_t palette[256 * 4];  // blue, green, red, 0
  bool wholeImage;        // the rows are held until the last sample, to turn
                          // or mirror them
};

// Fills *format for the image; false if it cannot be delivered.
bool psImageFormat(const PsImageParams* params, PsImageFormat* format);

// Receives the delivered rows, in order, 0 first; each is the Bitmap's row
// (1-bit rows packed with the first pixel in the high bit).  A result other
// than 1 stops the image and is passed back.
struct PsImageSink {
  int32_t (*row)(void* arg, const uint8_t* row, int32_t index);
  void* arg;
};

struct PsImageReader;

// Starts a reader; null with *error (RC_NO_MEMORY, RC_BAD_FORMAT) on
// failure.  The held image, where one is needed, is charged to `budget`.
PsImageReader* psImageBegin(const PsImageParams* params,
                            const PsImageFormat* format, PsImageSink sink,
                            PsBudget* budget, int32_t* error);
// Hands over bytes of samples as the program's data source gave them
// (`component` is 0 except with multipleSources).  1 while more are wanted,
// 0 once the image is complete (bytes beyond it are ignored), or the
// sink's result other than 1, or a negative code.
int32_t psImageFeed(PsImageReader* reader, int32_t component,
                    const uint8_t* data, size_t length);
// Ends the image: rows never fed are delivered as zero samples, held rows
// are delivered.  1, or the sink's result other than 1, or a negative code.
// *rowsFed, when not null, receives the rows that were complete in the
// data, so a caller can tell a short file.
int32_t psImageFinish(PsImageReader* reader, int32_t* rowsFed);
// Releases the reader on every path (after psImageFinish or instead of it).
void psImageDestroy(PsImageReader* reader, PsBudget* budget);

#endif
