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
  if (!module->info && !module->load && !module->save) {
    *error = path + " is not a filter module: it exports none of fltInfo, "
                    "fltLoad, fltSave";
    closeFilterModule(module);
    return false;
  }
  return true;
}

void closeFilterModule(FilterModule* module) {
  if (module->handle) dlclose(module->handle);
  *module = FilterModule{};
}

std::string programFolder() {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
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
