#!/usr/bin/env bash
# Cross-builds dromel.exe and dromel-dump.exe with mingw-w64, runs the
# Windows tests under wine (the unit tests, and the tools beside the Linux
# build's on the same inputs), and packs what a Windows user downloads:
# dist/dromel-VERSION-windows-x86_64.zip with both programs, a README written
# for Windows users, the manual pages as plain text, the licence and the
# example list. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh cmake g++ make python3 groff-base zip googletest libgtest-dev g++-mingw-w64-x86-64-posix wine64

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver64
jobs=${JOBS:-6}

# A wine prefix of our own, made on first use; one wine server kept running
# for the whole test run, so that each program starts in a tenth of a second.
export WINEDEBUG=-all
# Wine names files on the Linux side in the locale's character set: UTF-8,
# so that a Windows name outside ASCII has a Linux one.
export LC_ALL=C.UTF-8
export WINEPREFIX="$root/build-windows/wine"
# The prefix's user folders (Documents, Desktop) are links into a home of
# its own, made with it, so that what the tests do there stays in the
# build folder. A prefix made before, whose folders lead into the real
# home, is made anew.
wine_home="$root/build-windows/home"
documents=$(find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -name Documents -type l 2>/dev/null | head -n 1 || true)
if [ -n "$documents" ] && [ "$(readlink "$documents")" != "$wine_home" ]; then
  rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX" "$wine_home"
export HOME="$wine_home"
# A server already running for the prefix (one left by an earlier run) is
# used as it is.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" cmd /c exit >/dev/null 2>&1 || true

echo "== Linux tools, to compare with, and the power-cut test that checks the Windows runs"
cmake -S . -B build-windows/linux -DBUILD_TESTING=ON -DDROMEL_WERROR=ON >/dev/null
cmake --build build-windows/linux -j "$jobs" --target dromel dromel-dump power_cut_test

echo "== Windows build"
cmake -S . -B build-windows/x86_64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DDROMEL_WERROR=ON \
  -DDROMEL_LINUX_BUILD="$root/build-windows/linux" >/dev/null
cmake --build build-windows/x86_64 -j "$jobs"

echo "== Windows tests, under wine"
# Wine itself, not the programs, now and then fails a start or stalls a fresh
# server (seen about once in a thousand starts): a failed test runs once more,
# and only a second failure counts.
ctest --test-dir build-windows/x86_64 --output-on-failure -j "$jobs" --repeat until-pass:2

echo "== package"
version=$("$wine" build-windows/x86_64/dromel.exe --version | tr -d '\r' | sed 's/^dromel //')
name=dromel-$version-windows-x86_64
stage=build-windows/$name
rm -rf "$stage"
mkdir -p "$stage" dist
cp build-windows/x86_64/dromel.exe build-windows/x86_64/dromel-dump.exe "$stage/"
# Text files as Windows keeps them: CR LF at each line's end.
to_dos() { sed 's/$/\r/'; }
sed "s/@VERSION@/$version/g" packaging/windows/README.txt | to_dos > "$stage/README.txt"
to_dos < LICENSE > "$stage/LICENSE.txt"
# The manual pages as the build wrote them for Windows (packaging/windows/manual.sh).
cp build-windows/x86_64/man/dromel.txt build-windows/x86_64/man/dromel-dump.txt "$stage/"
# The lists the README's examples use, as they are: dromel reads DOS and
# Unix text alike.
cp -r examples "$stage/examples"
rm -f "dist/$name.zip"
(cd build-windows && zip -q -r -X "$root/dist/$name.zip" "$name")
unzip -l "dist/$name.zip"
# What the README promises is there: each file, and the README the Windows one.
listing=$(unzip -Z1 "dist/$name.zip")
for wanted in dromel.exe dromel-dump.exe README.txt LICENSE.txt dromel.txt dromel-dump.txt examples/LIST.TXT; do
  grep -qx "$name/$wanted" <<<"$listing" || { echo "the zip lacks $wanted" >&2; exit 1; }
done
[ "$(unzip -p "dist/$name.zip" "$name/README.txt" | sed -n '1s/\r$//p')" = "dromel for Windows" ] ||
  { echo "the zip's README.txt is not the one for Windows users" >&2; exit 1; }
echo "== the zip's README.txt, its commands run as printed"
python3 tests/windows/zip_readme_test.py "dist/$name.zip"
echo "made dist/$name.zip"
