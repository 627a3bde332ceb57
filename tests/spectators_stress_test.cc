// The broker stops reading (SIGSTOP) for 10 s while a player sends 10,000
// moves: the server's memory stays bounded, ticks and replies go on, and
// once the broker runs again the newest state reaches spectators.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/protocol.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using namespace std::chrono_literals;
using testing_support::BrokerKind;
using testing_support::BrokerName;
using testing_support::CommandLine;
using testing_support::MqttBroker;
using testing_support::MqttMessage;
using testing_support::MqttSubscriber;
using testing_support::ServerProcess;
using testing_support::TestClient;
using Clock = std::chrono::steady_clock;

class HungBrokerTest : public ::testing::TestWithParam<BrokerKind> {};

TEST_P(HungBrokerTest, GameGoesOnWithBoundedMemoryAndTheNewestStateArrivesAfterwards) {
  MqttBroker broker(GetParam());
  ASSERT_TRUE(broker.Start());
  MqttSubscriber watcher(broker.port(), "paddleball/state");
  ASSERT_TRUE(watcher.Ready());
  ServerProcess server(testing_support::Environment{{"PADDLEBALL_MQTT", broker.ServerUrl()}});
  ASSERT_TRUE(server.WaitReady());
  ASSERT_TRUE(watcher.WaitFor([](const MqttMessage&) { return true; }));
  TestClient player("127.0.0.1", 12340);
  // Warm up: the first moves bring in what any run allocates.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(player.Send(CommandLine('1', i, 1) + "\r\n"));
    ASSERT_TRUE(player.ReadLine());
  }
  const long rss_before = server.StatusField("VmRSS");

  broker.Pause();
  constexpr int kMoves = 10000;
  std::set<std::string> replies;  // the ball's positions, as the replies gave them
  const auto start = Clock::now();
  for (int i = 1; i <= kMoves; ++i) {
    ASSERT_TRUE(player.Send(CommandLine('1', i, -i) + "\r\n"));
    const auto reply = player.ReadLine();
    ASSERT_TRUE(reply) << "move " << i;
    replies.insert(*reply);
    std::this_thread::sleep_until(start + i * 1ms);
  }
  const long rss_after = server.StatusField("VmRSS");
  broker.Resume();

  EXPECT_GE(replies.size(), 5u) << "the ball stood still: no ticks while the broker hung";
  // Far less than 10,000 kept states would take (in a plain build: the
  // sanitizers' quarantine says nothing of the program's own use).
  if (testing_support::kCheckMemory) {
    EXPECT_LT(rss_after - rss_before, 8 * 1024)
        << rss_before << " kB before, " << rss_after << " kB after";
  }
  const std::string newest =
      "\"red\":{\"x\":" + std::to_string(kMoves) + ",\"y\":-" + std::to_string(kMoves) + "}";
  EXPECT_TRUE(watcher.WaitFor(
      [&](const MqttMessage& m) { return m.payload.find(newest) != std::string::npos; }, 30s));
  EXPECT_EQ(server.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Brokers, HungBrokerTest,
                         ::testing::Values(BrokerKind::kNats, BrokerKind::kMosquitto),
                         [](const auto& info) { return std::string(BrokerName(info.param)); });

}  // namespace
}  // namespace paddleball
