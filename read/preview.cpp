// Preview delegation.  A DOS EPS binary file is read through its TIFF
// preview by the sibling TIFF filter.  For the length of each call into the
// sibling, the kernel's open, seek and close on this thread go to the
// window hooks below, which make the TIFF section look like a whole file:
// every open yields the real handle at the section's start, seeks are moved
// by the section's offset, and closes do nothing.  Reads are not hooked;
// they read the real file at the real position the seeks keep.
#include "read/preview.h"

#include <climits>
#include <cstdint>

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "frame/lifecycle.h"

namespace {

constexpr uint32_t TIFF_OFFSET_AT = 20;
constexpr uint32_t TIFF_LENGTH_AT = 24;

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The kernel's previous seek, with a position computed wide: one that a
// 32-bit position cannot hold fails (-1) as the kernel's own seek would,
// without the sum wrapping.
int32_t realSeek(const PreviewWindow* w, int64_t position, int32_t origin) {
  if (position < INT32_MIN || position > INT32_MAX) return -1;
  return w->seekHook(w->fileHandle, static_cast<int32_t>(position), origin);
}

KrnHandle KRNAPI windowOpen(const char*, uint32_t, uint32_t) {
  const PreviewWindow* w = threadWindow();
  realSeek(w, w->base, KRN_SEEK_SET);
  return w->fileHandle;
}

int32_t KRNAPI windowSeek(KrnHandle, int32_t offset, int32_t origin) {
  const PreviewWindow* w = threadWindow();
  int64_t position = offset;
  int32_t passedOrigin = origin;
  if (origin == KRN_SEEK_SET) {
    position = int64_t{w->base} + offset;
  } else if (origin == KRN_SEEK_END) {
    position = int64_t{w->base} + w->length + offset;
    passedOrigin = KRN_SEEK_SET;
  }
  const int32_t real = realSeek(w, position, passedOrigin);
  if (real < 0) return real;  // the kernel's failure, unchanged
  // A real position before the window has no window position.
  const int64_t inWindow = int64_t{real} - w->base;
  return inWindow < INT32_MIN ? -1 : static_cast<int32_t>(inWindow);
}

int32_t KRNAPI windowClose(KrnHandle) { return 0; }

// Writes the window afresh for one call into the sibling and installs its
// hooks; the same call made again puts the kernel's hooks back.
void openWindow(PreviewWindow* w, KrnHandle real, const uint8_t* header) {
  w->fileHandle = real;
  w->length = readLe32(header + TIFF_LENGTH_AT);
  w->base = readLe32(header + TIFF_OFFSET_AT);
  w->openHook = windowOpen;
  w->seekHook = windowSeek;
  w->closeHook = windowClose;
}

// Between the two exchanges the slots hold the hooks the window replaced,
// not its own.  A delegation asked for then, on the same thread (a host's
// row callback describing another DOS EPS file), must not rewrite the
// window: the slots would lose the kernel's hooks, and windowSeek would
// become its own previous seek and call itself without end.  Such a
// delegation is refused.
bool windowInUse(const PreviewWindow* w) {
  return w->seekHook != nullptr && w->seekHook != windowSeek;
}

void swapHooks() {
  PreviewWindow* w = threadWindow();
  krnSwapIoHooks(&w->openHook, nullptr, nullptr, &w->seekHook, &w->closeHook);
}

}  // namespace

bool isDosEpsHeader(const uint8_t* header) {
  return readLe32(header) == DOS_EPS_MAGIC;
}

int32_t describePreview(InfoCall* call, const uint8_t* header) {
  // A thread without a window (the module's attach failed, or no memory
  // for the window) cannot delegate: the file is not one this filter reads.
  PreviewWindow* w = readLe32(header + TIFF_OFFSET_AT) == 0
                         ? nullptr
                         : delegationWindow();
  if (!w || windowInUse(w)) return RC_NOT_MINE;
  openWindow(w, call->fileHandle, header);
  swapHooks();
  const FltInfoFn siblingInfo = moduleState.previewInfo;
  const int32_t result = siblingInfo ? siblingInfo(call) : RC_NOT_MINE;
  swapHooks();
  if (result != RC_SUCCESS) return RC_NOT_MINE;
  call->info->format = EPS_FORMAT_PREVIEW;
  return RC_SUCCESS;
}

int32_t loadPreview(LoadCall* call) {
  if (!moduleState.previewLoad) return RC_BAD_FORMAT;
  // With the sibling bound, a thread goes without a window only when its
  // window could not be allocated.
  PreviewWindow* w = delegationWindow();
  if (!w) return RC_NO_MEMORY;
  if (windowInUse(w)) return RC_BAD_FORMAT;
  const KrnHandle real = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (real < 0) return RC_OPEN_ERROR;
  const AtExit closeReal([real] { krnClose(real); });
  uint8_t header[DOS_EPS_HEADER_SIZE];
  if (krnRead(real, header, DOS_EPS_HEADER_SIZE) != DOS_EPS_HEADER_SIZE)
    return RC_READ_ERROR;
  openWindow(w, real, header);
  swapHooks();
  const int32_t result = moduleState.previewLoad(call);
  swapHooks();
  return result;
}
