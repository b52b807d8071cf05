#!/usr/bin/env bash
# Installs what is missing, builds, makes a demo night with the synthetic-sky generator, turns
# its lens-capped recording into dark.fts with the dark-frame maker and runs the detector on it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
cmake --preset release -DMETEOR_TESTS=OFF -DMETEOR_BENCH=OFF >/dev/null
cmake --build --preset release -j "$(nproc)"

bin=build/release
demo=${1:-demo}
rm -rf "$demo"
"$bin/skygen" demo "$demo"
echo
"$bin/meteordark" 640 480 "$demo/dark.fts" "$demo"/dark-frames/*.ser
echo
"$bin/meteordetect" 640 480 "$demo"
echo
echo "The detector wrote, in $demo/:"
ls -l "$demo"/detect*
echo
cat "$demo/detect.csv"
