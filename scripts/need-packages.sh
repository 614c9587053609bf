#!/bin/sh
# Makes sure the Debian packages a step needs are installed.
#
#   scripts/need-packages.sh build   what building and running the writers needs
#   scripts/need-packages.sh tests   what the whole test suite and CI's fuzzing need
#   scripts/need-packages.sh --list build|tests   prints the list and exits
#
# Every package present: nothing is installed, no network is used, status 0.
# Some missing: as root they are installed with apt-get (status 0 when that
# worked), with one line on standard error per package installed; apt's and
# dpkg's own output goes to a log file, which a failure names (and which is
# removed after a success). As any other user the one apt-get line that
# would install them is printed on standard error and the status is 1. A machine without dpkg is
# not checked (a note on standard error, status 0): the build then says what
# it lacks.
set -eu

# make: cmake's generator; g++ alone does not bring it.
build_packages="g++ make cmake libexpat1-dev"
# The tests: GoogleTest; a comma-decimal locale built with localedef and its
# system messages; valgrind's memcheck of each writer; pkg-config for the
# installed package; xmllint and python3 for README's reading examples and
# the JSON and schema checks; strace for the system-call test; clang and
# libFuzzer for CI's fuzzing step; dpkg-dev, file and lintian for
# building and checking the Debian packages, and devscripts for their
# hardening-check.
test_packages="$build_packages libgtest-dev locales libc-l10n valgrind pkg-config libxml2-utils python3 strace clang libclang-rt-14-dev dpkg-dev file lintian devscripts"

list_of() {
    case $1 in
        build) echo "$build_packages" ;;
        tests) echo "$test_packages" ;;
        *) echo "usage: $0 [--list] build|tests" >&2; exit 2 ;;
    esac
}

if [ "${1-}" = "--list" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 [--list] build|tests" >&2; exit 2; }
    list_of "$2"
    exit 0
fi
[ $# -eq 1 ] || { echo "usage: $0 [--list] build|tests" >&2; exit 2; }
packages=$(list_of "$1")

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "need-packages: no dpkg here, so nothing was checked; needed: $packages" >&2
    exit 0
fi

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $p"
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; install them with:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/need-packages.XXXXXX")
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update >>"$log" 2>&1; then
    echo "need-packages: apt-get update failed; its output is in $log" >&2
    exit 1
fi
# The dpkg lock may be held by another install for a moment.
for attempt in 1 2 3 4 5; do
    if apt-get install -y $missing >>"$log" 2>&1; then
        for p in $missing; do echo "need-packages: installed $p" >&2; done
        rm -f "$log"
        exit 0
    fi
    sleep 5
done
echo "need-packages: apt-get could not install: $missing; its output is in $log" >&2
exit 1
