/* The EPS filter's two reading entries beside fltInfo and fltLoad, for hosts
 * that want more than the first image in the reader the module picks:
 * which reader reads a file, every image its program paints, one of them
 * by its number, a read without the PostScript evaluator, the PostScript
 * section of a DOS EPS file in place of its preview, and how many rows of
 * an evaluated image its data really held.
 *
 * A host finds them by name ("epsDescribe", "epsLoad"; on Windows also as
 * numbers 103 and 104) and goes on without them where a module lacks them:
 * fltInfo and fltLoad stay complete on their own, and a request with
 * EPS_SOURCE_DEFAULT and image 0 describes and loads exactly as they do.
 *
 * Plain C, the records of records.h; nothing is thrown across.  The
 * records here are the host's own (never kept by the module past a call);
 * with 8-byte pointers they keep their field order, not the 32-bit layout.
 */
#ifndef EPSFILTER_FRAME_READING_H
#define EPSFILTER_FRAME_READING_H

#include <stdint.h>

#include "frame/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reader that describes or loads a file. */
enum {
  EPS_READER_NONE = 0,
  EPS_READER_ANALYSIS = 1,  /* the statement analysis and the hex loader */
  EPS_READER_EVALUATOR = 2, /* the bounded PostScript evaluator */
  EPS_READER_PREVIEW = 3    /* a DOS EPS file's TIFF preview, by the sibling */
};

/* Which readers a request may use. */
enum {
  /* As fltInfo and fltLoad choose: a DOS EPS file's preview where the
   * sibling reads it, else its PostScript section by the evaluator; a text
   * file by the analysis, else by the evaluator. */
  EPS_SOURCE_DEFAULT = 0,
  /* The statement analysis and the preview alone: no PostScript runs. */
  EPS_SOURCE_STRICT = 1,
  /* The evaluator, on a DOS EPS file's PostScript section even where a
   * preview exists. */
  EPS_SOURCE_POSTSCRIPT = 2
};

/* EpsImageDescription.colorSpace: the space the program paints in. */
enum {
  EPS_SPACE_GRAY = 1,
  EPS_SPACE_RGB = 3,
  EPS_SPACE_CMYK = 4,
  EPS_SPACE_LAB = 5,
  EPS_SPACE_INDEXED = 6,
  EPS_SPACE_MASK = 7 /* imagemask: a 1-bit stencil */
};

/* EpsImageDescription.operatorKind */
enum { EPS_OP_IMAGE = 1, EPS_OP_COLORIMAGE = 2, EPS_OP_IMAGEMASK = 3 };

/* One image a program paints. */
typedef struct EpsImageDescription {
  int32_t width;            /* the rows as a load delivers them (a quarter */
  int32_t height;           /* turn exchanges the image's width and height) */
  int32_t bitsPerPixel;     /* of the delivered rows: 1, 4, 8, 24 or 32 */
  int32_t imageWidth;       /* the samples as the program gives them */
  int32_t imageHeight;
  int32_t bitsPerComponent;
  int32_t components;       /* samples a pixel */
  int32_t colorSpace;       /* EPS_SPACE_* */
  int32_t operatorKind;     /* EPS_OP_* */
  int32_t deliverable;      /* 0: no load makes rows of it */
  char encoding[48];        /* how its data are stored, as FileInfo.compression */
} EpsImageDescription;

enum { EPS_IMAGE_LIST_MAX = 64 };

typedef struct EpsImageList {
  int32_t count;    /* entries filled, at most EPS_IMAGE_LIST_MAX */
  int32_t painted;  /* images painted, listed or not */
  EpsImageDescription images[EPS_IMAGE_LIST_MAX];
} EpsImageList;

typedef struct EpsDescribeCall {
  KrnHandle fileHandle;  /* in: the open file, as InfoCall's */
  int32_t source;        /* in: EPS_SOURCE_* */
  int32_t imageIndex;    /* in: the image described, 0 the first painted;
                            above 0 only the evaluator answers */
  FileInfo* info;        /* out: as fltInfo writes it, of that image */
  EpsImageList* images;  /* out when not null: every image the program
                            paints (for a DOS EPS file, its PostScript
                            section's); the analysis' one image where the
                            evaluator is not asked or cannot list them */
  int32_t reader;        /* out: EPS_READER_* of the description in info */
} EpsDescribeCall;

/* Describes the file behind call->fileHandle as the request asks.
 * RC_SUCCESS, RC_NOT_MINE (also for a null call or info, an unknown source
 * and an image the program does not paint), or RC_NO_MEMORY. */
typedef int32_t(FLTAPI* EpsDescribeFn)(EpsDescribeCall* call);

typedef struct EpsLoadCall {
  LoadCall* load;        /* in: as fltLoad's; its getFileInfo must describe
                            the file as epsDescribe does for this request */
  int32_t source;        /* in: EPS_SOURCE_* */
  int32_t imageIndex;    /* in: 0 the first painted image */
  int32_t reader;        /* out: EPS_READER_* that loaded */
  int32_t rowsHeld;      /* out: for the evaluator, the image's rows (in the
                            program's own raster, before any turn) that its
                            data held whole; the rows past them were
                            delivered from zero samples.  -1 from the other
                            readers, whose host measures that itself. */
  int32_t imageRows;     /* out: for the evaluator, the rows of the image's
                            own raster; -1 from the other readers */
} EpsLoadCall;

/* Loads as fltLoad does, by the request: the format getFileInfo answers
 * picks the reader (EPS_FORMAT_PREVIEW the preview; EPS_FORMAT_RASTER the
 * hex loader, or the evaluator where the analysis does not read the file
 * now, where the source is EPS_SOURCE_POSTSCRIPT or the image is not the
 * first).  fltLoad's results; RC_BAD_FORMAT for a null call or LoadCall and
 * an unknown source. */
typedef int32_t(FLTAPI* EpsLoadFn)(EpsLoadCall* call);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSFILTER_FRAME_READING_H */
