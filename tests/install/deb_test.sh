#!/bin/bash
# The Debian packages as an operator gets them: `cpack -G DEB` makes them from
# the build tree, lintian finds no error and no warning in them, their
# control files name the computed dependencies and the library package is
# Multi-Arch: same with its files under usr/lib/<multiarch triplet>/, the
# programs carry Debian's hardening (hardening-check), the copyright file
# names the licence of LICENSE, and, extracted with dpkg-deb into a scratch
# root, the programs run from there and a program builds against the library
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
need dpkg-architecture dpkg-dev
need hardening-check devscripts
need gzip gzip
need xmllint libxml2-utils
need man man-db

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

# Errors and warnings fail; the pedantic and informational tags are shown.
if ! lintian --pedantic --info --fail-on error,warning "$tools" "$dev" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  echo "lintian reports errors or warnings"
  exit 1
fi
cat "$work/lintian.log"

multiarch=$(dpkg-deb -f "$dev" Multi-Arch)
if [ "$multiarch" != same ]; then
  echo "libvaroka-runtime-dev is Multi-Arch '$multiarch', not same"
  exit 1
fi

root=$work/root
for deb in "$tools" "$dev"; do dpkg-deb -x "$deb" "$root"; done

# The library, its CMake package and .pc file in the multiarch directory,
# and nothing of the library directly under usr/lib.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for part in libvaroka_runtime.a cmake/VarokaRuntime/VarokaRuntimeConfig.cmake pkgconfig/varoka-runtime.pc; do
  if [ ! -f "$root/usr/lib/$triplet/$part" ]; then
    echo "libvaroka-runtime-dev has no usr/lib/$triplet/$part:"
    dpkg-deb -c "$dev"
    exit 1
  fi
done
stray=$(find "$root/usr/lib" -mindepth 1 -maxdepth 1 ! -name "$triplet")
if [ -n "$stray" ]; then echo "outside usr/lib/$triplet: $stray"; exit 1; fi

# dpkg-buildflags' hardening: PIE, stack protector, fortified calls,
# read-only relocations, and the immediate binding the build adds. Control
# flow protection is not among Debian 12's default flags.
if ! hardening-check --nocfprotection "$root"/usr/bin/* >"$work/hardening.log" 2>&1; then
  cat "$work/hardening.log"
  echo "the packaged programs lack some of the hardening"
  exit 1
fi

# Each package's copyright file is machine-readable and carries LICENSE's
# copyright line and permission text.
license=$source_dir/LICENSE
for package in varoka-config-tools libvaroka-runtime-dev; do
  copyright=$root/usr/share/doc/$package/copyright
  holder=$(sed -n 's/^Copyright (c) //p' "$license")
  if ! grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$copyright" ||
     ! grep -qxF "Copyright: $holder" "$copyright" || ! grep -qx "License: Expat" "$copyright" ||
     ! diff <(sed -n '/^Permission/,$p' "$license") \
            <(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ //; s/^\.$//'); then
    echo "$package's copyright file does not carry LICENSE:"
    cat "$copyright"
    exit 1
  fi
done

version=$(dpkg-deb -f "$tools" Version)
shown=$("$root/usr/bin/hostconfig-writer" --version | head -n 2)
if [ "$shown" != "hostconfig-writer $version
Copyright (C) $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" ]; then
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

# No file name in a packaged manual page is hyphenated at a line end, at
# any of a range of terminal widths (groff breaks after a "(" or inside a
# word unless told not to).
for page in "$root"/usr/share/man/man1/*.1.gz; do
  for width in 50 60 65 70 72 75 78 80 90 100 120; do
    broken=$(MANWIDTH=$width man -l "$page" 2>/dev/null | grep -E '(\(|[._/][[:alnum:]_]*)‐$' || true)
    if [ -n "$broken" ]; then
      echo "$(basename "$page") at $width columns breaks a file name: $broken"
      exit 1
    fi
  done
done

sh "$here/consumer_test.sh" "$build" "$cxx" "" "$root/usr"
echo "the packages are lintian-clean, and run and build from an extracted root"
