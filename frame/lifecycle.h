// Module lifecycle: DllMain and its notifications, the per-thread
// PreviewWindow reached through one thread-local slot, and the binding of
// the sibling TIFF filter that reads the previews of DOS EPS files.
//
// The module-wide state (ModuleState) is written only during the process
// notifications and read everywhere else; the module takes no lock.
#ifndef EPSFILTER_FRAME_LIFECYCLE_H
#define EPSFILTER_FRAME_LIFECYCLE_H

#include <cstdint>

#include "frame/kernel.h"
#include "frame/records.h"
#include "platform/win32.h"

// A stretch of a real file that the preview delegation shows to the sibling
// as a whole file.  The three hook slots hold the window's own hooks before
// the first exchange and the kernel's previous ones between the two.
struct PreviewWindow {
  KrnHandle fileHandle;
  uint32_t length;
  uint32_t base;
  KrnOpenHook openHook;
  KrnSeekHook seekHook;
  KrnCloseHook closeHook;
};

// The sibling's path is built in a buffer of this many bytes, its
// terminating zero included.
constexpr DWORD SIBLING_PATH_SIZE = 512;

// The module-wide state.  DllMain and the functions below own it: they
// write it, during the process notifications only; the preview delegation
// reads the sibling's entries.  Its starting values are constants, so it is
// in place before the platform sends the first notification.
struct ModuleState {
  int32_t attachCount = 0;                 // process attaches not detached
  DWORD contextSlot = TLS_OUT_OF_INDEXES;  // the thread-local window slot
  HMODULE previewModule = nullptr;         // the bound sibling, or null
  FltInfoFn previewInfo = nullptr;         // its entries, or null
  FltLoadFn previewLoad = nullptr;
};
extern ModuleState moduleState;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                               LPVOID reserved);

// forProcess: the process attach (which obtains the slot first) rather than
// a thread attach.  1, or 0 if no slot or no memory could be had.
int32_t allocThreadContext(bool forProcess);
void releaseThreadContext(bool forProcess);

void bindPreviewFilter(HINSTANCE instance);
void unbindPreviewFilter();

// Turns the module path in path (zero-terminated, within
// SIBLING_PATH_SIZE bytes) into the sibling's path in place: "QP" over the
// file name, then "TIF" and "70N.DLL".  False, and path unchanged, if the
// result would not fit in SIBLING_PATH_SIZE bytes.
bool makeSiblingPath(char* path);

// The calling thread's window, or null.  threadWindow only reads the slot;
// delegationWindow gives a thread that the module has not met yet its
// window first, as its thread attach would have (on Linux, where no thread
// attach is sent).  Both are null while the module is not attached.
PreviewWindow* threadWindow();
PreviewWindow* delegationWindow();

#endif
