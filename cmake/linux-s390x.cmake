# Cross-builds dromel for IBM Z (s390x), a big-endian processor, on Debian,
# and runs what it builds under qemu-user:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DROMEL_CROSS_TRIPLET s390x-linux-gnu)
set(DROMEL_QEMU_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
