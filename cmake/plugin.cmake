# eps_plugin_module(TARGET EXPORT_MAP): a filter module in the plug-in folder,
# exporting only what its version script names.  It has no run path, in the
# build tree and installed alike: the kernel library it needs is the one its
# host has loaded (a host calls the kernel's services to drive a filter at
# all), which the loader finds by its soname, and every other library it
# loads (libc; libm, libjpeg, ISA-L and libtiff at their first use) is the
# system's.  A run path (it was $ORIGIN/.. and $ORIGIN/../lib, for the two
# layouts) was searched first for each of those, each folder in nine
# subfolders too: 20 failed opens and stats for libm alone at every load.
function(eps_plugin_module target export_map)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${EPS_FILTER_DIR}
    SKIP_BUILD_RPATH TRUE
    INSTALL_RPATH ""
    CXX_VISIBILITY_PRESET hidden
    LINK_DEPENDS ${export_map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${export_map})
  eps_lean_runtime(${target})
  # clang links its sanitizer runtimes into the program alone, so a module
  # of a sanitizer build has them undefined until it is loaded.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (EPS_SANITIZE OR EPS_TSAN OR EPS_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# eps_lean_runtime(TARGET...): link the C++ runtime (libstdc++, libgcc) into
# each object instead of loading libstdc++.so at every start: loading and
# relocating it and running its constructors is about 0.9 ms of a run that
# otherwise takes 1 ms.  Only what each object uses is copied, and the
# copies stay private (--exclude-libs), so no object's runtime symbols
# interpose on another's.  Only for objects whose boundaries are plain C:
# the tool, the kernel and the filter modules.  The host's codec plug-ins
# take C++ records and keep the shared runtime.
# Sanitizer and fuzz builds keep the shared runtime, which their own
# runtimes expect to intercept.
if(EPS_SANITIZE OR EPS_TSAN OR EPS_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(EPS_LEAN_RUNTIME OFF)
else()
  set(EPS_LEAN_RUNTIME ON)
endif()
# With it, zlib is linked in where it is needed at every start (the tool and
# the filter module): libz.so's loading was 0.14 ms of a run.  The archive
# must come before the code's own reference to libz.so on the link line,
# which --as-needed then drops.
if(EPS_LEAN_RUNTIME)
  find_library(EPS_ZLIB_STATIC NAMES libz.a)
endif()
function(eps_lean_zlib target)
  if(EPS_LEAN_RUNTIME AND EPS_ZLIB_STATIC)
    target_link_libraries(${target} PRIVATE ${EPS_ZLIB_STATIC})
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()
function(eps_lean_runtime)
  if(NOT EPS_LEAN_RUNTIME)
    return()
  endif()
  foreach(target ${ARGN})
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/posix/lean_runtime.cpp)
  endforeach()
endfunction()
