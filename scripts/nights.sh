#!/usr/bin/env bash
# meteornights: runs the meteor detector over many nights (work directories) with GNU parallel,
# several nights side by side, each night's console in <night>/meteordetect.log, and ends with a
# summary of every night. Running the same command again redoes only the nights that failed or
# never ran.
#
# usage: meteornights [options] [<width> <height>] <list file | directory>...
#   An argument that is a regular file is a list of nights, one work directory per line (empty
#   lines are skipped, relative paths start from the current directory); any other argument is
#   a night. Each night is given to the detector exactly as written: `meteordetect <night>`,
#   every recording at the frame size of its header; with a width and a height first, the
#   classic form `meteordetect <width> <height> <night>`.
#
#   --jobs N        nights at a time (default: one per processor, never more than the nights)
#   --threshold T   the detect threshold of every night (default: the detector's)
#   --joblog FILE   the job log (default: <list>.joblog beside the first list file, or
#                   meteornights.joblog in the current directory when only directories are given)
#   --sshlogin S    handed to GNU parallel, may be repeated: runs nights on other machines that
#                   see the same files under the same paths and have meteornights and the
#                   detector installed there too ("4/host" runs 4 nights at a time on host, ":" is
#                   this machine)
#   --version       the version of meteornights (the detector's) and exit
#
# Environment: METEORDETECT names the detector (default: the meteordetect beside this script,
# else the one on the PATH); OMP_NUM_THREADS, when set, is every night's number of workers
# (default: the processors divided by the nights at a time).
#
# At the end, index.html beside the first list file (or in the current directory) links every
# night's report.html, with the meteors of each night and the nights that failed.
#
# Exit status 0 when every night of the list is done, 1 when any failed, never ran or has no
# recordings, or for a wrong command line.
set -uo pipefail

prog=meteornights
no_recordings_status=2

die() {
    echo "$prog: $*" >&2
    exit 1
}

usage() {
    sed -n '2,/^set -uo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
}

# ---- one night (what each job of GNU parallel runs) ----

