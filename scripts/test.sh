#!/usr/bin/env bash
# Builds dromel and runs every test: the whole suite, then the whole suite
# again on the portable build (only the POSIX calls that macOS and the BSDs
# have), then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the Windows build under wine (scripts/windows.sh), then the release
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
