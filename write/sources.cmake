# write/'s source files, for the native build and the Windows cross build.
set(EPS_WRITE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/epswriter.cpp)
