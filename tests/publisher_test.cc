// The publisher against real brokers (nats-server and mosquitto on free
// loopback ports) with a real subscriber: what it publishes, how often,
// and what it does when the broker is absent, killed, restarted or hung.
#include "publish/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace paddleball {
namespace {

using namespace std::chrono_literals;
using testing_support::BrokerKind;
using testing_support::BrokerName;
using testing_support::Eventually;
using testing_support::MqttBroker;
using testing_support::MqttLogin;
using testing_support::MqttMessage;
using testing_support::MqttSubscriber;
using Clock = std::chrono::steady_clock;

// The state a test changes; the publisher reads it as the window's would be.
class TestGame {
 public:
  TestGame() {
    state_.ball = {176, 200};
    state_.red = {232, 224};
    state_.green = {160, 272};
    state_.client = {363, 480};
    state_.bounds = {365, 513};
  }
  SpectatorState Get() {
    std::lock_guard lock(mu_);
    return state_;
  }
  void SetBallX(float x) {
    std::lock_guard lock(mu_);
    state_.ball.X = x;
  }

 private:
  std::mutex mu_;
  SpectatorState state_;
};

class RecordingSink : public PublishDiagnosticsSink {
 public:
  void Write(Level, const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool IsState(const MqttMessage& m) { return m.topic == "paddleball/state"; }

// Whether `m` is a state whose ball has X `x` (as the JSON text writes it).
bool BallXIs(const MqttMessage& m, const std::string& x) {
  return IsState(m) && m.payload.find("\"ball\":{\"x\":" + x + ",") != std::string::npos;
}

long Seq(const MqttMessage& m) {
  const size_t start = m.payload.find("{\"seq\":");
  if (start != 0) return -1;
  return std::stol(m.payload.substr(7));
}

auto OnlineIs(const std::string& value) {
  return [value](const MqttMessage& m) {
    return m.topic == "paddleball/online" && m.payload == value;
  };
}

class PublisherTest : public ::testing::TestWithParam<BrokerKind> {
 protected:
  PublisherTest() : broker_(GetParam()) {}

  std::unique_ptr<Publisher> MakePublisher(std::string url = {}) {
    PublishSettingsRead read = ReadPublishSettings(
        url.empty() ? broker_.ServerUrl().c_str() : url.c_str(), nullptr,
        broker_.kind() == BrokerKind::kMosquittoTls ? broker_.CaFile().c_str() : nullptr);
    EXPECT_TRUE(read.settings) << read.warning;
    return std::make_unique<Publisher>(
        *read.settings, [this] { return game_.Get(); }, &sink_);
  }

  std::unique_ptr<MqttSubscriber> Subscribe() {
    MqttLogin login;
    if (broker_.kind() == BrokerKind::kMosquittoTls) login.cafile = broker_.CaFile();
    auto subscriber = std::make_unique<MqttSubscriber>(broker_.port(), "paddleball/#", login);
    EXPECT_TRUE(subscriber->Ready());
    return subscriber;
  }

  MqttBroker broker_;
  TestGame game_;
  RecordingSink sink_;
};

TEST_P(PublisherTest, PublishesTheStateAndOnlineRetainedForLateSubscribers) {
  ASSERT_TRUE(broker_.Start());
  auto early = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(early->WaitFor(IsState));
  ASSERT_TRUE(early->WaitFor(OnlineIs("true")));
  // Joins after the fact and still gets both at once.
  auto late = Subscribe();
  const auto state = late->WaitFor(IsState);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->retained);
  EXPECT_EQ(state->payload, StateJson(1, StateJsonBody(game_.Get())));
  const auto online = late->WaitFor(OnlineIs("true"));
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->retained);
  EXPECT_TRUE(sink_.Has("connected to " + RedactedUrl(*ParseMqttUrl(broker_.ServerUrl()).url)))
      << sink_.All();
}

TEST_P(PublisherTest, ConflatesAFloodToSixtyAStateAndEndsWithTheLastChange) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(IsState));
  const uint64_t before = publisher->PublishedCount();
  const auto start = Clock::now();
  int x = 0;
  // Thousands of changes a second, each of them taking the game's lock
  // briefly, as the game's threads do. A loop that takes it back at once
  // would keep the publisher from it for the whole second.
  while (Clock::now() - start < 1s) {
    game_.SetBallX(static_cast<float>(++x));
    publisher->MarkChanged();
    std::this_thread::sleep_for(50us);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last change before the quiet spell goes out.
  ASSERT_TRUE(subscriber->WaitFor([&](const MqttMessage& m) {
    return BallXIs(m, JsonFloat(static_cast<float>(x)));
  })) << "last x "
      << x;
  const uint64_t during = publisher->PublishedCount() - before;
  EXPECT_LE(during, static_cast<uint64_t>(60 * seconds) + 2) << "in " << seconds << " s";
  EXPECT_GE(during, 2u);  // conflated, not held back until the flood ends
  // Each published state has the next number, and the broker passed on
  // every one of them, newest last.
  long last = 0;
  for (const MqttMessage& m : subscriber->Messages()) {
    if (!IsState(m)) continue;
    EXPECT_EQ(Seq(m), last + 1) << m.payload;
    last = Seq(m);
  }
  // The count goes up just after the library took the state, which may
  // reach the subscriber first.
  EXPECT_TRUE(Eventually([&] {
    return static_cast<uint64_t>(last) == publisher->PublishedCount();
  })) << last
      << " received, " << publisher->PublishedCount() << " published";
}

