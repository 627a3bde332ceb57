// Faults and hostile input against the built program on loopback: garbage
// on both ports, resets, peers that stop reading or never send, floods of
// connections, running out of descriptors, and the close request under all
// of that. After each scenario the server must still run, answer a player,
// stream to a viewer, move the ball, and, once the hostile clients have
// gone, hold no more descriptors and threads than it did at idle.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/server_process.h"
#include "tests/support/stress_peer.h"

namespace paddleball {
namespace {

using testing_support::kCheckMemory;
using testing_support::kPlayerPort;
using testing_support::kSlowdown;
using testing_support::kStopsReadingReceiveBuffer;
using testing_support::kStopsReadingSegment;
using testing_support::kViewerPort;
using testing_support::Peer;
using testing_support::RaiseOwnOpenFiles;
using testing_support::ServerProcess;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* const kHosts[] = {"127.0.0.1", "::1"};
constexpr size_t kAll = std::numeric_limits<size_t>::max();
constexpr size_t kMiB = 1 << 20;

// A peer that will stop reading (see protocol.h).
constexpr Peer::Options kStopsReading{.receive_buffer = kStopsReadingReceiveBuffer,
                                      .max_segment = kStopsReadingSegment};
// The same with the kernel's default sizes on both sides.
constexpr Peer::Options kStopsReadingDefault{.receive_buffer = 0, .max_segment = 0};

// The memory bounds apply to plain builds only (kCheckMemory). The figures
// these scenarios could print are measured by `make bench` instead.

// A time limit for work whose speed the build decides: longer under the
// sanitizers.
Millis Scaled(Millis limit) { return limit * kSlowdown; }

// Hostile peers may make the server hold at most this much more resident
// memory than at idle, while they are connected and after they have gone:
// a connection holds at most one line (16 KiB) and one receive (32 KiB) of
// input, and a scenario's few dozen connections with their thread stacks
// stay within a few MiB; every scenario that checks it sends well over this
// much, so a server that kept what peers send would cross it.
constexpr long kHostileMemoryKb = 16 * 1024;

// While thousands of idle connections are open, each may cost the server at
// most this much resident memory: its thread's touched stack and its
// buffers, a few tens of KiB; a connection that kept a receive area or a
// stack of its own that size (256 KiB or more) would cross it.
constexpr long kPerConnectionKb = 128;

// After 2000 connections have come and gone, the allocator keeps much of
// what their threads freed (glibc keeps up to eight arenas per core and
// returns little of them): 45 to 70 MiB seen here after each of several
// floods, not growing from one to the next. A server that kept what each
// connection held (some 40 KiB) would pass this by the second flood.
constexpr long kFloodRetainedKb = 96 * 1024;

struct Footprint {
  long descriptors = -1;
  long threads = -1;
  long rss_kb = -1;
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << f.descriptors << " descriptors, " << f.threads << " threads, " << f.rss_kb
             << " kB resident";
}

Footprint Measure(const ServerProcess& server) {
  return {server.DescriptorCount(), server.StatusField("Threads"), server.StatusField("VmRSS")};
}

// Payload helpers.
std::string Repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s.append(piece);
  return s;
}
std::string HighBytes() {
  std::string s;
  for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
  return s;
}
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(generator));
  return s;
}

