// The publisher against real brokers (nats-server and mosquitto on free
// loopback ports) with a real subscriber: what it publishes, how often,
// and what it does when the broker is absent, killed, restarted or hung.
#include "publish/publisher.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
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
  void SetLine(std::string line) {
    std::lock_guard lock(mu_);
    state_.line = std::move(line);
  }

 private:
  std::mutex mu_;
  SpectatorState state_;
};

class RecordingSink : public PublishDiagnosticsSink {
 public:
  struct Line {
    Clock::time_point when;
    std::string text;
  };

  void Write(Level, const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    timed_.push_back({Clock::now(), line});
  }
  // Every line so far with when it came, in order.
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return timed_;
  }
  // The text of the last line that holds `part`; empty if none does.
  std::string Last(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(part) != std::string::npos) return *it;
    }
    return {};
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
  std::vector<Line> timed_;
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

  // The broker up, a subscriber on it, then the publisher started; true
  // once the subscriber has had `first` from it.
  bool StartWatched(const std::function<bool(const MqttMessage&)>& first) {
    if (!broker_.Start()) return false;
    subscriber_ = Subscribe();
    publisher_ = MakePublisher();
    publisher_->Start();
    return subscriber_->WaitFor(first).has_value();
  }

  MqttBroker broker_;
  TestGame game_;
  RecordingSink sink_;
  // Last, so that they go first: the publisher reads game_ and writes to
  // sink_ until it is stopped.
  std::unique_ptr<MqttSubscriber> subscriber_;
  std::unique_ptr<Publisher> publisher_;
};

TEST_P(PublisherTest, PublishesTheStateAndOnlineRetainedForLateSubscribers) {
  ASSERT_TRUE(StartWatched(IsState));
  auto& early = subscriber_;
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
  ASSERT_TRUE(StartWatched(IsState));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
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
  ASSERT_TRUE(StartWatched(IsState));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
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
  ASSERT_TRUE(StartWatched(IsState));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
  // Like ticks, further apart than the gap between states and than the
  // state before takes to come back, even under a sanitizer.
  for (int x = 1; x <= 5; ++x) {
    game_.SetBallX(static_cast<float>(x * 10));
    publisher->MarkChanged();
    std::this_thread::sleep_for(100ms);
  }
  for (int x = 1; x <= 5; ++x) {
    EXPECT_TRUE(subscriber->WaitFor([&](const MqttMessage& m) {
      return BallXIs(m, std::to_string(x * 10));
    })) << x * 10;
  }
}

TEST_P(PublisherTest, StopSaysOfflineBeforeItDisconnects) {
  ASSERT_TRUE(StartWatched(OnlineIs("true")));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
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
  for (int x = 1; x <= 5; ++x) {
    game_.SetBallX(static_cast<float>(x));
    publisher->MarkChanged();
    std::this_thread::sleep_for(30ms);
  }
  // Some of the five may be folded into one while the state before has
  // not come back yet; the last always goes out.
  ASSERT_TRUE(Eventually([&] { return publisher->PublishedCount() >= 2; }));
  const uint64_t before_kill = publisher->PublishedCount();
  broker_.Kill();
  ASSERT_TRUE(Eventually([&] { return sink_.Has("lost "); })) << sink_.All();
  game_.SetBallX(99);
  publisher->MarkChanged();  // while there is no broker
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  const auto state = subscriber->WaitFor([](const MqttMessage& m) { return BallXIs(m, "99"); });
  ASSERT_TRUE(state) << sink_.All();
  // The numbers go on from where the last connection left them.
  EXPECT_GT(Seq(*state), static_cast<long>(before_kill)) << state->payload;
  EXPECT_TRUE(subscriber->WaitFor(OnlineIs("true")));
}

