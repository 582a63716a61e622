#!/usr/bin/env bash
# Installs the Debian packages Quill needs to build and test, if any is missing.
set -euo pipefail

# The i386 build uses the i686 cross compiler: it can be installed beside
# the other cross compilers, where the -m32 multilib compilers cannot.
packages=(cmake make g++ g++-i686-linux-gnu googletest qemu-user "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# A package of another architecture (name:i386, name:arm64) needs that
# architecture enabled first.
for package in "${missing[@]}"; do
  [[ "$package" == *:* ]] || continue
  arch=${package##*:}
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
