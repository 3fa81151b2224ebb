// The kernel's private view of a Bitmap: the fields this kernel keeps in
// bytes 16 to 27, which the records header leaves to the kernel unnamed
// (Bitmap.kernel16).  Read and written through copies, since those bytes
// are declared as bytes.  For this project's kernel, and for the code that
// works on its storage directly (the host library, the tests); no host
// written against the installed headers sees them.
#ifndef EPSFILTER_KERNEL_BITMAPVIEW_H
#define EPSFILTER_KERNEL_BITMAPVIEW_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/records.h"

struct BitmapStorage {
  int32_t stride;      // bytes per stored row
  int32_t storedBits;  // bits per pixel of the storage
  int32_t storedRows;  // rows of the storage
};
static_assert(sizeof(BitmapStorage) == sizeof(Bitmap::kernel16),
              "the view covers the kernel's bytes exactly");
static_assert(offsetof(Bitmap, kernel16) == 16, "Bitmap bytes 16 to 27");

inline BitmapStorage bitmapStorage(const Bitmap* bitmap) {
  BitmapStorage s;
  std::memcpy(&s, bitmap->kernel16, sizeof s);
  return s;
}

inline void setBitmapStorage(Bitmap* bitmap, const BitmapStorage& s) {
  std::memcpy(bitmap->kernel16, &s, sizeof s);
}

#endif
