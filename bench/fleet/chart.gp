# Connection attempts per second after the broker's return, as a share of the
# fleet, one panel per outage. Called by bench/fleet/chart with:
#   out, agents, and for each panel p in 1..panels: title_p, before_p, after_p
set terminal pngcairo size 1000, 380 * panels font "sans,11"
set output out
set multiplot layout panels, 1
set style fill solid 0.6 border -1
set boxwidth 0.4
set grid ytics
set ylabel "attempts / fleet"
set yrange [0:1]
set xrange [-0.5:*]
set key top right
do for [p = 1:panels] {
  set title value("title_".p)
  set xlabel "seconds after the broker's return"
  plot value("before_".p) using ($1 - 0.2):($2 / agents) with boxes lc rgb "#c0392b" \
         title "before: fixed 1-2-4-8 s waits", \
       value("after_".p) using ($1 + 0.2):($2 / agents) with boxes lc rgb "#2471a3" \
         title "after: each wait drawn from [w/2, w]"
}
unset multiplot