class StressTest : public ::testing::Test {
 protected:
  // Starts the server (with `open_files` > 0 under that descriptor limit,
  // soft and hard) and takes its idle footprint once its descriptor and
  // thread counts hold still.
  void Start(rlim_t open_files = 0) {
    server_ = std::make_unique<ServerProcess>(ServerProcess::OpenFiles{open_files});
    ASSERT_TRUE(server_->WaitReady()) << "the server did not open both ports";
    Footprint last = Measure(*server_);
    int steady = 0;
    const auto deadline = Clock::now() + Millis(5000);
    while (steady < 5 && Clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(100));
      const Footprint now = Measure(*server_);
      steady = now.descriptors == last.descriptors && now.threads == last.threads ? steady + 1 : 0;
      last = now;
    }
    idle_ = last;
  }

  // The close request under a thousand connections; defined below.
  void CloseUnderLoad(Peer::Options stuck_viewers, size_t first_lines, Millis settle);

  // The server runs, answers a player and streams to a viewer on both
  // addresses, and the ball moves within `move_limit` (the tick is 1 s).
  void ExpectAliveAndServing(Millis move_limit = Millis(2500)) {
    ASSERT_TRUE(server_->Running()) << "the server has ended";
    for (const char* host : kHosts) {
      SCOPED_TRACE(host);
      Peer player(host, kPlayerPort);
      ASSERT_TRUE(player.connected()) << "port " << kPlayerPort << " refused";
      player.Talk("x\n", 1, Millis(5000));
      EXPECT_EQ(player.lines(), 1u) << "no reply to a player's line";
      EXPECT_EQ(player.bad_lines(), 0u) << player.first_line();
      EXPECT_FALSE(player.ended());

      Peer viewer(host, kViewerPort);
      ASSERT_TRUE(viewer.connected()) << "port " << kViewerPort << " refused";
      EXPECT_TRUE(viewer.WatchForMove(move_limit))
          << "the ball did not move; " << viewer.lines() << " lines, first " << viewer.first_line();
      EXPECT_GT(viewer.lines(), 0u);
      EXPECT_EQ(viewer.bad_lines(), 0u);
    }
    EXPECT_TRUE(server_->Running()) << "the server has ended";
  }

  // Waits up to `limit` until the server holds no more descriptors and
  // threads than at idle, and expects that; returns the last reading.
  Footprint ExpectBackToIdle(Millis limit = Millis(5000)) {
    Footprint now = Measure(*server_);
    const auto deadline = Clock::now() + limit;
    while ((now.descriptors > idle_.descriptors || now.threads > idle_.threads) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(50));
      now = Measure(*server_);
    }
    EXPECT_LE(now.descriptors, idle_.descriptors) << "descriptors left open: " << now;
    EXPECT_LE(now.threads, idle_.threads) << "threads left running: " << now;
    return now;
  }

  void ExpectMemoryWithin(const Footprint& now, long bound_kb, const std::string& when) {
    const long growth = now.rss_kb - idle_.rss_kb;
    if (kCheckMemory) {
      EXPECT_LE(growth, bound_kb) << "kB over idle " << when;
    }
  }

  // The server's CPU use over `span` as a share of one core.
  double CoreShare(Millis span) {
    const long before = server_->CpuTicks();
    std::this_thread::sleep_for(span);
    const long after = server_->CpuTicks();
    return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           (static_cast<double>(span.count()) / 1000.0);
  }

  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Close(), 0);
    }
  }

  std::unique_ptr<ServerProcess> server_;
  Footprint idle_;
};

// What the server must do with a connection after a hostile payload.
enum class After { kStaysOpen, kEnds, kEither };

struct PlayerCase {
  const char* name;
  std::string payload;
  size_t replies;  // lines the server answers, or kAll: at most one per LF
  After after;
  std::string follow_up = "x\n";  // completes the payload to one more answered line
  int connections = 1;
};

