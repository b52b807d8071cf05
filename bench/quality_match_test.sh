#!/usr/bin/env bash
# quality_match on small hand-made truths and meteor tables: a meteor found with its tail
# followed further, one split in two, one reported off its track, false meteors named by the
# distractor they were, a detector that could not run, and the sums against the targets.
#
# usage: quality_match_test.sh <quality_match>
set -uo pipefail

match=$(readlink -f "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

cat >"$scratch/truth.csv" <<'EOF'
Kind,Recording,First Frame,Last Frame,Start x,Start y,End x,End y,Magnitude,Seconds,Note
recording,a.ser,0,99,,,,,,4.000000,
recording,b.ser,0,99,,,,,,4.000000,
meteor,a.ser,10,20,100.0,100.0,200.0,100.0,1.00,0.440000,
meteor,a.ser,50,55,300.0,300.0,300.0,350.0,3.50,0.240000,
meteor,b.ser,30,40,400.0,200.0,500.0,300.0,-1.00,0.440000,
aircraft,a.ser,0,99,500.0,500.0,600.0,500.0,,4.000000,strobe every 25 frames
hot sample,b.ser,0,99,50.0,60.0,50.0,60.0,,4.000000,steady
cloud,b.ser,0,99,640.0,360.0,700.0,360.0,,4.000000,lit from below
EOF

header='"Meteor No","Path","First Frame In File","Last Frame In File","Detected Frames","First Date","First Time","Last Date","Last Time","Duration s","First ax","First ay","Last ax","Last ay","Length pix","Direction deg","Speed pix/s","Highest detection pix rate"'
row() {  # <number> <recording> <first> <last> <x0> <y0> <x1> <y1>
    echo "$1,night/$2,$3,$4,1,2024-08-12,22:00:00.000000,2024-08-12,22:00:01.000000,0.4,$5,$6,$7,$8,1,0,1,0.001"
}
{
    echo "$header"
    # The first meteor, its tail followed 4 frames further; the second missed; the third split.
    row 0001 a.ser 10 24 102 101 238 99
    row 0002 b.ser 30 34 401 201 440 240
    row 0003 b.ser 36 40 460 260 499 301
    # False: the aircraft near its place in frame 60, the hot sample, in the cloud's frames far
    # from everything, beside the second meteor off its track.
    row 0004 a.ser 60 60 561 501 561 501
    row 0005 b.ser 70 70 50 60 50 60
    row 0006 b.ser 80 80 900 100 900 100
    row 0007 a.ser 52 53 340 310 340 330
} >"$scratch/meteors.csv"

out=$("$match" --case sky-x classic "$scratch/truth.csv" "$scratch/meteors.csv" \
    --case sky-x adaptive "$scratch/truth.csv" -)

expect() {  # <line that must be in the output>
    if ! grep -qxF -- "$1" <<<"$out"; then
        echo "FAILED: no line '$1'"
        failures=$((failures + 1))
    fi
}
expect "sky-x                  classic    0.0022       3      2      2/2        1      4   1800.0     1"
expect "sky-x                  adaptive   0.0022  (the run failed)"
expect "  missed a.ser frames 50-55 magnitude +3.5: reported in its frames off its track: 0007 (frames 52-53 from (340, 310) to (340, 330))"
expect "  split  b.ser frames 30-40 magnitude -1.0 into meteors 0002 0003"
expect "  false  meteor 0004 a.ser frames 60-60 from (561, 501) to (561, 501): aircraft"
expect "  false  meteor 0005 b.ser frames 70-70 from (50, 60) to (50, 60): hot sample"
expect "  false  meteor 0006 b.ser frames 80-80 from (900, 100) to (900, 100): cloud (nothing else there)"
expect "  false  meteor 0007 a.ser frames 52-53 from (340, 310) to (340, 330): beside a meteor of frames 50-55, off its track"
expect "  classic   100.0 % of 2 meteors brighter than +3 found (>= 95 %): met"
expect "  classic   2 aircraft, satellites, stars or hot samples as meteors (0): NOT met"
expect "  classic   4 false meteors in 0.0022 hours, 1800.0 an hour (<= 1): NOT met"
expect "  classic   1 meteors split (0): NOT met"
expect "  adaptive  not measured"

if [ $failures -ne 0 ]; then
    echo "--- output:"
    echo "$out"
    exit 1
fi
echo "quality_match: every case as expected"
