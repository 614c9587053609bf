#!/bin/bash
# docs/library.md's worked example as a user meets it: the guide's program
# is tests/install/guide/upstreams.cpp; it is built against the build
# installed into a fresh prefix (find_package) and run in an empty
# directory, where it must print what the guide shows, exit with status 0
# and leave its file and nothing besides (no temporary file).
# Arguments: build directory, C++ compiler, extra compiler and linker flags
# (the build's sanitizer flags), source directory.
set -euo pipefail
build=$1
cxx=$2
flags=${3-}
source_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
guide=$source_dir/docs/library.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The body of the fenced block after a marker line.
block() {  # marker, fence language
  awk -v marker="<!-- $1 -->" -v fence="\`\`\`$2" '
    $0 == marker { found = 1; next }
    found && $0 == fence { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$guide"
}
if ! diff <(block guide-example cpp) "$here/guide/upstreams.cpp"; then
  echo "docs/library.md's example differs from tests/install/guide/upstreams.cpp"
  exit 1
fi
expected=$(block guide-output text)
[ -n "$expected" ] || { echo "docs/library.md has no guide-output block"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
cmake -S "$here/guide" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${CXXFLAGS-} $flags -Wall -Wextra" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

mkdir "$work/run"
status=0
out=$(cd "$work/run" && "$work/build/upstreams") || status=$?
if [ "$status" != 0 ]; then printf 'the example ended with status %s:\n%s\n' "$status" "$out"; exit 1; fi
if [ "$out" != "$expected" ]; then
  printf 'the example printed\n%s\ninstead of\n%s\n' "$out" "$expected"
  exit 1
fi
left=$(cd "$work/run" && ls -A | tr '\n' ' ')
if [ "$left" != "broken.xml upstreams.xml " ]; then
  echo "the example left: $left"
  exit 1
fi
if [ "$(head -1 "$work/run/upstreams.xml")" != '<?xml version="1.0" encoding="UTF-8"?>' ]; then
  echo "upstreams.xml does not start with its declaration:"; head -3 "$work/run/upstreams.xml"; exit 1
fi
echo "the guide's example built from the installed package and printed what the guide shows"
