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
for dir in core objects files xml containers; do
    for src in "$root"/runtime/$dir/*.cpp; do
        obj="$out/obj/$dir-$(basename "$src" .cpp).o"
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/runtime" -name '*.h' -newer "$obj")" ]; then
            $cxx $common -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
        fi
        objects="$objects $obj"
    done
done

# Targets that include tools/ headers also get the rest of the runtime and the
# programs' work (schemas, layouts, config-check's loading), without main.cpp.
tool_objects=""
for src in "$root"/runtime/serialize/*.cpp "$root"/runtime/shell/*.cpp \
           "$root"/tools/*/*.cpp; do
    case $src in */main.cpp) continue ;; esac
    obj="$out/obj/tool-$(basename "$(dirname "$src")")-$(basename "$src" .cpp).o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/runtime" "$root/tools" -name '*.h' -newer "$obj")" ]; then
        $cxx $common -DVAROKA_VERSION='"fuzz"' -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    fi
    tool_objects="$tool_objects $obj"
done

for target in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$target" .cpp)
    extra=""
    if grep -q '#include "tools/' "$target"; then extra=$tool_objects; fi
    $cxx $common -fsanitize=fuzzer "$target" $objects $extra -lexpatw -lpthread -o "$out/$name"
    echo "built $out/$name"
done
