#!/usr/bin/env bash
# How to split the processors between nights side by side and workers per night: meteornights
# over the same generated nights with 1, 2, 3, ... nights at a time, each night with the
# processors divided by that number as its workers, the median wall time of every split, with
# warm and with cold page cache. meteornights' default comes from these figures.
#
# usage: bench/nights_bench.sh [options]
#   --data DIR           cached nights (default: bench-data/nights in the repository)
#   --nights K           nights (default: the processors, so every split ends level)
#   --width W --height H frame size (default 1920 x 1080)
#   --frames N           frames of the one recording of each night (default 80)
#   --runs R             timed runs per split, the median reported (default 3)
#   --jobs "J..."        the splits, as nights at a time (default: 1 2 3 4 5 8 and the processors)
#   --no-build           use the binaries of build/release as they are
#
# Run it on a quiet machine: the load average is printed at the start and at the end.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
data=$repo/bench-data/nights
nights=$cores
width=1920
height=1080
frames=80
runs=3
splits=
build=1

die() {
    echo "nights_bench: $*" >&2
    exit 1
}

while (($#)); do
    case $1 in
    --data) data=$2; shift ;;
    --nights) nights=$2; shift ;;
    --width) width=$2; shift ;;
    --height) height=$2; shift ;;
    --frames) frames=$2; shift ;;
    --runs) runs=$2; shift ;;
    --jobs) splits=$2; shift ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
    esac
    shift
done
[ -n "$splits" ] || splits="1 2 3 4 5 8 $cores"

bin=$repo/build/release
if ((build)); then
    (cd "$repo" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j"$cores" --target meteordetect skygen readfloor >/dev/null) ||
        die "the release build failed"
fi

mkdir -p "$data"
list=$data/list
: >"$list"
for ((i = 1; i <= nights; i++)); do
    night=$data/night$i-${width}x$height-$frames
    if [ ! -d "$night" ]; then
        echo "generating $(basename "$night") ..."
        rm -rf "$night.partial"
        "$bin/skygen" night "$night.partial" --width "$width" --height "$height" --recordings 1 \
            --frames "$frames" --seed "$i" >/dev/null || die "skygen failed"
        mv "$night.partial" "$night"
    fi
    echo "$night" >>"$list"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One batch of every night from scratch, its wall time in seconds appended to a file.
batch() {
    local jobs=$1 times=$2 cold=$3 start end
    rm -f "$list.joblog" "$list.joblog.nights"
    if ((cold)); then
        while IFS= read -r night; do "$bin/bench/readfloor" --evict "$night" >/dev/null; done <"$list"
    fi
    start=$(date +%s.%N)
    METEORDETECT=$bin/meteordetect OMP_NUM_THREADS=$((cores / jobs)) \
        "$repo/scripts/nights.sh" --jobs "$jobs" "$width" "$height" "$list" >"$scratch/out" 2>&1 ||
        { cat "$scratch/out" >&2; die "meteornights failed"; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }' >>"$times"
}

median() { sort -g "$1" | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "$nights nights of $frames frames of $width x $height, $cores processors, median of $runs runs"
batch "$cores" /dev/null 0 # fills the page cache
printf '%-16s %-8s %-12s %-12s\n' "nights at once" workers "warm (s)" "cold (s)"
for jobs in $splits; do
    ((jobs <= cores)) || continue
    : >"$scratch/warm"
    : >"$scratch/cold"
    for ((r = 0; r < runs; r++)); do
        batch "$jobs" "$scratch/warm" 0
        batch "$jobs" "$scratch/cold" 1
    done
    printf '%-16s %-8s %-12s %-12s\n' "$jobs" $((cores / jobs)) "$(median "$scratch/warm")" \
        "$(median "$scratch/cold")"
done
rm -f "$list.joblog" "$list.joblog.nights"
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
