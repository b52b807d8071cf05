#!/usr/bin/env bash
# meteornights on generated nights with the real GNU parallel and the real detector: a night that
# fails and one without recordings are reported, then redone alone once mended while the others
# keep their outputs; a run with nothing left to do; a name with blanks, quotes and '$'; a
# mistyped line of the list; the threshold reaching the detector; the summary and exit status.
# Every night's outputs are byte for byte those of the detector run by hand on that night.
#
# usage: nights_test.sh <nights.sh> <meteordetect> <skygen>
set -uo pipefail

nights_sh=$(readlink -f "$1") detector=$(readlink -f "$2") skygen=$(readlink -f "$3")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
width=416 height=304 threshold=0.01
# Workers that wait spin by default, which on a busy machine slows every run down many times.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
# shellcheck source=batch_support.sh
. "$here/batch_support.sh"
make_spy_detector

# The time stamps of a night's outputs: unchanged as long as the night is not run again.
stamps() { (cd "$1" && stat -c '%n %i %y' -- *); }

wrapper() {
    "$nights_sh" "$@" >out 2>&1
    status=$?
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1"
}

expect_line() {
    grep -Fxq -- "$1" out || fail "$2: no line '$1' in the output"
}

show_output_on_failure() {
    ((failures == 0)) || { echo "--- the wrapper's last output:"; cat out; }
}

odd='a night with blanks, '\''single'\'' and "double" quotes and $HOME'
good=(plain "$odd" extra)
make_night plain 1
make_night "$odd" 2
make_night broken 3
make_night night5 5
make_night extra 6
mv extra/night-001.ser extra/NIGHT-001.SER # some cameras name their recordings so
mkdir empty
for i in 0 1 2; do reference_run "${good[i]}" "ref/$i"; done
reference_run broken ref/broken
reference_run night5 ref/night5
mkdir broken/detect.csv # the detector cannot write its log there

printf '%s\n' plain "$odd" broken empty nigth5 >list
export METEORDETECT=$scratch/spy-detector
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
share() { echo $((cores / $1 > 0 ? cores / $1 : 1)); }

# ---- the first run: two nights fail, one has no recordings, one line is mistyped ----
wrapper --jobs 2 $width $height list extra
expect_status 1 "first run"
for i in 0 1 2; do
    same_as_reference "${good[i]}" "ref/$i"
    expect_line "  ${good[i]}: $(meteors_of "ref/$i") meteors" "first run"
done
expect_line "  broken: failed with exit status 1" "first run"
expect_line "  empty: no recordings" "first run"
expect_line "  nigth5: no recordings" "first run"
total=$(($(meteors_of ref/0) + $(meteors_of ref/1) + $(meteors_of ref/2)))
expect_line "meteornights: 3 nights done, 3 failed, $total meteors in all" "first run"
[ "$(workers_of plain)" = "$(share 2)" ] || fail "first run: $(workers_of plain) workers, not $(share 2)"
[ -f list.joblog ] || fail "no job log beside the list"
show_output_on_failure

# ---- mended: only the three failed nights run again ----
for i in 0 1 2; do stamps "${good[i]}" >"stamps$i"; done
rmdir broken/detect.csv
make_night empty 4
reference_run empty ref/empty
printf '%s\n' plain "$odd" broken empty night5 >list
cp list.joblog joblog.before
OMP_NUM_THREADS=1 wrapper $width $height list extra
expect_status 0 "mended run"
at_a_time=$((cores < 6 ? cores : 6))
processors="$cores processors"
((cores > 1)) || processors="1 processor"
expect_line "meteornights: 6 nights, $at_a_time at a time with 1 worker each ($processors)" \
    "mended run, by default one night per processor at a time, never more than the nights"
[ "$(workers_of broken)" = 1 ] || fail "mended run: $(workers_of broken) workers though OMP_NUM_THREADS=1"
for i in 0 1 2; do
    stamps "${good[i]}" | cmp -s - "stamps$i" || fail "'${good[i]}' was run again though it was done"
