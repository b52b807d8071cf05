#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack and checks what it holds: the three
# programs, the batch scripts and the manual pages, the dependencies dpkg-shlibdeps computed and
# the installed size. Exits with 77 (a skip) where the Debian tools are missing.
# usage: check_package.sh <cpack> <build dir> <version>
set -euo pipefail
cpack=$1 build=$2 version=$3

for tool in dpkg-deb dpkg-shlibdeps file; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing (install dpkg-dev and file to build the Debian package)"
        exit 77
    fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    fail "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$out"/meteordetect_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one meteordetect_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
[[ $(basename "$deb") == "meteordetect_${version}_"*.deb ]] || fail "$deb does not carry $version"

# The listing: every program and page at its place, nothing of the tests or benchmarks.
dpkg-deb -c "$deb" | awk '{print $1, $3, $6}' >"$out/listing"
files=$(awk '$1 ~ /^-/ {print $3}' "$out/listing" | sort)
expected=$(printf '%s\n' ./usr/bin/meteordark ./usr/bin/meteordetect ./usr/bin/skygen \
    ./usr/bin/meteornights ./usr/share/meteordetect/nights.sbatch \
    ./usr/share/man/man1/meteordark.1.gz ./usr/share/man/man1/meteordetect.1.gz \
    ./usr/share/man/man1/skygen.1.gz ./usr/share/man/man1/meteornights.1.gz \
    ./usr/share/doc/meteordetect/copyright ./usr/share/doc/meteordetect/changelog.Debian.gz | sort)
if [ "$files" != "$expected" ]; then
    echo "files:"; echo "$files"; echo "expected:"; echo "$expected"
    fail "the package holds other files than the programs and pages"
fi
for program in meteordark meteordetect skygen meteornights; do
    grep -q "^-rwxr-xr-x .* ./usr/bin/$program$" "$out/listing" || fail "$program not executable"
done

# The dependencies: the OpenCV libraries the programs link, and the OpenMP run time.
depends=$(dpkg-deb -f "$deb" Depends)
for library in core imgproc imgcodecs videoio; do
    grep -Eq "(^|, )libopencv-${library}[0-9.a-z]* \(>= " <<<"$depends" ||
        fail "Depends lacks libopencv-$library: $depends"
done
grep -Eq "(^|, )libgomp1( |,|$)" <<<"$depends" || fail "Depends lacks libgomp1: $depends"
# The report's clips are written with the FFmpeg libraries themselves.
for library in avformat avcodec swscale; do
    grep -Eq "(^|, )lib${library}[0-9]+ \(>= " <<<"$depends" || fail "Depends lacks lib$library: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = parallel ] || fail "meteornights needs GNU parallel"
[ "$(dpkg-deb -f "$deb" Package)" = meteordetect ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"

# Installed-Size in KiB: never below what the files take, at most a block more per entry.
size=$(dpkg-deb -f "$deb" Installed-Size)
read -r least most < <(awk '{n++} $1 ~ /^-/ {kib += int(($2 + 1023) / 1024)}
    END {print kib, kib + 4 * n}' "$out/listing")
[ "$size" -ge "$least" ] && [ "$size" -le "$most" ] ||
    fail "Installed-Size $size outside $least to $most KiB"

# What is unpacked runs: the stripped programs answer from their new place.
dpkg-deb -x "$deb" "$out/root"
for program in meteordark meteordetect skygen; do
    answer=$("$out/root/usr/bin/$program" --version) || fail "$program --version from the package"
    [[ $answer == "$program $version (OpenCV "* ]] || fail "$program --version: $answer"
done
# The licence and the changelog where Debian's tools look, the description naming what is read.
doc=$out/root/usr/share/doc/meteordetect
grep -q "^License: Apache-2.0$" "$doc/copyright" || fail "copyright names no Apache-2.0 licence"
# Each answer is read whole before it is searched: a grep -q or head that stops reading early
# ends its writer with SIGPIPE, which pipefail takes for a failure of the check.
changelog=$(zcat "$doc/changelog.Debian.gz")
[[ ${changelog%%$'\n'*} == *"meteordetect ($version) "* ]] ||
    fail "changelog.Debian.gz does not begin with version $version"
description=$(dpkg-deb -f "$deb" Description)
grep -q "any Bayer mosaic" <<<"$description" || fail "description out of date"

echo "$(basename "$deb"): Installed-Size $size KiB (files $least KiB), Depends: $depends"
