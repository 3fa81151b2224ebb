// Image capture: what happens when the program paints.  The operators of
// ops_image.cpp read their operands into a PsImageOp; the capture then
// describes the image, reads past its data, or feeds its data to a
// PsImageReader, as the evaluation was asked.
#ifndef EPSFILTER_PS_CAPTURE_H
#define EPSFILTER_PS_CAPTURE_H

#include "ps/image.h"
#include "ps/interp.h"
#include "ps/reader.h"

enum PsCaptureMode {
  PS_CAPTURE_FIRST,  // describe the first image, read none of its data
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
  int32_t seen;  // image operators met so far
  PsImageList* list;
  PsImageEntry first;
  bool haveFirst;
  uint64_t stepsGiven;  // operations added for images so far
  bool inImage;         // an image's data are being taken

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
};

// Called by the image operators once their operands are off the stack.
int32_t psCaptureImage(PsInterp* in, PsImageOp* op);

#endif
