#!/usr/bin/env bash
# The sky calibration's benchmark: the error table on generated star fields (centre, half-way
# out, edges) with the calibration time, the real night's meteors against its list's sky
# positions, and what --astrometry adds to a run (pairs of runs in turn,
# bench/paired.sh).
#
#   bash bench/astrometry_bench.sh [build dir] [real night folder]
#
# Defaults: build/release and ../shared/realsky/UK0006_20230421 beside the repository. Needs
# astrometry.net and astrometry-data-tycho2-10-19; the real night is skipped when it is absent.
# The generated night of long recordings (3 of 60 s, 8 GB in a scratch folder under $TMPDIR,
# removed at the end) is measured when SKY_BENCH_LONG=1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
real=${2:-$here/../shared/realsky/UK0006_20230421}
[ -d "$real" ] || real=/work/shared/realsky/UK0006_20230421
export OMP_WAIT_POLICY=passive
echo "# $(date -u +%FT%TZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "## Generated fields: calibration error against the camera's truth, arcminutes"
"$build/bench/astrometry_fields"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PAIRED_RUNSTAT=$build/bench/runstat
# shellcheck source=paired.sh
. "$here/bench/paired.sh"

# The run with and without --astrometry on a night of recordings of width x height, on 2 and 4
# processors of their own (taskset) and on all of the machine's.
run_times() {
    local night=$1 width=$2 height=$3 cpus
    for cpus in 0,1 0-3 ""; do
        echo "### processors ${cpus:-all}, load $(cut -d' ' -f1-3 /proc/loadavg)"
        pin=(${cpus:+taskset -c "$cpus"})
        with=("${pin[@]}" "$build/meteordetect" --astrometry --no-report "$width" "$height" "$night")
        without=("${pin[@]}" "$build/meteordetect" --no-report "$width" "$height" "$night")
        paired 11 with without
    done
}

if [ -d "$real" ]; then
    echo
    echo "## The real night: each block's mean image calibrated, the listed meteors' ends"
    "$build/bench/astrometry_real" "$real"
    echo
    echo "## Run time with and without --astrometry on the real night as SER recordings"
    "$build/bench/realsky_convert" "$real" "$scratch/night" >/dev/null
    run_times "$scratch/night" 1280 720
    rm -rf "$scratch/night"
fi

if [ "${SKY_BENCH_LONG:-0}" = 1 ]; then
    echo
    echo "## Run time with and without --astrometry on a generated night of a fixed camera:"
    echo "## 3 recordings of 60 s (1500 frames of 1280 x 720) five minutes apart"
    mkdir -p "$scratch/long"
    for i in 0 1 2; do
        # the sky turns 1.2534 degrees of right ascension in five minutes
        ra=$(awk -v i=$i 'BEGIN { print 100 + 1.2534 * i }')
        "$build/skygen" field "$scratch/long/g$i.ser" --ra "$ra" \
            --dec 30 --field 60 --distortion -0.05 --width 1280 --height 720 --frames 1500 \
            --seed $((i + 1)) --date "2026-08-12T23:$((i * 5 / 10))$((i * 5 % 10)):00" >/dev/null
    done
    run_times "$scratch/long" 1280 720
fi
