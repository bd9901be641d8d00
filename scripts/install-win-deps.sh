#!/usr/bin/env bash
# Installs what the Windows build and its tests need on Debian 12: the
# mingw-w64 cross compiler for i686 (with its posix thread model), libgcrypt
# built for it, GoogleTest's sources, and 32-bit Wine to run the results.
# Safe to run again: it installs only what is missing.
set -euo pipefail
source "$(dirname "$0")/apt-install-missing.sh"
packages=(g++-mingw-w64-i686 libgcrypt-mingw-w64-dev googletest wine wine32:i386 cmake make)
install_missing "${packages[@]}"
