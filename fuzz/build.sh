#!/bin/sh
# Builds the fuzz targets with clang++ and libFuzzer.
# Usage: fuzz/build.sh [output directory] [target names...]
#   (default: build-fuzz beside fuzz/, every fuzz/*_fuzz.cpp)
# FUZZ_BUILD=coverage builds them for coverage measurement instead of
# sanitizers (source-based coverage, no ASan/UBSan); fuzz/coverage.sh uses it.
# FUZZ_BUILD=campaign leaves out comparison tracing, for long runs.
# The runtime sources are compiled once into objects, then linked with every
# target; a source is compiled again only when it or a runtime header changed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
[ $# -gt 0 ] && shift
cxx=${CXX:-clang++}
mode=${FUZZ_BUILD:-sanitize}
mkdir -p "$out/obj"

common="${CXXFLAGS:-} -std=c++20 -g -fno-omit-frame-pointer -fno-exceptions -fno-rtti
        -DXML_UNICODE -I$root -Wall -Wextra"
if [ "$mode" = coverage ]; then
    common="$common -O0 -fprofile-instr-generate -fcoverage-mapping"
    runtime_flags=""
else
    common="$common -O1 -fsanitize=address,undefined -fno-sanitize-recover=all"
    runtime_flags="-fsanitize=fuzzer-no-link"
    # Long campaigns trade the comparison tracing (which finds magic values
    # faster) for about a third more inputs a second.
    [ "$mode" = campaign ] && runtime_flags="$runtime_flags -fno-sanitize-coverage=trace-cmp"
fi

objects=""
for dir in core console objects files xml xml_files containers serialize startup; do
    for src in "$root"/runtime/$dir/*.cpp; do
        obj="$out/obj/$dir-$(basename "$src" .cpp).o"
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/runtime" \( -name '*.h' -o -name '*.inc' \) -newer "$obj")" ]; then
            $cxx $common $runtime_flags -c "$src" -o "$obj"
        fi
        objects="$objects $obj"
    done
done

# Targets that include tools/ headers also get the programs' work (schemas,
# layouts, config-check's loading), without their main.cpp.
tool_objects=""
for src in "$root"/tools/*/*.cpp; do
    case $src in */main.cpp) continue ;; esac
    obj="$out/obj/tool-$(basename "$(dirname "$src")")-$(basename "$src" .cpp).o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/runtime" "$root/tools" -name '*.h' -newer "$obj")" ]; then
        $cxx $common -DVAROKA_VERSION='"fuzz"' -DVAROKA_COPYRIGHT='"fuzz"' $runtime_flags -c "$src" -o "$obj"
    fi
    tool_objects="$tool_objects $obj"
done

if [ $# -gt 0 ]; then
    targets=$(for t in "$@"; do echo "$root/fuzz/$t.cpp"; done)
else
    targets=$(ls "$root"/fuzz/*_fuzz.cpp)
fi
# A target's own code (its models and checks) is compiled without coverage
# feedback: libFuzzer then steers by what the runtime does, and the models'
# loops and string compares do not pay for tracing on every input.
for target in $targets; do
    name=$(basename "$target" .cpp)
    $cxx $common -c "$target" -o "$out/obj/$name.o"
    extra=""
    if grep -q '#include "tools/' "$target"; then extra=$tool_objects; fi
    $cxx $common -fsanitize=fuzzer "$out/obj/$name.o" $objects $extra -lexpatw -lpthread -o "$out/$name"
    echo "built $out/$name"
done