TEST_F(StressTest, GarbageOnThePlayerPortEndsOnlyTheConnectionsItMust) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string high = HighBytes();
  std::vector<PlayerCase> cases = {
      {"NUL bytes", std::string(100, '\0') + "\n", 1, After::kStaysOpen},
      {"bytes 0x80-0xFF", high + "\n", 1, After::kStaysOpen},
      {"10000 lines of NUL and high bytes", Repeat(std::string("\0\x80\xff\n", 4), 10000), 10000,
       After::kStaysOpen},
      {"CRs, control characters, an empty line", "\r\r\n\x01\x02\x7f\n\n", 3, After::kStaysOpen},
      {"a line of exactly 16384 bytes", "x" + std::string(16383, 'a') + "\n", 1, After::kStaysOpen},
      {"half a line, then silence", "1100;2", 0, After::kStaysOpen, "50\n"},
      {"player 1 with an X of high bytes", "1\x80\xff;5\n", 1, After::kEnds},
      {"player 2 with a Y of NUL bytes", std::string("2100;\0\0\n", 8), 1, After::kEnds},
      {"a line of 16385 bytes", "x" + std::string(16384, 'a') + "\n", 0, After::kEnds},
      {"1 MiB without LF", std::string(kMiB, 'a'), 0, After::kEnds},
      {"1 MiB of NUL bytes without LF", std::string(kMiB, '\0'), 0, After::kEnds},
      {"1 MiB of bytes 0x80-0xFF without LF", Repeat(high, kMiB / high.size()), 0, After::kEnds},
      {"random bytes", RandomBytes(256 * 1024, 1), kAll, After::kEither, "", 16},
  };

  std::vector<std::unique_ptr<Peer>> kept;  // open until the end: silent meanwhile
  long peak_rss = idle_.rss_kb;
  for (const char* host : kHosts) {
    for (const PlayerCase& c : cases) {
      for (int k = 0; k < c.connections; ++k) {
        SCOPED_TRACE(std::string(c.name) + " to " + host + " #" + std::to_string(k));
        std::string payload = c.payload;
        if (c.connections > 1) payload = RandomBytes(payload.size(), 1000 + k);
        auto peer = std::make_unique<Peer>(host, kPlayerPort);
        ASSERT_TRUE(peer->connected());
        switch (c.after) {
          case After::kStaysOpen:
            peer->Talk(payload, c.replies, Millis(10000));
            EXPECT_EQ(peer->lines(), c.replies);
            // Nothing more comes back unasked, and the connection still
            // answers its next line.
            peer->Talk("", c.replies + 1, Millis(300));
            EXPECT_EQ(peer->lines(), c.replies) << "an extra line came";
            peer->Talk(c.follow_up, c.replies + 1, Millis(5000));
            EXPECT_EQ(peer->lines(), c.replies + 1) << "the connection stopped answering";
            EXPECT_FALSE(peer->ended()) << "the server ended the connection";
            break;
          case After::kEnds:
            peer->Talk(payload, kAll, Millis(10000));
            EXPECT_TRUE(peer->ended()) << "the server kept the connection";
            EXPECT_EQ(peer->lines(), c.replies);
            break;
          case After::kEither: {
            // Every line is answered unless the server ends the connection.
            const size_t lfs =
                static_cast<size_t>(std::count(payload.begin(), payload.end(), '\n'));
            peer->Talk(payload, lfs, Millis(5000));
            EXPECT_LE(peer->lines(), lfs) << "more replies than lines";
            break;
          }
        }
        EXPECT_EQ(peer->bad_lines(), 0u) << "a reply that is not a position line";
        peak_rss = std::max(peak_rss, server_->StatusField("VmRSS"));
        if (c.after == After::kStaysOpen) kept.push_back(std::move(peer));
      }
    }
  }
  // With the connections that had to stay open still connected, quiet
  // since their last line:
  ExpectAliveAndServing();
  std::vector<size_t> lines_before;
  for (const auto& peer : kept) lines_before.push_back(peer->lines());
  Peer::TalkAll(kept, "", kAll, Millis(300));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->lines(), lines_before[i]) << "a line came unasked";
    EXPECT_FALSE(kept[i]->ended()) << "a quiet connection was ended";
  }
  ExpectMemoryWithin({0, 0, peak_rss}, kHostileMemoryKb, "at the peak of the garbage");
  kept.clear();
  const Footprint after = ExpectBackToIdle();
  ExpectMemoryWithin(after, kHostileMemoryKb, "after the garbage");
  ExpectAliveAndServing();
}

TEST_F(StressTest, GarbageOnTheViewerPortIsIgnoredAndNotKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string high = HighBytes();
  struct ViewerCase {
    const char* name;
    std::string payload;
  };
  const std::vector<ViewerCase> cases = {
      {"random bytes, 8 MiB", RandomBytes(8 * kMiB, 7)},
      {"NUL bytes, 8 MiB", std::string(8 * kMiB, '\0')},
      {"bytes 0x80-0xFF, 8 MiB", Repeat(high, 8 * kMiB / high.size())},
      {"8 lines of 1 MiB without LF", std::string(8 * kMiB, 'a')},
      {"command lines, 8 MiB", Repeat("1100;250\n", 8 * kMiB / 9)},
      {"half a line, then silence", "1100;2"},
  };
  std::vector<std::unique_ptr<Peer>> viewers;  // all stay connected
  long peak_rss = idle_.rss_kb;
  for (const char* host : kHosts) {
    for (const ViewerCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " to " + host);
      auto viewer = std::make_unique<Peer>(host, kViewerPort);
      ASSERT_TRUE(viewer->connected());
      const size_t sent = viewer->Talk(c.payload, 0, Millis(30000));
      EXPECT_EQ(sent, c.payload.size()) << "the server stopped taking what the viewer sends";
      // The stream goes on after it.
      const size_t before = viewer->lines();
      viewer->Talk("", before + 1000, Millis(5000));
      EXPECT_GE(viewer->lines(), before + 1000) << "the stream stopped";
      EXPECT_FALSE(viewer->ended()) << "the server ended the viewer";
      EXPECT_EQ(viewer->bad_lines(), 0u);
      peak_rss = std::max(peak_rss, server_->StatusField("VmRSS"));
      viewers.push_back(std::move(viewer));
    }
  }
  ExpectAliveAndServing();
  ExpectMemoryWithin({0, 0, peak_rss}, kHostileMemoryKb, "at the peak of the garbage");
  viewers.clear();
  const Footprint after = ExpectBackToIdle();
  ExpectMemoryWithin(after, kHostileMemoryKb, "after the garbage");
  ExpectAliveAndServing();
}

