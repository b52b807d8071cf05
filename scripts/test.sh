#!/usr/bin/env bash
# Installs what is missing, checks that every source file is in the clang-format style, then
# builds with warnings as errors and runs every test twice: in the release build and in the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, halting on the first report).
# Ends with a short run of every fuzz target, also built with warnings as errors.
#
# The builds keep METEOR_WERROR=ON in their cache; `cmake --preset release -DMETEOR_WERROR=OFF`
# turns it off again for a developer's own builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== format"
find src app tools tests bench fuzz -name '*.cpp' -o -name '*.h' | sort |
    xargs clang-format --dry-run --Werror

for preset in release sanitize; do
    echo "== $preset build"
    # The demo may have configured the release build without tests and benchmarks.
    extra=(-DMETEOR_TESTS=ON)
    [ "$preset" = release ] && extra+=(-DMETEOR_BENCH=ON)
    cmake --preset "$preset" -DMETEOR_WERROR=ON "${extra[@]}" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset tests"
    ctest --preset "$preset" -j "$jobs"
done

echo "== short fuzz run"
cmake --preset fuzz -DMETEOR_WERROR=ON >/dev/null
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
