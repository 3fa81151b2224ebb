// The Win32 text calls on POSIX.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32.h"

extern "C" {

int lstrlenA(LPCSTR text) {
  return text ? static_cast<int>(std::strlen(text)) : 0;
}

LPSTR lstrcpyA(LPSTR to, LPCSTR from) { return std::strcpy(to, from); }

LPSTR lstrcatA(LPSTR to, LPCSTR from) { return std::strcat(to, from); }

int lstrcmpA(LPCSTR a, LPCSTR b) { return std::strcmp(a, b); }

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  // Windows writes at most 1024 bytes, the terminating zero included.
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, 1024, format, args);
  va_end(args);
  return n < 0 ? 0 : (n > 1023 ? 1023 : n);
}

}  // extern "C"