// Each change wakes the publisher, however the changes fall. The publisher
// also looks for work on its own every quarter of a second, so one that no
// longer hears of changes still publishes them, only late: what shows it is
// how long a change waits, once changes from two threads have raced the
// publisher's taking of its wake-ups for half a second.
TEST_P(PublisherTest, ChangesStillWakeThePublisherAfterARace) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(IsState));
  std::atomic<bool> racing{true};
  std::vector<std::thread> changers;
  for (int t = 0; t < 2; ++t) {
    changers.emplace_back([&, t] {
      int x = t;
      while (racing.load()) {
        game_.SetBallX(static_cast<float>(x += 2));
        publisher->MarkChanged();
        std::this_thread::sleep_for(20us);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  racing = false;
  for (std::thread& changer : changers) changer.join();
  std::vector<double> waits_ms;
  for (int i = 1; i <= 20; ++i) {
    // Further apart than the gap between states, so that none waits for it.
    std::this_thread::sleep_for(60ms);
    const float x = -1000.0f - static_cast<float>(i);
    const auto changed = Clock::now();
    game_.SetBallX(x);
    publisher->MarkChanged();
    ASSERT_TRUE(subscriber->WaitFor([&](const MqttMessage& m) { return BallXIs(m, JsonFloat(x)); }))
        << x;
    waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
  }
  std::vector<double> sorted = waits_ms;
  std::sort(sorted.begin(), sorted.end());
  // Woken, a change waits some milliseconds; not woken, a quarter of a
  // second less the time since the publisher last looked, 125 ms halfway.
  EXPECT_LT(sorted[sorted.size() / 2], 60.0) << ::testing::PrintToString(waits_ms);
}

TEST_P(PublisherTest, EveryChangeAfterAPauseIsPublished) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(IsState));
  // Like ticks, further apart than the gap between states.
  for (int x = 1; x <= 5; ++x) {
    game_.SetBallX(static_cast<float>(x * 10));
    publisher->MarkChanged();
    std::this_thread::sleep_for(40ms);
  }
  for (int x = 1; x <= 5; ++x) {
    EXPECT_TRUE(subscriber->WaitFor([&](const MqttMessage& m) {
      return BallXIs(m, std::to_string(x * 10));
    })) << x * 10;
  }
}

TEST_P(PublisherTest, StopSaysOfflineBeforeItDisconnects) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(OnlineIs("true")));
  publisher->Stop();
  EXPECT_TRUE(subscriber->WaitFor(OnlineIs("false")));
  // And it stays so for whoever comes later.
  auto late = Subscribe();
  const auto online =
      late->WaitFor([](const MqttMessage& m) { return m.topic == "paddleball/online"; });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "false");
  publisher->MarkChanged();  // after the stop: ignored, and safe
}

