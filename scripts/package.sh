#!/usr/bin/env bash
# Makes a release in dist/, from the commit checked out (HEAD):
#   dromel-VERSION.tar.gz        the source release (git archive)
#   dromel_VERSION-1_amd64.deb   the Debian package (CPack), built from the
#                                source release with Debian's build flags
#   dromel-VERSION-windows-x86_64.zip   made by scripts/windows.sh, run here
#                                when dist/ lacks it (PACKAGE_WINDOWS=0: not)
#   SHA256SUMS                   the checksums of the three
# Installs what is missing first. Changes not committed are in none of them.
# DROMEL_PACKAGE_MAINTAINER="Name <address>" names the package's maintainer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh cmake g++ make git gzip dpkg-dev
jobs=${JOBS:-8}

version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(dromel VERSION \([0-9.]*\) .*/\1/p')
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "package.sh: changes not committed are left out; the release is $(git rev-parse --short HEAD)" >&2
fi
mkdir -p dist
# A release's files only: an older version's package and source go.
rm -f dist/dromel_*.deb dist/dromel-*.tar.gz dist/SHA256SUMS
work=build-package
rm -rf "$work"
mkdir -p "$work"

echo "== source release"
tarball=dist/dromel-$version.tar.gz
git archive --format=tar.gz --prefix="dromel-$version/" -o "$tarball" HEAD
tar -xzf "$tarball" -C "$work"

echo "== Debian package"
# Debian's flags for a package: optimised, hardened (stack protector,
# fortified calls, read-only relocations bound at start), paths of the
# build folder left out of the programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$work/dromel-$version"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
maintainer=()
[ -z "${DROMEL_PACKAGE_MAINTAINER:-}" ] || maintainer=(-DDROMEL_PACKAGE_MAINTAINER="$DROMEL_PACKAGE_MAINTAINER")
cmake -S . -B build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${maintainer[@]}" >/dev/null
cmake --build build -j "$jobs"
(cd build && cpack -G DEB -B "$root/$work/cpack" >/dev/null)
cd "$root"
deb=dromel_$version-1_$(dpkg --print-architecture).deb
mv "$work/cpack/$deb" "dist/$deb"
dpkg-deb --field "dist/$deb"
dpkg-deb --contents "dist/$deb"

zip=dromel-$version-windows-x86_64.zip
if [ ! -f "dist/$zip" ] && [ "${PACKAGE_WINDOWS:-1}" != 0 ]; then
  echo "== Windows zip"
  bash scripts/windows.sh
fi

echo "== checksums"
files=("$deb" "dromel-$version.tar.gz")
if [ -f "dist/$zip" ]; then
  files+=("$zip")
else
  echo "package.sh: no dist/$zip; SHA256SUMS lists the other two" >&2
fi
(cd dist && sha256sum "${files[@]}" > SHA256SUMS && cat SHA256SUMS)
