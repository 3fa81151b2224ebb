# Cross build for 32-bit Windows with Debian's MinGW-w64 toolchain.
#
# The "posix" flavour of the compiler is used: its libstdc++ has std::mutex
# and std::thread (the kernel takes a lock), backed by winpthreads, which is
# linked in statically so that the DLLs need nothing beyond Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(EPS_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${EPS_MINGW_PREFIX}-gcc-posix ${EPS_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${EPS_MINGW_PREFIX}-g++-posix ${EPS_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${EPS_MINGW_PREFIX}-windres)
find_program(EPS_DLLTOOL NAMES ${EPS_MINGW_PREFIX}-dlltool REQUIRED)
find_program(EPS_OBJDUMP NAMES ${EPS_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${EPS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
