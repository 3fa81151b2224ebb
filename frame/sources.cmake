# frame/'s source files, for the native build and the Windows cross build.
set(EPS_FRAME_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp)
