#!/bin/sh
# Installs what the build lacks, builds the three writers (no tests) in
# build-run/, installs them into run/ and runs them there, so that they write
# run/cfg/default_http_status_codes.xml, run/cfg/default_http_config.xml and
# run/cfg/hosts/default_host.xml.
set -eu
cd "$(dirname "$0")"
scripts/need-packages.sh build
cmake -S . -B build-run -DVAROKA_TESTS=OFF
cmake --build build-run -j"$(nproc)"
cmake --install build-run --prefix run --component programs
mkdir -p run/cfg/hosts
cd run/bin
./statuscodes-writer
./httpconfig-writer
./hostconfig-writer
