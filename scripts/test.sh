#!/usr/bin/env bash
# Installs what is missing, builds everything into build/ and runs the whole
# test suite. Exits non-zero when the build or any test fails.
# Extra CMake options can be passed in VIZO_CMAKE_ARGS; VIZO_JOBS sets the
# parallelism of the build and the tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${VIZO_JOBS:-$(nproc)}
scripts/deps.sh test
# shellcheck disable=SC2086
cmake -S . -B build -G Ninja ${VIZO_CMAKE_ARGS:-}
ninja -C build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"
