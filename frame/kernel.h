/* Services of the toolkit kernel (ZEVIR70A) that filter modules and hosts
 * use for every file, memory, bitmap and palette operation.
 *
 * Files.  Positions are 32-bit and signed.  Seek origins: 0 from the start,
 * 1 from the current position, 2 from the end; a seek returns the new
 * position, or a negative value on failure (a seek before position 0, or past
 * INT32_MAX).  A file of 2 GiB or more cannot be opened: its positions would
 * not fit.
 *
 * Hooks.  krnOpen, krnSeek and krnClose go through replaceable hooks (and
 * krnRead and krnWrite through the second and third slots).  The hook set is
 * per thread: an exchange affects only the file calls made on the exchanging
 * thread, by any module.
 *
 * Host callbacks during an exchange.  A filter may call the host back while
 * its hooks are in: the EPS filter reads a DOS EPS file by handing it to
 * its sibling TIFF filter with the thread's open, seek and close pointed at
 * the file's TIFF section, for the whole of fltInfo and fltLoad on that file
 * (the row callbacks of the load included).  On that thread, for that time,
 * krnOpen returns the DOS file's handle whatever name it is given, krnSeek
 * moves the DOS file whatever handle it is given, and krnClose does nothing.
 * A host callback therefore must not open, seek or close files through the
 * kernel on the calling thread: it keeps what it needs in memory (the
 * Bitmap, a buffer) and does its own file work before the entry point is
 * called or after it returns, or on another thread, whose hooks are its own.
 * Reads and writes are not exchanged.
 *
 * Every service is safe to call from several threads at once; a single file
 * handle must be used by one thread at a time.
 */
#ifndef EPSFILTER_FRAME_KERNEL_H
#define EPSFILTER_FRAME_KERNEL_H

#include "records.h"

#if defined(_WIN32)
#define KRNAPI __cdecl
#if defined(KRN_BUILDING_KERNEL)
#define KRN_EXPORT __declspec(dllexport)
#else
#define KRN_EXPORT __declspec(dllimport)
#endif
#else
#define KRNAPI
#define KRN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* krnOpen flags and permissions the filter uses. */
enum {
  KRN_OPEN_READ = 0x8000,     /* with KRN_PERM_READ: existing file, read-only */
  KRN_PERM_READ = 0x100,
  KRN_OPEN_CREATE = 0x8302,   /* with KRN_PERM_WRITE: create or empty, r/w */
  KRN_PERM_WRITE = 0x80
};

enum { KRN_SEEK_SET = 0, KRN_SEEK_CUR = 1, KRN_SEEK_END = 2 };

/* Hook function types: the same arguments and results as the services. */
typedef KrnHandle(KRNAPI* KrnOpenHook)(const char* name, uint32_t flags,
                                       uint32_t permission);
typedef int32_t(KRNAPI* KrnReadHook)(KrnHandle h, void* buffer,
                                     uint32_t count);
typedef int32_t(KRNAPI* KrnWriteHook)(KrnHandle h, const void* buffer,
                                      uint32_t count);
typedef int32_t(KRNAPI* KrnSeekHook)(KrnHandle h, int32_t offset,
                                     int32_t origin);
typedef int32_t(KRNAPI* KrnCloseHook)(KrnHandle h);

/* ---- Files --------------------------------------------------------------- */
KRN_EXPORT KrnHandle KRNAPI krnOpen(const char* name, uint32_t flags,
                                    uint32_t permission);
/* Returns the count read: fewer than asked at the end of the file or on
 * failure, never negative. */
KRN_EXPORT int32_t KRNAPI krnRead(KrnHandle h, void* buffer, uint32_t count);
KRN_EXPORT int32_t KRNAPI krnSeek(KrnHandle h, int32_t offset, int32_t origin);
/* Returns the count written; any other count is a failure.  Writes are
 * buffered: a failure of an earlier buffered write shows as a short count of
 * a later krnWrite, or as a negative result of krnClose. */
KRN_EXPORT int32_t KRNAPI krnWrite(KrnHandle h, const void* buffer,
                                   uint32_t count);
/* 0 on success, negative if the handle is unknown or pending data could not
 * be written. */
KRN_EXPORT int32_t KRNAPI krnClose(KrnHandle h);

/* For each non-null slot, installs the hook the slot holds and writes the
 * hook it replaced into the slot.  The same call made again restores the
 * earlier hooks.  Slots: open, read (second), write (third), seek, close. */
KRN_EXPORT void KRNAPI krnSwapIoHooks(KrnOpenHook* openSlot,
                                      KrnReadHook* readSlot,
                                      KrnWriteHook* writeSlot,
                                      KrnSeekHook* seekSlot,
                                      KrnCloseHook* closeSlot);

/* ---- Memory -------------------------------------------------------------- */
KRN_EXPORT void* KRNAPI krnAlloc(uint32_t size);
/* size × count bytes, zeroed; null if the product overflows. */
KRN_EXPORT void* KRNAPI krnAllocClear(uint32_t size, uint32_t count);
/* Frees a block of either allocator; null is ignored. */
KRN_EXPORT void KRNAPI krnFree(void* block);

/* ---- Bitmaps and palettes ------------------------------------------------ */
/* Gives the Bitmap zeroed pixel storage for width × height pixels of
 * bitsPerPixel bits, each row padded to a multiple of 4 bytes, and sets its
 * width, height, the kernel's own bytes and bit 0 of flags.
 * Returns 1 on success; 0 if a size is not positive, the storage would
 * exceed the kernel's limit, or memory is short: then the Bitmap has no
 * storage (pixels null, bit 0 of flags clear) and its width and height are
 * still set. */
KRN_EXPORT int32_t KRNAPI krnAllocBitmap(Bitmap* bitmap, int32_t width,
                                         int32_t height, int32_t bitsPerPixel);
/* Releases the storage that krnAllocBitmap gave; clears bit 0 of flags. */
KRN_EXPORT void KRNAPI krnFreeBitmap(Bitmap* bitmap);
/* Address of row y of the Bitmap's storage, or null if it has none or y is
 * outside it: below 0, or not below the rows allocated and the Bitmap's
 * height. */
KRN_EXPORT uint8_t* KRNAPI krnBitmapRow(Bitmap* bitmap, int32_t y);

/* A palette made from count entries of 4 bytes (blue, green, red, 0), which
 * are copied.  Null if count is not in 1..256 or memory is short. */
KRN_EXPORT KrnPalette KRNAPI krnCreatePalette(const void* entries,
                                              int32_t count);
/* The entries of a palette and their count (null and 0 for null). */
KRN_EXPORT const uint8_t* KRNAPI krnPaletteEntries(KrnPalette palette,
                                                   int32_t* count);
KRN_EXPORT void KRNAPI krnFreePalette(KrnPalette palette);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSFILTER_FRAME_KERNEL_H */
