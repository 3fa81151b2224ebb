// Linked into every object that carries its own copy of the C++ runtime
// (eps_lean_runtime, cmake/plugin.cmake).  That copy allocates its
// emergency pool for exceptions (about 71 KiB) when the object is loaded
// and would leave it behind when a host unloads the object again: each
// load and unload of a module would lose that much.  At the unload, the
// copy's own release hands it back.
namespace __gnu_cxx {
void __freeres();
}

namespace {

__attribute__((destructor)) void releaseRuntimePool() { __gnu_cxx::__freeres(); }

}  // namespace
