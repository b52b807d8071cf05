#!/usr/bin/env bash
# The night report's cost: the whole run with the report beside the same run with --no-report,
# on the usual night (one meteor) and the dense one of run_bench.sh (the same nights, generated
# into bench-data/ when missing), warm, paired A B A B (bench/paired.sh) so that the ratio holds
# on a machine whose speed drifts. Prints the load average, the cores and each ratio.
#
#   bash bench/report_bench.sh [runs]            all cores
#   taskset -c 0-3 bash bench/report_bench.sh    four cores
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${BENCH_DATA:-$repo/bench-data}
runs=${1:-5}
detector=$repo/build/release/meteordetect skygen=$repo/build/release/skygen
export PAIRED_RUNSTAT=$repo/build/release/bench/runstat
[[ -x $detector && -x $skygen && -x $PAIRED_RUNSTAT ]] || {
    echo "build release with -DMETEOR_BENCH=ON first" >&2
    exit 1
}
# shellcheck source=paired.sh
. "$repo/bench/paired.sh"
# The same binary for every run, even when the build tree is rebuilt meanwhile.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$detector" "$scratch/"
detector=$scratch/meteordetect

night() {
    local dir=$data/$1 meteors=$2 seed=$3
    if [[ ! -d $dir ]]; then
        echo "generating $1 ..."
        "$skygen" night "$dir.partial" --width 1920 --height 1080 --recordings 2 --frames 250 \
            --meteors "$meteors" --seed "$seed" >/dev/null
        mv "$dir.partial" "$dir"
    fi
    echo "$dir"
}
usual=$(night usual_1920x1080_2x250 1 1 | tail -1)
dense=$(night dense_1920x1080_2x250_4 4 3 | tail -1)

# Idle workers that spin make every figure depend on what else the machine runs.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "cores: $(nproc), OMP_WAIT_POLICY=$OMP_WAIT_POLICY, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for dir in "$usual" "$dense"; do
    "$detector" 1920 1080 "$dir" >/dev/null
    echo "$(basename "$dir"): $(($(wc -l <"$dir/meteors.csv") - 1)) meteors," \
        "$(($(wc -l <"$dir/detect.csv") - 1)) detected frames; with the report (A) against --no-report (B):"
    with=("$detector" 1920 1080 "$dir") without=("$detector" --no-report 1920 1080 "$dir")
    paired "$runs" with without
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
