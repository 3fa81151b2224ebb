# The kernel's source files, for the native build (CMakeLists.txt here) and
# the Windows cross build (windows/cross/), each with the file calls of its
# platform.
set(EPS_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults.cpp)
if(WIN32)
  list(APPEND EPS_KERNEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_file_win32.cpp)
else()
  list(APPEND EPS_KERNEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_file.cpp)
endif()
