/* The Win32 calls the filter module makes.  On Windows they are the system's
 * own; elsewhere this project supplies them (platform/posix/), written from
 * what the module needs of each, under the same names and types.
 */
#ifndef EPSFILTER_PLATFORM_WIN32_H
#define EPSFILTER_PLATFORM_WIN32_H

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#else

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define APIENTRY

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef struct PlatformModule* HMODULE;
typedef HMODULE HINSTANCE;
typedef intptr_t (*FARPROC)(void);

#define TRUE 1
#define FALSE 0

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFFu)
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u

/* Thread-local storage: one pointer per thread in each slot. */
DWORD TlsAlloc(void);
BOOL TlsSetValue(DWORD slot, LPVOID value);
LPVOID TlsGetValue(DWORD slot);
BOOL TlsFree(DWORD slot);

/* Module path and library loading. */
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
UINT SetErrorMode(UINT mode);
HMODULE LoadLibraryA(LPCSTR path);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

/* Zero-terminated text. */
int lstrlenA(LPCSTR text);
LPSTR lstrcpyA(LPSTR to, LPCSTR from);
LPSTR lstrcatA(LPSTR to, LPCSTR from);
int lstrcmpA(LPCSTR a, LPCSTR b);
/* Formats into buffer, which must hold the formatted text and its
 * terminating zero; as on Windows, no more than 1024 bytes are written, the
 * zero included (a longer text is cut).  The EPS writer's lines, of at most
 * a few dozen bytes, fit its 130-byte line buffer.  Returns the length
 * written, without the terminating zero. */
int wsprintfA(LPSTR buffer, LPCSTR format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* !_WIN32 */

#endif /* EPSFILTER_PLATFORM_WIN32_H */
