#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the release build and
# in the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, halting on the first
# report). Ends with a short run of every fuzz target when clang's libFuzzer is there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

for preset in release sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset tests"
    ctest --preset "$preset" -j "$jobs"
done

if [ -f scripts/fuzz.sh ]; then
    echo "== short fuzz run"
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
