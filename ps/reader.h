// The PostScript evaluator as the module uses it: describe the images a
// program paints, and load one of them into the host's Bitmap.
//
// Both run the program from the first byte of the file under one budget
// (ps/bounds.h) and give RC_NOT_MINE for every program they will not read:
// a bound hit, an operator the evaluator does not have or forbids, an error
// the program does not catch before it paints, an image the capture cannot
// deliver.  Nothing is left allocated or open on any path.
#ifndef EPSFILTER_PS_READER_H
#define EPSFILTER_PS_READER_H

#include <cstdint>

#include "frame/records.h"

enum PsImageOperator : int32_t {
  PS_OP_IMAGE = 1,
  PS_OP_COLORIMAGE = 2,
  PS_OP_IMAGEMASK = 3
};

// One image the program paints.
struct PsImageEntry {
  int32_t width;          // the rows as delivered (after a quarter turn,
  int32_t height;         // the image's height is the width)
  int32_t bitsPerPixel;   // 1, 4, 8, 24 or 32
  int32_t imageWidth;     // the samples as the program gives them
  int32_t imageHeight;
  int32_t bitsPerComponent;
  int32_t components;     // samples a pixel
  int32_t space;          // PsSpace of ps/image.h
  int32_t op;             // PsImageOperator
  bool deliverable;       // false: the capture cannot make rows of it
  char encoding[48];      // how its data are stored, as for compression
};

enum { PS_IMAGE_LIST_MAX = 64 };

struct PsImageList {
  int32_t count;    // entries filled (at most PS_IMAGE_LIST_MAX)
  int32_t painted;  // images the program painted, listed or not (the
                    // bands of one raster count as one)
  PsImageEntry images[PS_IMAGE_LIST_MAX];
};

// Describes the first image the program in `file` paints.  Images painted
// in bands, one operator a band, are one image (ps/bands.h).  Without
// `images` the evaluation reads none of that image's data: it goes on
// without them only to find the bands that continue it (ps/capture.cpp);
// with `images`, the program runs to its end (reading past each image's
// data) and every image is listed.
//
// RC_SUCCESS: *info holds format EPS_FORMAT_RASTER, the width, height and
// bits per pixel of the delivered rows, the image size (rows rounded to 4
// bytes) and in `compression` the data's encoding: "ASCIIHex", "Binary",
// the chain of filters from the file outward ("ASCII85+Flate"), "String"
// for data in a string, "Procedure" where the program computes them.
// Only those fields are written.  RC_NOT_MINE, or RC_NO_MEMORY when the
// kernel refused memory within the budget.
int32_t psDescribeFile(KrnHandle file, FileInfo* info, PsImageList* images);

// Describes image `imageIndex` (0: the first painted) into *info, running
// the program to its end and listing every image in *images (required), as
// psDescribeFile with a list does.  RC_NOT_MINE where the program paints
// no such image or the capture cannot deliver it.
int32_t psDescribeImage(KrnHandle file, int32_t imageIndex, FileInfo* info,
                        PsImageList* images);

// Loads image `imageIndex` (0: the first painted) of the file the LoadCall
// names: opens it, finds the image's height as a description does (its
// bands included, unless `described` gives it: below; for an image past the first that runs the program, and
// reads the data, up to it once more), runs the program to that image,
// prepares the Bitmap as
// the hex loader does (krnAllocBitmap only when it has no storage, the
// palette through krnCreatePalette, rowOrder 0, modeFlag kept when 0 or 1)
// and hands each row to rowCallback with the ROW_FLAG_* flags.  *info is
// written as psDescribeFile writes it.  *rowsHeld, when not null, receives
// the rows the data really held: a short file still gives every row (the
// missing ones zero) and RC_SUCCESS; *imageRows, when not null, the rows
// of that image as the program gives them (rowsHeld counts those, before
// any turn).
//
// `described`, when not null, is the host's description of the image (what
// its getFileInfo gave the load).  Where it fits the image the program
// paints (the width, the bits, and a height that the image's first band
// begins), the load takes its height and needs no look-ahead of its own:
// the description made one, and a host has made its Bitmap to that size.
// Where it does not fit, the load finds the height itself as above.
//
// Results: RC_SUCCESS; the row callback's value that stopped the load;
// RC_OPEN_ERROR; RC_BAD_FORMAT when the program paints no such image or
// the capture cannot deliver it; RC_NO_MEMORY.
int32_t psLoadFile(LoadCall* call, FileInfo* info, int32_t imageIndex,
                   int32_t* rowsHeld, int32_t* imageRows = nullptr,
                   const FileInfo* described = nullptr);

#endif
