#!/usr/bin/env bash
# Following a night as it is written: a generated night of 1920 x 1080 16-bit recordings is
# written again frame by frame (`skygen live --replay`, as a capture program writes) while
# `meteordetect --follow` examines it. For 2 cores and for all cores (the detector confined with
# taskset; on 2 cores the writer runs on other cores, on all it shares them):
#   - at 25 frames a second: the latency of every meteor, from the moment its last frame was
#     whole in the file to the moment its row was in meteors.csv (median and worst), and the
#     detector's processor use (user + system time over the wall time of the run, in cores;
#     the last second of the run is the --idle wait before it ends by itself);
#   - the highest frame rate it keeps up with: the writer at rising rates, kept up with while
#     the worst latency stays within 2 s and the latency of the night's last meteor exceeds
#     that of its first by less than 0.5 s (a detector slower than the writer falls further
#     behind with every frame).
#
# usage: bench/live_bench.sh [options]
#   --data DIR        the cached source night and the runs' directories (default bench-data/
#                     in the repository; env BENCH_DATA)
#   --frames N        frames per recording (default 150; 2 recordings)
#   --meteors M       meteors of the night (default 12)
#   --rates "R ..."   the rates tried for the highest (default "25 50 100 200 400")
#   --no-build        use the binaries of build/release as they are
#
# The figures only mean something on a quiet machine: the load average is printed at the start
# and at the end.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${BENCH_DATA:-$repo/bench-data}
frames=150
meteors=12
rates="25 50 100 200 400"
build=1

die() {
    echo "live_bench: $*" >&2
    exit 1
}

while (($#)); do
    case $1 in
    --data) data=$2; shift ;;
    --frames) frames=$2; shift ;;
    --meteors) meteors=$2; shift ;;
    --rates) rates=$2; shift ;;
    --no-build) build=0 ;;
    *) die "unknown option '$1'" ;;
    esac
    shift
done

bin=$repo/build/release
if ((build)); then
    (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release -j6 \
        --target meteordetect skygen >/dev/null) || die "build failed"
fi
[[ -x /usr/bin/time ]] || die "needs GNU time (/usr/bin/time)"

source_night=$data/live-source-$frames-$meteors
if [[ ! -f $source_night/night-002.ser ]]; then
    rm -rf "$source_night"
    "$bin/skygen" night "$source_night" --width 1920 --height 1080 --frames "$frames" \
        --recordings 2 --meteors "$meteors" --no-masks --no-dark >/dev/null
fi

cores=$(nproc)
echo "live benchmark: 2 recordings of $frames frames of 1920 x 1080, 16 bits, $meteors meteors"
echo "machine: $cores cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# A sleep without a process: a read that no one will ever answer, with a timeout.
exec {never}<> <(:)
nap() { read -r -t "$1" -u "$never" || true; }

# One followed night: the detector on `cpus`, the writer on `writer_cpus` at `rate` frames a
# second. Leaves in $run/: times (each frame whole), seen (each row and when it appeared),
# usage (user, system and wall seconds of the detector).
follow_once() {
    local cpus=$1 writer_cpus=$2 rate=$3
    run=$(mktemp -d "$data/live-run.XXXXXX")
    mkdir "$run/night"
    taskset -c "$cpus" /usr/bin/time -f "%U %S %e" -o "$run/usage" \
        "$bin/meteordetect" --follow --idle 1 --exit-when-idle "$run/night" \
        >"$run/out" 2>"$run/err" &
    local detector=$!
    taskset -c "$writer_cpus" "$bin/skygen" live "$run/night" --replay "$source_night" \
        --fps "$rate" --times >"$run/times" &
    local writer=$!
    local seen=0 rows
    : >"$run/seen"
    while kill -0 "$detector" 2>/dev/null; do
        if [[ -f $run/night/meteors.csv ]]; then
            mapfile -t rows <"$run/night/meteors.csv"
            local now=$EPOCHREALTIME
            while ((${#rows[@]} - 1 > seen)); do
                seen=$((seen + 1))
                echo "${rows[seen]} $now" >>"$run/seen"
            done
        fi
        nap 0.002
    done
    wait "$writer" || die "the writer failed"
    wait "$detector" || die "the detector failed: $(cat "$run/err")"
}

# Latencies of the run in $run, one a line in the order of the rows, in seconds: row seen
# minus last frame whole.
latencies() {
    awk -F'[ ,]' -v dir="$run/night/" '
        FNR == NR { if ($1 == "frame") whole[$2 " " $3 + 0] = $6; next }
        { name = $2; sub(dir, "", name); printf "%.4f\n", $NF - whole[name " " $4 + 0] }
    ' "$run/times" "$run/seen"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
worst() { sort -n | tail -n 1; }
# How much later the last meteor's row came than the first's.
growth() { awk 'NR == 1 { first = $1 } { last = $1 } END { printf "%.4f\n", last - first }'; }

report_cores() {
    local label=$1 cpus=$2 writer_cpus=$3
    follow_once "$cpus" "$writer_cpus" 25
    local lat usage
    lat=$(latencies)
    read -r user sys wall <"$run/usage"
    local meteors_found
    meteors_found=$(wc -l <"$run/seen")
    printf "%s, 25 fps: %d meteors, latency median %s s, worst %s s; processor %.3f cores " \
        "$label" "$meteors_found" "$(median <<<"$lat")" "$(worst <<<"$lat")" \
        "$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { print (u + s) / w }')"
    echo "($user s user + $sys s system in $wall s)"
    rm -rf "$run"
    local kept=none
    for rate in $rates; do
        follow_once "$cpus" "$writer_cpus" "$rate"
        lat=$(latencies)
        local w g
        w=$(worst <<<"$lat")
        g=$(growth <<<"$lat")
        read -r user sys wall <"$run/usage"
        printf "%s, %s fps: worst latency %s s, the last meteor %s s later than the first, %.2f cores\n" \
            "$label" "$rate" "$w" "$g" \
            "$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { print (u + s) / w }')"
        rm -rf "$run"
        if awk -v w="$w" -v g="$g" 'BEGIN { exit !(w != "" && w <= 2.0 && g < 0.5) }'; then
            kept=$rate
        else
            break
        fi
    done
    echo "$label: kept up with $kept frames a second"
}

last=$((cores - 1))
report_cores "2 cores" "0,1" "2-$last"
report_cores "all $cores cores" "0-$last" "0-$last"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
