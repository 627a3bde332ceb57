# The spectators' table of scripts/spectator-bench: reads the "key value"
# lines it gathered (sp.nN.* for N spectators on 3 nodes, replicas 3;
# sp.none.* with none; sp.viewers.* with 20 viewers of port 12345;
# sp.on.rR.* / sp.off.rR.* for round R of the idle round trip with
# publishing on and off; sp.r1.nN.* and sp.away.nN.* for N spectators with
# the streams in one copy, the server on the node that holds it and away
# from it; sp.fail.nN.* for the run whose server's node was SIGKILLed;
# sp.capK.* for the capacity of K pinned spectator nodes), prints each
# figure with its goal, and writes "N p50 p99 delivered-percent" lines to
# the file `plot` for the picture.
#
#   awk -v rounds=N -v counts="100 1000 5000" -v seconds=S -v cores=N \
#       -v load_before=TEXT -v load_after=TEXT -v plot=FILE \
#       -v contrast=N -v holder=K -v failover=N -v capacity="2 4" \
#       -v capacity_seconds=S -f scripts/spectator-table.awk RESULTS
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
function percent(x) { return x == "" ? "-" : show(x * 100, 2) " %" }
function line_out(metric, figure, goal, met) {
  printf "| %-72s | %27s | %-24s | %-4s |\n", metric, figure, goal, met
}
function dashes(n,    t) {
  t = ""
  while (length(t) < n) t = t "-"
  return t
}
function verdict(known, ok) { return known ? (ok ? "yes" : "NO") : "-" }
# The load tool's own CPU in the run under prefix p: it must not be what
# is measured.
function load_line(p,    cpu, threads, per) {
  cpu = get(p "load_cpu_per_s")
  threads = get(p "threads")
  per = (cpu != "" && threads > 0) ? cpu / threads : ""
  line_out("  load tool's CPU, cores per thread (of " (threads == "" ? "-" : threads) " threads)",
    show(per, 2), "< 0.8", verdict(per != "", per != "" && per < 0.8))
}
function cpu_line(p) {
  line_out("  CPU, cores: brokers together; server",
    show(get(p "broker_cpu_per_s"), 2) "; " show(get(p "server_cpu_per_s"), 3), "report", "-")
}
{ value[$1] = $2 }
END {
  line_out("metric (" cores " cores; load average " load_before " at the start)", "figure", "goal", "met?")
  print "|" dashes(74) "|" dashes(29) "|" dashes(26) "|------|"
  n_counts = split(counts, ns, " ")
  for (c = 1; c <= n_counts; c++) {
    n = ns[c]
    p = "sp.n" n "."
    share = get(p "delivered_share")
    missing = get(p "delivered_missing")
    # The goals: p99 <= 60 ms with 1000 spectators (the streams in three
    # copies), <= 250 ms with 5000 on a machine of 8 cores or more.
    limit = n == 1000 ? 60 : (n == 5000 && cores >= 8) ? 250 : ""
    line_out("3 nodes, unpinned, replicas 3, N = " n ": states got / published",
      share == "" ? "-" : percent(share) " (min " percent(get(p "delivered_min_share")) ")",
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
    cpu_line(p)
    load_line(p)
    if (share != "" || p99 != "") {
      printf "%s %s %s %s\n", n, (p50 == "" ? "NaN" : p50), (p99 == "" ? "NaN" : p99),
        (share == "" ? "NaN" : share * 100) > plot
    }
  }
  if (contrast != "") {
    p3 = "sp.n" contrast "."
    p = "sp.r1.n" contrast "."
    p99 = get(p3 "latency_p99_ms")
    line_out("N = " contrast ", replicas 3 vs 1: p50 / p99, ms",
      show(get(p3 "latency_p50_ms"), 1) " / " show(p99, 1) " vs " \
      show(get(p "latency_p50_ms"), 1) " / " show(get(p "latency_p99_ms"), 1),
      "replicas 3: p99 <= 60 ms", verdict(p99 != "", p99 != "" && p99 <= 60))
    line_out("  replicas 1: states got / published",
      percent(get(p "delivered_share")), "report", "-")
    cpu_line(p)
    load_line(p)
    p = "sp.away.n" contrast "."
    line_out("  replicas 1, server away from the retained state: p50 / p99 ms; got",
      show(get(p "latency_p50_ms"), 1) " / " show(get(p "latency_p99_ms"), 1) "; " \
      percent(get(p "delivered_share")), "report", "-")
    load_line(p)
  }
  if (failover != "") {
    p = "sp.fail.n" failover "."
    if (get("sp.fail.one_url") != "") {
      line_out("failover, N = " failover ": the server's node SIGKILLed",
        "not measured", "p99 <= 3 s, max <= 5 s", "-")
      line_out("  (this server takes one broker URL; PADDLEBALL_MQTT has no list)", "", "", "")
    } else {
      gp99 = get(p "gap_p99_ms")
      gmax = get(p "gap_max_ms")
      line_out("failover, N = " failover ", server's node SIGKILLed at " show(get(p "killed_after_s"), 1) \
        " s: longest gap", "", "", "")
      line_out("  a spectator's longest wait between states, p50 / p99 / max, s",
        show(get(p "gap_p50_ms") / 1000, 2) " / " show(gp99 == "" ? "" : gp99 / 1000, 2) " / " \
        show(gmax == "" ? "" : gmax / 1000, 2), "p99 <= 3 s, max <= 5 s",
        verdict(gp99 != "" && gmax != "", gp99 != "" && gp99 <= 3000 && gmax <= 5000))
      missing = get(p "after_gap_delivered_missing")
      line_out("  after the gap: states got / published (" show(get(p "after_gap_states"), 0) " states)",
        percent(get(p "after_gap_delivered_share")) " (min " percent(get(p "after_gap_delivered_min_share")) ")",
        "100 %", verdict(missing != "", missing == 0))
      line_out("  move sent -> every spectator sees it, p50 / p99, ms",
        show(get(p "latency_p50_ms"), 1) " / " show(get(p "latency_p99_ms"), 1), "report", "-")
      load_line(p)
    }
  }
  n_cap = split(capacity, ks, " ")
  for (c = 1; c <= n_cap; c++) {
    k = ks[c]
    p = "sp.cap" k "."
    short = get(p "cores_short")
    if (short != "") {
      line_out("capacity, " k " spectator nodes pinned: largest N", "not measured", "report", "-")
      line_out("  (needs " short " cores: " k + 1 " nodes, the server and the load tool; " cores " here)", "", "", "")
      continue
    }
    best = get(p "best")
    capacities[k] = best
    b = "sp.cap" k ".n" best "."
    line_out("capacity, " k " spectator nodes + 1, a core each: largest N, p99 <= 100 ms",
      (best == "" ? "-" : best) (get(p "at_max") != "" ? " (the most tried)" : ""), "report", "-")
    line_out("  at that N: p50 / p99 ms; states got / published",
      show(get(b "latency_p50_ms"), 1) " / " show(get(b "latency_p99_ms"), 1) "; " \
      percent(get(b "delivered_share")), "p99 <= 100 ms, 100 %", "-")
    line_out("  tried (N:passed), in order", get(p "tried"), "report", "-")
    cpu_line(b)
    line_out("  the load tool's and the server's cores", show(get(p "load_cores"), 0), "report", "-")
    load_line(b)
  }
  if (capacities[2] != "" && capacities[4] != "") {
    ratio = capacities[2] > 0 ? capacities[4] / capacities[2] : ""
    line_out("capacity, 4 spectator nodes / 2", show(ratio, 2), ">= 1.8",
      verdict(ratio != "", ratio != "" && ratio >= 1.8))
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
  print "- nats-server clusters (routes, JetStream, MQTT, WebSocket) on 127.0.0.1. The server publishes"
  print "  to the node that leads the retained messages' stream; the spectators (bench/spectator_load,"
  print "  one connection each, a fifth and at least 200 over WebSocket at /mqtt) are spread over the"
  print "  other nodes. Two players send 60 moves a second each for " seconds " s (capacity: " capacity_seconds " s), each"
  print "  move a new X; a move counts as seen by a spectator when it gets a state with that X or a"
  print "  later move's. A move some spectator never saw ranks last."
  print "- The first rows: 3 nodes, MQTT streams in 3 copies (mqtt { stream_replicas: 3 }), no pinning."
  if (contrast != "")
    print "  Replicas 1: a cluster of its own, the stream on the node started " holder (holder == 1 ? "st" : holder == 2 ? "nd" : "rd") "; \"away\" publishes to another node."
  if (failover != "") {
    print "- Failover: the server is given all three nodes' URLs, its own first; that node gets SIGKILL"
    print "  a quarter of the way into the moves. A gap is a spectator's longest wait between two states,"
    print "  from its first of the run to the one that showed it both last moves; \"after the gap\" counts from the"
    print "  state that ended the longest pause, after the kill, between two states' first arrivals."
  }
  if (n_cap > 0) {
    print "- Capacity: 1 node for the server and K for the spectators, node i pinned to core i-1"
    print "  (taskset), the server and the load tool on the cores above; N is searched by halving over"
    print "  multiples of 250, a pass being p99 <= 100 ms, every state delivered and every spectator in."
  }
  print "- States published: from the first state showing a move to the first showing both last moves, by"
  print "  the states' seq. Server CPU: its utime + stime over the players' moves, paddleball started afresh"
  print "  for every run; \"none\" publishes with no spectator, the viewers' row does not publish. The"
  print "  server publishes a state only once the broker took the one before, so a broker that falls"
  print "  behind also lowers the server's CPU: compare the states published per second."
  print "- One run each; the machine's " cores " cores are shared by paddleball, the brokers and the load"
  print "  tool (and other work: load average " load_before " at the start, " load_after " at the end)."
}