TEST_F(StressTest, ResetsMidLineAndMidReplyEndOnlyThoseConnections) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string replies_due = Repeat("x\n", 20000);  // 180 KB of replies
  constexpr int kRounds = 50;
  int cut_short = 0;
  for (int round = 0; round < kRounds; ++round) {
    const char* host = kHosts[round % 2];
    SCOPED_TRACE(std::string(host) + " round " + std::to_string(round));
    {  // A player's line cut off by a reset once the server has read its start.
      Peer player(host, kPlayerPort);
      ASSERT_TRUE(player.connected());
      player.Talk("x\n1100;2", 1, Millis(5000));
      ASSERT_EQ(player.lines(), 1u);
      player.Reset();
    }
    {  // A player reset while the server still writes replies to it.
      Peer player(host, kPlayerPort);
      ASSERT_TRUE(player.connected());
      player.Talk(replies_due, 100, Millis(5000));
      ASSERT_GE(player.lines(), 100u);
      cut_short += player.lines() < 20000 ? 1 : 0;
      player.Reset();
    }
    {  // A viewer reset in the middle of the stream.
      Peer viewer(host, kViewerPort);
      ASSERT_TRUE(viewer.connected());
      viewer.Talk("", 100, Millis(5000));
      ASSERT_GE(viewer.lines(), 100u);
      viewer.Reset();
    }
    {  // A viewer reset in the middle of a line it was sending.
      Peer viewer(host, kViewerPort);
      ASSERT_TRUE(viewer.connected());
      viewer.Talk("12;3", 10, Millis(5000));
      ASSERT_GE(viewer.lines(), 10u);
      viewer.Reset();
    }
    {  // A player reset before the server has even read anything.
      Peer player(host, kPlayerPort);
      ASSERT_TRUE(player.connected());
      player.Reset();
    }
  }
  // Otherwise no reset came while replies were still due.
  EXPECT_GT(cut_short, 0) << "every reply stream was complete before its reset";
  ExpectAliveAndServing();
  const Footprint after = ExpectBackToIdle();
  ExpectMemoryWithin(after, kHostileMemoryKb, "after the resets");
}

