#!/usr/bin/env bash
# Builds the server and runs the demo world (korvane-sim): the real server,
# time-scaled, with a simulated game server, anti-cheat clients and update
# server on loopback. Optional argument: the time scale (default 20).
# The status page is on http://127.0.0.1:27061/ (also /status.json and
# /metrics); --stay keeps the world running after the round until Ctrl-C, so
# that the page can be opened in a browser.
#
# scripts/run.sh --windows: the same round with the server as the real
# korvaneserver.dll, loaded by korvane-host.exe under Wine (the doubles stay
# native); the DLL's build settings (time scale 20, ports 27560 and 27580)
# come from the win32-sim preset, or from win64-sim (the same sources built
# for 64-bit Windows) on a machine that runs no 32-bit code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
stay=()
if [ "${1:-}" = "--stay" ]; then
    stay=(--stay)
    shift
fi
if [ "${1:-}" = "--windows" ]; then
    bash scripts/install-win-deps.sh
    # Decided before anything is built: the 32-bit DLL under 32-bit Wine where
    # this machine runs 32-bit code, else the 64-bit test build under 64-bit Wine.
    source scripts/windows-probe.sh
    windows_probe_wine
    case " ${WIN_SUITES[*]} " in
        *" i686 "*) preset=win32-sim; loader=wine; export WINEARCH=win32 ;;
        *) preset=win64-sim; loader=/usr/lib/wine/wine64; export WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64 ;;
    esac
    echo "== the round with build/$preset/korvaneserver.dll under $loader"
    cmake --preset $preset -DKORVANE_TIME_SCALE=20 -DKORVANE_CLIENT_PORT=27560 -DKORVANE_HTTP_PORT=27580 >/dev/null
    cmake --build --preset $preset --target korvane-host korvaneserver
    cmake --preset sim >/dev/null
    cmake --build --preset sim --target korvane-sim
    WINEPREFIX=$(mktemp -d /tmp/korvane-wine-XXXXXX)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
    echo "== preparing Wine in $WINEPREFIX (the first start takes a few seconds)"
    "$loader" wineboot -i >/dev/null 2>&1 || true
    KORVANE_E2E_HOST=$PWD/build/$preset/korvane-host.exe \
    KORVANE_E2E_LIBRARY=$PWD/build/$preset/korvaneserver.dll \
    KORVANE_E2E_RUNNER=$loader KORVANE_E2E_TIME_SCALE=20 \
    KORVANE_E2E_CLIENT_PORT=27560 KORVANE_E2E_HTTP_PORT=27580 \
        build/sim/korvane-sim "${stay[@]}" --external
    exit $?
fi
cmake --preset sim >/dev/null
cmake --build --preset sim --target korvane-sim
exec build/sim/korvane-sim "${stay[@]}" "$@"
