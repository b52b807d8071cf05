#!/usr/bin/env bash
# Whole-run benchmark of the detector on two nights of the same size: a night as it usually is
# (one meteor) and a dense one. For each, warm and with the recordings evicted from the page
# cache (cold), side by side in one run: the `cat` floor (the device's sequential speed), the
# frame-by-frame floor (the recordings read as the detector reads them, one read per frame, and
# nothing else), the detector and the run time of an empty night (the start-up, taken off the
# detector's time before the ratios). Then 1, 2, 4 and all workers, cold and warm; the cost of a
# detected frame (dense minus usual night, per extra detected frame); peak resident memory for
# recordings of N and 2 N frames and for 4 x the detections; and every output (console,
# detect.csv, detect.png, both videos byte for byte) compared with a reference run; and the
# usual night with standard error on a terminal, where the progress line is drawn, beside the
# redirected run.
#
# usage: bench/run_bench.sh [options]
#   --data DIR           cached work directories, reference and outputs (default: bench-data/
#                        in the repository; env BENCH_DATA)
#   --width W --height H frame size (default 1920 x 1080; env BENCH_WIDTH, BENCH_HEIGHT)
#   --recordings R       recordings of each night (default 2; env BENCH_RECORDINGS)
#   --frames N           frames per recording (default 250; env BENCH_FRAMES); the long case is
#                        one recording of 2 N frames
#   --meteors M          meteors of the dense night (default 4; env BENCH_METEORS); the busy
#                        night, for memory only, has 4 M
#   --runs K             timed runs of each main case, the median reported (default 5; env
#                        BENCH_RUNS)
#   --worker-runs K      timed runs per worker count and of the memory cases (default 3; env
#                        BENCH_WORKER_RUNS)
#   --save-reference     take this run's outputs as the reference (also done when none exists)
#   --reference-rev REV  build the detector of git revision REV and take its outputs as the
#                        reference
#   --before-rev REV     also time the detector of git revision REV in every round, beside
#                        this one (before and after in one run); its outputs are not compared
#   --no-build           use the binaries of build/release as they are
#   --sweep              only the sweep: the usual night (and the dense one, warm) on 2, 4 and
#                        all cores (taskset), quiet and beside one busy process per core, warm
#                        and cold, with the frame-by-frame floor, the start-up and the processor
#                        time per frame (user + system), before and after with --before-rev
#
# Fewer cores: run it under taskset (e.g. `taskset -c 0-3 bash bench/run_bench.sh`); "all
# workers" is then the cores given. The figures only mean something on a quiet machine: the
# load average is printed at the start and at the end.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${BENCH_DATA:-$repo/bench-data}
width=${BENCH_WIDTH:-1920}
height=${BENCH_HEIGHT:-1080}
recordings=${BENCH_RECORDINGS:-2}
frames=${BENCH_FRAMES:-250}
meteors=${BENCH_METEORS:-4}
runs=${BENCH_RUNS:-5}
worker_runs=${BENCH_WORKER_RUNS:-3}
save_reference=0
reference_rev=
before_rev=
build=1
sweep_only=0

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
    --meteors) meteors=$2; shift ;;
    --runs) runs=$2; shift ;;
    --worker-runs) worker_runs=$2; shift ;;
    --save-reference) save_reference=1 ;;
    --reference-rev) reference_rev=$2; shift ;;
    --before-rev) before_rev=$2; shift ;;
    --no-build) build=0 ;;
    --sweep) sweep_only=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
    esac
    shift
done
for n in "$width" "$height" "$recordings" "$frames" "$meteors" "$runs" "$worker_runs"; do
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
busy_pids=()
# The busy processes of the sweep are stopped by their ids, whatever ends the benchmark.
stop_busy() {
    local p
    for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    busy_pids=()
}
trap 'stop_busy; rm -rf "$scratch"' EXIT

# ---- build and data ----

# At most 8 compile jobs: the machine is usually shared.
jobs_for_build() { local n; n=$(nproc); echo $((n < 8 ? n : 8)); }

