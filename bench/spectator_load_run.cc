// The load tool's run mode: the spectators subscribe, the players move, and
// the figures of what the spectators saw go out (bench/spectator_load.cc
// tells the command line and every figure).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure_lines.h"
#include "bench/proc_figures.h"
#include "bench/spectator_load_modes.h"
#include "bench/spectator_load_players.h"
#include "bench/spectator_load_spectators.h"

namespace paddleball::bench::spectators {

namespace {

using Loops = std::vector<std::unique_ptr<SpectatorLoop>>;

Clock::duration ToDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Percentile(const std::vector<double>& sorted, double share) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * share))];
}

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(',', at), text.size());
    pid_t pid = 0;
    if (std::from_chars(text.data() + at, text.data() + end, pid).ec == std::errc()) {
      pids.push_back(pid);
    }
    at = end + 1;
  }
  return pids;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) total += ReadProcFigures(pid).cpu_seconds;
  return total;
}

// The moves of a run start far from where any paddle was: at 1,000,000 and
// 12,000 more for each second of the clock (at most 12,000 moves a player),
// so the retained state of a run started a second or more before shows none
// of them; every X stays a whole number that a float holds exactly.
int64_t MovesBase() {
  const auto clock_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  return 1000000 + static_cast<int64_t>(clock_seconds % 1000) * 12000;
}

template <typename Count>
int Sum(const Loops& loops, Count count) {
  int n = 0;
  for (const auto& loop : loops) n += count(*loop);
  return n;
}

// SIGKILLs `pid` at `at` unless cancelled first; `killed_at` tells when it
// did (the clock's epoch while it did not).
class Killer {
 public:
  Killer(pid_t pid, Clock::time_point at) {
    if (pid <= 0) return;
    thread_ = std::thread([this, pid, at] {
      std::unique_lock lock(mu_);
      if (cancel_.wait_until(lock, at, [this] { return cancelled_; })) return;
      kill(pid, SIGKILL);
      killed_at_ = Clock::now();
      Note("killed process " + Decimal(pid));
    });
  }
  ~Killer() { Cancel(); }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cancel_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Read after Cancel().
  Clock::time_point killed_at() const { return killed_at_; }

 private:
  std::mutex mu_;
  std::condition_variable cancel_;
  bool cancelled_ = false;
  Clock::time_point killed_at_;
  std::thread thread_;
};

// The states from the first one that shows a move to the first that shows
// both last moves (or the newest any spectator got), as indices from the
// origin; first is -1 when no spectator saw a move.
struct Span {
  int64_t first = -1;
  int64_t last = -1;
};

Span StatesOfTheMoves(const Sightings& all, int moves) {
  Span span;
  for (int64_t i = 0; i < kSeqWindow; ++i) {
    if (span.first < 0 && (all.red_move[i] > 0 || all.green_move[i] > 0)) span.first = i;
    if (all.red_move[i] == moves && all.green_move[i] == moves) {
      span.last = i;
      break;
    }
  }
  if (span.first < 0) return span;
  if (span.last < 0) {
    // Count up to the newest state any spectator got; the moves it missed
    // rank last in the latencies.
    for (int64_t i = kSeqWindow - 1; i >= span.first && span.last < 0; --i) {
      if (all.red_move[i] >= 0) span.last = i;
    }
    Note("no spectator saw both last moves: states counted up to the newest one seen, " +
         Decimal(all.red_move[span.last]) + " and " + Decimal(all.green_move[span.last]) +
         " moves of " + Decimal(moves));
  }
  return span;
}

// delivered_share, delivered_min_share and delivered_missing of the states
// in `span`, under `prefix`.
void EmitDelivered(const std::string& prefix, const Loops& loops, Span span, int count) {
  const int64_t published = span.last - span.first + 1;
  double got_total = 0;
  double worst = 1;
  for (const auto& loop : loops) {
    for (const auto& s : loop->spectators()) {
      int64_t got = 0;
      for (int64_t i = span.first; i <= span.last; ++i) got += s->Got(i) ? 1 : 0;
      got_total += static_cast<double>(got);
      worst = std::min(worst, static_cast<double>(got) / static_cast<double>(published));
    }
  }
  EmitFigure(prefix + "_share", got_total / (static_cast<double>(published) * count), 4);
  EmitFigure(prefix + "_min_share", worst, 4);
  EmitFigure(prefix + "_missing", static_cast<double>(published) * count - got_total);
}

