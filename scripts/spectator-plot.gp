# The spectators' picture of scripts/spectator-bench: a move's p99 (seen by
# every spectator) and the delivered share, against the number of spectators.
#   gnuplot -e "data='FILE'; out='PNG'" scripts/spectator-plot.gp
# FILE holds "N p50-ms p99-ms delivered-percent" lines.
set terminal pngcairo size 800,520 font "DejaVu Sans,10"
set output out
set title "Spectators through a 3-node nats-server cluster (loopback)"
set xlabel "spectators"
set ylabel "move sent -> every spectator sees it, ms"
set y2label "states delivered, %"
set ytics nomirror
set y2tics
set y2range [0:105]
set logscale y
set yrange [1:*]
set key below horizontal
set grid
set logscale x
set xrange [*:*]
set offsets graph 0.1, graph 0.1, 0, 0
plot data using 1:3 with linespoints lw 2 pt 7 title "p99, ms", \
     data using 1:2 with linespoints lw 1 pt 6 title "p50, ms", \
     data using 1:4 axes x1y2 with linespoints lw 2 pt 5 title "delivered, %"
