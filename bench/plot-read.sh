#!/bin/sh
# PNG plot of the reading benchmark: time per record against N, one line per
# implementation, both axes logarithmic.
#
# usage: bench/plot-read.sh RESULTS.tsv OUTPUT.png
#   RESULTS.tsv is what `varoka_read_bench --out=RESULTS.tsv` writes: a
#   header line naming the implementations, then one line per N (NaN where
#   an implementation was not run).
# Needs gnuplot (Debian: gnuplot-nox; bench/install-peers.sh installs it).
set -eu
results=$1
png=$2
columns=$(head -1 "$results" | wc -w)
style=$(dirname "$0")/plot-style.gp
gnuplot <<GNUPLOT
load "$style"
set output "$png"
set title "R(N): reading N status-code records, time per record, medians (lower is better)"
set datafile missing "NaN"
names = system("head -1 '$results' | cut -d' ' -f3- | sed 's/_ns_per_record//g'")
plot for [i=2:$columns-1] "$results" using 1:i with linespoints lw 2 pt 7 title word(names, i-1)
GNUPLOT