// A move's latency: its command line sent -> the last spectator sees it; a
// move some spectator never saw ranks above every seen one.
void EmitLatencies(const Sightings& all, const Moves& moves, int count) {
  std::vector<double> latencies;
  int seen_by_all = 0;
  for (int p = 0; p < 2; ++p) {
    for (int k = 1; k <= moves.count; ++k) {
      if (all.seen_by[p][k] >= count) {
        ++seen_by_all;
        latencies.push_back(
            std::max(0.0, Seconds(all.last_seen[p][k] - moves.sent[p][k]) * 1000.0));
      } else {
        latencies.push_back(std::numeric_limits<double>::infinity());
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  EmitFigure("moves_seen_by_all", seen_by_all);
  const double p50 = Percentile(latencies, 0.5);
  const double p99 = Percentile(latencies, 0.99);
  if (p50 != std::numeric_limits<double>::infinity()) EmitFigure("latency_p50_ms", p50, 1);
  if (p99 != std::numeric_limits<double>::infinity()) EmitFigure("latency_p99_ms", p99, 1);
}

// Each spectator's longest wait between two states, p50 / p99 / max.
void EmitGaps(const Loops& loops, Clock::time_point end) {
  std::vector<double> gaps;
  for (const auto& loop : loops) {
    for (const auto& s : loop->spectators()) {
      if (s->last_state_at != Clock::time_point()) {
        gaps.push_back(Seconds(s->LongestGap(end)) * 1000.0);
      }
    }
  }
  if (gaps.empty()) return;
  std::sort(gaps.begin(), gaps.end());
  EmitFigure("gap_p50_ms", Percentile(gaps, 0.5), 1);
  EmitFigure("gap_p99_ms", Percentile(gaps, 0.99), 1);
  EmitFigure("gap_max_ms", gaps.back(), 1);
}

}  // namespace

int Run(const Arguments& args) {
  const std::vector<uint16_t> mqtt_ports = Ports(args, "mqtt-ports");
  const std::vector<uint16_t> ws_ports = Ports(args, "ws-ports");
  const auto player_port = static_cast<uint16_t>(Number(args, "player-port", 0));
  const std::string topic = Text(args, "topic", "paddleball");
  const int count = static_cast<int>(Number(args, "spectators", 0));
  const int ws_count = std::min(count, static_cast<int>(Number(args, "ws-spectators", 0)));
  const double rate = Number(args, "moves-per-s", 60);
  const double seconds = Number(args, "seconds", 20);
  const int thread_count = std::max(1, static_cast<int>(Number(args, "threads", 2)));
  const double connect_timeout = Number(args, "connect-timeout", 240);
  const auto server_pid = static_cast<pid_t>(Number(args, "server-pid", 0));
  const double tail = Number(args, "tail", 1);
  const double tail_max = std::max(tail, Number(args, "tail-max", 20));
  const auto kill_pid = static_cast<pid_t>(Number(args, "kill-pid", 0));
  const double kill_after = Number(args, "kill-after", seconds / 2);
  const std::vector<pid_t> broker_pids = Pids(Text(args, "broker-pids", ""));
  if (player_port == 0 || (count - ws_count > 0 && mqtt_ports.empty()) ||
      (ws_count > 0 && ws_ports.empty())) {
    Note("run needs --player-port, and --mqtt-ports / --ws-ports for its spectators");
    return 2;
  }

  Moves moves;
  moves.count = static_cast<int>(rate * seconds);
  for (auto& sent : moves.sent) sent.assign(moves.count + 1, Clock::time_point());
  moves.base = MovesBase();
  if (moves.count > 12000) {
    Note("at most 12000 moves a player");
    return 2;
  }

  // The spectators, spread over the loops and over the ports in turn.
  std::atomic<int64_t> origin{std::numeric_limits<int64_t>::max()};
  Loops loops;
  for (int t = 0; t < thread_count; ++t) {
    loops.push_back(std::make_unique<SpectatorLoop>(&moves, &origin, topic, t));
  }
  const std::string id_prefix = "pb-watch-" + Decimal(getpid()) + "-";
  for (int i = 0; i < count; ++i) {
    const bool ws = i < ws_count;
    const std::vector<uint16_t>& ports = ws ? ws_ports : mqtt_ports;
    loops[i % thread_count]->Add(ports[i % ports.size()], ws, id_prefix + Decimal(i));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto connect_start = Clock::now();
  for (auto& loop : loops) {
    threads.emplace_back([&stop, &loop, thread_count] { loop->Run(stop, 64 / thread_count); });
  }
  auto end_loops = [&stop, &threads] {
    stop = true;
    for (auto& t : threads) t.join();
  };
  const auto connect_limit = connect_start + ToDuration(connect_timeout);
  while (Sum(loops, [](const SpectatorLoop& l) { return l.subscribed() + l.failed(); }) < count &&
         Clock::now() < connect_limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int ready = Sum(loops, [](const SpectatorLoop& l) { return l.subscribed(); });
  const int failed = Sum(loops, [](const SpectatorLoop& l) { return l.failed(); });
  const double connect_s = Seconds(Clock::now() - connect_start);
  Note(Decimal(ready) + " of " + Decimal(count) + " spectators subscribed in " +
       Decimal(static_cast<int64_t>(connect_s * 1000)) + " ms, " + Decimal(failed) + " failed");

  // Every state from now on counts. No move was sent yet, so the states the
  // spectators read so far (the retained one, a tick's) show none: the
  // newest of them, once the retained state had time to arrive, is before
  // the origin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t newest = -1;
  for (auto& loop : loops) newest = std::max(newest, loop->newest_seq());
  origin.store(newest + 1, std::memory_order_release);

  Viewers viewers;
  const int viewer_count = static_cast<int>(Number(args, "viewers", 0));
  if (viewer_count > 0 &&
      !viewers.Start(static_cast<uint16_t>(Number(args, "viewer-port", 0)), viewer_count)) {
    end_loops();
    return 1;
  }

  // The moves, with the CPU everyone spent meanwhile; the kill, if asked
  // for, --kill-after seconds into them.
  const double broker_before = CpuSeconds(broker_pids);
  const double own_before = ReadProcFigures(getpid()).cpu_seconds;
  const auto before = server_pid > 0 ? ReadProcFigures(server_pid) : ProcFigures{};
  const long lines_before = viewers.lines();
  const auto play_start = Clock::now();
  Killer killer(kill_pid, play_start + ToDuration(kill_after));
  const bool played = Play(player_port, &moves, rate, play_start);
  const auto play_end = Clock::now();
  killer.Cancel();
  const auto after = server_pid > 0 ? ReadProcFigures(server_pid) : ProcFigures{};
  const long lines_after = viewers.lines();
  const double broker_after = CpuSeconds(broker_pids);
  const double own_after = ReadProcFigures(getpid()).cpu_seconds;
  viewers.End();
  const double play_s = Seconds(play_end - play_start);

  // The spectators read on for --tail seconds, and on until each that is
  // still connected saw both last moves, for --tail-max seconds at most.
  const auto tail_end = play_end + ToDuration(tail);
  const auto tail_limit = play_end + ToDuration(tail_max);
  for (;;) {
    const int done = Sum(loops, [](const SpectatorLoop& l) { return l.saw_all() + l.failed(); });
    const auto now = Clock::now();
    if (now >= tail_limit || (now >= tail_end && done >= count)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto read_end = Clock::now();
  EmitFigure("tail_s", Seconds(read_end - play_end), 1);
  end_loops();

  EmitFigure("spectators", ready);
  EmitFigure("ws_spectators", ws_count);
  EmitFigure("connect_s", connect_s, 1);
  EmitFigure("moves", moves.count * 2);
  EmitFigure("threads", thread_count);
  EmitFigure("spectators_failed", Sum(loops, [](const SpectatorLoop& l) { return l.failed(); }));
  if (server_pid > 0 && before.ok && after.ok) {
    EmitFigure("server_cpu_per_s", (after.cpu_seconds - before.cpu_seconds) / play_s, 3);
  }
  EmitFigure("load_cpu_per_s", (own_after - own_before) / play_s, 3);
  if (!broker_pids.empty()) {
    EmitFigure("broker_cpu_per_s", (broker_after - broker_before) / play_s, 3);
  }
  if (viewer_count > 0) {
    EmitFigure("viewer_lines_per_s", static_cast<double>(lines_after - lines_before) / play_s);
  }
  if (!played) return 1;
  if (count == 0) return 0;

  Sightings all;
  all.Size(moves.count);
  for (auto& loop : loops) all.Merge(loop->sightings());
  const Span span = StatesOfTheMoves(all, moves.count);
  if (span.first < 0) {
    Note("no spectator saw any move");
    return 1;
  }
  const int64_t published = span.last - span.first + 1;
  EmitFigure("states_published", static_cast<double>(published));
  EmitFigure("states_per_s", static_cast<double>(published) / play_s, 1);
  EmitDelivered("delivered", loops, span, count);
  EmitLatencies(all, moves, count);
  EmitGaps(loops, read_end);

  const Clock::time_point killed_at = killer.killed_at();
  if (killed_at != Clock::time_point()) {
    EmitFigure("killed_after_s", Seconds(killed_at - play_start), 2);
    // After the gap: from the state that ended the longest wait, after the
    // kill, between one state's first arrival and the next one's.
    Span resumed = span;
    resumed.first = -1;
    Clock::time_point latest;
    Clock::duration widest{};
    for (int64_t i = span.first; i <= span.last; ++i) {
      const Clock::time_point got = all.first_got[i];
      if (got == Clock::time_point()) continue;
      if (got > killed_at && latest != Clock::time_point() && got - latest > widest) {
        widest = got - latest;
        resumed.first = i;
      }
      latest = std::max(latest, got);
    }
    if (resumed.first < 0) {
      Note("no state reached a spectator after the kill");
    } else {
      EmitFigure("after_gap_states", static_cast<double>(resumed.last - resumed.first + 1));
      EmitDelivered("after_gap_delivered", loops, resumed, count);
    }
  }
  return ready == count ? 0 : 1;
}

}  // namespace paddleball::bench::spectators
