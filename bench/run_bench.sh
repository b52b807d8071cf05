#!/usr/bin/env bash
# Whole-run benchmark of the detector: its time beside the read floor (the same recordings read
# in the same order with one read per frame and nothing else), with warm and with cold page
# cache, its peak resident memory for recordings of N and of 2 N frames, its speed with 1, 2, 4
# and all workers, and a check that its outputs stay those of the reference run.
#
# usage: bench/run_bench.sh [options]
#   --data DIR           cached work directories, reference and outputs (default: bench-data/
#                        in the repository; env BENCH_DATA)
#   --width W --height H frame size (default 1920 x 1080; env BENCH_WIDTH, BENCH_HEIGHT)
#   --recordings R       recordings of the main work directory (default 4; env BENCH_RECORDINGS)
#   --frames N           frames per recording (default 130; env BENCH_FRAMES); the long case is
#                        one recording of 2 N frames
#   --runs K             timed runs of each main case, the median reported (default 5; env
#                        BENCH_RUNS)
#   --worker-runs K      timed runs per worker count and of the long case (default 3; env
#                        BENCH_WORKER_RUNS)
#   --save-reference     take this run's outputs as the reference (also done when none exists)
#   --reference-rev REV  build the detector of git revision REV and take its outputs as the
#                        reference, e.g. the last revision before any optimisation
#   --no-build           use the binaries of build/release as they are
#
# The figures only mean something on a quiet machine: the load average is printed at the start
# and at the end.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${BENCH_DATA:-$repo/bench-data}
width=${BENCH_WIDTH:-1920}
height=${BENCH_HEIGHT:-1080}
recordings=${BENCH_RECORDINGS:-4}
frames=${BENCH_FRAMES:-130}
runs=${BENCH_RUNS:-5}
worker_runs=${BENCH_WORKER_RUNS:-3}
save_reference=0
reference_rev=
build=1

die() {
    echo "run_bench: $*" >&2
    exit 1
}

while (($#)); do
    case $1 in
    --data) data=$2; shift ;;
    --width) width=$2; shift ;;
    --height) height=$2; shift ;;
    --recordings) recordings=$2; shift ;;
    --frames) frames=$2; shift ;;
    --runs) runs=$2; shift ;;
    --worker-runs) worker_runs=$2; shift ;;
    --save-reference) save_reference=1 ;;
    --reference-rev) reference_rev=$2; shift ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
    esac
    shift
done
for n in "$width" "$height" "$recordings" "$frames" "$runs" "$worker_runs"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || die "sizes and run counts must be positive integers, not '$n'"
done
((runs >= 5)) || echo "note: fewer than 5 runs per case ($runs): the medians are rough"

mkdir -p "$data"
data=$(cd "$data" && pwd)
bin=$repo/build/release
detector=$bin/meteordetect
skygen=$bin/skygen
readfloor=$bin/bench/readfloor
runstat=$bin/bench/runstat
videoframes=$bin/bench/videoframes
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---- build and data ----

build_release() {
    echo "building release ..."
    (cd "$repo" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j"$(nproc)" \
            --target meteordetect skygen readfloor runstat videoframes >"$scratch/build.log" 2>&1) ||
        {
            tail -20 "$scratch/build.log" >&2
            die "the release build failed"
        }
}

# A night of skygen in its own directory, written aside and moved into place only when complete,
# so an interrupted generation is made again on the next run.
ensure_night() {
    local dir=$1 count=$2 length=$3 seed=$4
    [[ -d $dir ]] && return 0
    echo "generating $(basename "$dir") ($count x $length frames of $width x $height) ..."
    rm -rf "$dir.partial"
    "$skygen" night "$dir.partial" --width "$width" --height "$height" --recordings "$count" \
        --frames "$length" --seed "$seed" >"$scratch/skygen.log" 2>&1 ||
        {
            tail -5 "$scratch/skygen.log" >&2
            die "skygen failed for $dir"
        }
    mv "$dir.partial" "$dir"
}

# ---- measuring ----

