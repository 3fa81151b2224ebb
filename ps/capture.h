// Image capture: what happens when the program paints.  The operators of
// ops_image.cpp read their operands into a PsImageOp; the capture then
// describes the image, reads past its data, or feeds its data to a
// PsImageReader, as the evaluation was asked.
#ifndef EPSFILTER_PS_CAPTURE_H
#define EPSFILTER_PS_CAPTURE_H

#include "ps/bands.h"
#include "ps/image.h"
#include "ps/interp.h"
#include "ps/reader.h"

enum PsCaptureMode {
  PS_CAPTURE_FIRST,  // describe image `target`, read none of its data
  PS_CAPTURE_ALL,    // list every image
  PS_CAPTURE_LOAD    // deliver the rows of image `target`
};

struct PsImageOp {
  PsImageParams params;
  int32_t op;  // PsImageOperator
  PsObject sources[4];
  uint32_t sourceCount;
};

struct PsCapture {
  int32_t mode;
  int32_t target;
  int32_t seen;  // images met so far, bands joined counting as one
  PsImageList* list;
  // Image 0 (PS_CAPTURE_ALL, _LOAD) or the target (PS_CAPTURE_FIRST), with
  // the bands joined to it so far.
  PsImageEntry first;
  bool haveFirst;
  uint64_t stepsGiven;  // operations added for images so far
  bool inImage;         // an image's data are being taken

  // The latest image, which the next may continue (ps/bands.h).
  PsBandChain chain;
  int32_t chainIndex;   // its index
  // PS_CAPTURE_FIRST: the target is met and the program goes on without
  // its data, to find the bands that continue it (see capture.cpp).
  bool lookingAhead;

  // PS_CAPTURE_LOAD.
  // Called once the target image is met, before any row: prepares the
  // Bitmap.  A result other than RC_SUCCESS ends the load with it.
  int32_t (*prepare)(void* arg, const PsImageEntry& entry,
                     const PsImageFormat& format);
  PsImageSink sink;
  void* arg;
  bool loaded;
  int32_t loadResult;
  int32_t rowsFed;
  // The rows of the target with its bands, as a look-ahead found them
  // (PS_CAPTURE_FIRST); 0 where none was made: the first band's.
  int32_t targetRows;
  // Or, where targetRows is 0, a description of the target as delivered
  // (width, height, bits a pixel) whose height the load takes when it fits
  // the target's first band; when it does not, the evaluation ends with
  // needsLookAhead set, before anything is prepared or delivered.
  bool haveDescribed;
  int32_t describedWidth, describedHeight, describedBits;
  bool needsLookAhead;
  PsImageReader* reader;  // while the target's bands come
  uint64_t targetFed;     // bytes of the target's data handed over
};

// Called by the image operators once their operands are off the stack.
int32_t psCaptureImage(PsInterp* in, PsImageOp* op);
// Called once the program has ended, whichever way, before the evaluation
// is released: a target whose bands were still coming is finished (rows
// not given are zeros).
void psCaptureEnd(PsInterp* in);

#endif
