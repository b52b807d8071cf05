#!/usr/bin/env bash
# Two commands timed side by side for the benchmarks: A and B run in turn, A B A B ..., each
# timed by runstat from the kernel's account of the finished child, and the ratio A / B taken
# pair by pair, so that it holds on a machine whose speed drifts while the pairs run.
#
#   . bench/paired.sh
#   a=(build/release/meteordetect --astrometry night) b=(build/release/meteordetect night)
#   PAIRED_RUNSTAT=build/release/bench/runstat paired 7 a b
#
# `paired RUNS A B` takes the names of two arrays holding the commands (their output is thrown
# away), runs one unmeasured pair first, then RUNS pairs, and prints the median with the least
# and the greatest of A's and B's wall and processor seconds and of the ratios of wall and of
# processor time. A command that fails ends it with status 1 and its standard error shown.

paired_run() {
    local stat=$1 errors=$2
    shift 2
    "$PAIRED_RUNSTAT" "$stat.one" "$@" >/dev/null 2>"$errors" || {
        echo "paired: failed: $*" >&2
        tail -n 5 "$errors" >&2
        return 1
    }
    cat "$stat.one" >>"$stat"
}

# median (least to greatest) of a column of numbers
paired_spread() {
    sort -g | awk '{v[NR] = $1}
        END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
             printf "%.3f (%.3f to %.3f)", m, v[1], v[NR]}'
}

paired() {
    local runs=$1 i
    local -n paired_a=$2 paired_b=$3
    local work
    work=$(mktemp -d) || return 1
    for ((i = 0; i <= runs; i++)); do
        ((i == 0)) && : >"$work/a" && : >"$work/b"
        if ! paired_run "$work/a" "$work/errors" "${paired_a[@]}" ||
            ! paired_run "$work/b" "$work/errors" "${paired_b[@]}"; then
            rm -rf "$work"
            return 1
        fi
        # the first pair warms the caches and is not counted
        ((i == 0)) && : >"$work/a" && : >"$work/b"
    done
    # runstat's line: wall seconds, peak KiB, exit status, processor seconds
    echo "  A wall s    $(awk '{print $1}' "$work/a" | paired_spread)"
    echo "  B wall s    $(awk '{print $1}' "$work/b" | paired_spread)"
    echo "  A cpu s     $(awk '{print $4}' "$work/a" | paired_spread)"
    echo "  B cpu s     $(awk '{print $4}' "$work/b" | paired_spread)"
    echo "  A/B wall    $(paste -d' ' "$work/a" "$work/b" | awk '{print $1 / $5}' | paired_spread)"
    echo "  A/B cpu     $(paste -d' ' "$work/a" "$work/b" | awk '{print $4 / $8}' | paired_spread)"
    rm -rf "$work"
}
