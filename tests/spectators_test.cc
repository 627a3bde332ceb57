// The whole program publishing for spectators: the real server on the
// fixed ports, a real broker (the shipped nats-server configuration, or
// mosquitto) on a free port and a real subscriber, all on loopback; the
// server on Qt's offscreen platform, and once on a display of the test's
// own with a window manager that frames it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/eventually.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/protocol.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using namespace std::chrono_literals;
using testing_support::BrokerKind;
using testing_support::CommandLine;
using testing_support::Desktop;
using testing_support::MqttBroker;
using testing_support::MqttLogin;
using testing_support::MqttMessage;
using testing_support::MqttSubscriber;
using testing_support::ServerProcess;
using testing_support::TestClient;

QJsonObject Parse(const std::string& payload) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

bool IsState(const MqttMessage& m) { return m.topic == "paddleball/state"; }

auto StateHas(const std::string& part) {
  return [part](const MqttMessage& m) {
    return IsState(m) && m.payload.find(part) != std::string::npos;
  };
}

auto OnlineIs(const std::string& value) {
  return [value](const MqttMessage& m) {
    return m.topic == "paddleball/online" && m.payload == value;
  };
}

// The sockets process `pid` holds, by their descriptors in /proc.
int SocketCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    char target[256];
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++count;
  }
  closedir(d);
  return count;
}

bool HasIpv6() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The MQTT library and the TLS libraries it brings, as named in the
// mappings of process `pid` (its /proc maps), one each, sorted; "?" when
// they cannot be read.
std::string MqttLibrariesMapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return "?";
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* name : {"libmosquitto.so", "libssl.so", "libcrypto.so"}) {
      if (line.find(name) != std::string::npos) found.insert(name);
    }
  }
  std::string all;
  for (const std::string& name : found) all += name + " ";
  return all;
}