// At most one state inside the library: while the broker takes nothing
// (paused, the loopback buffers full of large states), no state is handed
// over, however often the game changes, and the count stands still. Stop()
// still ends within its limit, not waiting for the broker.
TEST_P(PublisherTest, HandsNoStateOverWhileTheLibraryStillHoldsUnsentBytes) {
  ASSERT_TRUE(StartWatched(OnlineIs("true")));
  auto& publisher = publisher_;
  // Nothing on its way at the pause: the last state handed over has come
  // back (to this subscriber, and with it to the publisher's own), so that
  // from the pause on exactly one more state goes, the first change's. A
  // count taken while an echo from before the pause was still to be read
  // went up by that one state later, past any wait for it to stand still.
  ASSERT_TRUE(subscriber_->WaitFor([&](const MqttMessage& m) {
    return IsState(m) && Seq(m) == static_cast<long>(publisher->PublishedCount());
  }));
  std::this_thread::sleep_for(200ms);
  const uint64_t at_pause = publisher->PublishedCount();
  broker_.Pause();
  const std::string filler(256 * 1024, 'x');
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int x = 1; changing.load(); ++x) {
      game_.SetLine(std::to_string(x) + filler);
      game_.SetBallX(static_cast<float>(x));
      publisher->MarkChanged();
      std::this_thread::sleep_for(5ms);
    }
  });
  // The loopback buffers (some MB) would fill within a second at 60 states
  // of 256 KB a second; the count must not move past the one state. All of
  // it well before the keep-alive gives the connection up (7.5 s), which
  // would also stop the count.
  const auto paused = Clock::now();
  const bool handed = Eventually([&] { return publisher->PublishedCount() > at_pause; }, 4s);
  const uint64_t still = publisher->PublishedCount();
  std::this_thread::sleep_for(1s);
  const uint64_t after = publisher->PublishedCount();
  const auto watched = Clock::now() - paused;
  changing = false;
  changer.join();
  EXPECT_TRUE(handed) << "no state went after the pause";
  EXPECT_EQ(still, at_pause + 1) << "more than one state went after the pause";
  EXPECT_EQ(after, still) << "states handed over while the broker took nothing";
  EXPECT_FALSE(sink_.Has("lost "))
      << "watched for " << std::chrono::duration<double>(watched).count() << " s: " << sink_.All();
  const auto start = Clock::now();
  publisher->Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The goodbye is given 150 ms; far more means it waited for the broker.
  EXPECT_LT(took, 1000ms);
  broker_.Resume();
}

// One state in the broker's hands at a time: while the broker, paused,
// passes nothing back, small states that the loopback buffers would take
// by the hundred are not handed over; the count moves by at most the one
// on its way when the broker stopped. Once the broker goes on, the newest
// state reaches the subscriber.
TEST_P(PublisherTest, HandsTheNextStateOverOnlyOnceTheLastCameBack) {
  ASSERT_TRUE(StartWatched(OnlineIs("true")));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
  ASSERT_TRUE(Eventually([&] { return publisher->PublishedCount() >= 1; }));
  broker_.Pause();
  const uint64_t at_pause = publisher->PublishedCount();
  std::atomic<int> last{0};
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int x = 1; changing.load(); ++x) {
      game_.SetBallX(static_cast<float>(x));
      last = x;
      publisher->MarkChanged();
      std::this_thread::sleep_for(5ms);
    }
  });
  // Well within the keep-alive's limit (7.5 s), which would also stop the
  // count.
  std::this_thread::sleep_for(1s);
  const uint64_t after = publisher->PublishedCount();
  changing = false;
  changer.join();
  EXPECT_LE(after, at_pause + 1) << "states handed over while the broker passed none back";
  broker_.Resume();
  const std::string newest = std::to_string(last.load());
  EXPECT_TRUE(subscriber->WaitFor([&](const MqttMessage& m) { return BallXIs(m, newest); }))
      << sink_.All();
  EXPECT_FALSE(sink_.Has("lost ")) << sink_.All();
}

// A state held past its echo's limit (the broker paused for 6 s, longer
// than nats-server holds a retained state while a stream has no leader)
// ends only that wait: one more state goes, and once the broker goes on,
// states wait for their echo again.
TEST_P(PublisherTest, AnEchoPastItsLimitEndsOnlyThatWait) {
  ASSERT_TRUE(StartWatched(OnlineIs("true")));
  auto& publisher = publisher_;
  ASSERT_TRUE(Eventually([&] { return publisher->PublishedCount() >= 1; }));
  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int x = 1; changing.load(); ++x) {
      game_.SetBallX(static_cast<float>(x));
      publisher->MarkChanged();
      std::this_thread::sleep_for(5ms);
    }
  });
  broker_.Pause();
  const uint64_t at_pause = publisher->PublishedCount();
  // Past the echo's limit, within the keep-alive's (7.5 s).
  std::this_thread::sleep_for(6s);
  const uint64_t held = publisher->PublishedCount();
  broker_.Resume();
  const bool flowing = Eventually([&] { return publisher->PublishedCount() > held + 5; }, 5s);
  broker_.Pause();
  const uint64_t second = publisher->PublishedCount();
  std::this_thread::sleep_for(1s);
  const uint64_t after = publisher->PublishedCount();
  changing = false;
  changer.join();
  broker_.Resume();
  // The one on its way at the pause, and the one after the limit.
  EXPECT_LE(held, at_pause + 2) << "states went unpaced once an echo was late";
  EXPECT_TRUE(flowing) << sink_.All();
  EXPECT_LE(after, second + 1) << "states no longer waited for their echo";
  EXPECT_FALSE(sink_.Has("lost ")) << sink_.All();
}

