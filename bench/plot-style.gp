# What the benchmark plots share: a log-log chart of time per record
# against N, the key beside it. Loaded by plot-pipeline.sh and plot-read.sh.
set terminal pngcairo size 900,600 font "sans,11"
set xlabel "N (records)"
set ylabel "time per record (ns)"
set logscale xy
set offsets graph 0.05, graph 0.05, 0, 0
set format x "%.0s%c"
set grid xtics ytics mytics
set key outside right top