TEST_F(StressTest, StuckViewersAndSilentPlayersBlockOnlyTheirOwnThreads) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A viewer that stops reading keeps its thread busy until the socket's
  // send buffer is full of 9-byte lines; then the thread waits in its write.
  // Most of these viewers announce a small segment size, which keeps that
  // buffer (and the CPU spent filling it) small; a few use the defaults,
  // where it takes some MiB and about a second of CPU each.
  constexpr int kStuckViewers = 100;
  constexpr int kStuckDefaultViewers = 2;
  constexpr int kSilentPlayers = 100;
  constexpr int kStuckPlayers = 2;
  std::vector<std::unique_ptr<Peer>> stuck_viewers, silent_players, stuck_players;
  const long ticks_before = server_->CpuTicks();
  const auto begun = Clock::now();
  for (int i = 0; i < kStuckViewers + kStuckDefaultViewers; ++i) {
    stuck_viewers.push_back(std::make_unique<Peer>(
        kHosts[i % 2], kViewerPort, i < kStuckViewers ? kStopsReading : kStopsReadingDefault));
    ASSERT_TRUE(stuck_viewers.back()->connected());
  }
  for (int i = 0; i < kSilentPlayers; ++i) {
    silent_players.push_back(std::make_unique<Peer>(kHosts[i % 2], kPlayerPort));
    ASSERT_TRUE(silent_players.back()->connected());
  }
  // Players that send command after command and read no reply: the
  // server's writes of replies block, then its reads stop.
  const std::string commands = Repeat("x\n", 64 * kMiB / 2);
  for (int i = 0; i < kStuckPlayers; ++i) {
    stuck_players.push_back(std::make_unique<Peer>(kHosts[i % 2], kPlayerPort, kStopsReading));
    ASSERT_TRUE(stuck_players.back()->connected());
    const size_t sent =
        stuck_players.back()->SendWithoutReading(commands, Millis(300), Millis(20000));
    EXPECT_LT(sent, commands.size()) << "the player's writes never blocked";
  }
  const long connections = kStuckViewers + kStuckDefaultViewers + kSilentPlayers + kStuckPlayers;
  // Every connection has a thread of its own.
  Footprint loaded = Measure(*server_);
  const auto deadline = Clock::now() + Millis(10000);
  while (loaded.threads < idle_.threads + connections && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(50));
    loaded = Measure(*server_);
  }
  EXPECT_GE(loaded.threads, idle_.threads + connections);

  // While the stuck peers still fill their buffers, the game ticks and
  // everyone else is served.
  ExpectAliveAndServing();

  // Then their threads wait in their writes and the server comes to rest;
  // a thread that retried a full socket would keep a core busy for good.
  double share = 1.0;
  const auto rest_deadline = Clock::now() + Scaled(Millis(60000));
  while (share >= 0.05 && Clock::now() < rest_deadline) share = CoreShare(Millis(1000));
  EXPECT_LT(share, 0.05) << "the server keeps busy with peers that do not read: " << share * 100
                         << " % of one core after "
                         << std::chrono::duration_cast<Millis>(Clock::now() - begun).count()
                         << " ms, "
                         << (server_->CpuTicks() - ticks_before) * 1000 / sysconf(_SC_CLK_TCK)
                         << " ms of CPU";
  EXPECT_GE(Measure(*server_).threads, idle_.threads + connections)
      << "stuck peers were dropped rather than waited for";

  // At rest, the same: the blocked threads hold up nobody else.
  ExpectAliveAndServing();
  Peer::TalkAll(silent_players, "", 1, Millis(300));
  for (const auto& player : silent_players) {
    EXPECT_EQ(player->lines(), 0u) << "a player got a line it did not ask for";
    EXPECT_FALSE(player->ended()) << "an idle player was ended";
  }
  // A silent player still gets its reply once it speaks.
  silent_players.front()->Talk("x\n", 1, Millis(5000));
  EXPECT_EQ(silent_players.front()->lines(), 1u);
  ExpectMemoryWithin(Measure(*server_), kHostileMemoryKb, "with the stuck peers connected");

  stuck_viewers.clear();
  silent_players.clear();
  stuck_players.clear();
  const Footprint after = ExpectBackToIdle();
  ExpectMemoryWithin(after, kHostileMemoryKb, "after the stuck peers had gone");
  ExpectAliveAndServing();
}

// Opens `per_port` connections to each port, alternating the two loopback
// addresses, in batches of `batch` at a time, each batch started at once
// and served before the next: a player sends "x\n" and gets its reply, a
// viewer sends an LF (ignored) and gets its first lines. Returns all of
// them, open; those not served by `limit` have fewer lines.
//
// Why batches: the listen backlog is 15, and Linux drops the handshakes
// that find a full accept queue (or answers them with SYN cookies); a
// client whose handshake completed that way believes it is connected while
// the server never hears of it until the client sends something, and the
// retries come with exponential backoff. With a backlog of 15, a thousand
// connects in the same instant take minutes to be served (some 80 % were
// after 30 s here, against an idle server).
std::vector<std::unique_ptr<Peer>> OpenServed(size_t per_port, size_t batch, Millis limit) {
  std::vector<std::unique_ptr<Peer>> all;
  const auto deadline = Clock::now() + limit;
  for (size_t begun = 0; begun < 2 * per_port && Clock::now() < deadline; begun += batch) {
    std::vector<std::unique_ptr<Peer>> players, viewers;
    for (size_t i = begun; i < std::min(begun + batch, 2 * per_port); ++i) {
      const char* host = kHosts[(i / 2) % 2];
      if (i % 2 == 0) {
        players.push_back(std::make_unique<Peer>(host, kPlayerPort, Peer::Options{.wait = false}));
      } else {
        Peer::Options options = kStopsReading;
        options.wait = false;
        viewers.push_back(std::make_unique<Peer>(host, kViewerPort, options));
      }
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Peer::FinishConnects(players, left);
    Peer::FinishConnects(viewers, left);
    Peer::TalkAll(players, "x\n", 1, left);
    Peer::TalkAll(viewers, "\n", 10, left);
    for (auto& peer : players) all.push_back(std::move(peer));
    for (auto& peer : viewers) all.push_back(std::move(peer));
  }
  return all;
}

TEST_F(StressTest, TwoThousandConnectionsAtOnceAreAllServed) {
  constexpr size_t kPerPort = 1000;
  const rlim_t own = RaiseOwnOpenFiles(2 * kPerPort + 256);
  ASSERT_GE(own, 2 * kPerPort + 64) << "this test process cannot open enough descriptors";
  ASSERT_NO_FATAL_FAILURE(Start());
  // Every viewer streams as fast as it is read, on a thread of its own, and
  // one that stops reading keeps its thread busy for about a second until
  // its socket's buffer is full: a thousand of them leave a client of normal
  // priority a tiny share of two cores. This thread asks for the highest
  // priority (the server's listening threads have it too); if refused, the
  // time limits still hold, the test only takes longer.
  const int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);

  std::vector<Footprint> after_rounds;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const auto begun = Clock::now();
    std::vector<std::unique_ptr<Peer>> peers = OpenServed(kPerPort, 16, Scaled(Millis(60000)));
    size_t served = 0;
    for (const auto& peer : peers) {
      served += peer->lines() >= 1 ? 1 : 0;
      EXPECT_EQ(peer->bad_lines(), 0u);
    }
    EXPECT_EQ(served, 2 * kPerPort)
        << "open and served after "
        << std::chrono::duration_cast<Millis>(Clock::now() - begun).count() << " ms";

    const Footprint loaded = Measure(*server_);
    EXPECT_GE(loaded.descriptors, idle_.descriptors + static_cast<long>(2 * kPerPort));
    EXPECT_GE(loaded.threads, idle_.threads + static_cast<long>(2 * kPerPort));
    const long per_connection = (loaded.rss_kb - idle_.rss_kb) / static_cast<long>(2 * kPerPort);
    if (kCheckMemory) {
      EXPECT_LE(per_connection, kPerConnectionKb) << "kB with " << loaded;
    }
    // With a thousand viewer threads busy the tick comes late; it must
    // still come.
    ExpectAliveAndServing(Millis(15000));

    peers.clear();
    after_rounds.push_back(ExpectBackToIdle(Scaled(Millis(15000))));
    ExpectAliveAndServing();
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own_nice);

  for (size_t round = 0; round < after_rounds.size(); ++round) {
    ExpectMemoryWithin(after_rounds[round], kFloodRetainedKb,
                       "after flood " + std::to_string(round + 1));
  }
}

