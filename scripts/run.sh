#!/usr/bin/env bash
# Builds the time-scaled server and runs the demo world: the server with
# simulated game servers, anti-cheat clients and an update server on loopback.
# Until the simulator exists it runs the host in a demo folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset sim >/dev/null
cmake --build --preset sim
if [ -x build/sim/korvane-sim ]; then
    exec build/sim/korvane-sim "$@"
fi
mkdir -p build/demo
cd build/demo
[ -f korvanesv.cfg ] || cp ../../korvanesv.cfg.example korvanesv.cfg
exec ../sim/korvane-host ../sim/libkorvaneserver.so
