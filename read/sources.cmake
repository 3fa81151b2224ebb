# read/'s source files, for the native build and the Windows cross build.
set(EPS_READ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/definitions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hexdecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hexload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statement.cpp)
