#!/bin/sh
# Whole-process cost of each writer against the minimal C program that prints
# the same two lines and writes the same bytes (bench/minimal_writer.c), timed
# with hyperfine in a fresh run/bin + run/cfg/hosts tree.
#
# usage: bench/process-bench.sh [BUILD_DIR] [RUNS] [DIR]
#   BUILD_DIR  a build with -DVAROKA_BENCH=ON (default: build-bench)
#   RUNS       runs per command (default: 1000)
#   DIR        where the tree is made (default: /tmp). On a tmpfs such as
#              /dev/shm fsync has no disk to wait for, so the figures show
#              the processes' own cost; on a disk the writers and the atomic
#              minimal program also wait for the file to reach it.
# Prints each writer's median, the minimal program's medians (plain, and
# "atomic": temporary file, fsync, rename) and the ratios; the hyperfine JSON
# and hyperfine's warnings are left in BUILD_DIR/bench/process-WRITER-FSTYPE.json / .log.
set -eu
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-1000}
tree=$(mktemp -d "${3:-/tmp}/varoka-process-XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin" "$tree/cfg/hosts"
for w in statuscodes httpconfig hostconfig; do
    cp "$build/tools/$w-writer" "$tree/bin/"
done
cp "$build/bench/varoka_minimal_writer" "$tree/bin/"
cd "$tree/bin"
fs=$(stat -f -c %T "$tree" | tr / -)
echo "tree in $tree ($fs), $runs runs each"
for w in statuscodes httpconfig hostconfig; do
    json="$build/bench/process-$w-$fs.json"
    hyperfine -N --warmup 50 --runs "$runs" --output null \
        --export-json "$json" \
        "./$w-writer" "./varoka_minimal_writer $w" "./varoka_minimal_writer $w atomic" \
        >/dev/null 2>"$build/bench/process-$w-$fs.log"
    jq -r --arg w "$w" '
        [.results[] | .median] as $m
        | "\($w)-writer: median \($m[0] * 1e6 | floor) µs; minimal \($m[1] * 1e6 | floor) µs, "
          + "ratio \($m[0] / $m[1] * 100 | round / 100); minimal atomic \($m[2] * 1e6 | floor) µs, "
          + "ratio \($m[0] / $m[2] * 100 | round / 100)"' "$json"
done
