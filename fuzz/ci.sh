#!/usr/bin/env bash
# The fuzzing step of CI: builds every fuzz target (clang++ with libFuzzer,
# ASan and UBSan), then for each one replays its corpus from
# fuzz/corpus/<target>/ and fuzzes for a bounded time from a scratch copy of
# it. Any crash, sanitizer report, leak, failed check or hang fails the run,
# and so does a target whose corpus is missing or empty; the failing input is
# printed in hex.
#
# Usage: fuzz/ci.sh [seconds per target]   (default: FUZZ_SECONDS or 20)
# The numbers are texts under a comma-decimal locale built here with
# localedef, so a decimal comma that leaks into them is caught too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${FUZZ_SECONDS:-20}}
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== fuzz: building targets into $out"
"$root/fuzz/build.sh" "$out"

# localedef answers 1 for mere warnings; what counts is the compiled locale.
mkdir -p "$scratch/locales"
localedef -i de_DE -f UTF-8 "$scratch/locales/de_DE.UTF-8" >/dev/null 2>&1 || true
if [ ! -f "$scratch/locales/de_DE.UTF-8/LC_NUMERIC" ]; then
    echo "fuzz: localedef could not build de_DE.UTF-8 (package locales)" >&2
    exit 1
fi
export LOCPATH=$scratch/locales FUZZ_COMMA_LOCALE=de_DE.UTF-8
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
passed_targets=0
failed_targets=0
for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    corpus=$root/fuzz/corpus/$name
    work=$scratch/$name
    mkdir -p "$work/corpus" "$work/artifacts"
    # A target without its corpus would replay nothing and pass: that is a
    # failure of the step, not a pass.
    if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
        echo "fuzz: $name has no corpus (fuzz/corpus/$name/ is missing or empty)" >&2
        failed=1
        failed_targets=$((failed_targets + 1))
        continue
    fi
    cp "$corpus"/* "$work/corpus/"
    # The targets that parse their input as XML take inputs larger than the
    # parser's 64 KiB pages and the streaming load's 64 KiB pieces (the
    # others build their documents from operations, and stay at 4096 bytes).
    case $name in
        parse_load_fuzz | load_diff_fuzz) lengths=(-max_len=262144 -len_control=0) ;;
        *) lengths=() ;;
    esac
    echo "== fuzz: $name: replay of $(ls "$work/corpus" | wc -l) inputs, then ${seconds}s"
    status=0
    "$out/$name" -runs=0 -rss_limit_mb=2048 -timeout=25 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" >"$work/replay.log" 2>&1 || status=$?
    if [ $status -eq 0 ]; then
        "$out/$name" -max_total_time="$seconds" "${lengths[@]}" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?
        grep -E '^stat::number_of_executed_units' "$work/fuzz.log" | sed "s/^/   $name /" || true
    else
        cp "$work/replay.log" "$work/fuzz.log"
    fi
    if [ $status -ne 0 ]; then
        failed=1
        failed_targets=$((failed_targets + 1))
        echo "fuzz: $name FAILED (status $status)" >&2
        grep -E 'check failed|ERROR|SUMMARY|runtime error|leak' "$work/fuzz.log" | head -20 >&2 || true
        for artifact in "$work"/artifacts/*; do
            [ -f "$artifact" ] || continue
            echo "input $(basename "$artifact"):" >&2
            od -An -tx1 -v "$artifact" | head -40 >&2
        done
    else
        passed_targets=$((passed_targets + 1))
    fi
done
echo "fuzz: $passed_targets passed, $failed_targets failed"
exit $failed
