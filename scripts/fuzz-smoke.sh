#!/usr/bin/env bash
# Builds every libFuzzer target (preset fuzz) and runs each over its seed
# corpus, then for a short while on new inputs. Seconds per target: $1
# (default 20). A crash, a sanitizer report or a leak fails the run. Prints
# each target's executions, executions a second and coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for src in fuzz/*.cpp; do
    name="$(basename "$src" .cpp)"
    corpus="fuzz/corpus/$name"
    work="$(mktemp -d)"
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    echo "== $name: ${seconds}s"
    (cd "$work" && "$OLDPWD/build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 "$work" \
        > "$work.log" 2>&1) || { tail -40 "$work.log"; exit 1; }
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work.log")
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work.log" | tail -1)
    echo "   ${execs} executions, ${rate} exec/s, ${cov}"
    rm -rf "$work" "$work.log"
done
