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
// components matching the space (1 for Indexed and a mask).  The reader
// checks them again and refuses what it cannot deliver.
//
// Decode: hasDecode false means the space's default ([0 1] a component;
// Lab [0 100 amin amax bmin bmax]; Indexed [0 2^bits−1]).  A sample v of b
// bits decodes to Dmin + v × (Dmax − Dmin) / (2^b − 1), clamped to the
// component's range (0..1; Lab L* 0..100 and a*, b* their ranges; Indexed
// rounded to the nearest index and clamped to 0..hival).  For a mask the
// Decode is not read: the evaluator folds it ([1 0]) into maskPaintsOnes.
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
  // while the image lives.  hival is 0 .. 4095; lookup bytes past
  // lookupLength read as 0.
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
//   Grey (and CIEBasedA, ICC N=1): 1 or 4 bits as the samples are, when the
//     Decode is [0 1] or [1 0]; otherwise 8 bits.  2-, 12- and 16-bit
//     samples become 8 bits, exactly round(v × 255 / (2^b − 1)) for the
//     default Decode.  The palette is the grey ramp of the filter's own
//     loader: 2 entries 0, 255; 16 entries 16 × i; 256 entries i.  A
//     Decode is applied to the samples, never to the palette.
//   RGB: 24 bits, red, green, blue.  CMYK: 32 bits, cyan, magenta, yellow,
//     black, as the samples give them (no conversion).
//   Lab: 24-bit sRGB (the formula is in ps/image/colour.h: Bradford
//     adaptation from the white point to D65).
//   Indexed with hival ≤ 255: 8 bits, one index a pixel, and a palette of
//     hival + 1 entries, the lookup in RGB whatever the base (CMYK by
//     1 − min(1, c + k) a channel, Lab as above).  With hival > 255: 24-bit
//     RGB, each pixel its entry's colour.
//   Mask: 1 bit, palette 0 black, 1 white; painted pixels are 0.
// Turned and flipped images (wholeImage) are held whole by the reader.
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

// Fills *format for the image; false if it cannot be delivered: parameters
// out of range, or a delivered or sample row past 2³¹ − 1 bytes.
//
// Orientation: image space to device space is the inverse of imageMatrix
// followed by ctm, with device y up.  When that maps the image's axes onto
// the device's (every multiple of 90°, mirrored or not), the rows are
// delivered as the page shows them: row 0 the top row, each row from the
// leftmost pixel; a quarter turn swaps width and height.  Any other
// transform (skew, another angle, a degenerate matrix) keeps the image's
// raster: rows in data order.  Upright rows, mirrored or not, stream; a
// vertical flip or a quarter turn holds the image (wholeImage).
bool psImageFormat(const PsImageParams* params, PsImageFormat* format);

// Bytes of one delivered row: width × bitsPerPixel bits rounded up to a
// byte (the bits past the last pixel are 0).
inline size_t psImageRowBytes(const PsImageFormat* format) {
  return (static_cast<size_t>(format->width) *
              static_cast<size_t>(format->bitsPerPixel) + 7) / 8;
}

// Receives the delivered rows, in order, 0 first; each is the Bitmap's row
// (1-bit rows packed with the first pixel in the high bit).  A result other
// than 1 stops the image and is passed back.  The row's bytes are valid
// until the sink returns; they may be the very bytes handed to
// psImageFeed, so the sink must not keep the pointer.
//
// A sink may lend a row buffer of its own (buffer, bufferSize; both 0 for
// none).  Where it holds a delivered row, the reader builds each streamed
// row in it and hands that over in place (row == buffer), so the sink need
// not copy.  Each row is there whole when it is handed over, so the sink
// may change it; it must outlive the reader.
struct PsImageSink {
  int32_t (*row)(void* arg, const uint8_t* row, int32_t index);
  void* arg;
  uint8_t* buffer;
  size_t bufferSize;
};

struct PsImageReader;

// Starts a reader; null with *error (RC_NO_MEMORY, RC_BAD_FORMAT) on
// failure.  The held image, where one is needed, is charged to `budget`.
// `format` must be what psImageFormat gave for `params` (RC_BAD_FORMAT
// otherwise).  All the reader takes is charged to `budget`, which must
// outlive the reader: with multipleSources a source that runs ahead of the
// others is queued, and the queue grows from it while the data come.  A
// held image takes height × (its row bytes), at most 4 bytes a pixel.
PsImageReader* psImageBegin(const PsImageParams* params,
                            const PsImageFormat* format, PsImageSink sink,
                            PsBudget* budget, int32_t* error);
// Hands over bytes of samples as the program's data source gave them
// (`component` is 0 except with multipleSources).  1 while more are wanted,
// 0 once the image is complete (bytes beyond it are ignored), or the
// sink's result other than 1, or a negative code.  Any chunk size gives the
// same rows.  A source's bytes past its own plane are ignored.  Negative:
// RC_BAD_FORMAT for a component out of range (nothing changes),
// RC_NO_MEMORY when a queue cannot grow (the image ends).  After a stop
// every call gives the same result.
int32_t psImageFeed(PsImageReader* reader, int32_t component,
                    const uint8_t* data, size_t length);
// Room for the next bytes of a single-source image where the reader
// takes them, so that a source can write them there itself: *room bytes
// at the result (up to the end of the current row).  Null, *room 0, with
// several sources or once the image is complete or stopped.
uint8_t* psImageSpace(PsImageReader* reader, size_t* room);
// Takes the `length` (≤ *room) bytes written at psImageSpace's pointer as
// psImageFeed would take them.
int32_t psImageCommit(PsImageReader* reader, size_t length);
// Ends the image: rows never fed are delivered as zero samples (a row the
// data began keeps its bytes), held rows are delivered.  1, or the sink's result other than 1, or a negative code.
// *rowsFed, when not null, receives the rows that were complete in the
// data, so a caller can tell a short file.
int32_t psImageFinish(PsImageReader* reader, int32_t* rowsFed);
// Releases the reader on every path (after psImageFinish or instead of it).
void psImageDestroy(PsImageReader* reader, PsBudget* budget);

#endif