TEST_P(PublisherTest, ConnectsOnceTheBrokerAppearsAndPublishesTheCurrentState) {
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(Eventually([&] { return sink_.Has("cannot connect to"); })) << sink_.All();
  game_.SetBallX(77);
  publisher->MarkChanged();
  std::this_thread::sleep_for(700ms);  // a failed attempt or two more
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  EXPECT_TRUE(subscriber->WaitFor([](const MqttMessage& m) { return BallXIs(m, "77"); }))
      << sink_.All();
  EXPECT_TRUE(subscriber->WaitFor(OnlineIs("true")));
}

TEST_P(PublisherTest, ReconnectsAfterTheBrokerIsKilledAndRestarted) {
  ASSERT_TRUE(broker_.Start());
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(Eventually([&] { return publisher->PublishedCount() >= 1; }));
  broker_.Kill();
  ASSERT_TRUE(Eventually([&] { return sink_.Has("lost "); })) << sink_.All();
  game_.SetBallX(99);
  publisher->MarkChanged();  // while there is no broker
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  EXPECT_TRUE(subscriber->WaitFor([](const MqttMessage& m) { return BallXIs(m, "99"); }))
      << sink_.All();
  EXPECT_TRUE(subscriber->WaitFor(OnlineIs("true")));
}

TEST_P(PublisherTest, StopsPromptlyWhenTheBrokerHangsAndTheBrokerThenSaysOffline) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(OnlineIs("true")));
  broker_.Pause();
  for (int x = 1; x <= 20; ++x) {
    game_.SetBallX(static_cast<float>(x));
    publisher->MarkChanged();
    std::this_thread::sleep_for(10ms);
  }
  const auto start = Clock::now();
  publisher->Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The goodbye is given 150 ms; far more means the stop waited for the
  // broker.
  EXPECT_LT(took, 1000ms);
  broker_.Resume();
  // Said by the publisher before it closed, or by the broker as the will.
  EXPECT_TRUE(subscriber->WaitFor(OnlineIs("false"), 15s));
}

INSTANTIATE_TEST_SUITE_P(Brokers, PublisherTest,
                         ::testing::Values(BrokerKind::kNats, BrokerKind::kMosquitto,
                                           BrokerKind::kMosquittoTls),
                         [](const auto& info) { return std::string(BrokerName(info.param)); });

// With the shipped configuration: the server's own user publishes; a wrong
// password is refused, and the diagnostics say so without the password.
TEST(PublisherLoginTest, TheShippedBrokerRefusesAWrongPasswordAndTheReportHidesIt) {
  MqttBroker broker(BrokerKind::kNatsShipped);
  ASSERT_TRUE(broker.Start());
  RecordingSink sink;
  TestGame game;
  const std::string url = "mqtt://paddleball:wrong-" + broker.Password() +
                          "@127.0.0.1:" + std::to_string(broker.port());
  Publisher publisher(
      *ReadPublishSettings(url.c_str(), nullptr, nullptr).settings, [&] { return game.Get(); },
      &sink);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return sink.Has("cannot connect to"); })) << sink.All();
  EXPECT_TRUE(sink.Has("refused")) << sink.All();
  EXPECT_FALSE(sink.Has(broker.Password())) << sink.All();
  EXPECT_EQ(publisher.PublishedCount(), 0u);
}

// mqtts:// without a CA file trusts the system's store only, which does not
// know the test's CA: nothing is published.
TEST(PublisherTlsTest, AServerCertificateFromAnUnknownCaIsRefused) {
  MqttBroker broker(BrokerKind::kMosquittoTls);
  ASSERT_TRUE(broker.Start());
  RecordingSink sink;
  TestGame game;
  Publisher publisher(
      *ReadPublishSettings(broker.ServerUrl().c_str(), nullptr, nullptr).settings,
      [&] { return game.Get(); }, &sink);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return sink.Has("cannot connect to"); })) << sink.All();
  EXPECT_EQ(publisher.PublishedCount(), 0u);
}

}  // namespace
}  // namespace paddleball
