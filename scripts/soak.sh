#!/usr/bin/env bash
# The soak: builds the default preset and runs korvane-soak for MINUTES of
# real time (default 2): the real server on a 30-times clock (an hour of
# server time every 2 minutes) against 8 game-server doubles and 500
# anti-cheat client doubles. It prints the resident memory and the main
# loop's CPU per pass once a server minute, then what every player's stays
# came to, and fails on the first decision that is not accounted for, on
# memory that grows after the warm-up, or on a loop over its CPU budget.
# Settings: KORVANE_SOAK_SCALE, KORVANE_SOAK_SEED, KORVANE_SOAK_BUDGET_US,
# KORVANE_SOAK_WARMUP_MIN, KORVANE_SOAK_CLIENTS, KORVANE_SOAK_LOG (a file
# for the server's whole log); see tests/soak/soak_main.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-2}"
cmake --preset default >/dev/null
cmake --build --preset default --target korvane-soak >/dev/null
# Findings go to build/default/soak-findings.txt.
cd build/default
exec ./korvane-soak "$minutes"
