#!/usr/bin/env bash
# Builds dromel and runs every test: the whole suite, then the whole suite
# again on the portable build (only the POSIX calls that macOS and the BSDs
# have), then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the builds for s390x and aarch64 under qemu-user, then the Windows
# build under wine (scripts/windows.sh), then the release
# (scripts/package.sh, checked by tests/package_test.sh), then each fuzz
# harness for a bounded time (FUZZ_SECONDS, 60). Every build treats compiler
# warnings as errors, GCC's and clang's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# The plain pass is a Release build (-O3), whose inlining shows warnings
# that -O2 does not, so that a Release build with warnings as errors stays
# one that builds.
echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DDROMEL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== portable build"
cmake -S . -B build-portable -DBUILD_TESTING=ON -DDROMEL_WERROR=ON -DDROMEL_PORTABLE=ON >/dev/null
cmake --build build-portable -j "$jobs"
ctest --test-dir build-portable --output-on-failure -j "$jobs"

echo "== sanitizers"
CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DDROMEL_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Builds for other processors, run under qemu-user: s390x, big-endian, where
# the sort keys take their big-endian branch, and aarch64. Their tests run
# each tool through the emulator, but for those that need the native process
# model (the death tests start the test program again by its path, and
# address-space limits bound qemu itself) and the fault-injection walks, as
# the plain pass runs them, and the heavy ones. The differential scripts run
# the emulated tool on 1, 2 and all CPUs, and beside the native build's.
for arch in s390x aarch64; do
  echo "== $arch build, tested under qemu"
  bash scripts/deps.sh "g++-$arch-linux-gnu" qemu-user googletest
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=ON -DDROMEL_WERROR=ON >/dev/null
  cmake --build "build-$arch" -j "$jobs"
  ctest --test-dir "build-$arch" --output-on-failure -j "$jobs" -LE heavy -E '^(OutOfMemoryDeathTest|FaultInjection)[./]'
  python3 tests/differential_threads.py "build-$arch/emulated" 1 1
  python3 tests/differential_reference.py "build-$arch/emulated" build/dromel 1 1
done

echo "== Windows build, tested under wine"
bash scripts/windows.sh

echo "== release: the package, the source release and their checksums, as a user gets them"
bash scripts/deps.sh lintian man-db
bash scripts/package.sh
bash tests/package_test.sh dist

if [ -f fuzz/run.sh ]; then
  echo "== fuzzing"
  bash fuzz/run.sh
fi
