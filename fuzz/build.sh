#!/bin/sh
# Builds the fuzz targets with clang++ and libFuzzer, ASan and UBSan.
# Usage: fuzz/build.sh [output directory]   (default: build-fuzz beside fuzz/)
# The runtime sources each target needs are compiled once into objects with
# the sanitizers (coverage included), then linked with every target.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$out/obj"

common="-std=c++20 -g -O1 -fno-omit-frame-pointer -fno-exceptions -fno-rtti
        -DXML_UNICODE -I$root -Wall -Wextra
        -fsanitize=address,undefined -fno-sanitize-recover=all"

objects=""
for dir in core objects xml containers; do
    for src in "$root"/runtime/$dir/*.cpp; do
        obj="$out/obj/$dir-$(basename "$src" .cpp).o"
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/runtime" -name '*.h' -newer "$obj")" ]; then
            $cxx $common -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
        fi
        objects="$objects $obj"
    done
done

for target in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$target" .cpp)
    $cxx $common -fsanitize=fuzzer "$target" $objects -lexpatw -lpthread -o "$out/$name"
    echo "built $out/$name"
done