build_release() {
    echo "building release ..."
    (cd "$repo" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j"$(jobs_for_build)" \
            --target meteordetect skygen readfloor runstat videoframes >"$scratch/build.log" 2>&1) ||
        {
            tail -20 "$scratch/build.log" >&2
            die "the release build failed"
        }
}

# A night of skygen in its own directory, written aside and moved into place only when complete,
# so an interrupted generation is made again on the next run.
ensure_night() {
    local dir=$1 count=$2 length=$3 stars=$4 seed=$5
    [[ -d $dir ]] && return 0
    echo "generating $(basename "$dir") ($count x $length frames of $width x $height, $stars meteors) ..."
    rm -rf "$dir.partial"
    "$skygen" night "$dir.partial" --width "$width" --height "$height" --recordings "$count" \
        --frames "$length" --meteors "$stars" --seed "$seed" >"$scratch/skygen.log" 2>&1 ||
        {
            tail -5 "$scratch/skygen.log" >&2
            die "skygen failed for $dir"
        }
    mv "$dir.partial" "$dir"
}

# The same dark frame and masks as a night, but no recording: what the detector costs before
# and after its frames.
ensure_empty_night() {
    local dir=$1 from=$2
    [[ -d $dir ]] && return 0
    mkdir -p "$dir.partial"
    for f in dark.fts mask_rec.png mask_det.png; do
        [[ -f $from/$f ]] && cp "$from/$f" "$dir.partial/"
    done
    mv "$dir.partial" "$dir"
}

# ---- measuring ----

# Runs a command in a work directory and appends "<seconds> <peak KiB> <processor seconds>" to a
# figures file; the command's console output goes to $scratch/console.txt (or to $TIMED_OUT).
timed() {
    local figures=$1 dir=$2 out=${TIMED_OUT:-$scratch/console.txt}
    shift 2
    (cd "$dir" && "$runstat" "$scratch/stat" "$@" >"$out" 2>"$scratch/stderr.txt") ||
        {
            cat "$scratch/stderr.txt" >&2
            die "failed in $dir: $*"
        }
    read -r seconds kib _ cpu <"$scratch/stat"
    echo "$seconds $kib ${cpu:-0}" >>"$figures"
}