TEST(SpectatorsOffTest, WithoutTheVariableNoMqttOrTlsLibraryIsMapped) {
  struct Case {
    const char* what;
    testing_support::Environment env;
    std::vector<std::string> unset;
  };
  const Case cases[] = {
      {"unset", {}, {"PADDLEBALL_MQTT"}},
      {"empty", {{"PADDLEBALL_MQTT", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(ServerProcess::OpenFiles{0}, c.env, {}, c.unset);
    ASSERT_TRUE(server.WaitReady());
    EXPECT_EQ(MqttLibrariesMapped(server.pid()), "");
    EXPECT_EQ(server.Close(), 0);
  }
}

TEST(SpectatorsOffTest, WithoutAUsableMqttLibraryOneWarningSaysWhyAndBothPortsAreServed) {
  // The dynamic loader finds this folder's libmosquitto.so.1 first: a file
  // that is no library.
  char folder[] = "/tmp/paddleball-nolib-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fake = std::string(folder) + "/libmosquitto.so.1";
  const std::string errors = std::string(folder) + "/stderr";
  std::ofstream(fake) << "not a library\n";
  {
    ServerProcess server(ServerProcess::OpenFiles{0},
                         {{"PADDLEBALL_MQTT", "mqtt://127.0.0.1:1"}, {"LD_LIBRARY_PATH", folder}},
                         errors);
    ASSERT_TRUE(server.WaitReady());
    TestClient player("127.0.0.1", 12340);
    ASSERT_TRUE(player.Send("1100;250\r\n"));
    EXPECT_TRUE(player.ReadLine());
    TestClient viewer("127.0.0.1", 12345);
    EXPECT_TRUE(viewer.ReadLine());
    EXPECT_EQ(MqttLibrariesMapped(server.pid()), "");
    EXPECT_EQ(server.Close(), 0);
  }
  const std::string text = ReadFile(errors);
  unlink(errors.c_str());
  unlink(fake.c_str());
  rmdir(folder);
  const std::string warning = "paddleball.publish: cannot load the MQTT library: " + fake;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find("paddleball.publish"), text.rfind("paddleball.publish")) << text;
  EXPECT_EQ(text.find("publishing to"), std::string::npos) << text;
}

TEST(SpectatorsOffTest, WithoutTheVariableTheProgramHoldsNoSocketButItsListeners) {
  ServerProcess server(testing_support::Environment{{"PADDLEBALL_MQTT", ""}});
  ASSERT_TRUE(server.WaitReady());
  // WaitReady's own probes have gone; give the server a moment to close them.
  const int listeners = HasIpv6() ? 4 : 2;
  EXPECT_TRUE(testing_support::Eventually([&] { return SocketCount(server.pid()) == listeners; }))
      << SocketCount(server.pid()) << " sockets";
  EXPECT_EQ(server.Close(), 0);
}

TEST(SpectatorsOffTest, AnUnusableValueWarnsOnceAndBothPortsAreServed) {
  char pattern[] = "/tmp/paddleball-stderr-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string errors = pattern;
  {
    ServerProcess server(ServerProcess::OpenFiles{0},
                         {{"PADDLEBALL_MQTT", "mqtt://paddleball:hunter2@127.0.0.1:99999"}},
                         errors);
    ASSERT_TRUE(server.WaitReady());
    TestClient player("127.0.0.1", 12340);
    ASSERT_TRUE(player.Send("1100;250\r\n"));
    EXPECT_TRUE(player.ReadLine());
    EXPECT_EQ(server.Close(), 0);
  }
  const std::string text = ReadFile(errors);
  unlink(errors.c_str());
  EXPECT_NE(text.find("paddleball.publish: PADDLEBALL_MQTT: bad port \"99999\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("PADDLEBALL_MQTT"), text.rfind("PADDLEBALL_MQTT")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// The server publishing to the shipped broker set-up, watched from the
// first moment by one subscriber.
class SpectatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    watcher_ = std::make_unique<MqttSubscriber>(broker_.port(), "paddleball/#");
    ASSERT_TRUE(watcher_->Ready());
    server_ = std::make_unique<ServerProcess>(
        testing_support::Environment{{"PADDLEBALL_MQTT", broker_.ServerUrl()}});
    ASSERT_TRUE(server_->WaitReady());
    ASSERT_TRUE(watcher_->WaitFor(IsState));
  }

  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Close(), 0);
    }
  }

  // The newest state the watcher has.
  std::string Newest() {
    std::string newest;
    for (const MqttMessage& m : watcher_->Messages()) {
      if (IsState(m)) newest = m.payload;
    }
    return newest;
  }

  MqttBroker broker_{BrokerKind::kNatsShipped};
  std::unique_ptr<MqttSubscriber> watcher_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SpectatorsTest, PublishingMapsTheMqttLibrary) {
  EXPECT_NE(MqttLibrariesMapped(server_->pid()).find("libmosquitto.so"), std::string::npos);
}

