// The close request of the built program under the load it meets when it
// comes soon after the viewers connected: hundreds of idle players, viewers
// that never read and whose threads are still busy filling the kernel's
// buffers for them, and viewers reading the stream flat out. However long
// the stop takes (a benchmark figure, not a bound here), the program ends
// with status 0, every stream ends and neither port is served afterwards.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sanitizer_build.h"
#include "tests/support/server_process.h"
#include "tests/support/stress_peer.h"

namespace paddleball {
namespace {

using testing_support::kPlayerPort;
using testing_support::kSlowdown;
using testing_support::kViewerPort;
using testing_support::Peer;
using testing_support::RaiseOwnOpenFiles;
using testing_support::ServerProcess;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* const kHosts[] = {"127.0.0.1", "::1"};
constexpr size_t kAll = std::numeric_limits<size_t>::max();

// The close waits as long as it takes; the test's own timeout is the bound.
constexpr Millis kNoLimit(std::chrono::hours(1));

// Opens `count` connections to `port` in batches of 16 over both addresses;
// each sends `payload` and takes in `lines` lines before the next batch
// comes, so that its thread runs and the backlog of 15 never overflows.
std::vector<std::unique_ptr<Peer>> Open(uint16_t port, size_t count, std::string_view payload,
                                        size_t lines, Millis limit) {
  std::vector<std::unique_ptr<Peer>> all;
  const auto deadline = Clock::now() + limit;
  for (size_t begun = 0; begun < count && Clock::now() < deadline; begun += 16) {
    std::vector<std::unique_ptr<Peer>> batch;
    for (size_t i = begun; i < std::min(begun + 16, count); ++i) {
      batch.push_back(
          std::make_unique<Peer>(kHosts[(i / 2) % 2], port, Peer::Options{.wait = false}));
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    Peer::FinishConnects(batch, left);
    Peer::TalkAll(batch, payload, lines, left);
    for (auto& peer : batch) all.push_back(std::move(peer));
  }
  return all;
}

TEST(CloseTest, CloseRequestWhileStoppedViewersStillFillTheirBuffersEndsWithStatusZero) {
  constexpr size_t kPlayers = 900;
  constexpr size_t kStoppedViewers = 100;
  constexpr size_t kReaders = 10;
  constexpr size_t kConnections = kPlayers + kStoppedViewers + kReaders;
  ASSERT_GE(RaiseOwnOpenFiles(kConnections + 256), kConnections + 64)
      << "this test process cannot open enough descriptors";
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady()) << "the server did not open both ports";
  // The idle thread count, once it holds still (the toolkit's own threads
  // come up in the first moments).
  long idle_threads = server.StatusField("Threads");
  const auto settle_until = Clock::now() + Millis(5000);
  for (int steady = 0; steady < 5 && Clock::now() < settle_until;) {
    std::this_thread::sleep_for(Millis(100));
    const long now = server.StatusField("Threads");
    steady = now == idle_threads ? steady + 1 : 0;
    idle_threads = now;
  }

  const Millis open_limit = Millis(60000) * kSlowdown;
  std::vector<std::unique_ptr<Peer>> peers = Open(kPlayerPort, kPlayers, "x\n", 1, open_limit);
  // Viewers with the kernel's buffer sizes that read their first lines and
  // then nothing: the server's thread for each goes on writing for seconds
  // before its send blocks.
  std::vector<std::unique_ptr<Peer>> stopped =
      Open(kViewerPort, kStoppedViewers, "", 1, open_limit);
  size_t served = 0;
  for (const auto& peer : peers) served += peer->lines() == 1 ? 1 : 0;
  for (const auto& peer : stopped) served += peer->lines() >= 1 ? 1 : 0;
  ASSERT_EQ(served, kPlayers + kStoppedViewers) << "not every connection was served";
  for (auto& peer : stopped) peers.push_back(std::move(peer));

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
      viewer.Talk("", kAll, kNoLimit);  // until the server ends the stream
      reader->lines = viewer.lines();
      reader->ended = viewer.ended();
    });
  }
  // Every reader's thread runs in the server, then the close comes at once.
  const auto deadline = Clock::now() + Millis(20000) * kSlowdown;
  while (server.StatusField("Threads") < idle_threads + static_cast<long>(kConnections) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(20));
  }
  EXPECT_GE(server.StatusField("Threads"), idle_threads + static_cast<long>(kConnections));

  const int status = server.Close(kNoLimit);
  EXPECT_EQ(status, 0);
  if (status != 0) return;  // the readers end with the test's process

  for (Reader& reader : readers) {
    reader.thread.join();
    EXPECT_TRUE(reader.connected);
    EXPECT_GT(reader.lines, 0u) << "a reader got no stream";
    EXPECT_TRUE(reader.ended) << "a reader's stream did not end";
  }
  // What is still queued for the stopped viewers is read out to the end.
  Peer::TalkAll(peers, "", kAll, Millis(60000) * kSlowdown);
  size_t ended = 0;
  for (const auto& peer : peers) ended += peer->ended() ? 1 : 0;
  EXPECT_EQ(ended, peers.size()) << "connections not ended by the close";
  for (const uint16_t port : {kPlayerPort, kViewerPort}) {
    for (const char* host : kHosts) {
      EXPECT_FALSE(Peer(host, port).connected()) << host << " port " << port << " still served";
    }
  }
}

}  // namespace
}  // namespace paddleball
