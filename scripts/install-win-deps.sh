#!/usr/bin/env bash
# Installs what the Windows build and its tests need on Debian 12: the
# mingw-w64 cross compilers for i686 (the shipped DLL) and x86_64 (the 64-bit
# test build), both with their posix thread model, libgcrypt built for both,
# GoogleTest's sources, and Wine to run the results: 64-bit Wine always, and
# 32-bit Wine where this machine runs 32-bit code (scripts/windows-probe.sh).
# Safe to run again: it installs only what is missing.
set -euo pipefail
source "$(dirname "$0")/apt-install-missing.sh"
source "$(dirname "$0")/windows-probe.sh"
packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 libgcrypt-mingw-w64-dev googletest wine wine64 cmake make)
windows_probe_code
if [ "$WIN_RUNS_I386" -eq 1 ]; then
    packages+=(wine32:i386)
else
    echo "install-win-deps: no 32-bit Wine: $WIN_RUNS_I386_WHY"
fi
install_missing "${packages[@]}"