TEST_F(StressTest, AcceptWithoutDescriptorsNeitherSpinsNorSticks) {
  // ThreadSanitizer needs free descriptors to symbolize a report: with the
  // server's table full, its reports of Qt's own queued calls cannot be
  // matched against tests/sanitizers/tsan.supp, and the server ends. The
  // listening thread's wait on EMFILE is checked under ThreadSanitizer by
  // TCPServerTest.AcceptWithoutDescriptorsWaitsInsteadOfSpinningAndRecovers.
  if (testing_support::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer cannot symbolize reports without free descriptors";
  }
  // 64 descriptors, soft and hard: the server cannot raise its limit, and
  // some dozens of connections exhaust it.
  constexpr rlim_t kLimit = 64;
  ASSERT_NO_FATAL_FAILURE(Start(kLimit));
  ASSERT_LT(idle_.descriptors + 8, static_cast<long>(kLimit)) << "no room for connections";

  constexpr int kExtra = 150;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kExtra; ++i) {
    peers.push_back(
        std::make_unique<Peer>(kHosts[i % 2], kPlayerPort, Peer::Options{.wait = false}));
  }
  Peer::FinishConnects(peers, Millis(3000));
  // The server takes connections until its table is full.
  long descriptors = Measure(*server_).descriptors;
  const auto deadline = Clock::now() + Millis(10000);
  while (descriptors < static_cast<long>(kLimit) && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(50));
    descriptors = server_->DescriptorCount();
  }
  ASSERT_GE(descriptors, static_cast<long>(kLimit)) << "the descriptor table never filled";

  // Connections keep waiting to be accepted and accept fails: the listening
  // threads must wait rather than retry at once.
  std::this_thread::sleep_for(Millis(300));
  const double share = CoreShare(Millis(2000));
  EXPECT_LT(share, 0.25) << "the server spins while it cannot accept: " << share * 100
                         << " % of one core";
  ASSERT_TRUE(server_->Running());

  // The connections it did accept are still served.
  const size_t answered = Peer::TalkAll(peers, "x\n", 1, Millis(3000));
  EXPECT_GT(answered, 0u);
  for (const auto& peer : peers) EXPECT_EQ(peer->bad_lines(), 0u);

  // Once they are gone, everything waiting is taken and dropped, and new
  // clients are served again.
  peers.clear();
  ExpectBackToIdle(Millis(10000));
  ExpectAliveAndServing();
  ExpectBackToIdle();
}

