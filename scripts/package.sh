#!/usr/bin/env bash
# Builds the Debian package build/package/korvane-server_<version>_<arch>.deb
# (preset package: no tests, stripped). Arguments go to the configure step,
# for the build settings: scripts/package.sh -DKORVANE_UPDATE_HOST=192.0.2.7
# -DKORVANE_PUBLISHER_KEY=<64 hex digits>. It refuses to build without an
# update host (-DKORVANE_UPDATE_HOST, here or in an earlier configure of
# build/package) unless told --no-updates: such servers would wait at every
# start for an update server on 127.0.0.1:80. With --windows it builds instead the
# Windows zip build/win32/korvane-server_<version>_win32.zip from the Windows
# build in build/win32 (built first when missing; korvaneserver.dll and
# korvane-host.exe, stripped), with the
# example configuration, the message list and a short Windows README.
set -euo pipefail
cd "$(dirname "$0")/.."

# A package without the publisher's key can never update itself or the
# client patch: every download is refused. Said loudly, before and after the
# build, so that it is not lost in the build's output.
warn_without_key() {  # the build folder
    local key
    key="$(sed -n 's/^KORVANE_PUBLISHER_KEY:STRING=//p' "$1/CMakeCache.txt" 2>/dev/null || true)"
    [ -z "$key" ] || return 0
    cat >&2 <<'WARN'
************************************************************************
* WARNING: no publisher key. This package is built without             *
* KORVANE_PUBLISHER_KEY, so the server it installs never installs a    *
* server module or client patch that it downloads: self-updates and    *
* client patches are off. Build with                                   *
*     scripts/package.sh -DKORVANE_PUBLISHER_KEY=<64 hex digits>       *
* (the update publisher's Ed25519 public key) for a package that       *
* updates itself.                                                      *
************************************************************************
WARN
}

# The update host the build folder is configured with, empty when it is
# the build's default (127.0.0.1), which is never taken as a choice.
configured_host() {  # the build folder
    local cache="$1/CMakeCache.txt"
    [ -f "$cache" ] || return 0
    local host
    host="$(sed -n 's/^KORVANE_UPDATE_HOST:[A-Z]*=//p' "$cache")"
    [ "$host" = "127.0.0.1" ] || printf '%s' "$host"
}

refuse_without_host() {
    cat >&2 <<'REFUSE'
package.sh: no update host. Every server of this package would ask
127.0.0.1:80 for its update list at every start, and wait there until
something answers. Build with the address of your update server:
    scripts/package.sh -DKORVANE_UPDATE_HOST=192.0.2.7 -DKORVANE_PUBLISHER_KEY=<64 hex digits>
(-DKORVANE_UPDATE_HOST=127.0.0.1 when it really runs on each server's own
machine), or say --no-updates to build it all the same.
REFUSE
    exit 2
}

no_updates=0
args=()
for a in "$@"; do
    if [ "$a" = "--no-updates" ]; then no_updates=1; else args+=("$a"); fi
done
set -- "${args[@]}"
host_given=0
for a in "$@"; do
    case "$a" in -DKORVANE_UPDATE_HOST=?* | -DKORVANE_UPDATE_HOST:STRING=?*) host_given=1 ;; esac
done

if [ "${1:-}" = "--windows" ]; then
    win=build/win32
    if [ ! -f "$win/korvaneserver.dll" ] || [ ! -f "$win/korvane-host.exe" ]; then
        bash scripts/install-win-deps.sh
        cmake --preset win32 >/dev/null
        cmake --build --preset win32 -j2
    fi
    version="$(sed -n 's/^KORVANE_SERVER_VERSION:STRING=//p' "$win/CMakeCache.txt")"
    zip="$win/korvane-server_${version}_win32.zip"
    # The zip carries stripped copies: the build keeps its debug information.
    stage="$(mktemp -d)"
    trap 'rm -rf "$stage"' EXIT
    for f in korvaneserver.dll korvane-host.exe; do
        i686-w64-mingw32-strip -o "$stage/$f" "$win/$f"
    done
    python3 - "$zip" "korvane-server-$version" \
        "$stage/korvaneserver.dll" "$stage/korvane-host.exe" korvanesv.cfg.example \
        docs/messages.md docs/status.md docs/signed-message.md docs/game-servers.md \
        packaging/windows/README.txt <<'PY'
import os, sys, zipfile
out, folder, files = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for f in files:
        z.write(f, folder + "/" + os.path.basename(f))
os.replace(out + ".part", out)
PY
    warn_without_key "$win"
    if [ "$no_updates" = 0 ] && [ -z "$(configured_host "$win")" ]; then
        echo "package.sh: WARNING: $win was configured without KORVANE_UPDATE_HOST: its servers ask 127.0.0.1:80 for updates" >&2
    fi
    echo "package.sh: $zip"
    exit 0
fi

if [ "$no_updates" = 0 ] && [ "$host_given" = 0 ] && [ -z "$(configured_host build/package)" ]; then
    refuse_without_host
fi
bash scripts/install-deps.sh
cmake --preset package "$@" >/dev/null
warn_without_key build/package
cmake --build --preset package
rm -f build/package/korvane-server_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/korvane-server_*.deb
warn_without_key build/package
