#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and renders every installed manual page with
# man's warnings on: the pages must be where man looks and render without a single warning.
# usage: check_manual_pages.sh <cmake> <build dir>
set -euo pipefail
cmake=$1 build=$2

if ! command -v man >/dev/null; then
    echo "skipped: man is missing (install man-db to render the manual pages)"
    exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 ||
    { cat "$prefix/install.log"; fail "cmake --install failed"; }
for program in meteordetect meteordark skygen meteornights; do
    [ -x "$prefix/bin/$program" ] || fail "$program not installed in bin"
    page=$prefix/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "$page not installed"
    # Every warning troff has ("all" leaves out undefined macros), at a fixed width and
    # language, so that line breaking is the same on every machine.
    MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l "$page" >"$prefix/page" 2>"$prefix/warnings" ||
        fail "man cannot render $page"
    if [ -s "$prefix/warnings" ]; then
        cat "$prefix/warnings"
        fail "$program.1 renders with warnings"
    fi
    # The page is the program's: its name line, and the options the program answers.
    grep -q "^NAME" "$prefix/page" || fail "$program.1 has no NAME section"
    grep -Eq "^ +$program +- " "$prefix/page" || fail "$program.1 names another program"
    for section in SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT EXAMPLES; do
        grep -q "^$section" "$prefix/page" || fail "$program.1 has no $section section"
    done
done
echo "four manual pages installed and rendered without warnings"
