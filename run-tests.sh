#!/bin/sh
# Installs what the tests lack, builds everything with the tests in build/
# and runs the whole suite.
set -eu
cd "$(dirname "$0")"
scripts/need-packages.sh tests
cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
