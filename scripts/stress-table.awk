# The table of the stress scenarios' figures that scripts/run-bench prints:
# reads the "key value" lines of bench/stress_figures and load_client's stress
# modes, one row per figure known here.
#   awk -f stress-table.awk FIGURES
function row(label, value, format, unit) { printf "  %-56s " format " %s\n", label, value, unit }
$1 == "flood_lines_per_s" { row("flood: 1,000,000 command lines, one connection", $2, "%12.0f", "lines/s") }
$1 == "flood_rss_over_idle_kib" { row("flood: resident memory above idle", $2, "%12.0f", "KiB") }
$1 == "viewer_random_mib_per_s" { row("viewer garbage read: 64 MiB random bytes (median of 5)", $2, "%12.0f", "MiB/s") }
$1 == "viewer_no_lf_mib_per_s" { row("viewer garbage read: 64 MiB without an LF (median of 5)", $2, "%12.0f", "MiB/s") }
$1 == "viewer_garbage_rss_over_idle_kib" { row("viewer garbage: resident memory above idle", $2, "%12.0f", "KiB") }
$1 == "stuck_player_sent_kib" { row("player reads no reply: sent until its sends block", $2, "%12.0f", "KiB") }
$1 == "stuck_player_read_kib" { row("player reads no reply: of it read by the server", $2, "%12.0f", "KiB") }
$1 == "stuck_player_rss_over_idle_kib" { row("player reads no reply: resident memory above idle", $2, "%12.0f", "KiB") }
$1 == "stuck_viewers_rest_ms" { row("100 + 2 viewers stop reading: time to < 5 % of a core", $2, "%12.0f", "ms") }
$1 == "stuck_viewers_cpu_ms" { row("100 + 2 viewers stop reading: CPU until then", $2, "%12.0f", "ms") }
$1 == "stuck_viewers_rest_cpu_pct" { row("100 + 2 viewers stop reading: CPU at rest", $2, "%12.1f", "% of one core") }
$1 == "accept_exhausted_cpu_pct" { row("accept failing (EMFILE): CPU", $2, "%12.1f", "% of one core") }
$1 == "accept_exhausted_descriptors" { row("accept failing: descriptors in use", $2, "%12.0f", "of 64") }
$1 == "accept_exhausted_answered" { row("accept failing: waiting connections answered", $2, "%12.0f", "of 150") }
