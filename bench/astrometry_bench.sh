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
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
real=${2:-$here/../shared/realsky/UK0006_20230421}
[ -d "$real" ] || real=/work/shared/realsky/UK0006_20230421
export OMP_WAIT_POLICY=passive
echo "# $(date -u +%FT%TZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "## Generated fields: calibration error against the camera's truth, arcminutes"
"$build/bench/astrometry_fields"

if [ -d "$real" ]; then
    echo
    echo "## The real night: each block's mean image calibrated, the listed meteors' ends"
    "$build/bench/astrometry_real" "$real"
    echo
    echo "## Run time with and without --astrometry on the real night as SER recordings"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    "$build/bench/realsky_convert" "$real" "$scratch/night" >/dev/null
    export PAIRED_RUNSTAT=$build/bench/runstat
    # shellcheck source=paired.sh
    . "$here/bench/paired.sh"
    # On 2 and 4 processors of their own (taskset), and on all of the machine's.
    for cpus in 0,1 0-3 ""; do
        echo "### processors ${cpus:-all}, load $(cut -d' ' -f1-3 /proc/loadavg)"
        pin=(${cpus:+taskset -c "$cpus"})
        with=("${pin[@]}" "$build/meteordetect" --astrometry --no-report 1280 720 "$scratch/night")
        without=("${pin[@]}" "$build/meteordetect" --no-report 1280 720 "$scratch/night")
        paired 11 with without
    done
fi