// This process's threads, by id.
std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(entry.path().filename().string());
  }
  return ids;
}

// One wait a pass: the publisher's thread, sampled while changes come and
// go, is only ever found waiting in its own poll() of the wake-up
// descriptor and the socket (two descriptors), never in a second wait of
// its own or the library's (select, a poll of the socket alone, a sleep).
// The game's lock (a futex) and the socket's reads and writes are not
// waits of a pass.
TEST_P(PublisherTest, WaitsOnlyInItsOnePollOfTheWakeUpAndTheSocket) {
  ASSERT_TRUE(broker_.Start());
  auto subscriber = Subscribe();
  const std::vector<std::string> before = ThreadIds();
  auto publisher = MakePublisher();
  publisher->Start();
  ASSERT_TRUE(subscriber->WaitFor(OnlineIs("true")));
  std::vector<std::string> added;
  for (const std::string& id : ThreadIds()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
  }
  ASSERT_EQ(added.size(), 1u) << "the publisher makes one thread and the library none";
  const std::string path = "/proc/self/task/" + added[0] + "/syscall";

  std::atomic<bool> changing{true};
  std::thread changer([&] {
    for (int x = 1; changing.load(); ++x) {
      game_.SetBallX(static_cast<float>(x));
      publisher->MarkChanged();
      std::this_thread::sleep_for(7ms);
    }
  });
  int in_the_wait = 0;
  std::vector<std::string> other_waits;
  const auto start = Clock::now();
  while (Clock::now() - start < 1500ms) {
    // Quiet for the last third: the passes then wait on the timer.
    if (Clock::now() - start > 1000ms) changing = false;
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line);
    std::string number;
    std::string fds_address;
    std::string nfds;
    fields >> number >> fds_address >> nfds;
    if (number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll)) {
      if (nfds == "0x2") {
        ++in_the_wait;
      } else {
        other_waits.push_back(line);
      }
    } else if (number == std::to_string(SYS_select) || number == std::to_string(SYS_pselect6) ||
               number == std::to_string(SYS_epoll_wait) ||
               number == std::to_string(SYS_epoll_pwait) ||
               number == std::to_string(SYS_nanosleep) ||
               number == std::to_string(SYS_clock_nanosleep)) {
      other_waits.push_back(line);
    }
    std::this_thread::sleep_for(1ms);
  }
  changing = false;
  changer.join();
  // Mostly found waiting: it has little else to do.
  EXPECT_GE(in_the_wait, 50);
  EXPECT_TRUE(other_waits.empty())
      << other_waits.size() << " samples in another wait, as " << other_waits.front();
}

TEST_P(PublisherTest, StopsPromptlyWhenTheBrokerHangsAndTheBrokerThenSaysOffline) {
  ASSERT_TRUE(StartWatched(OnlineIs("true")));
  auto& subscriber = subscriber_;
  auto& publisher = publisher_;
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

// A broker whose rules let the server's user publish but not subscribe
// refuses the publisher its own state topic, so no state comes back: states
// then go as the connection takes them, and every change still reaches
// spectators at once, with no wait for an echo.
TEST(PublisherEchoTest, StatesGoOnWhenTheBrokerRefusesThePublisherItsOwnTopic) {
  MqttBroker broker(BrokerKind::kNatsPublishOnly);
  ASSERT_TRUE(broker.Start());
  MqttSubscriber subscriber(broker.port(), "paddleball/#");
  ASSERT_TRUE(subscriber.Ready());
  RecordingSink sink;
  TestGame game;
  Publisher publisher(
      *ReadPublishSettings(broker.ServerUrl().c_str(), nullptr, nullptr).settings,
      [&] { return game.Get(); }, &sink);
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return sink.Has("refused paddleball/state"); })) << sink.All();
  for (int x = 1; x <= 5; ++x) {
    game.SetBallX(static_cast<float>(x * 10));
    publisher.MarkChanged();
    std::this_thread::sleep_for(100ms);
  }
  for (int x = 1; x <= 5; ++x) {
    EXPECT_TRUE(subscriber.WaitFor(
        [&](const MqttMessage& m) { return BallXIs(m, std::to_string(x * 10)); }, 2s))
        << x * 10 << "\n"
        << sink.All();
  }
  EXPECT_FALSE(sink.Has("back within")) << sink.All();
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

