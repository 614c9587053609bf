#!/bin/sh
# Whole-process cost of each writer against the minimal C program that prints
# the same two lines and writes the same bytes (bench/minimal_writer.c), timed
# with hyperfine in a fresh run/bin + run/cfg/hosts tree under /tmp.
#
# usage: bench/process-bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build with -DVAROKA_BENCH=ON (default: build-bench)
#   RUNS       runs per command (default: 1000)
# Prints each writer's median, the minimal program's medians (plain, and
# "atomic": temporary file, fsync, rename) and the ratios; the hyperfine JSON
# and hyperfine's warnings are left in BUILD_DIR/bench/process-*.json / .log.
set -eu
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-1000}
tree=$(mktemp -d /tmp/varoka-process-XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin" "$tree/cfg/hosts"
for w in statuscodes httpconfig hostconfig; do
    cp "$build/tools/$w-writer" "$tree/bin/"
done
cp "$build/bench/varoka_minimal_writer" "$tree/bin/"
cd "$tree/bin"
for w in statuscodes httpconfig hostconfig; do
    json="$build/bench/process-$w.json"
    hyperfine -N --warmup 50 --runs "$runs" --output null \
        --export-json "$json" \
        "./$w-writer" "./varoka_minimal_writer $w" "./varoka_minimal_writer $w atomic" \
        >/dev/null 2>"$build/bench/process-$w.log"
    jq -r --arg w "$w" '
        [.results[] | .median] as $m
        | "\($w)-writer: median \($m[0] * 1e6 | floor) µs; minimal \($m[1] * 1e6 | floor) µs, "
          + "ratio \($m[0] / $m[1] * 100 | round / 100); minimal atomic \($m[2] * 1e6 | floor) µs, "
          + "ratio \($m[0] / $m[2] * 100 | round / 100)"' "$json"
done
