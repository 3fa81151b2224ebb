// A minimal save host for the benchmarks: an 8-bit grey image in memory,
// handed to fltSave row by row, and the size of the file a save wrote.
#ifndef EPSFILTER_BENCH_SAVEHOST_H
#define EPSFILTER_BENCH_SAVEHOST_H

#include <cstring>
#include <vector>

#include "exports/entries.h"
#include "frame/kernel.h"

namespace benchhost {

class GreyImage {
 public:
  // A side x side image of scrambled grey levels.
  explicit GreyImage(int32_t side) : side_(side) {
    pixels_.resize(static_cast<size_t>(side) * static_cast<size_t>(side));
    for (size_t i = 0; i < pixels_.size(); ++i)
      pixels_[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    row_.resize(static_cast<size_t>(side));
    bitmap_.width = side;
    bitmap_.height = side;
  }

  // Writes the image to path as EPS; true on success.
  bool save(const char* path) {
    SaveCall call{};
    call.fileName = path;
    call.bitmap = &bitmap_;
    call.bitsPerPixel = 8;
    call.saveOption1 = reinterpret_cast<FltValue>(this);
    call.beginConvert = begin;
    call.getRow = getRow;
    call.endConvert = end;
    return fltSave(&call) == RC_SUCCESS;
  }

 private:
  static int32_t HOSTAPI begin(Bitmap* source, Bitmap** conv, int32_t,
                               uint32_t*, uint8_t** rowBuffer, int32_t,
                               FltValue opt1, FltValue, FltValue* context) {
    auto* self = reinterpret_cast<GreyImage*>(opt1);
    *conv = source;
    *rowBuffer = self->row_.data();
    *context = opt1;
    return 1;
  }
  static int32_t HOSTAPI getRow(Bitmap*, Bitmap*, uint8_t* rowBuffer,
                                int32_t y, int32_t, uint32_t, FltValue,
                                FltValue, FltValue context) {
    auto* self = reinterpret_cast<GreyImage*>(context);
    std::memcpy(rowBuffer,
                self->pixels_.data() + static_cast<size_t>(y) * self->row_.size(),
                self->row_.size());
    return 1;
  }
  static int32_t HOSTAPI end(Bitmap*, Bitmap**, uint32_t*, uint8_t**,
                             FltValue*) {
    return 1;
  }

  int32_t side_;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> row_;
  Bitmap bitmap_{};
};

// The size of a file through the kernel, or -1.
inline int64_t fileSize(const char* path) {
  const KrnHandle h = krnOpen(path, KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) return -1;
  const int64_t size = krnSeek(h, 0, KRN_SEEK_END);
  krnClose(h);
  return size;
}

}  // namespace benchhost

#endif
