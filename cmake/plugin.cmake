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
  # clang links its sanitizer runtimes into the program alone, so a module
  # of a sanitizer build has them undefined until it is loaded.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (EPS_SANITIZE OR EPS_TSAN OR EPS_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
