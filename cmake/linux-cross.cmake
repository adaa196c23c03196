# What the cross-builds for other Linux processors share: Debian's cross
# compiler for DROMEL_CROSS_TRIPLET, its libraries in /usr/TRIPLET, and
# qemu-user to run what is built there, the tests included (ctest runs each
# test program through CMAKE_CROSSCOMPILING_EMULATOR).
# Included by linux-s390x.cmake and linux-aarch64.cmake, which name the
# processor and the triplet.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DROMEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DROMEL_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${DROMEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DROMEL_QEMU NAMES qemu-${DROMEL_QEMU_CPU} NO_CMAKE_FIND_ROOT_PATH)
if(DROMEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DROMEL_QEMU} -L /usr/${DROMEL_CROSS_TRIPLET})
endif()
