// Whether the processor, and the system with it, let a program use AVX2.
// With glibc, the answer its loader found at the start (CPU_FEATURE_ACTIVE,
// which also honours glibc.cpu.hwcaps tunables): GCC's
// __builtin_cpu_supports brings its own start-up code into every object
// that asks, which runs CPUID a dozen times at the object's load, each a
// trap to the hypervisor on a virtual machine (about 20 microseconds an
// object there).  Elsewhere (MinGW), GCC's.
#ifndef EPSFILTER_PLATFORM_CPU_H
#define EPSFILTER_PLATFORM_CPU_H

#if defined(__GLIBC__) && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define EPS_CPU_FROM_LOADER 1
#else
#define EPS_CPU_FROM_LOADER 0
#endif

namespace platform {

inline bool hasAvx2() {
#if EPS_CPU_FROM_LOADER
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  __builtin_cpu_init();  // right even before the runtime's constructor ran
  return __builtin_cpu_supports("avx2") != 0;
#endif
}

}  // namespace platform

#endif