TEST_F(StressTest, CloseRequestUnderLoadEndsWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 110; ++i) {  // viewers that stopped reading, a few still filling
    peers.push_back(std::make_unique<Peer>(kHosts[i % 2], kViewerPort,
                                           i < 100 ? kStopsReading : kStopsReadingDefault));
  }
  for (int i = 0; i < 100; ++i) {  // players that never send
    peers.push_back(std::make_unique<Peer>(kHosts[i % 2], kPlayerPort));
  }
  for (int i = 0; i < 20; ++i) {  // half a line, then silence, on both ports
    peers.push_back(std::make_unique<Peer>(kHosts[i % 2], i < 10 ? kPlayerPort : kViewerPort));
    peers.back()->Talk("1100;2", 0, Millis(1000));
  }
  const std::string commands = Repeat("x\n", 4 * kMiB / 2);
  for (int i = 0; i < 10; ++i) {  // players whose replies nobody reads
    peers.push_back(std::make_unique<Peer>(kHosts[i % 2], kPlayerPort, kStopsReading));
    peers.back()->SendWithoutReading(commands, Millis(200), Millis(5000));
  }
  for (const auto& peer : peers) ASSERT_TRUE(peer->connected());

  // Busy peers that keep at it until the server has gone.
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  const auto busy_until = Clock::now() + Millis(60000);
  auto keep_going = [&] { return !stop && Clock::now() < busy_until; };
  std::vector<std::thread> busy;
  for (const char* host : kHosts) {
    busy.emplace_back([&, host] {  // a viewer reading the stream and sending garbage
      const std::string garbage = RandomBytes(kMiB, 3);
      for (int i = 0; i < 10000 && keep_going(); ++i) {
        Peer viewer(host, kViewerPort);
        if (!viewer.connected()) break;
        viewer.Talk(garbage, kAll, Millis(60000));
        ++rounds;
      }
    });
    busy.emplace_back([&, host] {  // resets and over-long lines, again and again
      const std::string long_line(kMiB, 'a');
      for (int i = 0; i < 100000 && keep_going(); ++i) {
        Peer player(host, kPlayerPort);
        if (!player.connected()) break;
        if (i % 2 == 0) {
          player.Talk("x\n1100;", 1, Millis(2000));
          player.Reset();
        } else {
          player.Talk(long_line, kAll, Millis(2000));
        }
        Peer viewer(host, kViewerPort);
        if (!viewer.connected()) break;
        viewer.Talk("", 50, Millis(2000));
        viewer.Reset();
        ++rounds;
      }
    });
  }
  const long connections = static_cast<long>(peers.size()) + 2;
  Footprint loaded = Measure(*server_);
  const auto deadline = Clock::now() + Millis(10000);
  while (loaded.threads < idle_.threads + connections && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(50));
    loaded = Measure(*server_);
  }
  std::this_thread::sleep_for(Millis(500));
  EXPECT_GT(rounds, 0);

  const auto requested = Clock::now();
  const int status = server_->Close(Millis(10000));
  const auto stop_ms = std::chrono::duration_cast<Millis>(Clock::now() - requested).count();
  stop = true;
  for (std::thread& t : busy) t.join();
  RecordProperty("stop_ms", static_cast<int>(stop_ms));
  EXPECT_EQ(status, 0) << "the server did not exit with 0 within 10 s";
  EXPECT_LT(stop_ms, 10000);
}

