#!/bin/bash
# scripts/need-packages.sh against fake dpkg-query, apt-get, id and sleep on
# PATH: what it installs, prints and answers for a machine that lacks some
# packages, as root and as another user; and README.md's install line names
# exactly the packages the tests need.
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
[ "$1" = update ] || [ -z "${FAKE_APT_FAILS-}" ]
FAKE
cat >"$fake/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
printf '#!/bin/sh\n' >"$fake/sleep"
chmod +x "$fake"/*

failures=0
# set missing uid expected-status expected-apt-log expected-stderr-line [apt-fails]
check() {
    local set=$1 missing=$2 uid=$3 status=$4 apt=$5 line=$6 fails=${7-}
    local log=$work/apt.log err=$work/err got=0
    rm -f "$log"; : >"$log"
    FAKE_MISSING=$missing FAKE_UID=$uid FAKE_APT_LOG=$log FAKE_APT_FAILS=$fails \
        PATH=$fake:$PATH sh "$script" "$set" 2>"$err" || got=$?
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
}

check tests "" 0 0 "" ""
check build "" 1000 0 "" ""
# A package only the tests need does not stop the writers' build.
check build "valgrind" 1000 0 "" ""
check tests "valgrind" 0 0 "update -qq
install -y -qq valgrind" ""
check build "cmake libexpat1-dev" 0 0 "update -qq
install -y -qq cmake libexpat1-dev" ""
check build "libexpat1-dev" 1000 1 "" "  sudo apt-get install -y libexpat1-dev"
check tests "g++ lintian" 1000 1 "" "  sudo apt-get install -y g++ lintian"
# An install that keeps failing is a failure, after a few tries.
check tests "clang" 0 1 "update -qq
install -y -qq clang
install -y -qq clang
install -y -qq clang
install -y -qq clang
install -y -qq clang" "" fails

# The install line README shows for doing it by hand is the tests' list.
readme_line=$(grep -m1 '^apt-get install -y ' "$source_dir/README.md" | sed 's/^apt-get install -y //')
if [ "$readme_line" != "$(sh "$script" --list tests)" ]; then
    echo "FAIL README.md's apt-get line: $readme_line"
    echo "     the tests need:          $(sh "$script" --list tests)"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then echo "$failures failed checks"; exit 1; fi
echo "need-packages: every case as expected"