TEST_F(SpectatorsTest, TheFirstStateIsTheGameAfterTheResetAndTheBallFollowsTheStream) {
  const auto first = watcher_->WaitFor(StateHas("{\"seq\":1,"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.rfind(
                "{\"seq\":1,\"ball\":{\"x\":176,\"y\":200},\"red\":{\"x\":232,\"y\":224},"
                "\"green\":{\"x\":160,\"y\":272},\"hits\":{\"red\":0,\"green\":0},\"line\":\"\","
                "\"client\":{\"width\":363,\"height\":480},\"bounds\":{\"width\":",
                0),
            0u)
      << first->payload;
  const QJsonObject bounds = Parse(first->payload)["bounds"].toObject();
  EXPECT_GE(bounds["width"].toInt(), 363);
  EXPECT_GE(bounds["height"].toInt(), 480);

  // A tick: the stream's position changes, and a state has that position.
  TestClient viewer("127.0.0.1", 12345);
  const auto before = viewer.ReadLine();
  ASSERT_TRUE(before);
  // The stream is unpaced: read it as fast as it comes.
  std::optional<std::string> after;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    after = viewer.ReadLine();
  } while (after && *after == *before && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(after && *after != *before);
  std::string line = *after;
  for (char& c : line) c = c == ',' ? '.' : c;  // the separator of the test's locale
  const size_t semicolon = line.find(';');
  ASSERT_NE(semicolon, std::string::npos);
  EXPECT_TRUE(watcher_->WaitFor(StateHas("\"ball\":{\"x\":" + line.substr(0, semicolon) +
                                         ",\"y\":" + line.substr(semicolon + 1) + "}")))
      << line << "\n"
      << Newest();
}

TEST_F(SpectatorsTest, ACommandLineMovesTheNamedPaddleToExactlyTheFloatsItSet) {
  struct Case {
    const char* line;
    const char* state;
  };
  const Case cases[] = {
      {"1232.5;-5", "\"red\":{\"x\":232.5,\"y\":-5}"},
      {"21e-7;1e39", "\"green\":{\"x\":1e-07,\"y\":null}"},
      {"10.1;16777217", "\"red\":{\"x\":0.1,\"y\":16777216}"},
  };
  TestClient player("127.0.0.1", 12340);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(player.Send(std::string(c.line) + "\r\n"));
    ASSERT_TRUE(player.ReadLine());
    EXPECT_TRUE(watcher_->WaitFor(StateHas(c.state))) << Newest();
    EXPECT_TRUE(watcher_->WaitFor(StateHas("\"line\":\"" + std::string(c.line) + "\"")));
  }
}

TEST_F(SpectatorsTest, AHitCountsInTheFeedAndTheLineIsEscapedAsJsonRequires) {
  // The red paddle onto the ball: the next tick counts a hit.
  const QJsonObject ball = Parse(Newest())["ball"].toObject();
  TestClient player("127.0.0.1", 12340);
  ASSERT_TRUE(player.Send(CommandLine('1', ball["x"].toInt(), ball["y"].toInt()) + "\r\n"));
  ASSERT_TRUE(player.ReadLine());
  EXPECT_TRUE(watcher_->WaitFor(
      [](const MqttMessage& m) {
        return IsState(m) && Parse(m.payload)["hits"].toObject()["red"].toInt() >= 1;
      },
      5s))
      << Newest();

  // A line of no player, with what JSON must escape.
  const std::string line = "3a\"b\\c\td\x01/e";
  ASSERT_TRUE(player.Send(line + "\r\n"));
  ASSERT_TRUE(player.ReadLine());
  EXPECT_TRUE(watcher_->WaitFor([&](const MqttMessage& m) {
    return IsState(m) && Parse(m.payload)["line"].toString().toStdString() == line;
  })) << Newest();
  EXPECT_NE(Newest().find("\"line\":\"3a\\\"b\\\\c\\td\\u0001/e\""), std::string::npos) << Newest();
}

