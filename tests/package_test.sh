#!/usr/bin/env bash
# The release that scripts/package.sh leaves in DIST, as a user meets it:
#  - the Debian package passes lintian without an error, and each warning it
#    gives is named in the README;
#  - installed by dpkg into a scratch root, both tools run there on a list in
#    a scratch folder, man finds both pages, --version is the package's, the
#    completion is there; removed, it leaves no file behind;
#  - the source release, unpacked in an empty folder, builds with
#    -DBUILD_TESTING=OFF and installs, and its tools show the release's
#    version;
#  - SHA256SUMS lists the release's files and matches them.
# Usage: package_test.sh DIST
set -euo pipefail
dist=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

debs=("$dist"/dromel_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one dromel_*_amd64.deb in $dist"
deb=${debs[0]}
version=$(sed -n 's/^project(dromel VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(basename "$deb")" = "dromel_${version}-1_amd64.deb" ] || fail "$(basename "$deb") is not release $version's"

echo "== lintian"
if command -v lintian >/dev/null; then
  # Root is what CI runs as; lintian only warns of it.
  status=0
  report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
  report=$(echo "$report" | grep -v 'running with root privileges' || true)
  [ -z "$report" ] || echo "$report"
  [ "$status" -eq 0 ] || fail "lintian reports errors"
  for tag in $(echo "$report" | sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' | sort -u); do
    grep -q "$tag" "$source_dir/README.md" || fail "lintian warns of $tag, which the README does not name"
  done
else
  echo "skipped: lintian is not installed"
fi

echo "== the package, installed and removed"
if command -v dpkg >/dev/null; then
  root=$scratch/root
  admin=$root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  touch "$admin/available" "$admin/status"
  # The scratch root's dpkg knows of the libraries the package depends on as
  # the system has them installed (they are the ones the tools run with).
  depends=$(dpkg-deb --field "$deb" Depends)
  for library in $(echo "$depends" | sed 's/([^)]*)//g; s/,/ /g'); do
    dpkg-query -s "$library:amd64" >>"$admin/status" 2>/dev/null ||
      dpkg-query -s "$library" >>"$admin/status" || fail "$library is not installed here"
    echo >>"$admin/status"
    touch "$admin/info/$library.list" "$admin/info/$library:amd64.list"
  done
  dpkg=(dpkg --root="$root" --log=/dev/null)
  [ "$(id -u)" -eq 0 ] || dpkg+=(--force-not-root)
  before=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort)
  "${dpkg[@]}" -i "$deb" >/dev/null

  for file in usr/bin/dromel usr/bin/dromel-dump usr/share/doc/dromel/copyright \
      usr/share/doc/dromel/changelog.gz usr/share/doc/dromel/changelog.Debian.gz \
      usr/share/bash-completion/completions/dromel usr/share/bash-completion/completions/dromel-dump; do
    [ -f "$root/$file" ] || fail "the package did not install /$file"
  done
  for page in dromel dromel-dump; do
    found=$(man -M "$root/usr/share/man" -w "$page") || fail "man -w $page finds nothing"
    [ "$found" = "$root/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page: $found"
  done
  package_version=$("${dpkg[@]}" -s dromel | sed -n 's/^Version: //p')
  for tool in dromel dromel-dump; do
    shown=$("$root/usr/bin/$tool" --version)
    [ "$shown" = "$tool ${package_version%-*}" ] || fail "$tool --version: $shown, package $package_version"
  done
  (source "$root/usr/share/bash-completion/completions/dromel" && complete -p dromel >/dev/null) ||
    fail "the installed completion does not complete dromel"

  # A list in a scratch folder, converted by the installed tool.
  mkdir "$scratch/folder"
  printf 'BRG-6204 STK1 Deep groove ball (sealed)\n 14.075 7.040 3.5\n 0.5 7.040\n' >"$scratch/folder/LIST.TXT"
  summary=$(cd "$scratch/folder" && "$root/usr/bin/dromel" -n LIST.TXT)
  [ "$summary" = $'records 5 LIST.TXT\nrejected 0 LIST.TXT\nduplicates 1\ndropped 0\nwritten 4' ] ||
    fail "the installed dromel said: $summary"
  values=$(cd "$scratch/folder" && "$root/usr/bin/dromel-dump" --csv | cut -d, -f3 | tr -d '\r' | tr '\n' '|')
  [ "$values" = "value| 500.00|3500.00|7040.00|14075.00|" ] || fail "the installed dromel-dump showed: $values"

  "${dpkg[@]}" -r dromel >/dev/null
  after=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort)
  [ "$before" = "$after" ] || fail "dpkg -r left behind: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  echo "installed in a scratch root, run, found by man, removed without a trace: $(basename "$deb")"
else
  echo "skipped: no dpkg on this system"
fi

echo "== the source release, built in an empty folder"
tarball=$dist/dromel-$version.tar.gz
[ -f "$tarball" ] || fail "no $tarball"
mkdir "$scratch/empty"
tar -xzf "$tarball" -C "$scratch/empty"
(
  cd "$scratch/empty/dromel-$version"
  cmake -B build -DBUILD_TESTING=OFF >/dev/null
  cmake --build build -j "$(nproc)" >/dev/null
  cmake --install build --prefix "$scratch/prefix" >/dev/null
) || fail "the source release does not build and install"
for tool in dromel dromel-dump; do
  shown=$("$scratch/prefix/bin/$tool" --version)
  [ "$shown" = "$tool $version" ] || fail "$tool of the source release says: $shown"
done
echo "built and installed from $(basename "$tarball")"

echo "== checksums"
listed=$(cd "$dist" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match: $listed"
for file in "$(basename "$deb")" "$(basename "$tarball")"; do
  grep -q " $file\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not list $file"
done
zip=dromel-$version-windows-x86_64.zip
if [ -f "$dist/$zip" ]; then
  grep -q " $zip\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not list $zip"
fi
echo "$listed"
