#define EPS_LIBTIFF_NO_NAMES
#include "tiff/libtiff.h"

#include <dlfcn.h>

#ifndef EPS_LIBTIFF_SONAME
#define EPS_LIBTIFF_SONAME "libtiff.so.6"
#endif

namespace tiffsibling {

const LibTiff* libtiffTable = nullptr;

namespace {

LibTiff table;

// RTLD_LOCAL: libtiff's names stay out of the process's scope, as a
// library the sibling linked would keep them.  It stays loaded.
const LibTiff* load() {
  void* handle = dlopen(EPS_LIBTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  bool complete = true;
#define EPS_LIBTIFF_FIND(name)                                              \
  table.name##_ = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  complete = complete && table.name##_ != nullptr;
  EPS_LIBTIFF_FUNCTIONS(EPS_LIBTIFF_FIND)
#undef EPS_LIBTIFF_FIND
  // Written here alone, inside the one-time initialisation below, so that
  // every thread that has called libtiffLoad() sees it set.
  libtiffTable = complete ? &table : nullptr;
  return libtiffTable;
}

}  // namespace

const LibTiff* libtiffLoad() {
  static const LibTiff* const loaded = load();  // once, whichever thread asks
  return loaded;
}

}  // namespace tiffsibling