done
rerun=$(grep -vxFf joblog.before list.joblog | cut -f 1 | sort | tr '\n' ' ')
[ "$rerun" = "3 4 5 " ] || fail "the mended run ran the nights at places $rerun, not 3 4 5"
for night in broken empty night5; do
    same_as_reference $night ref/$night
    expect_line "  $night: $(meteors_of ref/$night) meteors" "mended run"
    total=$((total + $(meteors_of ref/$night)))
done
expect_line "meteornights: 6 nights done, 0 failed, $total meteors in all" "mended run"
show_output_on_failure

# ---- nothing left to do ----
for i in 0 1 2; do stamps "${good[i]}" >"stamps$i"; done
cp list.joblog joblog.before
wrapper --jobs 2 $width $height list extra
expect_status 0 "run with nothing left"
cmp -s list.joblog joblog.before || fail "a run with nothing left to do ran a night"
for i in 0 1 2; do
    stamps "${good[i]}" | cmp -s - "stamps$i" || fail "'${good[i]}' was run again with nothing left to do"
done
expect_line "meteornights: 6 nights done, 0 failed, $total meteors in all" "run with nothing left"
show_output_on_failure

# ---- the threshold reaches the detector, and a new threshold redoes every night ----
reference_run plain ref/plain-threshold $threshold
cmp -s ref/0/files/detect.csv ref/plain-threshold/files/detect.csv &&
    fail "the threshold $threshold changes nothing on this night: choose another"
wrapper --jobs 3 --threshold $threshold $width $height list extra
expect_status 0 "run with a threshold"
same_as_reference plain ref/plain-threshold
[ "$(workers_of plain)" = "$(share 3)" ] || fail "--jobs 3: $(workers_of plain) workers, not $(share 3)"
[ "$(awk -F '\t' 'NR > 1 && $7 == 0' list.joblog | wc -l)" -eq 6 ] ||
    fail "a new threshold did not redo every night"
show_output_on_failure

# ---- a night given alone that does not exist; the exit status tells ----
wrapper $width $height "no such night"
expect_status 1 "a missing night"
expect_line "  no such night: no recordings" "a missing night"
rm -f meteornights.joblog meteornights.joblog.nights
show_output_on_failure

# ---- a wrong command line ----
wrapper --jobs 0 $width $height list
expect_status 1 "--jobs 0"
wrapper $width $height
expect_status 1 "no nights"
wrapper $width $height list ./plain
expect_status 1 "a night listed twice"
grep -q "'./plain' is listed twice" out || fail "a night listed twice is not named"

# ---- the night form: no frame size typed, one night alone, a night interrupted ----
make_night sized 7
reference_run sized ref/sized
wrapper --jobs 4 sized
expect_status 0 "the night form"
expect_line "meteornights: 1 night, 1 at a time with $(share 1) workers each ($processors)" \
    "the night form, never more nights at a time than nights"
expect_line "  sized: $(meteors_of ref/sized) meteors" "the night form"
expect_line "meteornights: 1 night done, 0 failed, $(meteors_of ref/sized) meteors in all" \
    "the night form"
night_form_as_classic
[ "$(tail -n 1 workers)" = "sized	$(share 1)" ] || fail "the night form: the spy saw $(tail -n 1 workers)"
rm -f meteornights.joblog meteornights.joblog.nights
printf '#!/bin/sh\n"%s" "$@" & pid=$!\nkill -TERM $pid\nwait $pid\n' "$detector" >stopped-detector
chmod +x stopped-detector
METEORDETECT=$scratch/stopped-detector wrapper sized
expect_status 1 "an interrupted night"
expect_line "  sized: interrupted by signal 15" "an interrupted night"
rm -f meteornights.joblog meteornights.joblog.nights
wrapper --version
expect_status 0 "--version"
grep -Eq '^meteornights [0-9]+\.[0-9]+\.[0-9]+ \(OpenCV ' out || fail "--version: $(cat out)"
wrapper 640x 480 sized
expect_status 1 "a mistyped width"
grep -q "not '640x'" out || fail "a mistyped width is not named: $(cat out)"
rm -f meteornights.joblog meteornights.joblog.nights
show_output_on_failure

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "meteornights: every case passed"
