#!/bin/sh
# Installs a build into a fresh prefix, checks that every part of the
# installation is there and that each installed header compiles on its own,
# and builds the consumer program against it twice, once through
# find_package and once through pkg-config; both programs must print the
# record.
# Arguments: build directory, C++ compiler, extra compiler and linker flags
# (the build's sanitizer flags, since a sanitized archive needs them), and
# optionally a prefix where the build is installed already (the Debian
# packages' tree, whose manual pages are compressed): nothing is installed
# then.
set -eu
build=$1
cxx=$2
flags=${3-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${4-$work/prefix}
# The library directory below the prefix (lib/<multiarch triplet> on Debian).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || { echo "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"; exit 1; }
expected='<host name="example"><port>8080</port></host>'

if [ -z "${4-}" ]; then
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
else
  echo "installed in $prefix" >"$work/install.log"
fi

missing=0
for part in "$libdir/libvaroka_runtime.a" include/varoka/runtime/core/text16.h \
            include/varoka/runtime/xml/document.h include/varoka/runtime/startup/lifecycle.h \
            "$libdir/cmake/VarokaRuntime/VarokaRuntimeConfig.cmake" \
            "$libdir/cmake/VarokaRuntime/VarokaRuntimeConfigVersion.cmake" \
            "$libdir/cmake/VarokaRuntime/VarokaRuntimeTargets.cmake" "$libdir/pkgconfig/varoka-runtime.pc" \
            bin/statuscodes-writer bin/httpconfig-writer bin/hostconfig-writer bin/config-check \
            share/man/man1/statuscodes-writer.1 share/man/man1/httpconfig-writer.1 \
            share/man/man1/hostconfig-writer.1 share/man/man1/config-check.1 \
            bin/varoka-config share/man/man1/varoka-config.1; do
  if [ ! -f "$prefix/$part" ] && [ ! -f "$prefix/$part.gz" ]; then echo "not installed: $part"; missing=1; fi
done
[ "$missing" = 0 ] || { cat "$work/install.log"; exit 1; }

check_output() {  # program, how it was built
  if ! out=$("$1"); then echo "the $2 consumer failed"; exit 1; fi
  if [ "$out" != "$expected" ]; then
    printf 'the %s consumer printed\n%s\ninstead of\n%s\n' "$2" "$out" "$expected"
    exit 1
  fi
}

cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${CXXFLAGS-} $flags -Wall -Wextra" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build"
check_output "$work/cmake-build/write_record" CMake

if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed (apt-get install pkg-config)"
  exit 1
fi
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# Every installed header stands on its own with the package's flags alone.
cflags=$(pkg-config --cflags varoka-runtime)
for header in $(cd "$prefix/include/varoka" && find runtime -name '*.h' | sort); do
  # shellcheck disable=SC2086  # the flags are lists of words
  if ! echo "#include \"$header\"" |
       "$cxx" -std=c++20 ${CXXFLAGS-} -Wall -Wextra $cflags -fsyntax-only -x c++ -; then
    echo "installed header $header does not compile on its own"
    exit 1
  fi
done
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cxx" -std=c++20 ${CXXFLAGS-} $flags -Wall -Wextra $(pkg-config --cflags varoka-runtime) \
       "$here/consumer/write_record.cpp" -o "$work/write_record_pc" $(pkg-config --libs varoka-runtime)
check_output "$work/write_record_pc" pkg-config
echo "installed, and built and ran through CMake and pkg-config"
