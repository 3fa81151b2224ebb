// The Win32 module calls on POSIX: the module's own path, library loading
// and the error mode.
//
// Module handles.  A handle that LoadLibraryA returns is the dlopen handle;
// GetProcAddress and FreeLibrary take it.  The handle GetModuleFileNameA
// takes is an instance handle as the notifications hand it to the module: an
// address inside the module's own image (or null for the program itself),
// which dladdr turns into the module's file.
//
// A failed load is reported the way the oldest Win32 loaders did, as a small
// value below 32 rather than null, so that a caller's "below 32 is a
// failure" test is the one that decides.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/win32.h"

namespace {

// Failure values of LoadLibraryA, after the matching Win32 error numbers.
constexpr uintptr_t LOAD_NOT_FOUND = 2;   // no such file
constexpr uintptr_t LOAD_BAD_FORMAT = 11; // a file, but not a loadable one

bool isFailedLoad(HMODULE module) {
  return reinterpret_cast<uintptr_t>(module) < 32;
}

std::atomic<UINT> errorMode{0};

// Copies text into buffer of size bytes as Windows does: truncated to
// size - 1 bytes and terminated; returns size when it did not fit, else the
// length copied.
DWORD copyPath(const char* text, LPSTR buffer, DWORD size) {
  const size_t length = std::strlen(text);
  if (length >= size) {
    std::memcpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::memcpy(buffer, text, length + 1);
  return static_cast<DWORD>(length);
}

}  // namespace

extern "C" {

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  if (!module) {  // the program itself
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return copyPath(path, buffer, size);
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(module), &info) == 0 ||
      !info.dli_fname || !info.dli_fname[0])
    return 0;
  return copyPath(info.dli_fname, buffer, size);
}

// There are no system dialogs to suppress here: the mode is only kept, so
// that a caller can set it and put the old one back.
UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path || !path[0]) return reinterpret_cast<HMODULE>(LOAD_NOT_FOUND);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle) return static_cast<HMODULE>(handle);
  // dlerror() is cleared so that a later caller does not see our failure.
  dlerror();
  struct stat st{};
  const bool exists = std::strchr(path, '/') && stat(path, &st) == 0;
  return reinterpret_cast<HMODULE>(exists ? LOAD_BAD_FORMAT : LOAD_NOT_FOUND);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (isFailedLoad(module) || !name) return nullptr;
  void* entry = dlsym(static_cast<void*>(module), name);
  if (!entry) dlerror();
  return reinterpret_cast<FARPROC>(entry);
}

BOOL FreeLibrary(HMODULE module) {
  if (isFailedLoad(module)) return FALSE;
  return dlclose(static_cast<void*>(module)) == 0;
}

}  // extern "C"
