#!/usr/bin/env bash
# How well the detectors find meteors, side by side: the classic detector and the adaptive one
# (when the detector takes --detector adaptive) on realistic generated nights (skygen real, 8-bit
# and one at 16 bits) and on a real station's night converted from its capture blocks. Per night
# and detector: the hours recorded, the meteors of the truth, found, missed (with why), false
# meteors (with what the truth has there), split meteors, the run time; then the sums against the
# targets.
#
#   bash bench/detection_quality.sh [--build DIR] [--data DIR] [--realsky DIR] [--nights N]
#                                   [--recordings R] [--no-real] [--detector PATH]
#                                   [--hours H] [--hours-16 H] [--jobs J]
#
# --build: the build with meteordetect, skygen, realsky_convert and quality_match (default
# build/release). --data: where the nights are made and kept between runs (default
# bench-data/quality, outside version control). --realsky: the real night's capture blocks, or a
# folder above them (default ../shared/realsky beside the repository). --nights: generated
# nights of 8 bits (default 3, seeds 1 to N; the first again at 16 bits). --recordings: of 256
# frames (10.24 s) each in a generated night (default 4); more narrow the false meteors an hour,
# which one false meteor in the default 0.08 hours moves by 12.6. --no-real: generated nights
# only. --detector: the meteordetect to measure (default the one of --build), such as a
# branch's build beside the benchmark's tools.
#
# --hours H: the long measurement instead of the generated nights: H hours of 8-bit skies
# (skygen real, recordings of 256 frames, seeds from 1001), made, examined by both detectors and
# deleted a batch of 16 recordings (3.8 GB) at a time, and reported per hour of recording (a row
# each, then its false meteors with what they were, its splits, its misses), with the real night
# beside them. --hours-16: hours of 16-bit skies measured the same way (batches of 8 recordings,
# seeds from 5001; default a quarter of --hours). --jobs: batches at once (default 3; each holds
# its 3.8 GB on disk while it is measured, and its detector runs take OMP_NUM_THREADS, default 4).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/release
data=$repo/bench-data/quality
common=$(cd "$(git -C "$repo" rev-parse --git-common-dir)/.." && pwd)
realsky=$common/../shared/realsky
nights=3
recordings=4
real=1
detector=
hours=0
hours16=
jobs=3

die() {
    echo "detection_quality: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --data) data=$2; shift 2 ;;
        --realsky) realsky=$2; shift 2 ;;
        --nights) nights=$2; shift 2 ;;
        --recordings) recordings=$2; shift 2 ;;
        --no-real) real=0; shift ;;
        --detector) detector=$2; shift 2 ;;
        --hours) hours=$2; shift 2 ;;
        --hours-16) hours16=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) die "unknown argument '$1' (--help shows the usage)" ;;
    esac
done
[[ $nights =~ ^[0-9]+$ ]] || die "--nights needs a whole number, not '$nights'"
[[ $recordings =~ ^[1-9][0-9]*$ ]] || die "--recordings needs a whole number above 0, not '$recordings'"
[[ $hours =~ ^[0-9]*\.?[0-9]+$ ]] || die "--hours needs a number of hours, not '$hours'"
hours16=${hours16:-$(awk -v h="$hours" 'BEGIN { print h / 4 }')}
[[ $hours16 =~ ^[0-9]*\.?[0-9]+$ ]] || die "--hours-16 needs a number of hours, not '$hours16'"
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a whole number above 0, not '$jobs'"
long=$(awk -v a="$hours" -v b="$hours16" 'BEGIN { print (a + b > 0) ? 1 : 0 }')

detector=${detector:-$build/meteordetect}
skygen=$build/skygen
convert=$build/bench/realsky_convert
match=$build/bench/quality_match
for program in "$detector" "$skygen" "$convert" "$match"; do
    [ -x "$program" ] || die "$program is missing: build first (cmake --build --preset release)"
done
mkdir -p "$data"
results=$data/results
rm -rf "$results"
mkdir -p "$results"
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
started=$(date +%s.%N)

# A night is made again only when the command or the program that made it changed.
made() {  # <dir> <stamp>
    [ -f "$1/.made-by" ] && [ "$(cat "$1/.made-by")" = "$2" ]
}
stamp() {  # <program> <arguments...>
    echo "$(md5sum < "$1" | cut -c1-32) ${*:2}"
}

# Whether the detector on this revision takes the adaptive detector.
probe=$data/probe
rm -rf "$probe"
"$skygen" real "$probe" --width 64 --height 64 --frames 4 --recordings 1 --meteors 0 >/dev/null
detectors=(classic)
if "$detector" --detector adaptive 64 64 "$probe" >"$results/probe.log" 2>&1 &&
    ! grep -q '^usage' "$results/probe.log"; then
    detectors+=(adaptive)
else
    echo "The detector does not take --detector adaptive yet: measuring the classic detector only."
fi
rm -rf "$probe"

