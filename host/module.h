// A filter module loaded the way an imaging host loads its filters: by path,
// with its entries found by name.
#ifndef EPSFILTER_HOST_MODULE_H
#define EPSFILTER_HOST_MODULE_H

#include <string>

#include "frame/records.h"

namespace host {

struct FilterModule {
  void* handle = nullptr;
  FltInfoFn info = nullptr;   // null if the module does not export it
  FltLoadFn load = nullptr;
  FltSaveFn save = nullptr;
  std::string path;
};

// Loads the module at `path` (RTLD_NOW | RTLD_LOCAL) and looks up fltInfo,
// fltLoad and fltSave.  False, with the loader's words in `error`, if the
// module cannot be loaded or exports none of the three.
bool openFilterModule(const std::string& path, FilterModule* module,
                      std::string* error);
void closeFilterModule(FilterModule* module);

// The EPS filter reads DOS EPS files through its sibling TIFF module,
// QPTIF70N.DLL in its own folder, which it loads without a word when it can
// and goes on without when it cannot.  Words on the sibling of `module`
// for a DOS EPS file the filter did not describe: missing, not loadable
// (with the loader's words), lacking its entries, or loaded (then the
// preview itself is what it cannot read).
std::string siblingProblem(const FilterModule& module);

// The folder of the running program (from /proc/self/exe), without a
// trailing separator; empty if it cannot be had.
std::string programFolder();

// The EPS filter module for a program in `programDir`: the first of
// <dir>/../filters/epsfilter.so (the build tree) and
// <dir>/../lib/epsfilter/epsfilter.so (the installed layout) that exists;
// the first of them if neither does.
std::string findEpsModule(const std::string& programDir);

}  // namespace host

#endif
