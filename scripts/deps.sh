#!/usr/bin/env bash
# Installs what building and testing dromel needs and a fresh Debian machine
# may lack, with the packages named as arguments instead where there are any.
# Does nothing when everything is there.
set -euo pipefail
packages=(cmake g++ make libgtest-dev clang libclang-rt-14-dev python3 groff-base bash-completion bindfs)
if (($#)); then packages=("$@"); fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
