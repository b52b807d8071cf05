# shellcheck shell=bash
# What the tests of the batch scripts share, sourced by them: generated nights, the detector's own
# run on a night to compare with, and a detector that notes the workers it was given.
# Expects: $detector, $skygen, $scratch (the current directory), $width and $height.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

make_night() {
    "$skygen" night "$1" --width "$width" --height "$height" --frames 20 --recordings 1 \
        --seed "$2" >/dev/null || { echo "FAIL: skygen cannot make the night '$1'"; exit 1; }
}

# The detector run by hand, with other workers than the batch scripts give it, on a night whose
# earlier outputs are gone: its console goes into <ref>/console, and every file it wrote is moved
# into <ref>/files/, so that the night is as before.
reference_run() {
    local night=$1 ref=$2 f
    shift 2
    mkdir -p "$ref/files"
    ls -A "$night" | sort >"$ref/inputs"
    OMP_NUM_THREADS=3 "$detector" "$width" "$height" "$night" "$@" >"$ref/console" 2>&1 ||
        fail "the detector's own run on '$night' failed"
    ls -A "$night" | sort | comm -13 "$ref/inputs" - >"$ref/outputs"
    while IFS= read -r f; do mv "$night/$f" "$ref/files/"; done <"$ref/outputs"
}

# An output as the detector's own run wrote it: the report's folder file by file (its clips
# too, byte for byte: they are the same for every number of workers), its page but for the
# line with the run's start and duration.
same_output() {
    if [ -d "$1" ]; then
        diff -rq "$1" "$2" >/dev/null
    elif [ "${1##*/}" = report.html ]; then
        cmp -s <(grep -v '^<dt>Run</dt>' "$1") <(grep -v '^<dt>Run</dt>' "$2")
    else
        cmp -s "$1" "$2"
    fi
}

# The night holds what the detector's own run wrote, byte for byte, its console in
# meteordetect.log, and nothing else new.
same_as_reference() {
    local night=$1 ref=$2 f
    cmp -s "$ref/console" "$night/meteordetect.log" ||
        fail "'$night': meteordetect.log is not the detector's console"
    while IFS= read -r f; do
        same_output "$ref/files/$f" "$night/$f" || fail "'$night': $f differs from the detector's own run"
    done <"$ref/outputs"
    local extra
    extra=$(ls -A "$night" | sort | comm -23 - <(sort -u "$ref/inputs" "$ref/outputs" <(echo meteordetect.log)))
    [ -z "$extra" ] || fail "'$night': files the detector's own run did not write: $extra"
}

# The night form's outputs of "sized" are the classic form's of the same recording, and its
# log ends with the night's last line.
night_form_as_classic() {
    local f
    for f in detect.csv meteors.csv detect.mp4 detect2.mp4 detect.png; do
        [ ! -e "ref/sized/files/$f" ] || cmp -s "ref/sized/files/$f" "sized/$f" ||
            fail "the night form: $f differs from the classic form's"
    done
    grep -q "^sized: 1 recording examined, 0 skipped, 20 frames, " sized/meteordetect.log ||
        fail "the night form: no last line in sized/meteordetect.log"
}

meteors_of() { sed -n 's/^\([0-9]*\) meteos detected\.$/\1/p' "$1/console"; }

# The detector as the batch scripts see it: notes each night's workers (the third argument in
# the classic form, the last in the night form), then is the detector.
make_spy_detector() {
    cat >spy-detector <<EOF
#!/bin/sh
case \$1 in [0-9]*) night=\$3 ;; *) eval night=\\\${\$#} ;; esac
printf '%s\\t%s\\n' "\$night" "\${OMP_NUM_THREADS-unset}" >>"$scratch/workers"
exec "$detector" "\$@"
EOF
    chmod +x spy-detector
}
workers_of() { awk -F '\t' -v night="$1" '$1 == night { w = $2 } END { print w }' workers; }
