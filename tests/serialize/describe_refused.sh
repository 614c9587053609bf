#!/bin/sh
# Compiles describe_refused.cpp once per case: CASE 0 must compile, every
# other case must be refused with the words its line names.
# Arguments: C++ compiler, source directory of the project.
set -u
cxx=$1
source_dir=$2
snippet=$(dirname "$0")/describe_refused.cpp
log=$(mktemp)
trap 'rm -f "$log"' EXIT
compile() {  # case
  "$cxx" -std=c++20 -fsyntax-only -DXML_UNICODE -I"$source_dir" -DCASE="$1" "$snippet" >"$log" 2>&1
}
if ! compile 0; then echo "the description without a fault does not compile:"; cat "$log"; exit 1; fi
failed=0
cases=$(sed -n 's/^#.*if CASE == \([0-9]*\)  \/\/ expect: .*/\1/p' "$snippet")
[ -n "$cases" ] || { echo "no cases in $snippet"; exit 1; }
for n in $cases; do
  words=$(sed -n "s/^#.*if CASE == $n  \/\/ expect: //p" "$snippet")
  if compile "$n"; then
    echo "case $n compiled: expected a refusal with \"$words\""; failed=1
  elif ! grep -q -- "$words" "$log"; then
    echo "case $n was refused without \"$words\":"; head -20 "$log"; failed=1
  fi
done
[ "$failed" = 0 ] && echo "$(echo "$cases" | wc -w) descriptions refused, the faultless one compiled"
exit "$failed"
