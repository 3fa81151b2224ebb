// QPTIF70N.DLL for the Windows test suite: a small TIFF filter of our own
// that stands in for the toolkit's TIFF sibling, which Debian cannot build
// for Windows.  It makes every file call through the kernel, so when the EPS
// filter hands it a DOS EPS file under exchanged hooks, it sees only the
// TIFF section.
//
// fltInfo reads the header and the first directory and reports width,
// height and bits per pixel.  It also leaves, in bytes 4 to 15 of the
// FileInfo (a stretch the EPS filter does not use), the positions that a
// seek to the end, 4 bytes before the end and 2 bytes on from there gave,
// so that the tests can see all three seek origins through the window.  fltLoad opens the file by name and delivers
// the rows of an uncompressed, single-strip, 8-bit grey image.  Anything
// else is answered as not described (0) or RC_BAD_FORMAT.
#include <cstdint>

#include "frame/kernel.h"
#include "frame/records.h"
#include "platform/win32.h"

namespace {

// Bounds that keep a hostile header from steering reads or allocations.
constexpr uint32_t MAX_ENTRIES = 1024;
constexpr uint32_t MAX_SIDE = 65535;
constexpr uint32_t MAX_PIXELS = 16u << 20;

struct TiffHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerSample = 0;   // sum over the samples
  uint32_t samples = 1;
  uint32_t compression = 1;
  uint32_t stripOffset = 0;
  uint32_t stripCount = 0;      // number of StripOffsets values
};

struct Reader {
  KrnHandle file;
  bool little;

  bool readAt(uint32_t offset, void* to, uint32_t count) const {
    if (offset > INT32_MAX) return false;
    if (krnSeek(file, static_cast<int32_t>(offset), KRN_SEEK_SET) !=
        static_cast<int32_t>(offset))
      return false;
    return krnRead(file, to, count) == static_cast<int32_t>(count);
  }
  uint32_t u16(const uint8_t* p) const {
    return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
  }
  uint32_t u32(const uint8_t* p) const {
    return little ? p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)
                  : (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
};

constexpr uint32_t TYPE_SHORT = 3;
constexpr uint32_t TYPE_LONG = 4;

// The first value of a SHORT or LONG entry whose values fit in the entry.
bool inlineValue(const Reader& r, const uint8_t* entry, uint32_t& value) {
  const uint32_t type = r.u16(entry + 2);
  if (type == TYPE_SHORT) value = r.u16(entry + 8);
  else if (type == TYPE_LONG) value = r.u32(entry + 8);
  else return false;
  return true;
}

// BitsPerSample: one value per sample, inline for up to two shorts and
// elsewhere in the file for more.  Their sum is the bits of a pixel.
bool bitsValue(const Reader& r, const uint8_t* entry, uint32_t& sum) {
  const uint32_t type = r.u16(entry + 2);
  const uint32_t count = r.u32(entry + 4);
  if (type != TYPE_SHORT || count == 0 || count > 8) return false;
  uint8_t values[16];
  if (count <= 2) {
    for (uint32_t i = 0; i < 4; ++i) values[i] = entry[8 + i];
  } else if (!r.readAt(r.u32(entry + 8), values, 2 * count)) {
    return false;
  }
  sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum += r.u16(values + 2 * i);
  return true;
}

// Reads the header and the first directory.  The window hooks give the
// positions of the TIFF section, so offset 0 is its first byte.
bool readHeader(KrnHandle file, TiffHeader& out) {
  uint8_t head[8];
  Reader r{file, true};
  if (!r.readAt(0, head, 8)) return false;
  if (head[0] == 'I' && head[1] == 'I') r.little = true;
  else if (head[0] == 'M' && head[1] == 'M') r.little = false;
  else return false;
  if (r.u16(head + 2) != 42) return false;
  // Lets other threads run between the header and the directory, so that
  // concurrent delegations interleave their file calls in the tests.
  SwitchToThread();
  const uint32_t dir = r.u32(head + 4);
  uint8_t countBytes[2];
  if (!r.readAt(dir, countBytes, 2)) return false;
  const uint32_t entries = r.u16(countBytes);
  if (entries == 0 || entries > MAX_ENTRIES) return false;
  bool haveBits = false;
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t entry[12];
    // dir <= UINT32_MAX and 2 + 12 * 1024 is small: compute in 64 bits.
    const uint64_t at = uint64_t(dir) + 2 + 12 * uint64_t(i);
    if (at > INT32_MAX || !r.readAt(static_cast<uint32_t>(at), entry, 12))
      return false;
    const uint32_t tag = r.u16(entry);
    uint32_t value = 0;
    switch (tag) {
      case 256: if (!inlineValue(r, entry, out.width)) return false; break;
      case 257: if (!inlineValue(r, entry, out.height)) return false; break;
      case 258:
        if (!bitsValue(r, entry, out.bitsPerSample)) return false;
        haveBits = true;
        break;
      case 259: if (!inlineValue(r, entry, out.compression)) return false; break;
      case 273:
        out.stripCount = r.u32(entry + 4);
        if (out.stripCount == 1 && inlineValue(r, entry, value))
          out.stripOffset = value;
        break;
      case 277: if (!inlineValue(r, entry, out.samples)) return false; break;
      default: break;
    }
  }
  if (!haveBits) out.bitsPerSample = 1;  // the format's default
  return out.width > 0 && out.width <= MAX_SIDE && out.height > 0 &&
         out.height <= MAX_SIDE && out.bitsPerSample > 0;
}

