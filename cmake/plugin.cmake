# eps_plugin_module(TARGET EXPORT_MAP): a filter module in the plug-in folder,
# exporting only what its version script names.  It finds the kernel library
# one folder up (installed: lib/epsfilter/ beside lib/) or in ../lib (the
# build tree: filters/ beside lib/).  The same relative run path serves both,
# so none is rewritten at install, and none is padded for that rewriting
# (CMake pads with an empty entry, which would search the working folder).
function(eps_plugin_module target export_map)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${EPS_FILTER_DIR}
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "$ORIGIN/..;$ORIGIN/../lib"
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
