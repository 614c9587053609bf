#!/bin/bash
# The Debian packages as an operator gets them: `cpack -G DEB` makes them from
# the build tree, lintian finds no error in them, their control files name
# the computed dependencies, and, extracted with dpkg-deb into a scratch root,
# the programs run from there and a program builds against the library
# (consumer_test.sh with that root as its prefix).
# Arguments: source directory, build directory, cpack, C++ compiler.
set -euo pipefail
source_dir=$1
build=$2
cpack=$3
cxx=$4
here=$(cd "$(dirname "$0")" && pwd)

# Missing tools fail the test: a package that was never checked is no pass.
need() {  # command, Debian package
  if ! command -v "$1" >/dev/null; then
    echo "$1 is not installed (apt-get install $2)"
    exit 1
  fi
}
need lintian lintian
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file
need gzip gzip
need xmllint libxml2-utils

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi

tools=$(echo "$work"/out/varoka-config-tools_*.deb)
dev=$(echo "$work"/out/libvaroka-runtime-dev_*.deb)
for deb in "$tools" "$dev"; do
  if [ ! -f "$deb" ]; then echo "cpack made no $(basename "$deb")"; ls "$work/out"; exit 1; fi
done

# The programs' dependencies come from dpkg-shlibdeps: the C library, and
# expat for config-check.
depends=$(dpkg-deb -f "$tools" Depends)
for package in libc6 libexpat1; do
  case ", $depends," in
    *", $package "* | *", $package,"*) ;;
    *) echo "varoka-config-tools does not depend on $package: $depends"; exit 1 ;;
  esac
done

# Errors fail; warnings and the rest are shown.
if ! lintian --fail-on error "$tools" "$dev" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  echo "lintian reports errors"
  exit 1
fi
cat "$work/lintian.log"

root=$work/root
for deb in "$tools" "$dev"; do dpkg-deb -x "$deb" "$root"; done

version=$(dpkg-deb -f "$tools" Version)
shown=$("$root/usr/bin/hostconfig-writer" --version)
if [ "$shown" != "hostconfig-writer $version" ]; then
  echo "the packaged hostconfig-writer --version printed '$shown' (package version $version)"
  exit 1
fi
# The packaged writers write the golden bytes, the packaged checker reads
# them back without a word, and the packaged schemas are the checker's and
# accept them.
for triple in statuscodes-writer:default_http_status_codes.xml:status-codes \
              httpconfig-writer:default_http_config.xml:server hostconfig-writer:default_host.xml:host; do
  IFS=: read -r program file kind <<<"$triple"
  "$root/usr/bin/$program" -o "$work/$file" >/dev/null
  cmp "$work/$file" "$source_dir/tests/data/$file"
  "$root/usr/bin/config-check" "$work/$file"
  schema=$root/usr/share/varoka/schema/$kind.xsd
  if ! cmp -s <("$root/usr/bin/config-check" --schema "$kind") "$schema"; then
    echo "the packaged $kind.xsd is missing or differs from config-check --schema $kind"
    exit 1
  fi
  sed '1s/encoding="UTF-16"/encoding="UTF-8"/' "$work/$file" | xmllint --noout --schema "$schema" -
done

sh "$here/consumer_test.sh" "$build" "$cxx" "" "$root/usr"
echo "the packages are lintian-clean, and run and build from an extracted root"
