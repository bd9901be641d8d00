#!/usr/bin/env bash
# Installs what the Windows build and its tests need on Debian 12: the
# mingw-w64 cross compiler for i686 (with its posix thread model), libgcrypt
# built for it, GoogleTest's sources, and 32-bit Wine to run the results.
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(g++-mingw-w64-i686 libgcrypt-mingw-w64-dev googletest wine wine32:i386 cmake make)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    # wine32 is an i386 package.
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
