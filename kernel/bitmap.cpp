// Bitmap storage and palettes.
#include <cstdlib>
#include <cstring>

#include "bitmapview.h"
#include "internal.h"

// The largest pixel storage the kernel gives one bitmap.  Positions and
// sizes elsewhere in the toolkit are signed 32-bit, so storage stays within
// that range too; every larger request fails cleanly.
static constexpr uint64_t MAX_BITMAP_BYTES = INT32_MAX;

struct KrnPaletteRec {
  int32_t count;
  uint8_t entries[256 * 4];
};

extern "C" {

KRN_EXPORT int32_t KRNAPI krnAllocBitmap(Bitmap* bitmap, int32_t width,
                                         int32_t height, int32_t bitsPerPixel) {
  if (!bitmap) return 0;
  krnFreeBitmap(bitmap);
  bitmap->width = width;
  bitmap->height = height;
  if (kernel::faultHere(KRN_FAULT_ALLOC)) return 0;
  if (width <= 0 || height <= 0 || bitsPerPixel <= 0 || bitsPerPixel > 64)
    return 0;
  // Rows are padded to a multiple of 4 bytes.  width and bitsPerPixel are
  // both below 2^31 and 2^7, so the product fits comfortably in 64 bits.
  const uint64_t stride =
      (static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerPixel) +
       31) / 32 * 4;
  if (stride > MAX_BITMAP_BYTES ||
      stride * static_cast<uint64_t>(height) > MAX_BITMAP_BYTES)
    return 0;
  auto* pixels = static_cast<uint8_t*>(
      std::calloc(static_cast<size_t>(stride * static_cast<uint64_t>(height)),
                  1));
  if (!pixels) return 0;
  kernel::blockTaken();
  bitmap->storage.pixels = pixels;
  setBitmapStorage(bitmap,
                   {static_cast<int32_t>(stride), bitsPerPixel, height});
  bitmap->flags |= BITMAP_HAS_STORAGE;
  return 1;
}

KRN_EXPORT void KRNAPI krnFreeBitmap(Bitmap* bitmap) {
  if (!bitmap) return;
  if ((bitmap->flags & BITMAP_HAS_STORAGE) && bitmap->storage.pixels) {
    std::free(bitmap->storage.pixels);
    kernel::blockReleased();
  }
  bitmap->storage.pixels = nullptr;
  setBitmapStorage(bitmap, {0, 0, 0});
  bitmap->flags &= ~static_cast<uint32_t>(BITMAP_HAS_STORAGE);
}

KRN_EXPORT uint8_t* KRNAPI krnBitmapRow(Bitmap* bitmap, int32_t y) {
  // Rows are counted by what was allocated, not by the Bitmap's height,
  // which its owner may change.
  if (!bitmap) return nullptr;
  const BitmapStorage s = bitmapStorage(bitmap);
  if (!(bitmap->flags & BITMAP_HAS_STORAGE) || !bitmap->storage.pixels ||
      y < 0 || y >= s.storedRows || y >= bitmap->height || s.stride <= 0)
    return nullptr;
  return bitmap->storage.pixels +
         static_cast<size_t>(y) * static_cast<size_t>(s.stride);
}

KRN_EXPORT KrnPalette KRNAPI krnCreatePalette(const void* entries,
                                              int32_t count) {
  if (kernel::faultHere(KRN_FAULT_ALLOC)) return nullptr;
  if (!entries || count < 1 || count > 256) return nullptr;
  auto* palette = static_cast<KrnPaletteRec*>(std::calloc(1, sizeof(KrnPaletteRec)));
  if (!palette) return nullptr;
  kernel::blockTaken();
  palette->count = count;
  std::memcpy(palette->entries, entries, static_cast<size_t>(count) * 4);
  return palette;
}

KRN_EXPORT const uint8_t* KRNAPI krnPaletteEntries(KrnPalette palette,
                                                   int32_t* count) {
  if (count) *count = palette ? palette->count : 0;
  return palette ? palette->entries : nullptr;
}

KRN_EXPORT void KRNAPI krnFreePalette(KrnPalette palette) {
  if (!palette) return;
  std::free(palette);
  kernel::blockReleased();
}

}  // extern "C"
