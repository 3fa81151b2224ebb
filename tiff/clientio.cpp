// TIFFClientOpen procedures over kernel file handles.
#include "tiff/clientio.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace tiffsibling {

namespace {

// The largest single block libtiff may allocate for one file: far above any
// preview, far below what a hostile directory could ask for.
constexpr tmsize_t MAX_SINGLE_ALLOC = tmsize_t{256} << 20;

// A kernel read moves at most this many bytes at once (its count is
// 32-bit and its result signed).
constexpr tmsize_t MAX_READ = INT32_MAX;

ClientFile* clientOf(thandle_t h) { return static_cast<ClientFile*>(h); }

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  const tmsize_t want = size < MAX_READ ? size : MAX_READ;
  return krnRead(clientOf(h)->handle, buffer, static_cast<uint32_t>(want));
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }  // read-only

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  // libtiff passes signed displacements for SEEK_CUR and SEEK_END in an
  // unsigned offset; a position has to fit the kernel's 32 bits.
  const auto signedOffset = static_cast<int64_t>(offset);
  int32_t origin;
  switch (whence) {
    case SEEK_SET:
      if (offset > static_cast<toff_t>(INT32_MAX)) return static_cast<toff_t>(-1);
      origin = KRN_SEEK_SET;
      break;
    case SEEK_CUR: origin = KRN_SEEK_CUR; break;
    case SEEK_END: origin = KRN_SEEK_END; break;
    default: return static_cast<toff_t>(-1);
  }
  if (signedOffset < INT32_MIN || signedOffset > INT32_MAX)
    return static_cast<toff_t>(-1);
  const int32_t at =
      krnSeek(clientOf(h)->handle, static_cast<int32_t>(signedOffset), origin);
  return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

int closeProc(thandle_t h) {
  ClientFile* file = clientOf(h);
  if (!file->ownsHandle || file->closed) return 0;
  file->closed = true;
  return krnClose(file->handle) < 0 ? -1 : 0;
}

// The file's size as seen through the seeks: under a window, the window's
// length.  The position is put back.
toff_t sizeProc(thandle_t h) {
  const KrnHandle handle = clientOf(h)->handle;
  const int32_t here = krnSeek(handle, 0, KRN_SEEK_CUR);
  const int32_t end = krnSeek(handle, 0, KRN_SEEK_END);
  if (here >= 0) krnSeek(handle, here, KRN_SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}

int mapProc(thandle_t, void**, toff_t*) { return 0; }  // never mapped
void unmapProc(thandle_t, void*, toff_t) {}

int silentHandler(TIFF*, void*, const char*, const char*, va_list) {
  return 1;  // handled: libtiff's global handlers are not called
}

}  // namespace

TIFF* openClient(ClientFile* file) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, silentHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, silentHandler, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, MAX_SINGLE_ALLOC);
  // libtiff reads the header where the file stands: the start.
  krnSeek(file->handle, 0, KRN_SEEK_SET);
  // "m": no memory mapping, every byte comes through readProc.
  TIFF* tif = TIFFClientOpenExt("preview", "rm", file, readProc, writeProc,
                                seekProc, closeProc, sizeProc, mapProc,
                                unmapProc, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

void closeClient(TIFF* tif, ClientFile* file) {
  if (tif) TIFFClose(tif);
  if (file->ownsHandle && !file->closed) {
    file->closed = true;
    krnClose(file->handle);
  }
}

}  // namespace tiffsibling
