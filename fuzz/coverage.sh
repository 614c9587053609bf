#!/usr/bin/env bash
# Line coverage of runtime/ by the union of the fuzz corpora.
#
# Builds the targets with source-based coverage (-fprofile-instr-generate
# -fcoverage-mapping, no sanitizers) into build-fuzz-cov/, runs each target
# once over every input of its corpus (fuzz/corpus/<target>/, plus any
# further directories given), merges the profiles and reports per file and in
# total, then lists the public functions of runtime/ that no input entered.
#
# Usage: fuzz/coverage.sh [extra corpus root]
#   An extra root holds one directory per target (<root>/<target>/), for
#   example the corpora a longer campaign left.
# Needs llvm-profdata and llvm-cov (package llvm, or llvm-14 under
# /usr/lib/llvm-14/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
extra=${1:-}
out=$root/build-fuzz-cov
tools=/usr/lib/llvm-14/bin
profdata=$(command -v llvm-profdata || echo "$tools/llvm-profdata")
cov=$(command -v llvm-cov || echo "$tools/llvm-cov")

FUZZ_BUILD=coverage "$root/fuzz/build.sh" "$out" >/dev/null
rm -rf "$out/profiles" && mkdir -p "$out/profiles"

locales=$(mktemp -d)
trap 'rm -rf "$locales"' EXIT
localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" >/dev/null 2>&1 || true
if [ -f "$locales/de_DE.UTF-8/LC_NUMERIC" ]; then
    export LOCPATH=$locales FUZZ_COMMA_LOCALE=de_DE.UTF-8
fi

objects=()
for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    dirs=()
    [ -d "$root/fuzz/corpus/$name" ] && dirs+=("$root/fuzz/corpus/$name")
    [ -n "$extra" ] && [ -d "$extra/$name" ] && dirs+=("$extra/$name")
    [ ${#dirs[@]} -eq 0 ] && continue
    LLVM_PROFILE_FILE="$out/profiles/$name-%p.profraw" \
        "$out/$name" -runs=0 -rss_limit_mb=4096 -timeout=60 "${dirs[@]}" >/dev/null 2>&1 || {
        echo "coverage: $name failed on its corpus" >&2
        exit 1
    }
    objects+=("$out/$name")
done

"$profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/merged.profdata"
args=("${objects[0]}")
for o in "${objects[@]:1}"; do args+=(-object "$o"); done
"$cov" report "${args[@]}" -instr-profile="$out/merged.profdata" "$root/runtime"

# Functions declared in runtime headers (the public ones) that no input
# entered, by their demangled names.
"$cov" export "${args[@]}" -instr-profile="$out/merged.profdata" -summary-only=false "$root/runtime" \
    > "$out/coverage.json"
python3 - "$out/coverage.json" "$root" <<'EOF'
import json, re, subprocess, sys, glob
data = json.load(open(sys.argv[1]))
root = sys.argv[2]
declared = set()
for header in glob.glob(root + "/runtime/*/*.h"):
    for m in re.finditer(r"^[A-Za-z_][\w:<>\*& ]*?\b(\w+)\(", open(header).read(), re.M):
        declared.add(m.group(1))
functions = data["data"][0]["functions"]
names = subprocess.run(["c++filt"], input="\n".join(f["name"] for f in functions),
                       capture_output=True, text=True).stdout.split("\n")
entered, missed = set(), {}
for f, name in zip(functions, names):
    base = re.sub(r"\(.*", "", name).split("::")[-1].split(" ")[-1]
    if not any(fn.startswith(root + "/runtime/") for fn in f["filenames"]):
        continue
    if f["count"] > 0:
        entered.add(base)
    else:
        missed.setdefault(base, f["filenames"][0].replace(root + "/", ""))
never = sorted((n, p) for n, p in missed.items() if n in declared and n not in entered)
print("\nPublic functions never entered: %d" % len(never))
for n, p in never:
    print("  %-32s %s" % (n, p))
EOF
