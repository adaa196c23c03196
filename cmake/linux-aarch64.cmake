# Cross-builds dromel for 64-bit ARM (aarch64) on Debian, and runs what it
# builds under qemu-user:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DROMEL_CROSS_TRIPLET aarch64-linux-gnu)
set(DROMEL_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
