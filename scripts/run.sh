#!/usr/bin/env bash
# Builds the server and runs the demo world (korvane-sim): the real server,
# time-scaled, with a simulated game server, anti-cheat clients and update
# server on loopback. Optional argument: the time scale (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset sim >/dev/null
cmake --build --preset sim --target korvane-sim
exec build/sim/korvane-sim "$@"