night_dirs=()
night_names=()
add_sky() {  # <name> <skygen real arguments...>
    local dir=$data/$1 s
    s=$(stamp "$skygen" real "${@:2}")
    if ! made "$dir" "$s"; then
        rm -rf "$dir"
        echo "making $1: skygen real ${*:2}"
        "$skygen" real "$dir" "${@:2}" >/dev/null
        echo "$s" > "$dir/.made-by"
    fi
    night_dirs+=("$dir")
    night_names+=("$1")
}
# The long measurement makes its skies batch by batch below, in place of these nights.
[ "$long" = 1 ] && nights=0
for ((seed = 1; seed <= nights; seed++)); do
    add_sky "sky-$seed" --seed "$seed" --recordings "$recordings"
done
[ "$nights" -ge 1 ] && add_sky "sky-1-16bit" --seed 1 --recordings "$recordings" --depth 16

if [ "$real" = 1 ]; then
    blocks=$(find "$realsky" -maxdepth 2 -name 'FF_*.fits*' -printf '%h\n' 2>/dev/null | sort -u | head -1)
    [ -n "$blocks" ] || die "no capture blocks (FF_*.fits.xz) in or below $realsky (--realsky DIR, or --no-real)"
    for variant in "" --noiseless; do
        name=realsky${variant:+-noiseless}
        dir=$data/$name
        s=$(stamp "$convert" "$blocks" $variant)
        if ! made "$dir" "$s"; then
            rm -rf "$dir"
            echo "converting $blocks into $dir ${variant}"
            OMP_NUM_THREADS=${OMP_NUM_THREADS:-6} "$convert" $variant "$blocks" "$dir" >/dev/null
            echo "$s" > "$dir/.made-by"
        fi
        night_dirs+=("$dir")
        night_names+=("$name")
    done
fi

# The frame size of a night, from its first recording's header.
size_of() {
    local first
    first=$(find "$1" -maxdepth 1 -name '*.ser' | sort | head -1)
    od -An -t d4 -j 26 -N 8 "$first" | awk '{print $1, $2}'
}

cases=()
times=()
for i in "${!night_dirs[@]}"; do
    dir=${night_dirs[$i]}
    name=${night_names[$i]}
    read -r width height < <(size_of "$dir")
    for det in "${detectors[@]}"; do
        option=()
        [ "$det" = adaptive ] && option=(--detector adaptive)
        rm -f "$dir/meteors.csv"
        t0=$(date +%s.%N)
        status=0
        "$detector" "${option[@]}" "$width" "$height" "$dir" >"$results/$name.$det.log" 2>&1 || status=$?
        t1=$(date +%s.%N)
        seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
        note=""
        [ $status = 0 ] || note=" (exit status $status, see $results/$name.$det.log)"
        times+=("$(printf '%-22s %-9s %6s s%s' "$name" "$det" "$seconds" "$note")")
        if [ $status != 0 ]; then
            cases+=(--case "$name" "$det" "$dir/truth.csv" -)
            continue
        fi
        # No meteor: no table.
        if [ -f "$dir/meteors.csv" ]; then
            cp "$dir/meteors.csv" "$results/$name.$det.meteors.csv"
        else
            echo '"Meteor No"' > "$results/$name.$det.meteors.csv"
        fi
        cases+=(--case "$name" "$det" "$dir/truth.csv" "$results/$name.$det.meteors.csv")
    done
done

# The long measurement: batches of generated recordings made, examined by each detector and
# deleted, so that an hour of them (83 GB at 8 bits) never lies on the disk at once; only their
# truths, tables and console logs are kept. The recordings are renamed for their batch, so that
# the tables of an hour can be read together.
long_frames=256
long_width=1280
long_height=720
run_batch() {  # <label> <seed> <recordings> <depth>
    local label=$1 dir=$data/long/$1 out=$results/long/$1 det f
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! "$skygen" real "$dir" --seed "$2" --recordings "$3" --depth "$4" --frames "$long_frames" \
        --width "$long_width" --height "$long_height" >"$out.skygen.log" 2>&1; then
        echo "skygen failed" >"$out.failed"
        rm -rf "$dir"
        return
    fi
    for f in "$dir"/*.ser; do mv "$f" "$dir/$label-${f##*/}"; done
    sed "2,\$ s/^\([^,]*\),/\1,$label-/" "$dir/truth.csv" >"$out.truth.csv"
    for det in "${detectors[@]}"; do
        option=()
        [ "$det" = adaptive ] && option=(--detector adaptive)
        rm -f "$dir/meteors.csv"
        if "$detector" "${option[@]}" "$long_width" "$long_height" "$dir" >"$out.$det.log" 2>&1; then
            if [ -f "$dir/meteors.csv" ]; then
                cp "$dir/meteors.csv" "$out.$det.meteors.csv"
            else
                echo '"Meteor No"' >"$out.$det.meteors.csv"
            fi
        else
            echo "$det failed (see $out.$det.log)" >>"$out.failed"
        fi
    done
    rm -rf "$dir"
    echo "  $label measured"
}

