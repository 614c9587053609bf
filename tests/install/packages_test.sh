#!/bin/bash
# scripts/need-packages.sh against fake dpkg-query, apt-get, id and sleep on
# PATH: what it installs, prints and answers for a machine that lacks some
# packages, as root and as another user (apt's chatter goes to a log that a
# failure names, the terminal gets one line per package installed); and
# README.md's install line names exactly the packages the tests need.
# Argument: the source directory.
set -euo pipefail
source_dir=$1
script=$source_dir/scripts/need-packages.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake=$work/bin
mkdir "$fake"

# Installed unless named in FAKE_MISSING.
cat >"$fake/dpkg-query" <<'FAKE'
#!/bin/sh
for p; do :; done
case " $FAKE_MISSING " in *" $p "*) exit 1 ;; esac
printf 'install ok installed'
FAKE
cat >"$fake/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
echo "apt chatter on standard output: $*"
echo "dpkg chatter on standard error" >&2
[ "$1" = update ] || [ -z "${FAKE_APT_FAILS-}" ]
FAKE
cat >"$fake/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
printf '#!/bin/sh\n' >"$fake/sleep"
chmod +x "$fake"/*

failures=0
tmp=$work/tmp
mkdir "$tmp"
# set missing uid expected-status expected-apt-log expected-stderr [apt-fails]
# The expected standard error is one line that must be among its lines, or,
# for a run as root, all of it ("" after installing: one line per package).
check() {
    local set=$1 missing=$2 uid=$3 status=$4 apt=$5 line=$6 fails=${7-}
    local log=$work/apt.log err=$work/err out=$work/out got=0
    rm -f "$log" "$tmp"/*; : >"$log"
    FAKE_MISSING=$missing FAKE_UID=$uid FAKE_APT_LOG=$log FAKE_APT_FAILS=$fails TMPDIR=$tmp \
        PATH=$fake:$PATH sh "$script" "$set" >"$out" 2>"$err" || got=$?
    local what="$set, missing '$missing', uid $uid"
    if [ "$got" != "$status" ]; then echo "FAIL $what: status $got, expected $status"; failures=$((failures + 1)); fi
    if [ "$(cat "$log")" != "$apt" ]; then
        echo "FAIL $what: apt-get was called with:"; cat "$log"; echo "expected:"; echo "$apt"
        failures=$((failures + 1))
    fi
    if [ -n "$line" ] && ! grep -qxF -- "$line" "$err"; then
        echo "FAIL $what: standard error lacks '$line':"; cat "$err"; failures=$((failures + 1))
    fi
    if [ -z "$line" ] && [ "$status" = 0 ] && [ -z "$missing" ] && [ -s "$err" ]; then
        echo "FAIL $what: something was printed:"; cat "$err"; failures=$((failures + 1))
    fi
    if [ -s "$out" ]; then
        echo "FAIL $what: standard output is not empty:"; cat "$out"; failures=$((failures + 1))
    fi
    if [ "$uid" = 0 ] && [ -n "$missing" ]; then
        local expected logs
        logs=$(find "$tmp" -type f)
        if [ "$status" = 0 ]; then
            expected=$(for p in $missing; do echo "need-packages: installed $p"; done)
            if [ -n "$logs" ]; then echo "FAIL $what: the log was left: $logs"; failures=$((failures + 1)); fi
        else
            # The error names the log, which holds both streams of every call.
            expected="need-packages: apt-get could not install: $missing; its output is in $logs"
            if [ "$(echo "$logs" | wc -l)" != 1 ] || ! grep -q '^apt chatter on standard output: update' "$logs" ||
               [ "$(grep -c '^dpkg chatter on standard error' "$logs")" != "$(wc -l <"$log")" ]; then
                echo "FAIL $what: the log lacks apt's output: $logs"; cat $logs; failures=$((failures + 1))
            fi
        fi
        if [ "$(cat "$err")" != "$expected" ]; then
            echo "FAIL $what: standard error is:"; cat "$err"; echo "expected:"; echo "$expected"
            failures=$((failures + 1))
        fi
    fi
}

check tests "" 0 0 "" ""
check build "" 1000 0 "" ""
# A package only the tests need does not stop the writers' build.
check build "valgrind" 1000 0 "" ""
check tests "valgrind" 0 0 "update
install -y valgrind" ""
check build "cmake libexpat1-dev" 0 0 "update
install -y cmake libexpat1-dev" ""
check build "libexpat1-dev" 1000 1 "" "  sudo apt-get install -y libexpat1-dev"
check tests "g++ lintian" 1000 1 "" "  sudo apt-get install -y g++ lintian"
# An install that keeps failing is a failure, after a few tries.
check tests "clang" 0 1 "update
install -y clang
install -y clang
install -y clang
install -y clang
install -y clang" "" fails

# The install line README shows for doing it by hand is the tests' list.
readme_line=$(grep -m1 '^apt-get install -y ' "$source_dir/README.md" | sed 's/^apt-get install -y //')
if [ "$readme_line" != "$(sh "$script" --list tests)" ]; then
    echo "FAIL README.md's apt-get line: $readme_line"
    echo "     the tests need:          $(sh "$script" --list tests)"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then echo "$failures failed checks"; exit 1; fi
echo "need-packages: every case as expected"