// The rows of an uncompressed single-strip 8-bit grey image, one at a
// time to the host's rowCallback, with the row flags of a filter load.
int32_t deliverRows(LoadCall* call, KrnHandle file) {
  TiffHeader tiff;
  if (!readHeader(file, tiff) || tiff.compression != 1 || tiff.samples != 1 ||
      tiff.bitsPerSample != 8 || tiff.stripCount != 1 ||
      tiff.width * tiff.height > MAX_PIXELS)  // both sides <= 65535
    return RC_BAD_FORMAT;
  auto* row = static_cast<uint8_t*>(krnAlloc(tiff.width));
  if (!row) return RC_NO_MEMORY;
  const Reader r{file, true};
  const int32_t height = static_cast<int32_t>(tiff.height);
  int32_t result = RC_SUCCESS;
  for (int32_t y = 0; y < height && result == RC_SUCCESS; ++y) {
    const uint64_t at = tiff.stripOffset + uint64_t(tiff.width) * uint32_t(y);
    if (at > INT32_MAX || !r.readAt(static_cast<uint32_t>(at), row, tiff.width)) {
      result = RC_READ_ERROR;
      break;
    }
    const int32_t flags = ROW_FLAG_ROW | (y == 0 ? ROW_FLAG_FIRST : 0) |
                          (y == height - 1 ? ROW_FLAG_LAST : 0);
    result = call->rowCallback(call->userData, call->bitmap, row, flags, y, 1,
                               call->rowCallbackArg);
  }
  krnFree(row);
  return result;
}

}  // namespace

extern "C" {

int32_t FLTAPI fltInfo(InfoCall* call) {
  if (!call || !call->info) return RC_NOT_MINE;
  TiffHeader tiff;
  if (!readHeader(call->fileHandle, tiff)) return RC_NOT_MINE;
  FileInfo* info = call->info;
  info->width = static_cast<int32_t>(tiff.width);
  info->height = static_cast<int32_t>(tiff.height);
  info->bitsPerPixel = static_cast<int32_t>(tiff.bitsPerSample);
  // Rows rounded up to 4 bytes; the sides are bounded, so 64 bits hold it.
  const uint64_t row = (uint64_t(tiff.width) * tiff.bitsPerSample + 31) / 32 * 4;
  const uint64_t size = row * tiff.height;
  info->imageSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  lstrcpyA(info->compression, tiff.compression == 1 ? "None" : "Other");
  // What the three seek origins gave, for the tests of the window hooks:
  // the file's end, 4 bytes before it, and 2 on from there.
  const int32_t seen[3] = {krnSeek(call->fileHandle, 0, KRN_SEEK_END),
                           krnSeek(call->fileHandle, -4, KRN_SEEK_END),
                           krnSeek(call->fileHandle, 2, KRN_SEEK_CUR)};
  static_assert(sizeof seen <= sizeof info->reserved4, "room for the seeks");
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < 4; ++k)
      info->reserved4[4 * i + k] =
          static_cast<uint8_t>(static_cast<uint32_t>(seen[i]) >> (8 * k));
  return RC_SUCCESS;
}

int32_t FLTAPI fltLoad(LoadCall* call) {
  if (!call || !call->fileName || !call->rowCallback) return RC_BAD_FORMAT;
  // Under the window hooks this yields the DOS EPS file's handle, standing
  // at the start of the TIFF section.
  const KrnHandle file = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (file < 0) return RC_OPEN_ERROR;
  const int32_t result = deliverRows(call, file);
  krnClose(file);
  return result;
}

}  // extern "C"
