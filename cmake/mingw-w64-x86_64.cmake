# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# QUINDRA_WIN64_PREFIX (cache or environment) names the prefix of the Windows
# libraries built by scripts/setup --windows; it is searched first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${_triple}-strip CACHE FILEPATH "")

if(NOT QUINDRA_WIN64_PREFIX AND DEFINED ENV{QUINDRA_WIN64_PREFIX})
  set(QUINDRA_WIN64_PREFIX "$ENV{QUINDRA_WIN64_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(QUINDRA_WIN64_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QUINDRA_WIN64_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${QUINDRA_WIN64_PREFIX}")
endif()
# Programs come from the build machine; libraries and headers from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Qt tools (moc, rcc, uic) of the build machine's own Qt of the same version.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "" CACHE STRING "")
