/*
 * Loads a filter module with the dynamic loader and, when a DOS EPS file goes undescribed, works
 * out what to say about the TIFF module beside it. A FilterModule owns one loader handle, and its
 * entry pointers hold only until closeFilterModule drops that handle. Failures come back as text,
 * taken from dlerror right after the failing call because the loader keeps only its latest
 * message. The path helpers run before any of this, to find the module from the running program's
 * folder.
 */
#include "host/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace host {

namespace {

template <typename Fn>
Fn lookUp(void* handle, const char* name) {
  // dlsym hands back an object address; POSIX guarantees it converts to a
  // function address.
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

bool openFilterModule(const std::string& path, FilterModule* module,
                      std::string* error) {
  *module = FilterModule{};
  module->path = path;
  // Clears any stale message, so the text read after a failed dlopen belongs to that call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = "cannot load the filter module " + path + ": " +
             (why ? why : "unknown reason");
    return false;
  }
  module->handle = handle;
  module->info = lookUp<FltInfoFn>(handle, "fltInfo");
  module->load = lookUp<FltLoadFn>(handle, "fltLoad");
  module->save = lookUp<FltSaveFn>(handle, "fltSave");
  // One entry is enough, so success can still leave two of the three pointers null.
  if (!module->info && !module->load && !module->save) {
    *error = path + " is not a filter module: it exports none of fltInfo, "
                    "fltLoad, fltSave";
    closeFilterModule(module);
    return false;
  }
  return true;
}

// The reset nulls the handle, so a second close does nothing.
void closeFilterModule(FilterModule* module) {
  if (module->handle) dlclose(module->handle);
  *module = FilterModule{};
}

std::string siblingProblem(const FilterModule& module) {
  const size_t slash = module.path.rfind('/');
  // With no slash the folder is ".", giving "./QPTIF70N.DLL": a name containing a slash keeps
  // dlopen from searching the library path.
  const std::string folder = slash == std::string::npos ? "." : module.path.substr(0, slash);
  const std::string sibling = folder + "/QPTIF70N.DLL";
  const std::string dos = "a DOS EPS file, which is read through its TIFF preview by the TIFF module ";
  if (access(sibling.c_str(), F_OK) != 0)
    return dos + "QPTIF70N.DLL beside the filter, and " + sibling + " is missing";
  // Loaded already, the filter bound it (unless it lacks the entries), and
  // the preview is what it refused.
  dlerror();
  // RTLD_NOLOAD yields a handle only if the library is already resident, but still adds a
  // reference, which the dlclose below gives back.
  void* handle = dlopen(sibling.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  const bool bound = handle != nullptr;
  if (!handle) handle = dlopen(sibling.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return dos + sibling + ", which cannot be loaded: " + (why ? why : "unknown reason");
  }
  const bool entries = dlsym(handle, "fltInfo") && dlsym(handle, "fltLoad");
  dlclose(handle);
  if (!entries)
    return dos + sibling + ", which does not export fltInfo and fltLoad (damaged, or not the "
                           "TIFF module)";
  if (bound)
    return "a DOS EPS file whose TIFF preview the TIFF module cannot read (damaged, or a "
           "layout it does not read)";
  return dos + sibling + ", which the filter did not bind when it was loaded";
}

std::string programFolder() {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  // readlink adds no terminator, so the length comes from n.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/bin/prog" gives "/opt/bin"; "/prog" gives "/", not an empty string, which means failure.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string findEpsModule(const std::string& programDir) {
  const std::string candidates[] = {
      programDir + "/../filters/epsfilter.so",
      programDir + "/../lib/epsfilter/epsfilter.so",
  };
  for (const std::string& c : candidates)
    if (access(c.c_str(), R_OK) == 0) return c;
  return candidates[0];
}

}  // namespace host
