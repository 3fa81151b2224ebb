#include "ps/filters/isalcalls.h"

#if EPS_HAVE_ISAL

#include <dlfcn.h>

#include "ps/filters/libload.h"

#include <atomic>

namespace psf {
namespace {

// The library the build found, by its run-time name, then its name on
// Debian.
constexpr const char* NAMES[] = {
#ifdef EPS_ISAL_SONAME
    EPS_ISAL_SONAME,
#endif
    "libisal.so.2"};

std::atomic<bool> allowed{true};

IsalCalls* load(IsalCalls* calls) {
  void* library = openFirstOf(NAMES, sizeof NAMES / sizeof NAMES[0]);
  if (!library) return nullptr;
  void* init = dlsym(library, "isal_inflate_init");
  void* inflate = dlsym(library, "isal_inflate");
  if (!init || !inflate) {
    dlclose(library);
    return nullptr;
  }
  calls->init = reinterpret_cast<void (*)(inflate_state*)>(init);
  calls->run = reinterpret_cast<int (*)(inflate_state*)>(inflate);
  return calls;
}

}  // namespace

const IsalCalls* isalCalls() {
  if (!allowed.load(std::memory_order_relaxed)) return nullptr;
  static IsalCalls calls;
  // A function-local static is set up once, by the first thread to get
  // here, while any other waits.
  static const IsalCalls* const loaded = load(&calls);
  return loaded;
}

void flateUseIsal(bool use) { allowed.store(use, std::memory_order_relaxed); }

}  // namespace psf

#endif
