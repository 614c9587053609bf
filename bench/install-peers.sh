#!/bin/sh
# Installs what the benchmarks need beyond the project's build dependencies
# (Debian 12 / bookworm package names): the peer XML libraries, Google
# Benchmark, pkg-config for finding them, hyperfine for the whole-process
# comparison, gnuplot for the plot, and perf for profiles.
set -eu
packages="libpugixml-dev libxml2-dev libtinyxml2-dev libbenchmark-dev pkg-config hyperfine gnuplot-nox jq linux-perf"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
$sudo_cmd apt-get update
# The dpkg lock may be held by another install for a moment.
for attempt in 1 2 3 4 5; do
    if $sudo_cmd apt-get install -y $missing; then exit 0; fi
    sleep 5
done
exit 1
