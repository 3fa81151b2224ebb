// The maths library, loaded at the first call that needs it rather than with
// the filter module.  Only the evaluator's operators (sin, atan, exp, ...),
// its colour conversions and the C++ runtime's reading and writing of real
// numbers call into libm; a file of the statement analysis, or a program
// with integers only, never does.  Loaded with the module, libm was about
// 0.1 ms of every start, and the search for it through the module's run
// path (for the kernel library, which the host has loaded already) another
// tenth.
//
// Each function the module uses is defined here, so the module does not
// need libm at its load; the first call opens the libm that sits beside the
// process's libc (the one the system's search would find for it) and takes
// the function from it, and every later call goes straight there.  The
// module's link (exports/) fails if code of the module calls a libm
// function that is missing here, since libm is then not on its link line.
//
// Linked into the filter module alone, and only where the C++ runtime is
// linked in too (eps_lean_runtime): otherwise libstdc++.so brings libm in at
// every start anyway.
#include <dlfcn.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

void* openMath() {
  // libc is loaded: dladdr names its file, and libm is in its folder.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&std::memcpy), &info) != 0 && info.dli_fname) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      path.replace(slash + 1, std::string::npos, "libm.so.6");
      if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
  }
  void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!handle) dlerror();  // not left for a later caller of dlerror
  return handle;
}

struct MathLibrary {
  void* handle = openMath();
  ~MathLibrary() {
    if (handle) dlclose(handle);
  }
};

// libm's handle, opened once, by the first caller (a thread-safe static),
// and closed when the module is unloaded; null where it could not be
// loaded (a system without it runs no C++ program at all).
void* mathLibrary() {
  static const MathLibrary library;
  return library.handle;
}

// The function `name` of libm, or null.
template <typename Fn>
Fn mathFunction(const char* name) {
  void* const handle = mathLibrary();
  return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

using Unary = double (*)(double);
using Binary = double (*)(double, double);

}  // namespace

// The slots are resolved once each (a thread-safe static); a missing libm
// gives NaN, and the rounding mode calls report failure.
#define EPS_LAZY_UNARY(fn)                                              \
  extern "C" double fn(double x) {                                      \
    static const Unary f = mathFunction<Unary>(#fn);                    \
    return f ? f(x) : NOT_A_NUMBER;                                     \
  }
#define EPS_LAZY_BINARY(fn)                                             \
  extern "C" double fn(double x, double y) {                            \
    static const Binary f = mathFunction<Binary>(#fn);                  \
    return f ? f(x, y) : NOT_A_NUMBER;                                  \
  }

EPS_LAZY_UNARY(sin)
EPS_LAZY_UNARY(cos)
EPS_LAZY_UNARY(sqrt)
EPS_LAZY_UNARY(log)
EPS_LAZY_UNARY(log10)
EPS_LAZY_BINARY(atan2)
EPS_LAZY_BINARY(pow)
EPS_LAZY_BINARY(fmod)

// Every image's orientation takes the larger of its matrix entries, so this
// one is not worth a library: the same answer as glibc's (the larger of the
// two, the second where they compare equal, and the one that is a number
// where the other is not).
extern "C" double fmax(double x, double y) {
  if (x != x) return y;
  if (y != y) return x;
  return x > y ? x : y;
}

extern "C" void sincos(double x, double* s, double* c) {
  using Fn = void (*)(double, double*, double*);
  static const Fn f = mathFunction<Fn>("sincos");
  if (f) {
    f(x, s, c);
  } else {
    *s = *c = NOT_A_NUMBER;
  }
}

extern "C" long lround(double x) {
  using Fn = long (*)(double);
  static const Fn f = mathFunction<Fn>("lround");
  return f ? f(x) : 0;
}

extern "C" int fegetround() {
  using Fn = int (*)();
  static const Fn f = mathFunction<Fn>("fegetround");
  return f ? f() : 0;  // 0: FE_TONEAREST, the mode a program starts in
}

extern "C" int fesetround(int mode) {
  using Fn = int (*)(int);
  static const Fn f = mathFunction<Fn>("fesetround");
  return f ? f(mode) : 1;  // nonzero: not set
}
