# The spectators' table of scripts/spectator-bench: reads the "key value"
# lines it gathered (sp.nN.* for N spectators, sp.none.* with none,
# sp.viewers.* with 20 viewers of port 12345, sp.on.rR.* / sp.off.rR.* for
# round R of the idle round trip with publishing on and off, sp.away.nN.* for
# N spectators with the server away from the retained messages), prints each
# figure with its goal, and writes "N p50 p99 delivered-percent" lines to
# the file `plot` for the picture.
#
#   awk -v rounds=N -v counts="100 1000 5000" -v seconds=S -v cores=N \
#       -v load_before=TEXT -v load_after=TEXT -v plot=FILE \
#       -v contrast=N -v holder=K \
#       -f scripts/spectator-table.awk RESULTS
function median(list, n,    i, j, t) {
  if (n == 0) return ""
  for (i = 2; i <= n; i++) {
    t = list[i]
    for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]
    list[j + 1] = t
  }
  return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
}
function get(key) { return (key in value) ? value[key] : "" }
function show(x, decimals) {
  if (x == "") return "-"
  return sprintf("%." decimals "f", x)
}
function line_out(metric, figure, goal, met) {
  printf "| %-58s | %23s | %-15s | %-4s |\n", metric, figure, goal, met
}
function verdict(known, ok) { return known ? (ok ? "yes" : "NO") : "-" }
{ value[$1] = $2 }
END {
  line_out("metric", "figure", "goal", "met?")
  print "|------------------------------------------------------------|-------------------------|-----------------|------|"
  n_counts = split(counts, ns, " ")
  for (c = 1; c <= n_counts; c++) {
    n = ns[c]
    p = "sp.n" n "."
    share = get(p "delivered_share")
    missing = get(p "delivered_missing")
    # The goals: p99 <= 50 ms with 1000 spectators, <= 250 ms with 5000.
    limit = n == 1000 ? 50 : n == 5000 ? 250 : ""
    line_out("N = " n ": states each spectator got / states published",
      share == "" ? "-" : show(share * 100, 2) " % (min " show(get(p "delivered_min_share") * 100, 2) " %)",
      limit == "" ? "report" : "100 %", limit == "" ? "-" : verdict(missing != "", missing == 0))
    p50 = get(p "latency_p50_ms")
    p99 = get(p "latency_p99_ms")
    seen = get(p "moves_seen_by_all")
    moves = get(p "moves")
    line_out("  move sent -> every spectator sees it, p50 / p99, ms",
      show(p50, 1) " / " show(p99, 1), limit == "" ? "report" : "p99 <= " limit " ms",
      limit == "" ? "-" : verdict(p99 != "", p99 != "" && p99 <= limit))
    line_out("  moves every spectator saw / moves sent",
      (seen == "" ? "-" : seen) " / " (moves == "" ? "-" : moves), "report", "-")
    line_out("  spectators subscribed (WebSocket), lost; connect s",
      show(get(p "spectators"), 0) " (" show(get(p "ws_spectators"), 0) "), " \
      show(get(p "spectators_failed"), 0) "; " show(get(p "connect_s"), 1), "report", "-")
    line_out("  states published per second; s read after the moves",
      show(get(p "states_per_s"), 1) "; " show(get(p "tail_s"), 1), "report", "-")
    line_out("  CPU, cores: brokers together; load tool",
      show(get(p "broker_cpu_per_s"), 2) "; " show(get(p "load_cpu_per_s"), 2), "report", "-")
    if (share != "" || p99 != "") {
      printf "%s %s %s %s\n", n, (p50 == "" ? "NaN" : p50), (p99 == "" ? "NaN" : p99),
        (share == "" ? "NaN" : share * 100) > plot
    }
  }
  if (contrast != "") {
    p = "sp.away.n" contrast "."
    line_out("for contrast: N = " contrast ", server on a node without the retained state",
      show(get(p "latency_p50_ms"), 1) " / " show(get(p "latency_p99_ms"), 1) " ms; " \
      (get(p "delivered_share") == "" ? "-" : show(get(p "delivered_share") * 100, 2) " %"),
      "report", "-")
  }
  last = ns[n_counts]
  busy = get("sp.n" last ".server_cpu_per_s")
  idle = get("sp.none.server_cpu_per_s")
  cpu_ratio = (busy != "" && idle != "" && idle > 0) ? busy / idle : ""
  line_out("server CPU, cores: N = " last " / none (players moving)",
    show(busy, 3) " / " show(idle, 3) " = " show(cpu_ratio, 2), "ratio <= 1.05",
    verdict(cpu_ratio != "", cpu_ratio != "" && cpu_ratio <= 1.05))
  line_out("for contrast: server CPU, cores, 20 viewers of port 12345",
    show(get("sp.viewers.server_cpu_per_s"), 2), "report", "-")
  n_ratio = 0
  n_on = 0
  n_off = 0
  for (r = 1; r <= rounds; r++) {
    on = get("sp.on.r" r ".rtt_median_us")
    off = get("sp.off.r" r ".rtt_median_us")
    if (on != "") ons[++n_on] = on
    if (off != "") offs[++n_off] = off
    # Round trips a second, on / off: the off round's time over the on one's.
    if (on != "" && off != "" && on > 0) ratios[++n_ratio] = off / on
  }
  rtt_ratio = median(ratios, n_ratio)
  line_out("idle round trip median, us, publishing on / off",
    show(median(ons, n_on), 1) " / " show(median(offs, n_off), 1), "report", "-")
  line_out("  round trips per second, on / off",
    show(rtt_ratio, 3), "ratio >= 0.95", verdict(rtt_ratio != "", rtt_ratio != "" && rtt_ratio >= 0.95))
  print ""
  print "Notes:"
  print "- Three nats-server nodes (routes, JetStream, MQTT, WebSocket) on 127.0.0.1. Node 1 is the one"
  print "  that holds the retained messages' stream (JetStream put it on the node started " holder (holder == 1 ? "st" : holder == 2 ? "nd" : "rd") ");"
  print "  a retained publish waits until that node stored it. paddleball publishes to node 1; the"
  print "  spectators (bench/spectator_load, one connection each, a fifth and at least 200 over WebSocket"
  print "  at /mqtt) are spread over nodes 2 and 3; the contrast row publishes to node 2 and spreads the"
  print "  spectators over nodes 1 and 3, its figures p50 / p99 and the share delivered. Two players send"
  print "  60 moves a second each for " seconds " s, each move a new X; a move counts as seen by a spectator when"
  print "  it gets a state with that X or a later move's. A move some spectator never saw ranks last."
  print "- States published: from the first state showing a move to the first showing both last moves, by"
  print "  the states' seq. Server CPU: its utime + stime over the players' " seconds " s, paddleball started afresh"
  print "  for every run; \"none\" publishes with no spectator, the viewers' row does not publish. The"
  print "  server publishes a state only once the broker took the one before, so a broker that falls"
  print "  behind also lowers the server's CPU: compare the states published per second."
  print "- One run each; the machine's " cores " cores are shared by paddleball, the three brokers and the load"
  print "  tool (and other work: load average " load_before " at the start, " load_after " at the end)."
}
