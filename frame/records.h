/* Records that cross the boundary between an imaging host and a filter
 * module, the host functions they carry, and the integer codes that pass
 * between the two.
 *
 * Layout.  The host lays these records out in its own 32-bit layout, in which
 * every integer, pointer, handle and function address takes 4 bytes.  In any
 * build whose pointers are 4 bytes wide that layout holds exactly, byte for
 * byte; the static_asserts at the end of this header enforce it.
 *
 * In a build with 8-byte pointers (the 64-bit Linux build) the fields keep
 * their order and the reserved stretches keep their byte counts, but pointers,
 * function addresses, palette handles and the host's pass-through values
 * (FltValue) take 8 bytes and are aligned to 8, so every offset behind the
 * first such field moves.  Plain integers stay 32-bit everywhere.
 *
 * Calling convention.  Entry points and host functions use the C calling
 * convention of the platform (cdecl on 32-bit Windows, spelled FLTAPI and
 * HOSTAPI below); both sides of the boundary must be compiled with these
 * macros.  Nothing is thrown across the boundary.
 *
 * This header is plain C so that hosts written in C can include it.
 */
#ifndef EPSFILTER_FRAME_RECORDS_H
#define EPSFILTER_FRAME_RECORDS_H

#include <stdint.h>

#if defined(_WIN32)
#define FLTAPI __cdecl
#define HOSTAPI __cdecl
#else
#define FLTAPI
#define HOSTAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A value the host hands to the filter only so that the filter hands it back
 * unchanged (userData, rowCallbackArg, saveOption1/2, convContext).  32 bits
 * in the host's layout; pointer-sized elsewhere, so a 64-bit host can pass a
 * pointer through it. */
typedef uintptr_t FltValue;

/* Kernel file handle: 0 or more when valid, negative on failure. */
typedef int32_t KrnHandle;

/* Palette handle made by the kernel; opaque to the filter. */
typedef struct KrnPaletteRec* KrnPalette;

/* ---- Result codes of the entry points ---------------------------------- */
enum {
  RC_SUCCESS = 1,
  RC_NOT_MINE = 0,
  RC_NO_MEMORY = -1,
  RC_WRITE_ERROR = -5,
  RC_READ_ERROR = -7,
  RC_BAD_FORMAT = -9,
  RC_OPEN_ERROR = -10,
  RC_CREATE_ERROR = -14,
  RC_BAD_BITS = -27
};

/* ---- Format codes written to FileInfo.format -------------------------- */
enum {
  EPS_FORMAT_RASTER = 16,  /* text EPS with hexadecimal image data */
  EPS_FORMAT_PREVIEW = 63  /* DOS EPS read through its TIFF preview */
};

/* ---- Row flags handed to rowCallback ----------------------------------- */
enum {
  ROW_FLAG_ROW = 3,    /* 1 and 2, on every row */
  ROW_FLAG_FIRST = 4,  /* row index 0 */
  ROW_FLAG_LAST = 8    /* row index height - 1 */
};

/* ---- Save flag that fltSave ORs into SaveCall.saveFlags ---------------- */
enum { SAVE_FLAG_EPS = 0x800 };

/* ---- Bitmap.flags ------------------------------------------------------- */
enum { BITMAP_HAS_STORAGE = 1 };

/* Size of the FileInfo record that fltLoad keeps for getFileInfo. */
enum { FILEINFO_SIZE = 1124 };

/* The host's bitmap.  The filter uses width, height, flags, colorCount,
 * palette, rowOrder and modeFlag.  The leading and middle stretches belong
 * to the host and its kernel, which keeps the pixel storage there; a host
 * reaches the storage through the kernel's bitmap services alone. */
typedef struct Bitmap {
  union {                   /* 0: the kernel's pixel storage */
    uint8_t* pixels;
    uint8_t pad0[8];
  } storage;
  int32_t width;            /* 8 */
  int32_t height;           /* 12 */
  uint8_t kernel16[12];     /* 16: the kernel's */
  uint8_t reserved28[4];    /* 28: host's */
  uint32_t flags;           /* 32: bit 0: the bitmap has pixel storage */
  int32_t colorCount;       /* 36 */
  KrnPalette palette;       /* 40 */
  int32_t rowOrder;         /* 44: 2 = rows taken from height-1 down to 0 */
  int32_t modeFlag;         /* 48 */
} Bitmap;

typedef struct FileInfo {
  int32_t format;           /* 0 */
  uint8_t reserved4[16];    /* 4: host's */
  int32_t width;            /* 20 */
  int32_t height;           /* 24 */
  int32_t bitsPerPixel;     /* 28 */
  uint8_t reserved32[4];    /* 32: host's */
  uint32_t imageSize;       /* 36 */
  char compression[FILEINFO_SIZE - 40]; /* 40: zero-terminated text */
} FileInfo;

typedef struct InfoCall {
  uint32_t reserved0;       /* 0: host's */
  KrnHandle fileHandle;     /* 4 */
  FileInfo* info;           /* 8 */
} InfoCall;

/* ---- Host functions ----------------------------------------------------- */
typedef int32_t(HOSTAPI* GetFileInfoFn)(const char* fileName, FileInfo* info);

typedef int32_t(HOSTAPI* RowCallbackFn)(FltValue userData, Bitmap* bitmap,
                                        uint8_t* row, int32_t rowFlags,
                                        int32_t rowIndex, int32_t rowCount,
                                        FltValue rowCallbackArg);

