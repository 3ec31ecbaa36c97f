#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# The program's compiled libraries (zlib, libzstd) are the 32-bit x86 ones,
# from the i386 architecture; fmt and fast_float are header-only. The tests
# start a private PostgreSQL server of their own (tests/differential_pg).
# install-deps.sh [--build-only]: without the test and benchmark tools.
set -euo pipefail
packages=(g++ g++-multilib cmake make binutils libfmt-dev libfast-float-dev zlib1g-dev:i386 libzstd-dev:i386)
if [ "${1:-}" != --build-only ]; then
  packages+=(python3 python3-scipy python3-mpmath clang-format googletest clang libclang-rt-14-dev postgresql)
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
