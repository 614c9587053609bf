#!/bin/sh
# PNG plot of the pipeline benchmark: time per record against N, one line per
# implementation (streaming writers dashed), both axes logarithmic.
#
# usage: bench/plot-pipeline.sh RESULTS.tsv OUTPUT.png
#   RESULTS.tsv is what `varoka_pipeline_bench --out=RESULTS.tsv` writes.
# Needs gnuplot (Debian: gnuplot-nox; bench/install-peers.sh installs it).
set -eu
results=$1
png=$2
data=$(mktemp /tmp/varoka-plot-XXXXXX)
trap 'rm -f "$data"' EXIT
# One gnuplot data block per implementation, in the order of the file; runs
# whose output failed the check are left out.
awk -F'\t' '!/^#/ && $5 == 1 {
        if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
        rows[$1] = rows[$1] $2 "\t" $4 "\n"
    }
    END { for (i = 1; i <= n; ++i) printf "\"%s\"\n%s\n\n", order[i], rows[order[i]] }' \
    "$results" >"$data"
blocks=$(grep -c '^"' "$data")
# Streaming writers (the project's streaming insertion, libxml2's
# xmlTextWriter) are drawn dashed, the tree builders solid.
dashes=$(grep '^"' "$data" | awk '{ printf "%s ", ($0 ~ /^"(stream|xmlTextWriter)/) ? 2 : 1 }')
style=$(dirname "$0")/plot-style.gp
gnuplot <<GNUPLOT
load "$style"
set output "$png"
set title "W(N): time per record, medians (lower is better)"
dashes = "$dashes"
plot for [i=0:$blocks-1] "$data" index i using 1:2 with linespoints lw 2 pt 7 \
    dt int(word(dashes, i + 1)) title columnheader(1)
GNUPLOT