# Runs a command in a work directory and appends "<seconds> <peak KiB>" to a figures file; the
# command's console output goes to $scratch/console.txt.
timed() {
    local figures=$1 dir=$2
    shift 2
    (cd "$dir" && "$runstat" "$scratch/stat" "$@" >"$scratch/console.txt" 2>"$scratch/stderr.txt") ||
        {
            cat "$scratch/stderr.txt" >&2
            die "failed in $dir: $*"
        }
    read -r seconds kib _ <"$scratch/stat"
    echo "$seconds $kib" >>"$figures"
}

median() { awk '{print $1}' "$1" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
fastest() { awk '{print $1}' "$1" | sort -g | head -1; }
peak_kib() { awk 'BEGIN {m=0} $2>m {m=$2} END {print m}' "$1"; }

evict() {
    "$readfloor" --evict "$1" >"$scratch/evict.txt" || die "eviction failed in $1"
    awk '{print $(NF-3)}' "$scratch/evict.txt" >>"$scratch/still_cached"
}


# ---- outputs ----

# The outputs of the last detector run in a directory: console, log, summary picture and the
# videos' frame counts.
snapshot_outputs() {
    local dir=$1 into=$2
    rm -rf "$into"
    mkdir -p "$into"
    cp "$scratch/console.txt" "$into/console.txt"
    cp "$dir/detect.csv" "$into/detect.csv"
    [[ -f $dir/detect.png ]] && cp "$dir/detect.png" "$into/detect.png"
    (cd "$dir" && "$videoframes" detect.mp4 detect2.mp4) >"$into/videos.txt"
}

compare_outputs() {
    local kase=$1 label=$2 dir=$3
    local snap=$data/outputs/$kase/${label// /_} ref=$data/reference/$kase
    snapshot_outputs "$dir" "$snap"
    local differ=()
    for f in console.txt detect.csv detect.png videos.txt; do
        if [[ -f $ref/$f || -f $snap/$f ]]; then
            cmp -s "$ref/$f" "$snap/$f" 2>/dev/null || differ+=("$f")
        fi
    done
    if ((${#differ[@]} == 0)); then
        printf '  outputs %-26s SAME as the reference\n' "$label:"
    else
        printf '  outputs %-26s DIFFERENT: %s (kept in %s)\n' "$label:" "${differ[*]}" "$snap"
        outputs_differ=1
    fi
}

# Builds the detector of a git revision once, in the data directory.
reference_detector() {
    local rev sha dst
    rev=$1
    sha=$(git -C "$repo" rev-parse --short "$rev^{commit}") || die "no revision $rev"
    dst=$data/reference-build/$sha
    if [[ ! -x $dst/build/meteordetect ]]; then
        echo "building the detector of $sha ..." >&2
        rm -rf "$dst"
        mkdir -p "$dst/src"
        git -C "$repo" archive "$sha" | tar -x -C "$dst/src"
        (cmake -S "$dst/src" -B "$dst/build" -DCMAKE_BUILD_TYPE=Release -DMETEOR_TESTS=OFF \
            -DMETEOR_BENCH=OFF >"$scratch/refbuild.log" 2>&1 &&
            cmake --build "$dst/build" -j"$(nproc)" --target meteordetect \
                >>"$scratch/refbuild.log" 2>&1) || {
            tail -20 "$scratch/refbuild.log" >&2
            die "the detector of $sha does not build"
        }
    fi
    echo "$dst/build/meteordetect"
}

# Saves the reference outputs of a case when asked to or when there are none yet.
ensure_reference() {
    local kase=$1 dir=$2 ref=$data/reference/$1
    if [[ -n $reference_rev ]]; then
        local old
        old=$(reference_detector "$reference_rev")
        timed "$scratch/refrun" "$dir" "$old" "$width" "$height" .
        snapshot_outputs "$dir" "$ref"
        echo "reference of $kase: outputs of revision $(git -C "$repo" rev-parse --short "$reference_rev")" |
            tee "$ref/made_by.txt"
    elif ((save_reference)) || [[ ! -f $ref/console.txt ]]; then
        timed "$scratch/refrun" "$dir" "${detect_cmd[@]}"
        snapshot_outputs "$dir" "$ref"
        echo "reference of $kase: outputs of the working tree at $(git -C "$repo" describe --always --dirty)" |
            tee "$ref/made_by.txt"
    fi
}

# ---- report ----

fps() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.1f", n/s}'; }
gbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.2f", b/s/1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
verdict() { within "$1" "$2" && echo "meets" || echo "MISSES"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k/1024}'; }

row() { printf '  %-20s %9s %9s %9s %8s %8s\n' "$@"; }
case_row() {
    local m
    m=$(median "$2")
    row "$1" "$m" "$(fastest "$2")" "$(fps "$total_frames" "$m")" "$(gbps "$total_bytes" "$m")" "${3:-}"
}

# ---- the run ----

((build)) && build_release
for program in "$detector" "$skygen" "$readfloor" "$runstat" "$videoframes"; do
    [[ -x $program ]] || die "$program is missing: build release first (or drop --no-build)"
done
# Every run measures the same binaries, even when the build tree is rebuilt meanwhile.
mkdir "$scratch/bin"
cp "$detector" "$readfloor" "$runstat" "$videoframes" "$scratch/bin/"
detector=$scratch/bin/meteordetect
readfloor=$scratch/bin/readfloor
runstat=$scratch/bin/runstat
videoframes=$scratch/bin/videoframes

main_case=night_${width}x${height}_${recordings}x${frames}
long_case=long_${width}x${height}_1x$((2 * frames))
main_dir=$data/$main_case
long_dir=$data/$long_case
ensure_night "$main_dir" "$recordings" "$frames" 1
ensure_night "$long_dir" 1 $((2 * frames)) 2

floor_cmd=("$readfloor" "$width" "$height" .)
detect_cmd=("$detector" "$width" "$height" .)
frame_bytes=$((width * height * 2))
limit_kib=$((64 * 1024 + 8 * frame_bytes / 1024))
cores_all=$(nproc --all)
cores_here=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
omp_workers=$("$runstat" --workers)
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

echo
echo "whole-run benchmark: $main_case ($(du -sh "$main_dir" | cut -f1) on disk)"
echo "  cores: $cores_all on this machine, $cores_here available to this process;" \
    "the detector runs with $omp_workers workers (OpenMP default${OMP_NUM_THREADS:+, OMP_NUM_THREADS=$OMP_NUM_THREADS})"
echo "  detector of the working tree at $(git -C "$repo" describe --always --dirty)"
echo "  load average at start: $start_load"
awk -v l="${start_load%% *}" 'BEGIN {exit !(l > 1)}' &&
    echo "  WARNING: the machine is busy; the figures with many workers suffer most"
outputs_differ=0
ensure_reference "$main_case" "$main_dir"
ensure_reference "$long_case" "$long_dir"

# Warm-up, which also tells the number of frames.
timed "$scratch/warmup" "$main_dir" "${floor_cmd[@]}"
total_frames=$(awk '{print $1}' "$scratch/console.txt")
total_bytes=$((total_frames * frame_bytes))
timed "$scratch/warmup" "$main_dir" "${detect_cmd[@]}"

# Side by side: each run of the floor is followed by one of the detector.
echo "  measuring warm page cache ($runs runs each) ..."
for ((i = 0; i < runs; i++)); do
    timed "$scratch/floor_warm" "$main_dir" "${floor_cmd[@]}"
    timed "$scratch/detect_warm" "$main_dir" "${detect_cmd[@]}"
done
compare_outputs "$main_case" "warm" "$main_dir"

echo "  measuring cold page cache ($runs runs each, recordings evicted before each run) ..."
evict "$main_dir"
timed "$scratch/warmup" "$main_dir" "${floor_cmd[@]}"
for ((i = 0; i < runs; i++)); do
    evict "$main_dir"
    timed "$scratch/floor_cold" "$main_dir" "${floor_cmd[@]}"
    evict "$main_dir"
    timed "$scratch/detect_cold" "$main_dir" "${detect_cmd[@]}"
done
compare_outputs "$main_case" "cold" "$main_dir"

echo "  measuring worker counts ($worker_runs runs each, warm) ..."
worker_counts=$(printf '%s\n' 1 2 4 "$cores_here" | awk '!seen[$1]++ && $1 <= '"$cores_here")
timed "$scratch/warmup" "$main_dir" "${floor_cmd[@]}"
for w in $worker_counts; do
    for ((i = 0; i < worker_runs; i++)); do
        OMP_NUM_THREADS=$w timed "$scratch/workers_$w" "$main_dir" "${detect_cmd[@]}"
    done
    compare_outputs "$main_case" "$w workers" "$main_dir"
done

echo "  measuring the recording of $((2 * frames)) frames ($worker_runs runs) ..."
timed "$scratch/warmup" "$long_dir" "${detect_cmd[@]}"
for ((i = 0; i < worker_runs; i++)); do
    timed "$scratch/detect_long" "$long_dir" "${detect_cmd[@]}"
done
compare_outputs "$long_case" "long recording" "$long_dir"

fw=$(median "$scratch/floor_warm")
dw=$(median "$scratch/detect_warm")
fc=$(median "$scratch/floor_cold")
dc=$(median "$scratch/detect_cold")
rw=$(ratio "$dw" "$fw")
rc=$(ratio "$dc" "$fc")

echo
echo "$total_frames frames of $width x $height ($(gbps "$total_bytes" 1) GB) in $recordings recordings," \
    "median of $runs runs, $omp_workers workers on $cores_all cores:"
row "case" "median s" "fastest s" "fps" "GB/s" "ratio"
case_row "read floor, warm" "$scratch/floor_warm"
case_row "detector, warm" "$scratch/detect_warm" "$rw"
case_row "read floor, cold" "$scratch/floor_cold"
case_row "detector, cold" "$scratch/detect_cold" "$rc"
echo "  detector / floor, warm: $rw (target at most 2: $(verdict "$rw" 2))"
echo "  detector / floor, cold: $rc (target at most 1.2: $(verdict "$rc" 1.2))"
cold_slowdown=$(ratio "$fc" "$fw")
still=$(awk 'BEGIN {m=0} $1>m {m=$1} END {print m}' "$scratch/still_cached")
echo "  eviction: the cold floor takes $cold_slowdown x the warm floor;" \
    "at most $still MiB of the recordings stayed cached after an eviction"
within "$cold_slowdown" 1.5 &&
    echo "  NOTE: cold reads are hardly slower than warm ones: the disk below this machine caches" \
        "on its own, and the cold figures are not what a bare disk delivers"

echo
echo "peak resident memory of the detector (limit 64 MiB + 8 x $frame_bytes bytes = $(mib "$limit_kib") MiB):"
peak_main=$(cat "$scratch/detect_warm" "$scratch/detect_cold" | peak_kib /dev/stdin)
peak_long=$(peak_kib "$scratch/detect_long")
echo "  recordings of $frames frames:     $(mib "$peak_main") MiB ($(within "$peak_main" "$limit_kib" && echo within || echo ABOVE) the limit)"
echo "  a recording of $((2 * frames)) frames:    $(mib "$peak_long") MiB ($(within "$peak_long" "$limit_kib" && echo within || echo ABOVE) the limit)"
echo "  growth with the recording's length: $(awk -v a="$peak_long" -v b="$peak_main" 'BEGIN {printf "%+.1f", (a-b)/1024}') MiB"

echo
echo "detector by workers (OMP_NUM_THREADS), warm, median of $worker_runs runs, $cores_all cores:"
printf '  %-8s %9s %9s %9s\n' "workers" "seconds" "fps" "speed-up"
one=$(median "$scratch/workers_1")
for w in $worker_counts; do
    s=$(median "$scratch/workers_$w")
    printf '  %-8s %9s %9s %9s\n' "$w" "$s" "$(fps "$total_frames" "$s")" "$(ratio "$one" "$s")"
done

echo
echo "  load average at end: $(cut -d' ' -f1-3 /proc/loadavg) (at start: $start_load);" \
    "benchmark took $(($(date +%s) - started)) s"
if ((outputs_differ)); then
    echo "outputs: DIFFERENT from the reference in at least one case (see above)"
    exit 3
fi
echo "outputs: SAME as the reference in every case"
