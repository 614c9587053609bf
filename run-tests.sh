#!/bin/sh
# Installs what the tests lack, builds everything with the tests in build/
# and runs the whole suite. The tests are switched on even in a build/
# configured earlier without them, and a run in which no test ran fails.
set -eu
cd "$(dirname "$0")"
scripts/need-packages.sh tests
cmake -S . -B build -DVAROKA_TESTS=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
