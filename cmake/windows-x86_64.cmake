# Cross-builds the Windows tools on Debian with mingw-w64 (posix threads, for
# std::thread) and runs what it builds under wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so that the programs need no DLL that a plain Windows
# lacks (the compiler's runtime and winpthread included).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under wine. Debian installs the 64-bit loader outside PATH when
# only wine64 is there.
find_program(DROMEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DROMEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DROMEL_WINE})
endif()