TEST_F(SpectatorsTest, ALateSpectatorGetsTheCurrentStateAndCannotPublishIntoTheFeed) {
  TestClient player("127.0.0.1", 12340);
  ASSERT_TRUE(player.Send("2-77;-88\r\n"));
  ASSERT_TRUE(player.ReadLine());
  ASSERT_TRUE(watcher_->WaitFor(StateHas("\"green\":{\"x\":-77,\"y\":-88}")));

  MqttSubscriber late(broker_.port(), "paddleball/state");
  ASSERT_TRUE(late.Ready());
  const auto retained = late.WaitFor(IsState);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->retained);
  EXPECT_NE(retained->payload.find("\"green\":{\"x\":-77,\"y\":-88}"), std::string::npos);

  // A spectator (no user name) tries to replace the state.
  const std::string forged = "{\"seq\":1,\"forged\":true}";
  late.Publish("paddleball/state", forged, true);
  late.Publish("paddleball/online", "false", true);
  // Both were answered (QoS 1) before this command line: the broker hands
  // the watcher what it takes in that order, so anything it let through
  // from the spectator is there once the line's state is.
  ASSERT_TRUE(player.Send("1-5;-6\r\n"));
  ASSERT_TRUE(player.ReadLine());
  ASSERT_TRUE(watcher_->WaitFor(StateHas("\"red\":{\"x\":-5,\"y\":-6}"))) << Newest();
  for (const MqttMessage& m : watcher_->Messages()) {
    EXPECT_NE(m.payload, forged);
    EXPECT_FALSE(m.topic == "paddleball/online" && m.payload == "false");
  }
  MqttSubscriber later(broker_.port(), "paddleball/#");
  ASSERT_TRUE(later.Ready());
  const auto state = later.WaitFor(IsState);
  ASSERT_TRUE(state);
  EXPECT_NE(state->payload.find("\"green\":{\"x\":-77,\"y\":-88}"), std::string::npos)
      << state->payload;
  const auto online =
      later.WaitFor([](const MqttMessage& m) { return m.topic == "paddleball/online"; });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "true");
}

TEST_F(SpectatorsTest, OnlineIsTrueWhileRunningAndFalseAfterACleanExit) {
  ASSERT_TRUE(watcher_->WaitFor(OnlineIs("true")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Close(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto gone = watcher_->WaitFor(OnlineIs("false"));
  ASSERT_TRUE(gone);
  EXPECT_LT(took, 10s);
}

TEST_F(SpectatorsTest, TheBrokerSaysOfflineForTheServerWhenItIsKilled) {
  ASSERT_TRUE(watcher_->WaitFor(OnlineIs("true")));
  kill(server_->pid(), SIGKILL);
  server_->WaitExit();
  // The will: the broker notices the closed connection at once.
  EXPECT_TRUE(watcher_->WaitFor(OnlineIs("false")));
}

// Under a window manager that draws a frame, the bounds spectators get are
// the outer size, where the ball turns: the client area with the frame
// that the window manager says it adds.
TEST(SpectatorsOnADesktopTest, TheBoundsAreTheClientAreaWithTheFrame) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  MqttBroker broker(BrokerKind::kNatsShipped);
  ASSERT_TRUE(broker.Start());
  MqttSubscriber watcher(broker.port(), "paddleball/state");
  ASSERT_TRUE(watcher.Ready());
  ServerProcess server(
      testing_support::OnDisplay(desktop, {{"PADDLEBALL_MQTT", broker.ServerUrl()}}));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value()) << "no window named Сервер";
  ASSERT_TRUE(server.WaitReady());
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return testing_support::FrameExtents(desktop, *id).size() == 4; }));
  const std::vector<int> frame = testing_support::FrameExtents(desktop, *id);
  ASSERT_GT(frame[2] + frame[3], 0);

  // The frame is measured at the show, a resize and each tick: a tick at
  // most after the window manager has framed the window.
  std::string last;
  const auto framed = watcher.WaitFor(
      [&](const MqttMessage& m) {
        last = m.payload;
        const QJsonObject state = Parse(m.payload);
        const QJsonObject client = state["client"].toObject();
        const QJsonObject bounds = state["bounds"].toObject();
        return bounds["height"].toInt() == client["height"].toInt() + frame[2] + frame[3] &&
               bounds["width"].toInt() == client["width"].toInt() + frame[0] + frame[1];
      },
      10s);
  ASSERT_TRUE(framed) << last << "\nframe " << frame[0] << " " << frame[1] << " " << frame[2] << " "
                      << frame[3];
  const QJsonObject state = Parse(framed->payload);
  EXPECT_GT(state["bounds"].toObject()["height"].toInt(),
            state["client"].toObject()["height"].toInt());
  EXPECT_EQ(server.Close(), 0);
}

}  // namespace
}  // namespace paddleball
