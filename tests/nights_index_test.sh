#!/usr/bin/env bash
# meteornights' index page: index.html beside the list links each night's report (a name with a
# blank, '#' and a non-ASCII letter included, so the address must be encoded), gives each night
# its meteors, and marks the night that failed; without a list it lands in the current
# directory. Every link resolves to the report of its night.
#
# usage: nights_index_test.sh <nights.sh> <meteordetect> <skygen>
set -uo pipefail

nights_sh=$(readlink -f "$1") detector=$(readlink -f "$2") skygen=$(readlink -f "$3")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
width=416 height=304
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} METEORDETECT=$detector
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
# shellcheck source=batch_support.sh
. "$here/batch_support.sh"

odd='nights/odd #2 é'
mkdir nights lists
make_night nights/plain 1
make_night "$odd" 2
printf '%s\n' nights/plain "$odd" nights/missing >lists/nights.txt
"$nights_sh" $width $height lists/nights.txt >out 2>&1
index=lists/index.html
[ -f "$index" ] || { cat out; echo "FAIL: no index.html beside the list"; exit 1; }

# Each link's address decoded (%XX to its byte) and taken from the index's folder.
links=$(grep -o 'href="[^"]*"' "$index" | sed 's/^href="//; s/"$//')
[ "$(wc -l <<<"$links")" -eq 2 ] || fail "expected a link for each of the 2 nights with meteors: $links"
while IFS= read -r link; do
    # A '#' would end the path and start a fragment; a blank is no part of an address.
    [[ $link != *[\ \#]* ]] || fail "the link $link is not encoded"
    target=lists/$(printf '%b' "${link//%/\\x}")
    [ -f "$target" ] || fail "the link $link leads nowhere ($target)"
done <<<"$links"
for night in nights/plain "$odd"; do
    meteors=$(sed -n 's/^\([0-9]*\) meteos detected\.$/\1/p' "$night/meteordetect.log")
    grep -Fq "$night</a></td><td>$meteors meteors</td>" "$index" ||
        fail "'$night' is not listed with its $meteors meteors"
done
grep -Fq '<tr class="failed"><td>nights/missing</td><td>no recordings</td></tr>' "$index" ||
    fail "the night without recordings is not marked failed"

# Nights given as directories: the index in the current directory.
(cd nights && "$nights_sh" $width $height plain >../out 2>&1)
grep -Fq '<a href="plain/report.html">plain</a>' nights/index.html ||
    fail "no index.html in the current directory linking the night given"

((failures == 0)) || { cat out; cat "$index"; exit 1; }
echo "index checked"