median() { awk '{print $1}' "$1" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
peak_kib() { awk 'BEGIN {m=0} $2>m {m=$2} END {print m}' "$@"; }

evict() {
    "$readfloor" --evict "$1" >"$scratch/evict.txt" || die "eviction failed in $1"
    awk '{print $(NF-3)}' "$scratch/evict.txt" >>"$scratch/still_cached"
}

# The recordings of a night in the detector's order (path bytes).
recordings_of() { (cd "$1" && LC_ALL=C ls -1 -- *.ser); }

# The warm cases begin from the night dropped from the page cache and read in order, as a copy
# of the night or a first look through it leaves the cache (in huge pages where the file system
# makes them, and the detector examines such frames in place): otherwise they would measure what
# the cases before them left, and the detector's own reading of a cold night leaves pages of
# 4 KB (the advice reads in those), where the frames are read instead.
warm_up() {
    local f
    "$readfloor" --evict "$1" >/dev/null || die "eviction failed in $1"
    while IFS= read -r f; do cat -- "$1/$f" >/dev/null; done < <(recordings_of "$1")
    timed "$scratch/warmup" "$1" "${floor_cmd[@]}"
}

# ---- outputs ----

outputs=(console.txt detect.csv detect.png detect.mp4 detect2.mp4)

# The outputs of the last detector run in a directory, the videos byte for byte and, to tell
# what differs when they do, their decoded frame counts.
snapshot_outputs() {
    local dir=$1 into=$2
    rm -rf "$into"
    mkdir -p "$into"
    cp "$scratch/console.txt" "$into/console.txt"
    for f in detect.csv detect.png detect.mp4 detect2.mp4; do
        [[ -f $dir/$f ]] && cp "$dir/$f" "$into/$f"
    done
    (cd "$dir" && "$videoframes" detect.mp4 detect2.mp4) >"$into/videos.txt"
}

compare_outputs() {
    local kase=$1 label=$2 dir=$3
    local snap=$data/outputs/$kase/${label// /_} ref=$data/reference/$kase
    snapshot_outputs "$dir" "$snap"
    local differ=()
    for f in "${outputs[@]}"; do
        if [[ -f $ref/$f || -f $snap/$f ]]; then
            cmp -s "$ref/$f" "$snap/$f" 2>/dev/null || differ+=("$f")
        fi
    done
    if ((${#differ[@]} == 0)); then
        printf '  outputs %-30s SAME as the reference\n' "$kase, $label:"
    else
        printf '  outputs %-30s DIFFERENT: %s (kept in %s)\n' "$kase, $label:" "${differ[*]}" "$snap"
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
            cmake --build "$dst/build" -j"$(jobs_for_build)" --target meteordetect \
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

detected_frames() { echo $(($(wc -l <"$1/detect.csv") - 1)); }

# ---- the measured cases ----

# One round of a night: the two floors, the empty night and the detector (last, so that its
# console is the one compared), each evicted first when cold. Figures go to $scratch/<night>_<temperature>_<what>.
measure_round() {
    local night=$1 temp=$2 dir=$3 prefix=$scratch/$1_$2
    local files
    mapfile -t files < <(recordings_of "$dir")
    [[ $temp == cold ]] && evict "$dir"
    TIMED_OUT=/dev/null timed "${prefix}_cat" "$dir" cat -- "${files[@]}"
    [[ $temp == cold ]] && evict "$dir"
    timed "${prefix}_floor" "$dir" "${floor_cmd[@]}"
    timed "${prefix}_empty" "$empty_dir" "${detect_cmd[@]}"
    if [[ -n $before_rev ]]; then
        timed "${prefix}_before_empty" "$empty_dir" "${before_cmd[@]}"
        [[ $temp == cold ]] && evict "$dir"
        timed "${prefix}_before" "$dir" "${before_cmd[@]}"
    fi
    [[ $temp == cold ]] && evict "$dir"
    timed "${prefix}_detect" "$dir" "${detect_cmd[@]}"
}

measure_night() {
    local night=$1 kase=$2 dir=$3
    echo "  measuring the $night night, warm and cold ($runs rounds each) ..."
    warm_up "$dir"
    timed "$scratch/warmup" "$dir" "${detect_cmd[@]}"
    for ((i = 0; i < runs; i++)); do measure_round "$night" warm "$dir"; done
    compare_outputs "$kase" "warm" "$dir"
    for ((i = 0; i < runs; i++)); do measure_round "$night" cold "$dir"; done
    compare_outputs "$kase" "cold" "$dir"
}

measure_workers() {
    local night=$1 kase=$2 dir=$3
    echo "  measuring the $night night by workers ($worker_runs runs each, warm and cold) ..."
    for temp in warm cold; do
        [[ $temp == warm ]] && warm_up "$dir"
        for w in $worker_counts; do
            for ((i = 0; i < worker_runs; i++)); do
                if [[ -n $before_rev ]]; then
                    [[ $temp == cold ]] && evict "$dir"
                    OMP_NUM_THREADS=$w timed "$scratch/${night}_${temp}_before_w$w" "$dir" "${before_cmd[@]}"
                fi
                [[ $temp == cold ]] && evict "$dir"
                OMP_NUM_THREADS=$w timed "$scratch/${night}_${temp}_w$w" "$dir" "${detect_cmd[@]}"
            done
            compare_outputs "$kase" "$w workers $temp" "$dir"
        done
    done
}

# The progress line's cost: the usual night, warm, with standard error on a pseudo-terminal
# (util-linux script; the console still goes to a file) in turn with the same run under script
# with standard error redirected, so that both carry script's own start.
measure_terminal() {
    local dir=$1 quoted console plain errors
    printf -v quoted '%q ' "${detect_cmd[@]}"
    printf -v console '%q' "$scratch/terminal_console.txt"
    printf -v plain '%q' "$scratch/plain_console.txt"
    printf -v errors '%q' "$scratch/plain_errors.txt"
    local terminal_cmd=(script -qec "exec $quoted>$console" /dev/null)
    local plain_cmd=(script -qec "exec $quoted>$plain 2>$errors" /dev/null)
    echo "  measuring the usual night with the progress line on a terminal ($runs rounds, warm) ..."
    TIMED_OUT=/dev/null timed "$scratch/warmup" "$dir" "${terminal_cmd[@]}"
    for ((i = 0; i < runs; i++)); do
        TIMED_OUT=/dev/null timed "$scratch/terminal_plain" "$dir" "${plain_cmd[@]}"
        TIMED_OUT=$scratch/terminal.txt timed "$scratch/terminal_shown" "$dir" "${terminal_cmd[@]}"
    done
    if ! cmp -s "$scratch/plain_console.txt" "$scratch/terminal_console.txt"; then
        echo "  outputs on a terminal:             DIFFERENT console"
        outputs_differ=1
    fi
    terminal_draws=$(tr '\r' '\n' <"$scratch/terminal.txt" | grep -c '^recording ' || true)
}

measure_memory() {
    local kase=$1 dir=$2
    timed "$scratch/warmup" "$dir" "${detect_cmd[@]}"
    for ((i = 0; i < worker_runs; i++)); do timed "$scratch/mem_$kase" "$dir" "${detect_cmd[@]}"; done
    compare_outputs "$kase" "memory" "$dir"
}

# ---- the sweep over core counts, quiet and busy ----

# The processors this process may run on, one number a line.
allowed_cpus() {
    awk '/^Cpus_allowed_list/ {n = split($2, parts, ",");
        for (i = 1; i <= n; i++) {m = split(parts[i], r, "-"); for (c = r[1]; c <= r[m]; c++) print c}}' /proc/self/status
}

# One busy process per processor of the list (comma-separated), each on its own.
start_busy() {
    local c
    for c in ${1//,/ }; do
        taskset -c "$c" bash -c 'while :; do :; done' &
        busy_pids+=($!)
    done
}

cpu_median() { awk '{print $3}' "$1" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# One round of the sweep on a processor list: floor, start-up and detector (and the detector
# before), each evicted first when cold.
sweep_round() {
    local night=$1 dir=$2 cpus=$3 prefix=$4 temp=$5
    [[ $temp == cold ]] && evict "$dir"
    timed "${prefix}_floor" "$dir" taskset -c "$cpus" "${floor_cmd[@]}"
    timed "${prefix}_empty" "$empty_dir" taskset -c "$cpus" "${detect_cmd[@]}"
    if [[ -n $before_rev ]]; then
        timed "${prefix}_before_empty" "$empty_dir" taskset -c "$cpus" "${before_cmd[@]}"
        [[ $temp == cold ]] && evict "$dir"
        timed "${prefix}_before" "$dir" taskset -c "$cpus" "${before_cmd[@]}"
    fi
    [[ $temp == cold ]] && evict "$dir"
    timed "${prefix}_detect" "$dir" taskset -c "$cpus" "${detect_cmd[@]}"
}

sweep_cases=()
sweep_counts=
measure_sweep() {
    local all n cpus load temp night dir kase prefix
    mapfile -t all < <(allowed_cpus)
    for n in 2 4 ${#all[@]}; do
        ((n <= ${#all[@]})) || continue
        [[ " ${sweep_counts:-} " == *" $n "* ]] && continue
        sweep_counts+=" $n"
        cpus=$(IFS=,; echo "${all[*]:0:n}")
        for load in quiet busy; do
            [[ $load == busy ]] && start_busy "$cpus"
            for night in usual dense; do
                dir=$usual_dir kase=$usual_case
                [[ $night == dense ]] && dir=$dense_dir kase=$dense_case
                for temp in warm cold; do
                    # The dense night is measured warm and quiet only, against the usual one.
                    [[ $night == dense && ($temp == cold || $load == busy) ]] && continue
                    echo "  sweep: $night night, $n cores, $load, $temp ($runs rounds) ..."
                    prefix=$scratch/sweep_${night}_${n}_${load}_${temp}
                    [[ $temp == warm ]] && warm_up "$dir"
                    for ((i = 0; i < runs; i++)); do sweep_round "$night" "$dir" "$cpus" "$prefix" "$temp"; done
                    compare_outputs "$kase" "$n cores $load $temp" "$dir"
                    sweep_cases+=("$night $n $load $temp")
                done
            done
            [[ $load == busy ]] && stop_busy
        done
    done
}

# Seconds of the detector without its start-up; processor milliseconds per frame likewise.
net_wall() { minus "$(median "$1_$2")" "$(median "$1_$3")"; }
net_cpu_per_frame() {
    awk -v a="$(cpu_median "$1_$2")" -v b="$(cpu_median "$1_$3")" -v f="$total_frames" \
        'BEGIN {printf "%.2f", (a-b)/f*1000}'
}

report_sweep() {
    local c night n load temp p after before
    echo
    echo "the sweep: $total_frames frames, median of $runs rounds; wall seconds without the start-up," \
        "/ the frame-by-frame floor, and processor ms per frame (user + system, start-up taken off):"
    printf '  %-6s %-5s %-6s %-5s %8s %7s %7s %8s' night cores load temp floor after ratio "cpu ms"
    [[ -n $before_rev ]] && printf ' %7s %7s %8s %8s' before ratio "cpu ms" "aft/bef"
    printf '\n'
    for c in "${sweep_cases[@]}"; do
        read -r night n load temp <<<"$c"
        p=$scratch/sweep_${night}_${n}_${load}_${temp}
        after=$(net_wall "$p" detect empty)
        printf '  %-6s %-5s %-6s %-5s %8s %7s %7s %8s' "$night" "$n" "$load" "$temp" \
            "$(fmt "$(median "${p}_floor")")" "$after" "$(ratio "$after" "$(median "${p}_floor")")" \
            "$(net_cpu_per_frame "$p" detect empty)"
        if [[ -n $before_rev ]]; then
            before=$(net_wall "$p" before before_empty)
            printf ' %7s %7s %8s %8s' "$before" "$(ratio "$before" "$(median "${p}_floor")")" \
                "$(net_cpu_per_frame "$p" before before_empty)" "$(ratio "$(median "${p}_detect")" "$(median "${p}_before")")"
        fi
        printf '\n'
    done
    echo "  targets (warm usual night / floor: 2 cores 2.0, 4 cores 1.3, all 1.1; dense <= 1.5 x usual;"
    echo "  busy <= 2.5 x quiet; cold not slower than before; processor time per frame <= half of before):"
    for n in $sweep_counts; do
        local target=1.1 q b d
        ((n == 2)) && target=2.0
        ((n == 4)) && target=1.3
        p=$scratch/sweep_usual_${n}
        q=$(net_wall "${p}_quiet_warm" detect empty)
        b=$(net_wall "${p}_busy_warm" detect empty)
        d=$(net_wall "$scratch/sweep_dense_${n}_quiet_warm" detect empty)
        local r
        r=$(ratio "$q" "$(median "${p}_quiet_warm_floor")")
        echo "  $n cores: warm / floor $r ($(verdict "$r" "$target")); dense / usual $(ratio "$d" "$q")" \
            "($(verdict "$(ratio "$d" "$q")" 1.5)); busy / quiet $(ratio "$b" "$q") ($(verdict "$(ratio "$b" "$q")" 2.5))"
        if [[ -n $before_rev ]]; then
            local ca cb
            ca=$(net_cpu_per_frame "${p}_quiet_warm" detect empty)
            cb=$(net_cpu_per_frame "${p}_quiet_warm" before before_empty)
            r=$(ratio "$(net_wall "${p}_quiet_cold" detect empty)" "$(net_wall "${p}_quiet_cold" before before_empty)")
            echo "    cold after / before $r ($(verdict "$r" 1.05)); processor time per frame after / before" \
                "$(ratio "$ca" "$cb") ($(verdict "$(ratio "$ca" "$cb")" 0.5))"
        fi
    done
}

# ---- report ----

fmt() { awk -v v="$1" 'BEGIN {printf "%.3f", v}'; }
gbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.2f", b/s/1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a-b}'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
verdict() { within "$1" "$2" && echo "meets" || echo "MISSES"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k/1024}'; }

row() { printf '  %-34s %9s %9s\n' "$@"; }

report_night() {
    local night=$1 dets=$2 cold_target=$3 warm_target=$4 p=$scratch/$1
    local cw cc fw fc dw dc ew ec nw nc
    cw=$(median "${p}_warm_cat") cc=$(median "${p}_cold_cat")
    fw=$(median "${p}_warm_floor") fc=$(median "${p}_cold_floor")
    dw=$(median "${p}_warm_detect") dc=$(median "${p}_cold_detect")
    ew=$(median "${p}_warm_empty") ec=$(median "${p}_cold_empty")
    nw=$(minus "$dw" "$ew") nc=$(minus "$dc" "$ec")
    echo
    echo "the $night night: $total_frames frames ($(gbps "$total_bytes" 1) GB) in $recordings recordings," \
        "$dets detected frames; median of $runs rounds, $omp_workers workers, $cores_here cores:"
    row "" "warm s" "cold s"
    row "cat of the recordings" "$(fmt "$cw")" "$(fmt "$cc")"
    row "frame-by-frame floor" "$(fmt "$fw")" "$(fmt "$fc")"
    row "detector" "$(fmt "$dw")" "$(fmt "$dc")"
    row "empty night (start-up)" "$(fmt "$ew")" "$(fmt "$ec")"
    row "detector minus start-up" "$nw" "$nc"
    row "  / cat floor" "$(ratio "$nw" "$cw")" "$(ratio "$nc" "$cc")"
    row "  / frame-by-frame floor" "$(ratio "$nw" "$fw")" "$(ratio "$nc" "$fc")"
    if [[ -n $before_rev ]]; then
        local bw bc bew bec
        bw=$(median "${p}_warm_before") bc=$(median "${p}_cold_before")
        bew=$(median "${p}_warm_before_empty") bec=$(median "${p}_cold_before_empty")
        row "detector of $before_sha (before)" "$(fmt "$bw")" "$(fmt "$bc")"
        row "  its empty night" "$(fmt "$bew")" "$(fmt "$bec")"
        row "  minus start-up / cat floor" "$(ratio "$(minus "$bw" "$bew")" "$cw")" \
            "$(ratio "$(minus "$bc" "$bec")" "$cc")"
        row "  minus start-up / frame floor" "$(ratio "$(minus "$bw" "$bew")" "$fw")" \
            "$(ratio "$(minus "$bc" "$bec")" "$fc")"
        row "after / before" "$(ratio "$dw" "$bw")" "$(ratio "$dc" "$bc")"
    fi
    row "cat floor, GB/s" "$(gbps "$total_bytes" "$cw")" "$(gbps "$total_bytes" "$cc")"
    echo "  cold, (detector - start-up) / cat floor: $(ratio "$nc" "$cc")" \
        "(target at most $cold_target: $(verdict "$(ratio "$nc" "$cc")" "$cold_target"))"
    echo "  warm, (detector - start-up) / frame-by-frame floor: $(ratio "$nw" "$fw")" \
        "(target at most $warm_target: $(verdict "$(ratio "$nw" "$fw")" "$warm_target"))"
}

# More workers are "slower" when their median exceeds that of fewer workers by more than 5 %
# (the spread between runs on a quiet machine).
report_workers() {
    local night=$1 temp
    echo
    echo "the $night night by workers (OMP_NUM_THREADS), median of $worker_runs runs, $cores_here cores:"
    if [[ -n $before_rev ]]; then
        printf '  %-8s %9s %9s %13s %13s\n' "workers" "warm s" "cold s" "before warm" "before cold"
    else
        printf '  %-8s %9s %9s\n' "workers" "warm s" "cold s"
    fi
    for w in $worker_counts; do
        printf '  %-8s %9s %9s' "$w" "$(fmt "$(median "$scratch/${night}_warm_w$w")")" \
            "$(fmt "$(median "$scratch/${night}_cold_w$w")")"
        [[ -n $before_rev ]] && printf ' %13s %13s' "$(fmt "$(median "$scratch/${night}_warm_before_w$w")")" \
            "$(fmt "$(median "$scratch/${night}_cold_before_w$w")")"
        printf '\n'
    done
    for temp in warm cold; do
        local best= slower=
        for w in $worker_counts; do
            local s
            s=$(median "$scratch/${night}_${temp}_w$w")
            [[ -n $best ]] && ! within "$s" "$(awk -v b="$best" 'BEGIN {print b*1.05}')" &&
                slower+=" $w"
            [[ -z $best ]] || within "$s" "$best" || continue
            best=$s
        done
        if [[ -z $slower ]]; then
            echo "  $temp: more workers never slower than fewer (within 5 %): meets"
        else
            echo "  $temp: slower than fewer workers with:$slower: MISSES"
        fi
    done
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

size=${width}x${height}
usual_case=usual_${size}_${recordings}x${frames}
dense_case=dense_${size}_${recordings}x${frames}_${meteors}
busy_case=busy_${size}_${recordings}x${frames}_$((4 * meteors))
long_case=long_${size}_1x$((2 * frames))
empty_case=empty_${size}
usual_dir=$data/$usual_case
dense_dir=$data/$dense_case
busy_dir=$data/$busy_case
long_dir=$data/$long_case
empty_dir=$data/$empty_case
ensure_night "$usual_dir" "$recordings" "$frames" 1 1
ensure_night "$dense_dir" "$recordings" "$frames" "$meteors" 3
ensure_night "$busy_dir" "$recordings" "$frames" $((4 * meteors)) 5
ensure_night "$long_dir" 1 $((2 * frames)) 1 2
ensure_empty_night "$empty_dir" "$usual_dir"

floor_cmd=("$readfloor" "$width" "$height" .)
detect_cmd=("$detector" "$width" "$height" .)
if [[ -n $before_rev ]]; then
    before_sha=$(git -C "$repo" rev-parse --short "$before_rev^{commit}") || die "no revision $before_rev"
    before_cmd=("$(reference_detector "$before_rev")" "$width" "$height" .)
fi
frame_bytes=$((width * height * 2))
cores_all=$(nproc --all)
cores_here=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
omp_workers=$("$runstat" --workers)
worker_counts=$(printf '%s\n' 1 2 4 "$cores_here" | awk '!seen[$1]++ && $1 <= '"$cores_here")
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

echo
echo "whole-run benchmark: nights of $recordings x $frames frames of $size" \
    "($(du -sh "$usual_dir" | cut -f1) each on disk)"
echo "  cores: $cores_all on this machine, $cores_here available to this process;" \
    "the detector runs with $omp_workers workers (one a processor${OMP_NUM_THREADS:+, OMP_NUM_THREADS=$OMP_NUM_THREADS})"
echo "  detector of the working tree at $(git -C "$repo" describe --always --dirty)"
echo "  load average at start: $start_load"
awk -v l="${start_load%% *}" 'BEGIN {exit !(l > 1)}' &&
    echo "  WARNING: the machine is busy; the figures with many workers suffer most"
outputs_differ=0
for kase in "$usual_case:$usual_dir" "$dense_case:$dense_dir" "$busy_case:$busy_dir" \
    "$long_case:$long_dir" "$empty_case:$empty_dir"; do
    ensure_reference "${kase%%:*}" "${kase#*:}"
done

# Both nights have the same size; the frame count comes from the floor.
timed "$scratch/warmup" "$usual_dir" "${floor_cmd[@]}"
total_frames=$(awk '{print $1}' "$scratch/console.txt")
total_bytes=$((total_frames * frame_bytes))

timed "$scratch/warmup" "$empty_dir" "${detect_cmd[@]}"
compare_outputs "$empty_case" "start-up" "$empty_dir"
if ((sweep_only)); then
    measure_sweep
    report_sweep
    echo
    echo "  load average at end: $(cut -d' ' -f1-3 /proc/loadavg) (at start: $start_load);" \
        "benchmark took $(($(date +%s) - started)) s"
    ((outputs_differ)) && { echo "outputs: DIFFERENT from the reference in at least one case (see above)"; exit 3; }
    echo "outputs: SAME as the reference in every case"
    exit 0
fi
measure_night usual "$usual_case" "$usual_dir"
usual_dets=$(detected_frames "$usual_dir")
measure_night dense "$dense_case" "$dense_dir"
dense_dets=$(detected_frames "$dense_dir")
measure_workers usual "$usual_case" "$usual_dir"
measure_workers dense "$dense_case" "$dense_dir"
measure_terminal "$usual_dir"
echo "  measuring peak memory ($worker_runs runs each, warm) ..."
measure_memory "$long_case" "$long_dir"
measure_memory "$busy_case" "$busy_dir"
busy_dets=$(detected_frames "$busy_dir")

report_night usual "$usual_dets" 1.1 1.3
report_night dense "$dense_dets" 1.3 2

echo
echo "a detected frame's cost to the run ((dense - usual) / $((dense_dets - usual_dets)) more detected frames):"
per_detection() {
    awk -v d="$(median "$scratch/dense_$1")" -v u="$(median "$scratch/usual_$1")" \
        -v n=$((dense_dets - usual_dets)) 'BEGIN {printf "%.1f", (n > 0 ? (d-u)/n*1000 : 0)}'
}
for temp in warm cold; do
    echo "  $temp: $(per_detection "${temp}_detect") ms per detected frame" \
        "${before_rev:+(before: $(per_detection "${temp}_before") ms) }(target: the frame path waits at most 2 ms)"
done

report_workers usual
report_workers dense

echo
echo "the progress line on a terminal (usual night, warm, both runs under script, median of $runs rounds in turn," \
    "$omp_workers workers on $cores_all cores):"
printf '  %-34s %9s\n' "standard error redirected" "$(fmt "$(median "$scratch/terminal_plain")") s" \
    "standard error on a terminal" "$(fmt "$(median "$scratch/terminal_shown")") s"
echo "  terminal / redirected: $(ratio "$(median "$scratch/terminal_shown")" "$(median "$scratch/terminal_plain")")" \
    "($terminal_draws drawings of the line in the last run)"

echo
echo "peak resident memory of the detector (target at most 260 MiB, flat):"
peak_usual=$(peak_kib "$scratch"/usual_*_detect)
peak_dense=$(peak_kib "$scratch"/dense_*_detect)
peak_long=$(peak_kib "$scratch/mem_$long_case")
peak_busy=$(peak_kib "$scratch/mem_$busy_case")
peak_empty=$(peak_kib "$scratch"/*_empty)
printf '  %-52s %8s MiB\n' "empty night (start-up)" "$(mib "$peak_empty")" \
    "usual night, recordings of $frames frames" "$(mib "$peak_usual")" \
    "one recording of $((2 * frames)) frames" "$(mib "$peak_long")" \
    "dense night, $dense_dets detected frames" "$(mib "$peak_dense")" \
    "busy night, $busy_dets detected frames" "$(mib "$peak_busy")"
highest=$(printf '%s\n' "$peak_usual" "$peak_dense" | sort -g | tail -1)
echo "  both benchmark nights: $(mib "$highest") MiB ($(verdict "$(mib "$highest")" 260))"
echo "  growth with the recording's length: $(awk -v a="$peak_long" -v b="$peak_usual" 'BEGIN {printf "%+.1f", (a-b)/1024}') MiB;" \
    "with the detections (busy - dense): $(awk -v a="$peak_busy" -v b="$peak_dense" 'BEGIN {printf "%+.1f", (a-b)/1024}') MiB"

echo
still=$(awk 'BEGIN {m=0} $1>m {m=$1} END {print m}' "$scratch/still_cached")
echo "  eviction: at most $still MiB of the recordings stayed cached after an eviction"
echo "  load average at end: $(cut -d' ' -f1-3 /proc/loadavg) (at start: $start_load);" \
    "benchmark took $(($(date +%s) - started)) s"
if ((outputs_differ)); then
    echo "outputs: DIFFERENT from the reference in at least one case (see above)"
    exit 3
fi
echo "outputs: SAME as the reference in every case"
