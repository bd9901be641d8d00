#!/usr/bin/env bash
# The whole server as it really runs, measured from outside its process:
# builds korvane-host and the server library on the real clock with their
# own ports (build/probe), then runs bench/live_server_probe.cpp against
# them: 8 game-server doubles, 504 bound anti-cheat clients, the host's main
# thread sampled from /proc for SECONDS (default 60) of real time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CLIENT_PORT=27760
HTTP_PORT=27780
cmake -S . -B build/probe -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON \
      -DKORVANE_BUILD_BENCH=ON -DKORVANE_TIME_SCALE=1 \
      -DKORVANE_CLIENT_PORT=$CLIENT_PORT -DKORVANE_HTTP_PORT=$HTTP_PORT >/dev/null
cmake --build build/probe -j"$(nproc)" --target korvane-host korvaneserver live_server_probe >/dev/null
ulimit -n 4096
KORVANE_E2E_HOST=$PWD/build/probe/korvane-host \
KORVANE_E2E_LIBRARY=$PWD/build/probe/$(basename "$(ls build/probe/*korvaneserver.so)") \
KORVANE_E2E_TIME_SCALE=1 KORVANE_E2E_CLIENT_PORT=$CLIENT_PORT KORVANE_E2E_HTTP_PORT=$HTTP_PORT \
KORVANE_PROBE_SECONDS=$seconds \
exec build/probe/live_server_probe
