// The platform's notifications to the EPS filter module on Linux: the
// process attach when the module is loaded, the process detach when it is
// unloaded.  Linked into the module alone, so that programs that link the
// filter's objects directly send the notifications themselves.
//
// Thread attach and detach have no counterpart here; the module meets a
// thread at its first delegation and hears of its end through
// platform/posix/thread_end.h.
#include "frame/lifecycle.h"

namespace {

// Any address inside this module serves as its instance handle: the module
// path is found from it.
char instanceMark;

bool attached = false;

HINSTANCE instance() { return reinterpret_cast<HINSTANCE>(&instanceMark); }

__attribute__((constructor)) void moduleLoaded() {
  // A failed attach cannot stop the load here: the module stays without its
  // preview binding, and the text paths work as ever.
  attached = DllMain(instance(), DLL_PROCESS_ATTACH, nullptr) == TRUE;
}

__attribute__((destructor)) void moduleUnloaded() {
  if (attached) DllMain(instance(), DLL_PROCESS_DETACH, nullptr);
  attached = false;
}

}  // namespace
