#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers, the
# benchmarks and the Debian package need (dpkg-dev and file let CPack work out
# the package's dependencies; nginx-light is the real web server the update
# tests serve a release from; chromium and prometheus's promtool look at the
# status page as a browser and a scraper do; systemd's systemd-analyze and
# logrotate check the packaged unit and rotation file). Safe to run again: it
# installs only what is missing.
set -euo pipefail
source "$(dirname "$0")/apt-install-missing.sh"
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libgcrypt20-dev
          clang libclang-rt-14-dev gcc-mingw-w64-i686 g++-mingw-w64-i686
          libbenchmark-dev libssl-dev python3 dpkg-dev file
          nginx-light chromium prometheus
          systemd logrotate)
install_missing "${packages[@]}"
