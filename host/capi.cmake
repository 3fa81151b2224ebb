# libepsfilter-host.so: the C interface of host/epsfilter.h, for the desktop
# adapters and for programs of other languages.  It holds the host library
# inside, exports only the epsf_ functions (versioned), and sits beside the
# kernel library, in the build tree (build/lib) and installed alike, so it
# finds the kernel through $ORIGIN and the filter module from its own place.
add_library(epsfilter_host SHARED capi.cpp datasource.cpp)
target_link_libraries(epsfilter_host PRIVATE epshost)
target_include_directories(epsfilter_host INTERFACE ${CMAKE_SOURCE_DIR})
set_target_properties(epsfilter_host PROPERTIES
  OUTPUT_NAME epsfilter-host
  VERSION ${PROJECT_VERSION}
  SOVERSION 0
  LIBRARY_OUTPUT_DIRECTORY ${EPS_LIB_DIR}
  CXX_VISIBILITY_PRESET hidden
  BUILD_WITH_INSTALL_RPATH TRUE
  INSTALL_RPATH "$ORIGIN"
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/epsfilter-host.map)
# Only what the interface uses is linked in: not the image files' libraries.
target_link_options(epsfilter_host PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/epsfilter-host.map
  -Wl,--as-needed)
if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (EPS_SANITIZE OR EPS_TSAN OR EPS_FUZZ)))
  target_link_options(epsfilter_host PRIVATE -Wl,--no-undefined)
endif()

install(TARGETS epsfilter_host LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/epsfilter.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/epsfilter)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/epsfilter-host.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/epsfilter-host.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/epsfilter-host.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
