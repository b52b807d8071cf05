#!/usr/bin/env bash
# Installs from Debian's packages what the build, the tests and the demo need and the machine
# lacks. Does nothing when everything is present.
set -euo pipefail

packages=(libopencv-dev libcfitsio-dev cmake g++ clang clang-format libgtest-dev libbenchmark-dev
    man-db groff-base dpkg-dev file parallel)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