# Every recording the detector reads: names ending in .ser in any case that do not begin with
# a dot.
has_recordings() {
    local dir=$1 entries
    shopt -s nullglob
    entries=("$dir"/*.[sS][eE][rR])
    shopt -u nullglob
    ((${#entries[@]} > 0))
}

# The meteor count of a night's console: the classic form's count line, or the night form's last
# line "<night>: ... examined, ..., 3 meteors, 1.2 s".
meteors_in_log() {
    sed -n -e 's/^\([0-9][0-9]*\) meteos detected\.$/\1/p' \
        -e 's/^.* examined, .* \([0-9][0-9]*\) meteors\{0,1\}, [0-9.]* s$/\1/p' "$1" 2>/dev/null |
        tail -n 1
}

# "1 night", "2 nights".
count() { if (($1 == 1)); then echo "$1 $2"; else echo "$1 $3"; fi; }

run_night() {
    local detector=$1 workers=$2 width=$3 height=$4 threshold=$5 dir=$6 status
    if [ ! -d "$dir" ]; then
        echo "$dir: no recordings (no such directory)"
        return $no_recordings_status
    fi
    if ! has_recordings "$dir"; then
        echo "$dir: no recordings"
        return $no_recordings_status
    fi
    local args
    if [ -n "$width" ]; then
        args=("$width" "$height" "$dir")
        [ -n "$threshold" ] && args+=("$threshold")
    else
        args=()
        [ -n "$threshold" ] && args+=(--threshold "$threshold")
        args+=(-- "$dir")
    fi
    OMP_NUM_THREADS=$workers "$detector" "${args[@]}" >"$dir/meteordetect.log" 2>&1
    status=$?
    if ((status == 0)); then
        echo "$dir: $(count "$(meteors_in_log "$dir/meteordetect.log")" meteor meteors)"
    elif ((status > 128)); then
        echo "$dir: interrupted by signal $((status - 128)), see $dir/meteordetect.log"
    else
        echo "$dir: failed with exit status $status, see $dir/meteordetect.log"
    fi
    return $status
}

if [ "${1:-}" = --night ]; then
    (($# == 7)) || die "--night takes 6 arguments"
    shift
    run_night "$@"
    exit
fi

# ---- the batch ----

# The detector: METEORDETECT, else the one beside this script (installed, or the copy in a build
# tree), else the one on the PATH.
self=$(readlink -f "${BASH_SOURCE[0]}")
find_detector() {
    detector=${METEORDETECT:-}
    [ -n "$detector" ] && return
    if [ -x "$(dirname "$self")/meteordetect" ]; then
        detector=$(dirname "$self")/meteordetect
    else
        detector=$(command -v meteordetect) || die "meteordetect not found (set METEORDETECT)"
    fi
}

jobs=
threshold=
joblog=
sshlogins=()
while (($#)); do
    case $1 in
    --jobs) (($# >= 2)) || die "--jobs needs a number"; jobs=$2; shift ;;
    --threshold) (($# >= 2)) || die "--threshold needs a value"; threshold=$2; shift ;;
    --joblog) (($# >= 2)) || die "--joblog needs a file"; joblog=$2; shift ;;
    --sshlogin) (($# >= 2)) || die "--sshlogin needs a login"; sshlogins+=(--sshlogin "$2"); shift ;;
    -h | --help) usage; exit 0 ;;
    --version)
        find_detector
        answer=$("$detector" --version) || die "$detector --version failed"
        echo "$prog ${answer#meteordetect }"
        exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
    esac
    shift
done
(($# >= 1)) || { usage >&2; exit 1; }
# A width and a height first: words that begin with digits and name no list or night.
looks_like_side() { [[ $1 =~ ^[0-9] && ! $1 =~ [/-] ]] && [ ! -e "$1" ]; }
width= height=
if (($# >= 3)) && looks_like_side "$1" && looks_like_side "$2"; then
    width=$1 height=$2
    shift 2
    for n in "$width" "$height"; do
        [[ $n =~ ^[1-9][0-9]*$ ]] || die "width and height must be positive integers, not '$n'"
    done
fi
[ -z "$jobs" ] || [[ $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs must be a positive integer, not '$jobs'"
command -v parallel >/dev/null || die "GNU parallel is not installed (Debian package parallel)"

find_detector

nights=()
first_list=
for arg in "$@"; do
    if [ -f "$arg" ]; then
        [ -n "$first_list" ] || first_list=$arg
        while IFS= read -r line || [ -n "$line" ]; do
            line=${line%$'\r'}
            [ -n "$line" ] && nights+=("$line")
        done <"$arg"
    else
        nights+=("$arg")
    fi
done
((${#nights[@]} > 0)) || die "no nights given"
# Two runs in one directory at once would write over each other's outputs.
declare -A seen
for night in "${nights[@]}"; do
    where=$(readlink -m -- "$night")
    [ -z "${seen[$where]:-}" ] || die "'$night' is listed twice (also as '${seen[$where]}')"
    seen[$where]=$night
done

# The index page of the nights' reports: beside the first list, else in the current directory.
index_dir=.
[ -z "$first_list" ] || index_dir=$(dirname -- "$first_list")

if [ -z "$joblog" ]; then
    if [ -n "$first_list" ]; then joblog=$first_list.joblog; else joblog=meteornights.joblog; fi
fi

# nproc would answer OMP_NUM_THREADS when set: the processors are what this process may use.
cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
# A night is mostly reading frames one after the other, so several nights side by side keep the
# processors busier than one night with every worker: on 15 processors, 15 nights took 5 times
# as long one at a time with 15 workers as 15 at a time with one each, and 1.2 to 1.5 times as
# long 7 at a time with 2 (bench/nights_bench.sh).
[ -n "$jobs" ] || jobs=$cores
# More nights at a time than there are nights would only shrink every night's workers.
((jobs <= ${#nights[@]})) || jobs=${#nights[@]}
workers=${OMP_NUM_THREADS:-$((cores / jobs > 0 ? cores / jobs : 1))}

# The job log counts for a night only while the same night stands at the same place of the list
# under the same frame size and threshold: GNU parallel knows the jobs by their place alone.
# What the log was written for is kept beside it.
nights_file=$joblog.nights
forget_changed_nights() {
    local key=$1
    [ -f "$joblog" ] || return 0
    local old=()
    [ -f "$nights_file" ] && mapfile -d '' -t old <"$nights_file"
    if ((${#old[@]} == 0)) || [ "${old[0]}" != "$key" ]; then
        mv -f "$joblog" "$joblog.previous" || die "cannot move the old job log $joblog aside"
        return 0
    fi
    local changed=() i
    for ((i = 1; i <= ${#nights[@]}; i++)); do
        if ((i >= ${#old[@]})) || [ "${old[i]}" != "${nights[i - 1]}" ]; then changed+=("$i"); fi
    done
    ((${#changed[@]} > 0)) || return 0
    awk -F '\t' -v seqs="${changed[*]}" '
        BEGIN { n = split(seqs, s, " "); for (i = 1; i <= n; i++) drop[s[i]] = 1 }
        NR == 1 || !($1 in drop)' "$joblog" >"$joblog.new" || die "cannot rewrite the job log $joblog"
    mv -f "$joblog.new" "$joblog" || die "cannot rewrite the job log $joblog"
}
key="$width $height $threshold"
forget_changed_nights "$key"
printf '%s\0' "$key" "${nights[@]}" >"$nights_file" || die "cannot write $nights_file"

input=$(mktemp) || die "cannot make a temporary file"
trap 'rm -f "$input"' EXIT
printf '%s\0' "${nights[@]}" >"$input"

remote=()
((${#sshlogins[@]} == 0)) || remote=("${sshlogins[@]}" --workdir .)
echo "$prog: $(count ${#nights[@]} night nights), $jobs at a time with $(count "$workers" worker workers) each ($(count "$cores" processor processors))"
parallel --will-cite --joblog "$joblog" --resume-failed -j "$jobs" "${remote[@]}" -0 -a "$input" -q \
    "$self" --night "$detector" "$workers" "$width" "$height" "$threshold" {}
parallel_status=$?
((parallel_status < 255)) || echo "$prog: GNU parallel stopped early (exit status $parallel_status)" >&2

# ---- the index page: every night with its meteors or how it failed, linking its report ----

html_text() {
    local s=${1//&/&amp;}
    s=${s//</&lt;}
    s=${s//>/&gt;}
    printf '%s' "${s//\"/&quot;}"
}

# A path as a link's address: every byte but letters, digits and / . _ ~ - as %XX.
url_path() {
    local LC_ALL=C s=$1 out= c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
        [A-Za-z0-9/._~-]) out+=$c ;;
        *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    printf '%s' "$out"
}

index_rows=
# One line of the summary, also kept for the index page.
summary_line() {
    local night=$1 state=$2 kind=$3 report cell
    printf '  %s: %s\n' "$night" "$state"
    cell=$(html_text "$night")
    if [ -f "$night/report.html" ] && [ "$kind" = done ]; then
        report=$(realpath -m --relative-to="$index_dir" -- "$night/report.html")
        cell="<a href=\"$(url_path "$report")\">$cell</a>"
    fi
    index_rows+="<tr class=\"$kind\"><td>$cell</td><td>$(html_text "$state")</td></tr>"$'\n'
}

# Written beside and renamed, so that a browser never shows half a page.
write_index() {
    local index=$index_dir/index.html
    {
        cat <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Meteor nights</title>
<style>
body{margin:0;background:#0d1117;color:#d6dde6;font:15px/1.5 system-ui,sans-serif}
main{max-width:1000px;margin:0 auto;padding:16px 20px}a{color:#8cc4ff}
table{border-collapse:collapse}td,th{padding:3px 16px 3px 0;text-align:left}
th{color:#9fb0c2;font-weight:normal}tr.failed td:last-child{color:#e0a060}
</style>
</head>
<body>
<main>
<h1>Meteor nights</h1>
HTML
        printf '<p>%s</p>\n' "$(html_text "$1")"
        printf '<table>\n<tr><th>Night</th><th>Meteors</th></tr>\n%s</table>\n' "$index_rows"
        printf '</main>\n</body>\n</html>\n'
    } >"$index.part" && mv -f "$index.part" "$index" ||
        { rm -f "$index.part"; echo "$prog: cannot write $index" >&2; }
}

# ---- the summary, from the job log: the last run of each place of the list ----

declare -A exitval signal
if [ -f "$joblog" ]; then
    while IFS=$'\t' read -r seq _ _ _ _ _ ev sig _; do
        [[ $seq =~ ^[0-9]+$ ]] || continue
        exitval[$seq]=$ev
        signal[$seq]=$sig
    done <"$joblog"
fi

done_count=0 failed_count=0 total=0
echo
echo "$prog: summary (job log $joblog)"
for ((i = 1; i <= ${#nights[@]}; i++)); do
    night=${nights[i - 1]}
    ev=${exitval[$i]:-} sig=${signal[$i]:-0}
    if [ -z "$ev" ]; then
        state="not run"
    elif ((sig != 0)); then
        state="interrupted by signal $sig"
    elif ((ev == no_recordings_status)); then
        state="no recordings"
    elif ((ev > 128)); then
        state="interrupted by signal $((ev - 128))"
    elif ((ev != 0)); then
        state="failed with exit status $ev"
    else
        meteors=$(meteors_in_log "$night/meteordetect.log")
        if [ -n "$meteors" ]; then
            state=$(count "$meteors" meteor meteors)
            total=$((total + meteors))
        else
            state="done, meteor count not in $night/meteordetect.log"
        fi
        done_count=$((done_count + 1))
        summary_line "$night" "$state" done
        continue
    fi
    failed_count=$((failed_count + 1))
    summary_line "$night" "$state" failed
done
in_all="$(count $done_count night nights) done, $failed_count failed, $(count $total meteor meteors) in all"
echo "$prog: $in_all"
write_index "$in_all"
((failed_count == 0 && parallel_status < 255))
