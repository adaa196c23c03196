#!/usr/bin/env bash
# Installs the build under a scratch prefix, then checks that both tools run
# from there, that both manual pages are there and render without a warning,
# with the version in their header, and that both completions are there.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in dromel dromel-dump; do
  shown=$("$prefix/bin/$tool" --version)
  [ "$shown" = "$tool $version" ] || { echo "$tool --version said: $shown"; exit 1; }
  page="$prefix/share/man/man1/$tool.1"
  [ -f "$page" ] || { echo "missing: $page"; exit 1; }
  grep -q "^\.TH .* \"dromel $version\" " "$page" || { echo "$page: header without version $version"; exit 1; }
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
  if command -v man >/dev/null; then
    man -l "$page" 2>/dev/null | grep -q "^NAME" || { echo "man -l cannot show $page"; exit 1; }
  fi
  completion="$prefix/share/bash-completion/completions/$tool"
  [ -f "$completion" ] || { echo "missing: $completion"; exit 1; }
done
echo "installed and read: dromel, dromel-dump, their manual pages and completions"
