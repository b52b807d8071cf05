#!/usr/bin/env bash
# Installs from Debian's packages what the machine lacks, and does nothing when everything is
# there.
#
#   bash scripts/install-deps.sh demo    what building and running the programs needs
#   bash scripts/install-deps.sh         that and what the tests, fuzzing, benchmarks and the
#                                        batch runs need (GNU parallel, a Slurm to start, a browser)
set -euo pipefail

# Building and running: the compiler, CMake, OpenCV, Highway, oneTBB (OpenMP comes with g++) and
# the FFmpeg libraries that encode the report's clips.
packages=(g++ cmake pkg-config libopencv-dev libhwy-dev libtbb-dev libavformat-dev libavcodec-dev
    libswscale-dev)
if [ "${1:-test}" != demo ]; then
    packages+=(libcfitsio-dev liblzma-dev clang clang-format libgtest-dev libbenchmark-dev man-db groff-base
        dpkg-dev file parallel slurmctld slurmd slurm-client munge chromium
        astrometry.net astrometry-data-tycho2-10-19)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"

# The Slurm and MUNGE services stay stopped: the batch tests start daemons of their own, and a
# machine without an init system has nothing to start them with.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
