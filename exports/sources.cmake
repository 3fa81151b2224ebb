# exports/'s source files, for the native build and the Windows cross build.
set(EPS_EXPORTS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/entries.cpp)