// Opens `count` connections to `port` in batches of 16, alternating the two
// addresses; each sends `payload` and takes in `lines` lines, so that its
// thread is known to run before the next batch comes (the backlog is 15).
std::vector<std::unique_ptr<Peer>> OpenInBatches(uint16_t port, size_t count, Peer::Options options,
                                                 std::string_view payload, size_t lines,
                                                 Millis limit) {
  std::vector<std::unique_ptr<Peer>> all;
  const auto deadline = Clock::now() + limit;
  options.wait = false;
  for (size_t begun = 0; begun < count && Clock::now() < deadline; begun += 16) {
    std::vector<std::unique_ptr<Peer>> batch;
    for (size_t i = begun; i < std::min(begun + 16, count); ++i) {
      batch.push_back(std::make_unique<Peer>(kHosts[(i / 2) % 2], port, options));
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Peer::FinishConnects(batch, left);
    Peer::TalkAll(batch, payload, lines, left);
    for (auto& peer : batch) all.push_back(std::move(peer));
  }
  return all;
}

// The close request while a few viewers read the stream flat out, keeping
// both cores busy, and a thousand other connections sit idle or stuck: the
// stop wakes every one of those threads at once. However long it takes
// (the time is a benchmark figure), the program ends with status 0, every
// peer sees its connection end, and nothing serves the ports afterwards.
//
// `stuck_viewers` are the options of the 100 viewers that read their first
// `first_lines` lines and then nothing; the close comes `settle` after
// every connection's thread runs in the server.
void StressTest::CloseUnderLoad(Peer::Options stuck_viewers, size_t first_lines, Millis settle) {
  constexpr size_t kPlayers = 900;
  constexpr size_t kStuckViewers = 100;
  constexpr size_t kReaders = 10;
  const rlim_t own = RaiseOwnOpenFiles(kPlayers + kStuckViewers + kReaders + 256);
  ASSERT_GE(own, kPlayers + kStuckViewers + kReaders + 64)
      << "this test process cannot open enough descriptors";
  ASSERT_NO_FATAL_FAILURE(Start());
  const Millis open_limit = Scaled(Millis(60000));
  std::vector<std::unique_ptr<Peer>> peers =
      OpenInBatches(kPlayerPort, kPlayers, Peer::Options{}, "x\n", 1, open_limit);
  std::vector<std::unique_ptr<Peer>> stuck =
      OpenInBatches(kViewerPort, kStuckViewers, stuck_viewers, "", first_lines, open_limit);
  size_t served = 0;
  for (const auto& peer : peers) served += peer->lines() == 1 ? 1 : 0;
  for (const auto& peer : stuck) served += peer->lines() >= first_lines ? 1 : 0;
  ASSERT_EQ(served, kPlayers + kStuckViewers) << "not every connection was served";
  for (auto& peer : stuck) peers.push_back(std::move(peer));
  // The readers take the stream until the server ends it.
  struct Reader {
    std::thread thread;
    size_t lines = 0;
    bool ended = false;
    bool connected = false;
  };
  std::vector<Reader> readers(kReaders);
  for (size_t i = 0; i < kReaders; ++i) {
    Reader* reader = &readers[i];
    reader->thread = std::thread([reader, host = kHosts[i % 2]] {
      Peer viewer(host, kViewerPort);
      reader->connected = viewer.connected();
      if (!reader->connected) return;
      viewer.Talk("", kAll, Scaled(Millis(180000)));  // until the server ends it
      reader->lines = viewer.lines();
      reader->ended = viewer.ended();
    });
  }
  const long connections = static_cast<long>(peers.size() + kReaders);
  Footprint loaded = Measure(*server_);
  const auto deadline = Clock::now() + Scaled(Millis(20000));
  while (loaded.threads < idle_.threads + connections && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(50));
    loaded = Measure(*server_);
  }
  EXPECT_GE(loaded.threads, idle_.threads + connections) << "streaming: " << loaded;
  std::this_thread::sleep_for(settle);

  const auto requested = Clock::now();
  const int status = server_->Close(Scaled(Millis(60000)));
  const auto stop_ms = std::chrono::duration_cast<Millis>(Clock::now() - requested).count();
  EXPECT_EQ(status, 0) << "the server did not exit with 0 in time (" << stop_ms << " ms)";
  if (status != 0) return;  // the readers end with the test's process

  for (Reader& reader : readers) {
    reader.thread.join();
    EXPECT_TRUE(reader.connected);
    EXPECT_GT(reader.lines, 0u) << "a reader got no stream";
    EXPECT_TRUE(reader.ended) << "a reader's stream did not end";
  }
  // What is still queued for the stuck viewers is read out to the end.
  Peer::DrainAll(peers, Scaled(Millis(60000)));
  size_t ended = 0;
  for (const auto& peer : peers) ended += peer->ended() ? 1 : 0;
  EXPECT_EQ(ended, peers.size()) << "connections not ended by the close";
  for (const uint16_t port : {kPlayerPort, kViewerPort}) {
    for (const char* host : kHosts) {
      EXPECT_FALSE(Peer(host, port).connected()) << host << " port " << port << " still served";
    }
  }
}

TEST_F(StressTest, CloseRequestWhileViewersStreamFlatOutEndsWithStatusZero) {
  CloseUnderLoad(kStopsReading, 10, Millis(1000));
}

// The load as it comes when the close follows the connections at once: the
// stuck viewers keep the kernel's buffer sizes, so the server's threads for
// them are still busy filling megabytes when the stop wakes them.
TEST_F(StressTest, CloseRequestWhileStuckViewersStillFillTheirBuffersEndsWithStatusZero) {
  CloseUnderLoad(Peer::Options{}, 1, Millis(0));
}

}  // namespace
}  // namespace paddleball
