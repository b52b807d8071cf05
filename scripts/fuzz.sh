#!/usr/bin/env bash
# Runs every fuzz target side by side for the given number of seconds each (default 60), each
# from the seeds that the project's own file generators write, and prints every target's
# executions and any crash it found. Exits non-zero when a target crashed, timed out or ran out
# of memory. Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and UBSan) as needed.
#
#   bash scripts/fuzz.sh [seconds per target]
#
# The corpora grow in build/fuzz/corpus/<target> and are kept between runs; crash inputs land in
# build/fuzz/crashes/<target>/ and are replayed with `build/fuzz/fuzz/<target> <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target, a whole number above 0]" >&2
    exit 2
fi

build=build/fuzz
targets=(fuzz_ser fuzz_fits fuzz_timestamp)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { [ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz; } >"$log" 2>&1 ||
    ! cmake --build --preset fuzz -j "$(nproc)" --target fuzzers >>"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz build failed" >&2
    exit 1
fi

rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"

# The SER and FITS readers print a line for every file; libFuzzer keeps its own output and the
# sanitizers' reports when the targets' standard streams are closed. The pipeline's kernels run
# on three workers, so that rows split unevenly, without three targets crowding out the machine.
declare -A options=(
    [fuzz_ser]="-close_fd_mask=3"
    [fuzz_fits]="-close_fd_mask=3"
    [fuzz_timestamp]=""
)

echo "fuzzing ${#targets[@]} targets side by side for $seconds s each on $(nproc) cores"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    rm -rf "$build/crashes/$t"
    mkdir -p "$build/crashes/$t"
    # shellcheck disable=SC2086  # the options are separate words
    OMP_NUM_THREADS=3 "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" ${options[$t]} \
        "$build/corpus/$t" "$build/seeds/$t" >"$build/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
    found=$(find "$build/crashes/$t" -type f | sort)
    if [ "$status" -eq 0 ] && [ -z "$found" ]; then
        echo "$t: ${runs:-0} executions in ${seconds} s, no crash"
        continue
    fi
    failed=1
    echo "$t: ${runs:-?} executions, FAILED (exit status $status); log: $build/$t.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$build/$t.log" | head -5 || true
    for f in $found; do echo "  input: $f"; done
done
exit "$failed"
