#!/usr/bin/env bash
# The sky calibration's benchmark: the error table on generated star fields (centre, half-way
# out, edges) with the calibration time, the real night's meteors against its list's sky
# positions, and what --astrometry adds to a run (side by side with farm-bench --vs).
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
    # On 2 and 4 processors of their own (farm-bench --pin), and on all of the machine's.
    for pin in 0,1 0,1,2,3 ""; do
        echo "### processors ${pin:-all}, load $(cut -d' ' -f1-3 /proc/loadavg)"
        farm-bench -n 11 --timeout 900 ${pin:+--pin $pin} \
            --vs "$build/meteordetect --no-report 1280 720 $scratch/night" -- \
            "$build/meteordetect" --astrometry --no-report 1280 720 "$scratch/night"
    done
fi
