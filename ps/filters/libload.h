// Loading a decoder's library on first use: the first of its names that
// dlopen finds, kept private to the caller (RTLD_LOCAL) and resolved at
// once, so that a missing entry shows now rather than mid-stream.
#ifndef EPSFILTER_PS_FILTERS_LIBLOAD_H
#define EPSFILTER_PS_FILTERS_LIBLOAD_H

#include <dlfcn.h>

#include <cstddef>

namespace psf {

// The handle of the first of names[0..count) that loads, or nullptr.
inline void* openFirstOf(const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (void* library = dlopen(names[i], RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

}  // namespace psf

#endif
