#!/usr/bin/env bash
# CI: builds the Debian package, installs it with dpkg -i, checks that the
# installed korvane-host in an empty folder prints the welcome line and
# "can't open config file" and exits 2 (also as the service runs it: as the
# korvane user in /var/lib/korvane with the working copy of the library),
# checks that the installed korvane-publish makes a key, checks the unit
# with systemd-analyze verify when that is available, and removes the
# package again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh
arch="$(dpkg --print-architecture)"
deb="$(ls build/package/korvane-server_*_"$arch".deb)"
version="$(dpkg-deb -f "$deb" Version)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

$SUDO dpkg -i "$deb"
trap '$SUDO dpkg --purge korvane-server >/dev/null' EXIT

expected="Welcome to Korvane Server [version: $version]
can't open config file"
fail=0
check() {  # label, then the command that runs the host
    local label="$1" out code
    shift
    set +e
    out="$("$@" 2>&1)"
    code=$?
    set -e
    if [ "$out" != "$expected" ] || [ "$code" -ne 2 ]; then
        echo "package-check: $label: exit $code, output:" >&2
        printf '%s\n' "$out" >&2
        fail=1
    else
        echo "package-check: $label: welcome line, \"can't open config file\", exit 2"
    fi
}
empty="$(mktemp -d)"
check "korvane-host in an empty folder" sh -c "cd '$empty' && exec korvane-host"
rmdir "$empty"
unit=/usr/lib/systemd/system/korvane.service
check "the service's command as korvane in /var/lib/korvane" \
    $SUDO runuser -u korvane -- sh -c "cd /var/lib/korvane && exec $(sed -n 's/^ExecStart=//p' "$unit")"

# The publisher's tool comes with the package, beside the host.
keydir="$(mktemp -d)"
if public="$(korvane-publish keygen "$keydir/publisher.key" 2>/dev/null)" &&
   [[ "$public" =~ ^[0-9a-f]{64}$ ]]; then
    echo "package-check: korvane-publish keygen: prints a public key"
else
    echo "package-check: korvane-publish keygen failed: $public" >&2
    fail=1
fi
rm -rf "$keydir"

if command -v systemd-analyze >/dev/null; then
    if systemd-analyze verify "$unit"; then
        echo "package-check: systemd-analyze verify: korvane.service is valid"
    else
        echo "package-check: systemd-analyze verify failed" >&2
        fail=1
    fi
else
    echo "package-check: systemd-analyze not installed, unit not verified"
fi
exit "$fail"