typedef int32_t(HOSTAPI* BeginConvertFn)(Bitmap* source, Bitmap** convBitmap,
                                         int32_t bitsPerPixel,
                                         uint32_t* saveFlags,
                                         uint8_t** rowBuffer, int32_t one,
                                         FltValue saveOption1,
                                         FltValue saveOption2,
                                         FltValue* convContext);

typedef int32_t(HOSTAPI* GetRowFn)(Bitmap* source, Bitmap* convBitmap,
                                   uint8_t* rowBuffer, int32_t rowIndex,
                                   int32_t one, uint32_t saveFlags,
                                   FltValue saveOption1, FltValue saveOption2,
                                   FltValue convContext);

typedef int32_t(HOSTAPI* EndConvertFn)(Bitmap* source, Bitmap** convBitmap,
                                       uint32_t* saveFlags,
                                       uint8_t** rowBuffer,
                                       FltValue* convContext);

typedef struct LoadCall {
  const char* fileName;           /* 0 */
  Bitmap* bitmap;                 /* 4 */
  RowCallbackFn rowCallback;      /* 8 */
  FltValue rowCallbackArg;        /* 12 */
  uint8_t reserved16[1060];       /* 16: host's */
  GetFileInfoFn getFileInfo;      /* 1076 */
  uint8_t reserved1080[4];        /* 1080: host's */
  uint32_t readBufferSize;        /* 1084 */
  uint8_t reserved1088[4];        /* 1088: host's */
  FltValue userData;              /* 1092 */
} LoadCall;

typedef struct SaveCall {
  const char* fileName;           /* 0 */
  Bitmap* bitmap;                 /* 4 */
  int32_t bitsPerPixel;           /* 8 */
  uint8_t reserved12[4];          /* 12: host's */
  uint32_t saveFlags;             /* 16 */
  FltValue saveOption1;           /* 20 */
  FltValue saveOption2;           /* 24 */
  uint8_t reserved28[1068];       /* 28: host's */
  BeginConvertFn beginConvert;    /* 1096 */
  EndConvertFn endConvert;        /* 1100 */
  GetRowFn getRow;                /* 1104 */
} SaveCall;

/* ---- Entry points of a filter module ----------------------------------- */
typedef int32_t(FLTAPI* FltInfoFn)(InfoCall* call);
typedef int32_t(FLTAPI* FltLoadFn)(LoadCall* call);
typedef int32_t(FLTAPI* FltSaveFn)(SaveCall* call);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- The host's 32-bit layout, checked where it can hold --------------- */
#ifdef __cplusplus
#include <cstddef>
#define EPS_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#include <stddef.h>
#define EPS_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

EPS_LAYOUT_ASSERT(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4,
                  "integers are 32-bit");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, width) == 8, "Bitmap.width");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, height) == 12, "Bitmap.height");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, flags) == 32, "Bitmap.flags");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, colorCount) == 36, "Bitmap.colorCount");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, palette) == 40, "Bitmap.palette");
EPS_LAYOUT_ASSERT(offsetof(FileInfo, width) == 20, "FileInfo.width");
EPS_LAYOUT_ASSERT(offsetof(FileInfo, height) == 24, "FileInfo.height");
EPS_LAYOUT_ASSERT(offsetof(FileInfo, bitsPerPixel) == 28, "FileInfo.bpp");
EPS_LAYOUT_ASSERT(offsetof(FileInfo, imageSize) == 36, "FileInfo.imageSize");
EPS_LAYOUT_ASSERT(offsetof(FileInfo, compression) == 40, "FileInfo.compr");
EPS_LAYOUT_ASSERT(sizeof(FileInfo) == FILEINFO_SIZE, "FileInfo size");
EPS_LAYOUT_ASSERT(offsetof(InfoCall, fileHandle) == 4, "InfoCall.fileHandle");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 4-byte pointers: the host's layout holds exactly. */
EPS_LAYOUT_ASSERT(offsetof(Bitmap, rowOrder) == 44, "Bitmap.rowOrder");
EPS_LAYOUT_ASSERT(offsetof(Bitmap, modeFlag) == 48, "Bitmap.modeFlag");
EPS_LAYOUT_ASSERT(offsetof(InfoCall, info) == 8, "InfoCall.info");
EPS_LAYOUT_ASSERT(sizeof(InfoCall) == 12, "InfoCall size");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, bitmap) == 4, "LoadCall.bitmap");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, rowCallback) == 8, "LoadCall.rowCb");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, rowCallbackArg) == 12, "LoadCall.arg");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, getFileInfo) == 1076, "LoadCall.gfi");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, readBufferSize) == 1084, "LoadCall.rbs");
EPS_LAYOUT_ASSERT(offsetof(LoadCall, userData) == 1092, "LoadCall.userData");
EPS_LAYOUT_ASSERT(sizeof(LoadCall) == 1096, "LoadCall size");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, bitmap) == 4, "SaveCall.bitmap");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, bitsPerPixel) == 8, "SaveCall.bpp");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, saveFlags) == 16, "SaveCall.saveFlags");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, saveOption1) == 20, "SaveCall.opt1");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, saveOption2) == 24, "SaveCall.opt2");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, beginConvert) == 1096, "SaveCall.begin");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, endConvert) == 1100, "SaveCall.end");
EPS_LAYOUT_ASSERT(offsetof(SaveCall, getRow) == 1104, "SaveCall.getRow");
EPS_LAYOUT_ASSERT(sizeof(SaveCall) == 1108, "SaveCall size");
#endif

#undef EPS_LAYOUT_ASSERT

#endif /* EPSFILTER_FRAME_RECORDS_H */
