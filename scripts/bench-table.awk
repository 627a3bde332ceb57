# The table of run-bench: reads the "key value" lines it gathered (a key
# with ".rN." holds round N of a per-round figure) and prints each figure
# beside its reference, with their ratio and the goal.
#
#   awk -v rounds=N -v cores=N -v load_before=TEXT -v load_after=TEXT \
#       [-v only=pairs] -f scripts/bench-table.awk RESULTS
#
# With only=pairs just the rows of the two players under 20 viewers, and
# each round's ratios.
function sorted_median(list, n,    i, j, t) {
  if (n == 0) return ""
  for (i = 2; i <= n; i++) {
    t = list[i]
    for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]
    list[j + 1] = t
  }
  return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
}
# A figure: the single measurement, or the median over the rounds.
function get(key,    n, r, list) {
  if (key in single) return single[key]
  n = 0
  for (r = 1; r <= rounds; r++) if ((key, r) in value) list[++n] = value[key, r]
  return sorted_median(list, n)
}
# The ratio of two figures; for two per-round figures the median of the
# ratios of the same round, so that a change in the machine's load between
# rounds cancels out.
function ratio_of(a, b,    n, r, list, x, y) {
  if (a in rounded && b in rounded) {
    n = 0
    for (r = 1; r <= rounds; r++) {
      if ((a, r) in value && (b, r) in value && value[b, r] > 0) {
        list[++n] = value[a, r] / value[b, r]
      }
    }
    return sorted_median(list, n)
  }
  x = get(a)
  y = get(b)
  return (x != "" && y != "" && y > 0) ? x / y : ""
}
# Whether every round of a per-round figure was 0 (and there was one).
function all_zero(key,    r, n) {
  n = 0
  for (r = 1; r <= rounds; r++) {
    if ((key, r) in value) {
      if (value[key, r] != 0) return 0
      n++
    }
  }
  return n > 0
}
# Each round's ratio of two per-round figures.
function per_round_ratio(a, b,    r, text) {
  text = ""
  for (r = 1; r <= rounds; r++) {
    text = text " " (((a, r) in value && (b, r) in value && value[b, r] > 0) ? \
      show(value[a, r] / value[b, r]) : "-")
  }
  return text
}
# The rows of the two players under 20 reading viewers: one sending flat
# out, one 60 lines a second as a person moving a paddle does.
function player_rows() {
  row("under 20 reading viewers: round trips in 4 s", "pb.v20.rtt_n", "ref.v20.rtt_n", ">=", 0.9)
  row("  round trip p99, us", "pb.v20.rtt_p99_us", "ref.v20.rtt_p99_us", "<=", 1.2)
  row("  round trip median, us", "pb.v20.rtt_median_us", "ref.v20.rtt_median_us", "report")
  # What the viewers' lowest priority trades: a player sending flat out
  # takes the cycles they had.
  row("  lines/s to the viewers together", "pb.v20.viewer_lines_per_s", "ref.v20.viewer_lines_per_s", "report")
  row("  a player at 60 lines/s: round trip median, us", "pb.p20.rtt_median_us", "ref.p20.rtt_median_us", "<=", 1.2)
  row("    its round trip p99, us", "pb.p20.rtt_p99_us", "ref.p20.rtt_p99_us", "report")
  row("    lines/s to the viewers together", "pb.p20.viewer_lines_per_s", "ref.p20.viewer_lines_per_s", ">=", 0.9)
}
function per_round(key,    r, text) {
  text = ""
  for (r = 1; r <= rounds; r++) text = text " " (((key, r) in value) ? show(value[key, r]) : "-")
  return text
}
function show(x) {
  if (x == "") return "-"
  if (x >= 1000) return sprintf("%.0f", x)
  if (x >= 10) return sprintf("%.1f", x)
  return sprintf("%.2f", x)
}
function line_out(metric, ours, ref, ratio, goal, met) {
  printf "| %-50s | %10s | %10s | %7s | %-15s | %-4s |\n", metric, ours, ref, ratio, goal, met
}
# row(metric, our key, reference key, goal: ">=" or "<=" with a limit on the
# ratio, or "report")
function row(metric, a, b, goal, limit,    ratio, met) {
  ratio = ratio_of(a, b)
  met = "-"
  if (ratio != "" && goal == ">=") met = ratio >= limit ? "yes" : "NO"
  if (ratio != "" && goal == "<=") met = ratio <= limit ? "yes" : "NO"
  line_out(metric, show(get(a)), show(get(b)), ratio == "" ? "-" : show(ratio),
    goal == "report" ? "report" : "ratio " goal " " limit, met)
}
# absolute(metric, our key, reference key, goal text, whether it is met)
function absolute(metric, a, b, goal_text, ok,    ratio) {
  ratio = ratio_of(a, b)
  line_out(metric, show(get(a)), show(get(b)), ratio == "" ? "-" : show(ratio), goal_text,
    get(a) == "" ? "-" : (ok ? "yes" : "NO"))
}
{
  key = $1
  if (match(key, /\.r[0-9]+\./)) {
    group = substr(key, 1, RSTART) substr(key, RSTART + RLENGTH)
    value[group, substr(key, RSTART + 2, RLENGTH - 3) + 0] = $2
    rounded[group] = 1
  } else {
    single[key] = $2
  }
}
END {
  line_out("metric", "paddleball", "reference", "ratio", "goal", "met?")
  print "|----------------------------------------------------|------------|------------|---------|-----------------|------|"
  if (only == "pairs") {
    player_rows()
    print ""
    print "Per round, paddleball / reference (" rounds " paired rounds; the table shows their medians):"
    print "  flat out, round trips:   " per_round_ratio("pb.v20.rtt_n", "ref.v20.rtt_n")
    print "  flat out, viewers' lines:" per_round_ratio("pb.v20.viewer_lines_per_s", "ref.v20.viewer_lines_per_s")
    print "  paced, rtt median:       " per_round_ratio("pb.p20.rtt_median_us", "ref.p20.rtt_median_us")
    print "  paced, rtt p99:          " per_round_ratio("pb.p20.rtt_p99_us", "ref.p20.rtt_p99_us")
    print "  paced, viewers' lines:   " per_round_ratio("pb.p20.viewer_lines_per_s", "ref.p20.viewer_lines_per_s")
    print ""
    print "Load average " load_before " at the start, " load_after " at the end, on " cores " cores."
    exit
  }
  row("stream: lines/s to 1 reading viewer", "pb.lines_per_s", "ref.lines_per_s", ">=", 0.9)
  row("round trip median, us (1 player, idle)", "pb.rtt_median_us", "ref.rtt_median_us", "<=", 1.1)
  row("round trip p99, us (1 player, idle)", "pb.rtt_p99_us", "ref.rtt_p99_us", "report")
  player_rows()
  row("  churn: connections/s, 4 client threads", "pb.v20.conn_per_s", "ref.v20.conn_per_s", ">=", 0.8)
  row("under 100 reading viewers: round trips in 4 s", "pb.v100.rtt_n", "ref.v100.rtt_n", ">=", 0.9)
  row("  round trip p99, us", "pb.v100.rtt_p99_us", "ref.v100.rtt_p99_us", "<=", 1.2)
  row("  round trip median, us", "pb.v100.rtt_median_us", "ref.v100.rtt_median_us", "report")
  row("  lines/s to the viewers together", "pb.v100.viewer_lines_per_s", "ref.v100.viewer_lines_per_s", "report")
  row("  churn: connections/s, 4 client threads", "pb.v100.conn_per_s", "ref.v100.conn_per_s", ">=", 0.8)
  row("churn: connections/s, 4 client threads", "pb.conn_per_s", "ref.conn_per_s", ">=", 0.8)
  row("idle RSS, KiB (reference: bare Qt window)", "pb.mem.idle_rss_kib", "bare.idle_rss_kib", "<=", 1.1)
  row("  same, reference: that window with one text label", "pb.mem.idle_rss_kib", "label.idle_rss_kib", "report")
  per = get("pb.mem.per_conn_bytes")
  absolute("RSS per connection, bytes (1000 + 1000 open)", "pb.mem.per_conn_bytes", "ref.mem.per_conn_bytes", "<= 65536 B", per != "" && per <= 65536)
  stop = get("pb.stop.stop_ms")
  absolute("stop, ms (900 players + 100 stuck viewers)", "pb.stop.stop_ms", "bare.stop_ms", "<= 1500 ms, 0", stop != "" && stop <= 1500 && get("pb.stop.exit_code") == "0")
  absolute("  stop, ms, with the 2000 of the memory test", "pb.mem.stop_ms", "bare.stop_ms", "report, 0", get("pb.mem.exit_code") == "0")
  close_ms = get("pb.close.stop_ms")
  absolute("close, ms (900 idle + 100 stuck + 10 reading)", "pb.close.stop_ms", "ref.close.stop_ms", "<= 1500 ms, 0", close_ms != "" && close_ms <= 1500 && all_zero("pb.close.exit_code"))
  close_ms = get("pb.close_now.stop_ms")
  absolute("close, ms, as it comes (900, 100 filling, 10; 2 s)", "pb.close_now.stop_ms", "ref.close_now.stop_ms", "<= 1500 ms, 0", close_ms != "" && close_ms <= 1500 && all_zero("pb.close_now.exit_code"))
  close_ms = get("pb.close_x.stop_ms")
  absolute("  the same, window closed under X (wmctrl -c)", "pb.close_x.stop_ms", "ref.close_now.stop_ms", "<= 2000 ms, 0", close_ms != "" && close_ms <= 2000 && all_zero("pb.close_x.exit_code"))
  close_ms = get("pb.close2k.stop_ms")
  absolute("  close, ms (2000 idle + 100 reading)", "pb.close2k.stop_ms", "ref.close2k.stop_ms", "<= 2000 ms, 0", close_ms != "" && close_ms <= 2000 && get("pb.close2k.exit_code") == "0")
  row("number text: write a coordinate, ns/call", "nt.BM_FloatToText", "nt.BM_ToCharsFloat", "report")
  row("number text: read a coordinate, ns/call", "nt.BM_TextToFloat", "nt.BM_FromCharsFloat", "report")
  print ""
  print "Per round (paddleball | reference):"
  print "  stream lines/s:" per_round("pb.lines_per_s") " |" per_round("ref.lines_per_s")
  print "  close ms:      " per_round("pb.close.stop_ms") " |" per_round("ref.close.stop_ms")
  print "  close as it comes, ms:" per_round("pb.close_now.stop_ms") " |" per_round("ref.close_now.stop_ms")
  print "  the same under X, ms: " per_round("pb.close_x.stop_ms")
  print "  flat-out player under 20 viewers, round trips (ratio):" per_round_ratio("pb.v20.rtt_n", "ref.v20.rtt_n")
  print "  rtt median us: " per_round("pb.rtt_median_us") " |" per_round("ref.rtt_median_us")
  print "  churn conn/s:  " per_round("pb.conn_per_s") " |" per_round("ref.conn_per_s")
  print ""
  print "Notes:"
  print "- Loopback only (127.0.0.1); client and server share the machine's " cores " cores; load average"
  print "  " load_before " at the start, " load_after " at the end (other work on the machine skews the figures)."
  print "- Speed figures are the median of " rounds " rounds, paddleball and the reference taking turns, each started"
  print "  afresh; their ratio is the median of the ratios within a round."
  print "- References (bench/): reference_server sends \"176;200\\r\\n\" with one send and one poll(0) per line"
  print "  (stream), and answers each line with it (round trip, churn), a thread per connection, blocking"
  print "  sockets, Nagle on, accepting threads at raised priority; bare_window is a plain QWidget of"
  print "  363x480 (idle RSS, and its stop with no connections as the stop reference); with --label it shows"
  print "  one QLabel, which loads the font stack that any window with text needs. Ratios: ours / reference."
  print "- Under reading viewers (every round): N viewer threads in the server each send as fast as"
  print "  their reader takes, and N reader threads in the client; the player's two threads compete with"
  print "  them for " cores " cores under the kernel's fair scheduler, so a reply often waits for time slices"
  print "  behind runnable busy threads: the p99 shows that wait, the median the cases where the player"
  print "  runs at once. The reference rows show what the same design does without paddleball's own code."
  print "- Viewers that never read use a small receive buffer (2304 B) and segment size (300 B),"
  print "  so that the server's send blocks early instead of filling a send buffer of some MiB."
  print "- Stop and close: SIGTERM (the close request) to waitpid; a host with a connection open looks"
  print "  at its connection threads' end in steps (kStopPollInterval, 500 ms, net/tcp_server.cc): a"
  print "  stop whose threads have not all ended at its first look takes at least one step. Exit status " (get("pb.stop.exit_code") == "" ? "?" : get("pb.stop.exit_code")) "."
  print "  The close rows: median of 3 against reference_server, which on SIGTERM shuts every connection"
  print "  down and joins every thread (no waits of its own)."
  print "- Close as it comes: the 100 viewers that never read keep the kernel's buffer sizes, so their"
  print "  threads are still busy filling megabytes when SIGTERM comes, 2 s after the last connection"
  print "  was opened, with nothing waiting for the server to become quiet. Under X: Xvfb with openbox,"
  print "  the window closed by `wmctrl -c`, timed from the command's start to the exit."
  print "- paddleball's viewer threads run at the lowest priority (nice 19), the reference's at normal"
  print "  priority: the viewers' lines under a player sending flat out show what that trades (report)."
  print "  The player at 60 lines/s is a person moving a paddle: its round trips and its viewers' lines."
  print "- BENCH_ONLY=pairs: the two players under 20 viewers alone, in BENCH_ROUNDS (default 10) paired"
  print "  rounds, with each round's ratios."
}