# An hour's case: the truths and tables of its batches together (one title line each).
hour_case() {  # <name> <batch labels...>
    local name=$1 det b part=$results/long/$1 failed=0
    shift
    echo 'Kind,Recording,First Frame,Last Frame,Start x,Start y,End x,End y,Magnitude,Seconds,Note' \
        >"$part.truth.csv"
    for b in "$@"; do
        if [ -f "$results/long/$b.failed" ]; then
            failed=1
        else
            sed 1d "$results/long/$b.truth.csv" >>"$part.truth.csv"
        fi
    done
    for det in "${detectors[@]}"; do
        if [ $failed = 1 ]; then
            cases+=(--case "$name" "$det" "$part.truth.csv" -)
            continue
        fi
        { echo '"Meteor No"'; for b in "$@"; do sed 1d "$results/long/$b.$det.meteors.csv"; done; } \
            >"$part.$det.meteors.csv"
        cases+=(--case "$name" "$det" "$part.truth.csv" "$part.$det.meteors.csv")
    done
}

# Hours of one depth: batches of `per_batch` recordings, seeds from `first_seed`, grouped by hour.
measure_hours() {  # <hours> <depth> <recordings a batch> <first seed>
    local hours=$1 depth=$2 per_batch=$3 seed=$4 batch_seconds batches per_hour i h labels=()
    batch_seconds=$(awk -v n="$per_batch" -v f="$long_frames" 'BEGIN { print n * f / 25 }')
    batches=$(awk -v h="$hours" -v s="$batch_seconds" 'BEGIN { n = h * 3600 / s; print (n == int(n)) ? n : int(n) + 1 }')
    per_hour=$(awk -v s="$batch_seconds" 'BEGIN { printf "%d", 3600 / s + 0.5 }')
    [ "$batches" -gt 0 ] || return 0
    echo "measuring $hours hours of ${depth}-bit skies: $batches batches of $per_batch recordings, $jobs at once"
    for ((i = 0; i < batches; i++)); do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        labels+=("b${depth}-$((seed + i))")
        run_batch "b${depth}-$((seed + i))" $((seed + i)) "$per_batch" "$depth" &
    done
    wait
    for ((h = 0; h * per_hour < batches; h++)); do
        hour_case "${depth}-bit-hour-$((h + 1))" "${labels[@]:h * per_hour:per_hour}"
    done
}

if [ "$long" = 1 ]; then
    mkdir -p "$results/long"
    long_started=$(date +%s)
    export OMP_NUM_THREADS=${OMP_NUM_THREADS:-4}
    measure_hours "$hours" 8 16 1001
    measure_hours "$hours16" 16 8 5001
    rmdir "$data/long" 2>/dev/null || true
    long_seconds=$(($(date +%s) - long_started))
fi

# An option the detector takes but does not act on yet leaves the classic outputs.
if [ ${#detectors[@]} = 2 ]; then
    same=1
    for name in "${night_names[@]}"; do
        cmp -s "$results/$name.classic.log" "$results/$name.adaptive.log" &&
            cmp -s "$results/$name.classic.meteors.csv" "$results/$name.adaptive.meteors.csv" ||
            same=0
    done
    [ $same = 1 ] && echo "Note: --detector adaptive gave the classic detector's console and meteors on every" \
        "night: this revision takes the option but has no adaptive detector yet."
fi

echo
echo "Detection quality, $(date -u '+%Y-%m-%d %H:%M UTC'), $detector"
echo "(the benchmark's tree at $(git -C "$repo" describe --always --dirty))"
# nproc --all: the machine's cores, whatever OMP_NUM_THREADS the runs had.
echo "$(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), OMP_WAIT_POLICY=$OMP_WAIT_POLICY${OMP_NUM_THREADS:+, OMP_NUM_THREADS=$OMP_NUM_THREADS}"
echo "A meteor is found when one reported meteor overlaps its frames and both its first and last"
echo "positions lie along its track; mag<3: found of those brighter than +3; false/h: false"
echo "meteors per hour of recording."
echo
# Every miss is in the results; the console shows the first few of each case.
"$match" "${cases[@]}" >"$results/quality.txt"
awk -v file="$results/quality.txt" '
    !/^  / { if (more) printf "  ... and %d more missed (all in %s)\n", more, file; missed = more = 0 }
    /^  missed / && ++missed > 10 { more++; next }
    { print }
    END { if (more) printf "  ... and %d more missed (all in %s)\n", more, file }' "$results/quality.txt"
echo
if [ ${#times[@]} -gt 0 ]; then
    echo "Run times:"
    printf '  %s\n' "${times[@]}"
fi
[ "$long" = 1 ] && echo "The long measurement's batches took $long_seconds s ($jobs at once)."
echo "The whole benchmark took $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }') s;" \
    "tables and console logs in $results."