// The order of attempts and the pause between rounds, against ports where
// nothing listens: within a round every node is tried at once, in the
// order given; after each failed round the pause doubles, 0.5 s, 1 s, 2 s,
// 4 s. For every scheme alike: an mqtts:// node is refused as promptly as
// an mqtt:// one.
struct Rounds {
  const char* name;
  std::vector<bool> tls;  // one per node
};

void PrintTo(const Rounds& rounds, std::ostream* os) { *os << rounds.name; }

class PublisherRoundsTest : public ::testing::TestWithParam<Rounds> {};

TEST_P(PublisherRoundsTest, TriesTheNodesInTurnAndDoublesThePauseOncePerRound) {
  std::vector<std::string> urls;
  std::string list;
  for (bool tls : GetParam().tls) {
    const std::string address = "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
    urls.push_back((tls ? "mqtts://" : "mqtt://") + address);
    list += (list.empty() ? "" : " , ") + urls.back();
  }
  RecordingSink sink;
  TestGame game;
  const PublishSettingsRead read = ReadPublishSettings(list.c_str(), nullptr, nullptr);
  ASSERT_TRUE(read.settings) << read.warning;
  Publisher publisher(
      *read.settings, [&] { return game.Get(); }, &sink);
  const auto start = Clock::now();
  publisher.Start();
  std::this_thread::sleep_for(4200ms);
  publisher.Stop();

  std::vector<RecordingSink::Line> attempts;
  for (const RecordingSink::Line& line : sink.Lines()) {
    if (line.text.rfind("cannot connect to ", 0) == 0) attempts.push_back(line);
  }
  // Four rounds end within 0.5 + 1 + 2 s; the fifth begins at 7.5 s.
  const size_t nodes = urls.size();
  ASSERT_EQ(attempts.size(), 4 * nodes) << sink.All();
  const char* pauses[] = {"0.5 s", "1 s", "2 s", "4 s"};
  const std::chrono::milliseconds waits[] = {500ms, 1000ms, 2000ms, 4000ms};
  Clock::time_point round_start = start;
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].text);
    const size_t round = i / nodes;
    const size_t node = i % nodes;
    EXPECT_EQ(attempts[i].text.rfind("cannot connect to " + urls[node] + ": ", 0), 0u);
    EXPECT_NE(attempts[i].text.find("Connection refused"), std::string::npos);
    const std::string next = node + 1 < nodes ? std::string("next attempt now")
                                              : std::string("next attempt in ") + pauses[round];
    EXPECT_NE(attempts[i].text.find("; " + next), std::string::npos);
    if (nodes > 1) {
      EXPECT_NE(attempts[i].text.find(", to " + urls[(node + 1) % nodes]), std::string::npos);
    }
    if (node == 0 && round > 0) {
      // Not before the pause; and not much after it.
      const auto waited = attempts[i].when - attempts[i - 1].when;
      EXPECT_GE(waited, waits[round - 1] - 20ms);
      EXPECT_LT(waited, waits[round - 1] + 400ms);
      round_start = attempts[i].when;
    } else if (i > 0) {
      // The rest of a round follows at once: refused on loopback.
      EXPECT_LT(attempts[i].when - round_start, 400ms);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, PublisherRoundsTest,
                         ::testing::Values(Rounds{"one", {false}},
                                           Rounds{"three", {false, true, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last lines of each node's log, for a failure's message.
std::string NodeLogEnds(testing_support::NatsCluster& cluster) {
  std::string text;
  for (int i = 0; i < cluster.size(); ++i) {
    std::ifstream log(cluster.node(i).dir() + "/broker.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    text += "node " + std::to_string(i) + (cluster.node(i).Running() ? "" : " (killed)") + ":\n";
    for (size_t j = lines.size() > 8 ? lines.size() - 8 : 0; j < lines.size(); ++j) {
      text += lines[j] + "\n";
    }
  }
  return text;
}

// The cluster as shipped (three nodes, MQTT's streams on all three), the
// publisher given every node, the game changing. SIGKILL the node it is
// on: a spectator on another node gets states again soon, numbered on from
// the last before the kill; one that joins after the kill gets the current
// state at once. The node coming back changes nothing a spectator sees.
TEST(PublisherFailoverTest, TheFeedGoesOnThroughTheClusterWhenTheServersNodeIsKilled) {
  testing_support::NatsCluster cluster(3);
  ASSERT_TRUE(cluster.Start());
  // Every node has had an MQTT client before the kill, as spectators keep
  // them: the first one on a node sets MQTT up there.
  std::vector<std::unique_ptr<MqttSubscriber>> watchers;
  for (int i = 0; i < cluster.size(); ++i) {
    std::unique_ptr<MqttSubscriber> watcher;
    ASSERT_TRUE(Eventually(
        [&] {
          watcher = std::make_unique<MqttSubscriber>(cluster.node(i).port(), "paddleball/#");
          return watcher->Ready(5s);
        },
        60s))
        << "node " << i;
    watchers.push_back(std::move(watcher));
  }
  RecordingSink sink;
  TestGame game;
  const std::string urls = cluster.ServerUrls();
  const PublishSettingsRead read = ReadPublishSettings(urls.c_str(), nullptr, nullptr);
  ASSERT_TRUE(read.settings) << read.warning;
  Publisher publisher(
      *read.settings, [&] { return game.Get(); }, &sink);
  publisher.Start();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    for (int x = 1; playing.load(); ++x) {
      game.SetBallX(static_cast<float>(x));
      publisher.MarkChanged();
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto stop_playing = [&] {
    playing = false;
    player.join();
  };
  // Which node it is on: the last connection's.
  int on = -1;
  const bool connected = Eventually(
      [&] {
        const std::string line = sink.Last("connected to ");
        for (int i = 0; i < cluster.size() && !line.empty(); ++i) {
          if (line == "connected to " + RedactedUrl(read.settings->urls[static_cast<size_t>(i)])) {
            on = i;
          }
        }
        return on >= 0 && publisher.PublishedCount() >= 20;
      },
      60s);
  if (!connected) stop_playing();
  ASSERT_TRUE(connected) << sink.All();
  const int watching = (on + 2) % cluster.size();
  const int joining = (on + 1) % cluster.size();
  MqttSubscriber& watcher = *watchers[static_cast<size_t>(watching)];
  ASSERT_TRUE(watcher.WaitFor(IsState));

  const uint64_t before_kill = publisher.PublishedCount();
  const size_t seen_before = watcher.Messages().size();
  const auto killed = Clock::now();
  cluster.node(on).Kill();
  const auto again = watcher.WaitFor(
      [&](const MqttMessage& m) { return IsState(m) && Seq(m) > static_cast<long>(before_kill); },
      20s, seen_before);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  if (!again) stop_playing();
  ASSERT_TRUE(again) << sink.All() << NodeLogEnds(cluster);
  // Within some milliseconds when the node killed led none of MQTT's
  // streams. When it led one, nats-server 2.9 holds what the publisher
  // sends meanwhile: a connection needing the sessions' stream, or each
  // retained publish (`online`, then the state) needing the retained
  // messages' stream, waits for its request's 4 s limit even when a new
  // leader is elected sooner. Seen: 55, 58, 722, 4557, 8008, 8011 ms.
  RecordProperty("gap_ms", std::to_string(gap.count()));
  EXPECT_LT(gap, 15000ms) << sink.All();

  // The retained state survived the kill: one who joins now gets a state
  // at once. It may be the last before the kill for a few seconds more:
  // live states flow through core NATS, while each retained one waits for
  // the retained messages' stream to have a leader again. It catches up.
  {
    MqttSubscriber late(cluster.node(joining).port(), "paddleball/#");
    ASSERT_TRUE(late.Ready(20s));
    const auto first = late.WaitFor(IsState, 2s);
    EXPECT_TRUE(first && first->retained) << (first ? first->payload : "no state");
  }
  std::string latest = "no state";
  const bool caught_up = Eventually(
      [&] {
        MqttSubscriber late(cluster.node(joining).port(), "paddleball/#");
        if (!late.Ready(5s)) return false;
        const auto current = late.WaitFor(IsState, 2s);
        if (current) latest = current->payload;
        return current && current->retained && Seq(*current) > static_cast<long>(before_kill);
      },
      20s);
  EXPECT_TRUE(caught_up) << latest << "\n" << sink.All() << NodeLogEnds(cluster);

  // Back again, the node rejoins: the feed goes on, with no `online`
  // false and no number going back. (The publisher mostly stays where it
  // is; once in six runs its node, busy with the rejoin, left its
  // keep-alive unanswered and it moved on.)
  const size_t seen_at_restart = watcher.Messages().size();
  ASSERT_TRUE(cluster.node(on).Start());
  std::this_thread::sleep_for(3s);
  stop_playing();
  const std::vector<MqttMessage> seen = watcher.Messages();
  EXPECT_GT(seen.size(), seen_at_restart + 50) << "states stopped coming\n" << sink.All();
  long last = 0;
  for (const MqttMessage& m : seen) {
    EXPECT_FALSE(OnlineIs("false")(m)) << sink.All();
    if (!IsState(m)) continue;
    // The numbers never go back, across the kill and the restart.
    EXPECT_GT(Seq(m), last) << m.payload;
    last = Seq(m);
  }
}

}  // namespace
}  // namespace paddleball
