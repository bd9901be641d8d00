#!/usr/bin/env bash
# Builds the Debian package build/package/korvane-server_<version>_<arch>.deb
# (preset package: no tests, stripped). Arguments go to the configure step,
# for the build settings: scripts/package.sh -DKORVANE_UPDATE_HOST=192.0.2.7
# -DKORVANE_PUBLISHER_KEY=<64 hex digits>. With --windows it builds instead the
# Windows zip build/win32/korvane-server_<version>_win32.zip from the Windows
# build in build/win32 (korvaneserver.dll, korvane-host.exe), with the
# example configuration, the message list and a short Windows README.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--windows" ]; then
    win=build/win32
    for f in korvaneserver.dll korvane-host.exe; do
        if [ ! -f "$win/$f" ]; then
            echo "package.sh: $win/$f not found: build the Windows preset first" >&2
            exit 1
        fi
    done
    version="$(sed -n 's/^constexpr int SERVER_VERSION = \([0-9]*\);.*/\1/p' src/core/server_context.h)"
    zip="$win/korvane-server_${version}_win32.zip"
    python3 - "$zip" "korvane-server-$version" \
        "$win/korvaneserver.dll" "$win/korvane-host.exe" korvanesv.cfg.example \
        docs/messages.md packaging/windows/README.txt <<'PY'
import os, sys, zipfile
out, folder, files = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for f in files:
        z.write(f, folder + "/" + os.path.basename(f))
os.replace(out + ".part", out)
PY
    echo "package.sh: $zip"
    exit 0
fi

bash scripts/install-deps.sh
cmake --preset package "$@" >/dev/null
cmake --build --preset package
rm -f build/package/korvane-server_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/korvane-server_*.deb
