#!/usr/bin/env bash
# Long fuzzing run: builds every libFuzzer target (preset fuzz) and runs each
# for MINUTES (default 30) over a copy of its committed corpus, at most
# KORVANE_FUZZ_JOBS targets at a time (default: the machine's cores);
# KORVANE_FUZZ_TARGETS (names separated by blanks) runs only those, and
# KORVANE_FUZZ_OUT names the work folder (default build/fuzz-long). A
# target that crashes is started again on its grown corpus until its time is
# up; every crashing input is kept in <work folder>/crashes/<target>/.
# Afterwards what the run found is merged into fuzz/corpus/<target> with
# -merge=1 (only inputs that add coverage, each the smallest that does), and
# a table of executions, speed, coverage and crashes per target is printed.
# Exit status 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-30}"
jobs="${KORVANE_FUZZ_JOBS:-$(nproc)}"
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# Every path below is relative to the project folder.
out="$(realpath -m --relative-to=. "${KORVANE_FUZZ_OUT:-build/fuzz-long}")"
rm -rf "$out/runs" "$out/logs" "$out/results"
mkdir -p "$out/runs" "$out/logs" "$out/results" "$out/crashes"

targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
if [ -n "${KORVANE_FUZZ_TARGETS:-}" ]; then read -r -a targets <<< "$KORVANE_FUZZ_TARGETS"; fi

# One target: runs until its time is used, restarting after a crash.
run_target() {
    local name="$1"
    local work="$out/runs/$name" crashes="$out/crashes/$name" log="$out/logs/$name"
    mkdir -p "$work" "$crashes"
    # The target runs inside its work folder; back leads to the project.
    local back
    back="$(realpath --relative-to="$work" .)"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    local start end left execs=0 crashed=0 run=0 status
    start=$(date +%s)
    end=$((start + seconds))
    while left=$((end - $(date +%s))); [ "$left" -gt 0 ]; do
        run=$((run + 1))
        status=0
        (cd "$work" && "$back/build/fuzz/$name" -max_total_time="$left" -timeout=25 \
            -print_final_stats=1 -artifact_prefix="$back/$crashes/" .) \
            > "$log.$run" 2>&1 || status=$?
        local n
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.$run" | tail -1)
        execs=$((execs + ${n:-0}))
        if [ "$status" -ne 0 ]; then
            crashed=$((crashed + 1))
            # A target that cannot even start would loop: stop after ten.
            [ "$crashed" -ge 10 ] && break
        fi
    done
    local elapsed=$(($(date +%s) - start))
    # Coverage as the last status line of the last run shows it.
    local cov ft
    cov=$(grep -hoE 'cov: [0-9]+' "$log.$run" | tail -1 | cut -d' ' -f2)
    ft=$(grep -hoE 'ft: [0-9]+' "$log.$run" | tail -1 | cut -d' ' -f2)
    echo "$name ${execs} ${elapsed} ${cov:-0} ${ft:-0} ${crashed}" > "$out/results/$name"
}

echo "== ${#targets[@]} targets, ${minutes} min each, ${jobs} at a time"
running=0
for name in "${targets[@]}"; do
    run_target "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

# New finds into the committed corpora, minimized.
echo "== merging new inputs into fuzz/corpus"
declare -A added
for name in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$name"
    before=$(find "fuzz/corpus/$name" -type f | wc -l)
    back="$(realpath --relative-to="$out/runs" .)"
    (cd "$out/runs" && "$back/build/fuzz/$name" -merge=1 "$back/fuzz/corpus/$name" "$name") \
        > "$out/logs/$name.merge" 2>&1 || echo "   merge of $name failed (see $out/logs/$name.merge)"
    after=$(find "fuzz/corpus/$name" -type f | wc -l)
    added[$name]=$((after - before))
done

total_crashes=0
printf '\n%-24s %12s %9s %7s %8s %7s %8s\n' target executions exec/s cov ft added crashes
for name in "${targets[@]}"; do
    read -r _ execs elapsed cov ft crashed < "$out/results/$name"
    rate=$((execs / (elapsed > 0 ? elapsed : 1)))
    printf '%-24s %12s %9s %7s %8s %7s %8s\n' "$name" "$execs" "$rate" "$cov" "$ft" \
        "${added[$name]}" "$crashed"
    total_crashes=$((total_crashes + crashed))
done
if [ "$total_crashes" -gt 0 ]; then
    echo "crashing inputs: $out/crashes/"
    exit 1
fi
