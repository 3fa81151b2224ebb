// DllMain, the per-thread context and the sibling binding.
#include "frame/lifecycle.h"

#include <cstring>

#if !defined(_WIN32)
#include "platform/posix/thread_end.h"
#endif

constinit ModuleState moduleState;

namespace {

ModuleState& state = moduleState;

constexpr char SIBLING_PREFIX[] = "QP";
constexpr char SIBLING_MIDDLE[] = "TIF";
constexpr char SIBLING_SUFFIX[] = "70N.DLL";
constexpr size_t SIBLING_NAME_LENGTH =
    sizeof SIBLING_PREFIX - 1 + sizeof SIBLING_MIDDLE - 1 +
    sizeof SIBLING_SUFFIX - 1;
static_assert(SIBLING_NAME_LENGTH == 12, "QPTIF70N.DLL");

// Where the file name begins: after the last ':', '\' or '/'.
size_t fileNameStart(const char* path, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i)
    if (path[i] == ':' || path[i] == '\\' || path[i] == '/') start = i + 1;
  return start;
}

bool slotHeld() { return state.contextSlot != TLS_OUT_OF_INDEXES; }

#if !defined(_WIN32)
// A watched thread that ends gets what its thread detach would have done,
// which the platform does not send: its window is freed.  The window comes
// with the watch; the slot may read null this late in the thread's end.
void threadEnded(void* window) { krnFree(window); }

void watchThreadEnd(void* window) { platform::threadEndWatch(window); }
#else
void watchThreadEnd(void*) {}
#endif

}  // namespace

bool makeSiblingPath(char* path) {
  const size_t length = strnlen(path, SIBLING_PATH_SIZE);
  if (length >= SIBLING_PATH_SIZE) return false;  // not terminated within
  const size_t start = fileNameStart(path, length);
  if (start + SIBLING_NAME_LENGTH + 1 > SIBLING_PATH_SIZE) return false;
  lstrcpyA(path + start, SIBLING_PREFIX);
  lstrcatA(path, SIBLING_MIDDLE);
  lstrcatA(path, SIBLING_SUFFIX);
  return true;
}

int32_t allocThreadContext(bool forProcess) {
  // A further process attach keeps the slot it finds: taking a second one
  // would lose the first, and the detaches would give one slot back twice.
  const bool newSlot = forProcess && !slotHeld();
  if (newSlot) {
    state.contextSlot = TlsAlloc();
    if (!slotHeld()) return 0;
  }
  if (!slotHeld()) return 0;  // a thread attach without a process attach
  // This thread has its window already.
  if (TlsGetValue(state.contextSlot)) return 1;
  auto* window = static_cast<PreviewWindow*>(
      krnAllocClear(sizeof(PreviewWindow), 1));
  if (!window) {
    // A process attach that fails leaves nothing behind: the slot goes back
    // at once rather than waiting for a detach that may never come.
    if (newSlot) {
      TlsFree(state.contextSlot);
      state.contextSlot = TLS_OUT_OF_INDEXES;
    }
    return 0;
  }
  TlsSetValue(state.contextSlot, window);
  watchThreadEnd(window);
  return 1;
}

void releaseThreadContext(bool forProcess) {
  if (!slotHeld()) return;
  // The calling thread's window is freed at process detach too: the kernel
  // is a library this module depends on and is still there.
  krnFree(TlsGetValue(state.contextSlot));
  TlsSetValue(state.contextSlot, nullptr);
  watchThreadEnd(nullptr);
  if (forProcess) {
    TlsFree(state.contextSlot);
    state.contextSlot = TLS_OUT_OF_INDEXES;
  }
}

void bindPreviewFilter(HINSTANCE instance) {
  char path[SIBLING_PATH_SIZE];
  // A path that cannot be had, or that fills the buffer (cut short), binds
  // nothing; nor does a sibling path that would not fit.
  const DWORD length = GetModuleFileNameA(instance, path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  path[length] = '\0';
  if (!makeSiblingPath(path)) return;

  const UINT keptMode =
      SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  state.previewModule = LoadLibraryA(path);
  SetErrorMode(keptMode);

  if (reinterpret_cast<uintptr_t>(state.previewModule) < 32) {
    state.previewModule = nullptr;
    return;
  }
  state.previewInfo = reinterpret_cast<FltInfoFn>(reinterpret_cast<void*>(
      GetProcAddress(state.previewModule, "fltInfo")));
  state.previewLoad = reinterpret_cast<FltLoadFn>(reinterpret_cast<void*>(
      GetProcAddress(state.previewModule, "fltLoad")));
}

void unbindPreviewFilter() {
  if (!state.previewModule) return;
  FreeLibrary(state.previewModule);
  state.previewModule = nullptr;
  state.previewInfo = nullptr;
  state.previewLoad = nullptr;
}

PreviewWindow* threadWindow() {
  if (state.attachCount <= 0 || !slotHeld()) return nullptr;
  return static_cast<PreviewWindow*>(TlsGetValue(state.contextSlot));
}

PreviewWindow* delegationWindow() {
  PreviewWindow* window = threadWindow();
  if (window || state.attachCount <= 0) return window;
  if (DllMain(nullptr, DLL_THREAD_ATTACH, nullptr) != TRUE) return nullptr;
  return threadWindow();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (!allocThreadContext(true)) return FALSE;
#if !defined(_WIN32)
      // The first attach starts the thread-end watch, and the loading
      // thread, whose window was just made, is watched from here on.
      if (state.attachCount == 0 && platform::threadEndOpen(threadEnded))
        watchThreadEnd(TlsGetValue(state.contextSlot));
#endif
      if (state.attachCount == 0) bindPreviewFilter(instance);
      ++state.attachCount;
      return TRUE;
    case DLL_THREAD_ATTACH:
      return allocThreadContext(false);
    case DLL_THREAD_DETACH:
      releaseThreadContext(false);
      return TRUE;
    case DLL_PROCESS_DETACH:
      // Only the detach that ends the last attachment gives the slot back;
      // an earlier one leaves the slot and the windows to the attachments
      // still counted.
      if (state.attachCount <= 0) return TRUE;  // no attach to undo
      --state.attachCount;
      if (state.attachCount == 0) {
        unbindPreviewFilter();
#if !defined(_WIN32)
        platform::threadEndClose();
#endif
        releaseThreadContext(true);
      }
      return TRUE;
    default:
      return TRUE;
  }
}
