// The two services over real loopback connections, against the real game
// state: what a player's or a viewer's client sees, and what it does to the
// game.
#include "service/services.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/number_text.h"
#include "net/tcp_server.h"
#include "tests/support/eventually.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using testing_support::Eventually;
using testing_support::TestClient;

// The lines the service handed to the window, in order.
class LineLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both services on ephemeral ports, serving one game.
class ServicesTest : public testing::Test {
 protected:
  void StartWith(const std::string& separator) {
    SetDecimalSeparator(separator);  // before any connection thread runs
    commands_.DefaultPort = 0;
    commands_.OnExecute = [this](Connection& c) {
      ServeCommand(
          c, game_,
          CommandSink{[this](const std::string& l) { log_.Add(l); }, [this] { ++repaints_; }});
    };
    stream_.DefaultPort = 0;
    stream_.DiscardInput = true;
    stream_.OnExecute = [this](Connection& c) { ServeBallPosition(c, game_); };
    commands_.SetActive(true);
    stream_.SetActive(true);
  }
  void SetUp() override { StartWith("."); }
  void TearDown() override {
    commands_.SetActive(false);
    stream_.SetActive(false);
    SetDecimalSeparator(".");
  }
  void Restart(const std::string& separator) {
    TearDown();
    StartWith(separator);
  }

  uint16_t command_port() const { return commands_.Bindings()[0].port; }
  uint16_t stream_port() const { return stream_.Bindings()[0].port; }

  GameState game_;
  LineLog log_;
  std::atomic<int> repaints_{0};  // repaint requests made by the service
  TCPServer commands_;
  TCPServer stream_;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

struct CommandCase {
  const char* name;
  const char* separator;
  std::string line;
  Shape want_red, want_green;  // only X and Y are compared
  bool stays_open;
};

const Shape kRed{232, 224};
const Shape kGreen{160, 272};

// The case's name in test listings, in place of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTest : public ServicesTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, RepliesShowsTheLineAndMovesThePaddleItNames) {
  const CommandCase& c = GetParam();
  Restart(c.separator);
  TestClient client("127.0.0.1", command_port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(c.line + "\r\n"));

  // The reply is the ball's position, sent before the command is applied.
  EXPECT_EQ(client.ReadLine(), "176;200");
  if (c.stays_open) {
    // A second line still gets its answer: the connection is still served.
    ASSERT_TRUE(client.Send("x\n"));
    EXPECT_EQ(client.ReadLine(), "176;200");
  } else {
    EXPECT_TRUE(client.WaitClosed());
  }
  GameSnapshot s = game_.Snapshot();
  EXPECT_EQ(s.Rectangle1.X, c.want_red.X);
  EXPECT_EQ(s.Rectangle1.Y, c.want_red.Y);
  EXPECT_EQ(s.Rectangle2.X, c.want_green.X);
  EXPECT_EQ(s.Rectangle2.Y, c.want_green.Y);
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_EQ(log_.lines().front(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTest,
    testing::Values(CommandCase{"MovesRed", ".", "1100;250", {100, 250}, kGreen, true},
                    CommandCase{"MovesGreenToNegative", ".", "2-5;0", kRed, {-5, 0}, true},
                    CommandCase{
                        "BlanksAroundNumbers", ".", "1 100 ; 250 ", {100, 250}, kGreen, true},
                    CommandCase{"TabIsNoBlank", ".", "1\t100;250", kRed, kGreen, false},
                    CommandCase{"EmptyLine", ".", "", kRed, kGreen, true},
                    CommandCase{"UnknownPlayer", ".", "3100;100", kRed, kGreen, true},
                    CommandCase{"SingleLetter", ".", "x", kRed, kGreen, true},
                    CommandCase{"NoSemicolon", ".", "1100", kRed, kGreen, false},
                    CommandCase{"BadY", ".", "1100;abc", {100, 224}, kGreen, false},
                    CommandCase{"SecondSemicolon", ".", "1100;250;7", {100, 224}, kGreen, false},
                    CommandCase{"InfiniteX", ".", "11e39;0", {kInf, 0}, kGreen, true},
                    CommandCase{"CommaSeparator", ",", "1100,5;250", {100.5f, 250}, kGreen, true},
                    CommandCase{"PointWithCommaSeparator", ",", "1100.5;250", kRed, kGreen, false}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// The separator on the wire is "." until start-up sets another, and then
// the one set. Each test runs in a process of its own under CTest, so this
// one starts with the separator untouched.
TEST(WireSeparatorTest, IsDotUntilSetAndThenTheOneSet) {
  GameState game;
  TCPServer commands;
  commands.OnExecute = [&game](Connection& c) {
    ServeCommand(c, game, CommandSink{[](const std::string&) {}, [] {}});
  };
  struct Step {
    const char* set;  // nullptr: leave the separator as it is
    std::string line;
    float want_x;
  };
  const Step steps[] = {{nullptr, "1100.5;250", 100.5f},
                        {",", "1200,5;250", 200.5f},
                        {",", "1300.5;250", 200.5f},
                        {".", "1400.5;250", 400.5f}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (step.set != nullptr) SetDecimalSeparator(step.set);  // before the host starts
    commands.SetActive(true);
    {
      TestClient client("127.0.0.1", commands.Bindings()[0].port);
      ASSERT_TRUE(client.Send(step.line + "\nx\n"));
      EXPECT_TRUE(client.ReadLine());
      client.ReadLine();  // the second reply comes after the move, if the line was taken
    }
    commands.SetActive(false);
    EXPECT_EQ(game.Snapshot().Rectangle1.X, step.want_x);
  }
}

TEST_F(ServicesTest, NonAsciiBytesReachTheWindowAsReplacementCharacters) {
  TestClient client("127.0.0.1", command_port());
  ASSERT_TRUE(client.Send("1\xC3\xA9;5\n"));
  EXPECT_EQ(client.ReadLine(), "176;200");
  EXPECT_TRUE(client.WaitClosed());  // "\uFFFD\uFFFD" is no number
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0], "1\xEF\xBF\xBD\xEF\xBF\xBD;5");
}

TEST_F(ServicesTest, ReplyIsTheBallPositionBeforeTheTickThatFollows) {
  game_.Reset();
  game_.Tick(375, 517);  // ball at (186, 210)
  TestClient client("127.0.0.1", command_port());
  ASSERT_TRUE(client.Send("1100;250\n"));
  EXPECT_EQ(client.ReadLine(), "186;210");
}

TEST_F(ServicesTest, RepliesOnOneConnectionFollowTheBallFromLineToLine) {
  game_.Reset();
  TestClient client("127.0.0.1", command_port());
  for (const char* expected : {"176;200", "186;210", "196;220"}) {
    ASSERT_TRUE(client.Send("1100;250\n"));
    EXPECT_EQ(client.ReadLine(), expected);
    game_.Tick(375, 517);
  }
  // A ball put back to where it was gives that place's line again.
  GameSnapshot s = game_.Snapshot();
  s.Circle1.X = 176;
  s.Circle1.Y = 200;
  game_.Restore(s);
  ASSERT_TRUE(client.Send("1100;250\n"));
  EXPECT_EQ(client.ReadLine(), "176;200");
}

TEST_F(ServicesTest, TwoLinesInOnePacketGetTwoRepliesInOrder) {
  TestClient client("127.0.0.1", command_port());
  ASSERT_TRUE(client.Send("1100;250\n2150;160\n"));
  EXPECT_EQ(client.ReadLine(), "176;200");
  EXPECT_EQ(client.ReadLine(), "176;200");
  ASSERT_TRUE(client.Send("x\n"));  // both handled before this one's reply
  EXPECT_EQ(client.ReadLine(), "176;200");
  GameSnapshot s = game_.Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 100);
  EXPECT_EQ(s.Rectangle2.X, 150);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"1100;250", "2150;160", "x"}));
}

TEST_F(ServicesTest, TwoLinesThenCloseAppliesTheFirstAndOnlyShowsTheSecond) {
  TestClient client("127.0.0.1", command_port());
  // Cork the socket so that both lines and the end of stream leave in one
  // segment: the server then sees the close right after the first pass.
  int on = 1;
  ASSERT_EQ(setsockopt(client.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  ASSERT_TRUE(client.Send("1100;250\n2150;160\n"));
  ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
  EXPECT_EQ(client.ReadLine(), "176;200");
  EXPECT_TRUE(client.WaitClosed());  // no second reply
  // The server's side closes when it sees the end of stream, before its
  // thread reads the second line; the next pass still reads that line from
  // the buffer. A stop told in between would rightly end the loop first, so
  // the host is stopped only once the line has been shown. The stop returns
  // when that thread has ended: nothing can apply the line afterwards.
  ASSERT_TRUE(Eventually([&] { return log_.lines().size() == 2; })) << log_.lines().size();
  commands_.SetActive(false);
  GameSnapshot s = game_.Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 100);
  EXPECT_EQ(s.Rectangle1.Y, 250);
  EXPECT_EQ(s.Rectangle2.X, 160);  // the second line was not applied
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"1100;250", "2150;160"}));
}

TEST_F(ServicesTest, AFailedConversionEndsOnlyThatConnection) {
  TestClient bad("127.0.0.1", command_port());
  TestClient good("::1", command_port());
  TestClient viewer("127.0.0.1", stream_port());
  ASSERT_TRUE(good.Send("2150;160\n"));
  EXPECT_EQ(good.ReadLine(), "176;200");
  ASSERT_TRUE(bad.Send("1100\n"));
  EXPECT_EQ(bad.ReadLine(), "176;200");
  EXPECT_TRUE(bad.WaitClosed());
  ASSERT_TRUE(good.Send("1100;250\n"));
  EXPECT_EQ(good.ReadLine(), "176;200");
  EXPECT_EQ(viewer.ReadLine(), "176;200");
  // The reply leaves before the move: the next line's reply comes after it.
  ASSERT_TRUE(good.Send("x\n"));
  EXPECT_EQ(good.ReadLine(), "176;200");
  EXPECT_EQ(game_.Snapshot().Rectangle1.X, 100);
}

TEST_F(ServicesTest, OnlyAPaddleThatMovedAsksForARepaint) {
  TestClient client("127.0.0.1", command_port());
  // The same place twice, then a new Y only; the last "x" is answered after
  // the moves before it have been made.
  ASSERT_TRUE(client.Send("1100;250\n1100;250\n1100;260\nx\n"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.ReadLine(), "176;200") << i;
  EXPECT_EQ(repaints_.load(), 3);  // X and Y of the first line, Y of the third
}

TEST_F(ServicesTest, AnyConnectionMovesEitherPaddle) {
  TestClient a("127.0.0.1", command_port());
  TestClient b("127.0.0.1", command_port());
  // A reply leaves before its line's move is made; the reply to a second
  // line on the same connection comes only after that move.
  const auto command = [](TestClient& client, const std::string& line) {
    ASSERT_TRUE(client.Send(line + "\nx\n"));
    EXPECT_EQ(client.ReadLine(), "176;200");
    EXPECT_EQ(client.ReadLine(), "176;200");
  };
  command(a, "1100;250");
  command(b, "1300;350");  // same player, later line wins
  command(a, "2-1;-2");
  GameSnapshot s = game_.Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 300);
  EXPECT_EQ(s.Rectangle1.Y, 350);
  EXPECT_EQ(s.Rectangle2.X, -1);
  EXPECT_EQ(s.Rectangle2.Y, -2);
}

TEST_F(ServicesTest, ViewerReceivesTheBallPositionUntilTheNextTickThenTheNewOne) {
  TestClient viewer("127.0.0.1", stream_port());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(viewer.ReadLine(), "176;200") << i;
  game_.Reset();
  game_.Tick(375, 517);
  // Lines already on their way still hold the old position; then only the
  // new one comes.
  // Those can be no more than loopback holds between the two ends: the
  // viewer's receive buffer and the server's largest send buffer.
  int receive_buffer = 0;
  socklen_t size = sizeof receive_buffer;
  ASSERT_EQ(getsockopt(viewer.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &size), 0);
  // tcp_wmem: "minimum default maximum".
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  const std::string limits((std::istreambuf_iterator<char>(wmem)),
                           std::istreambuf_iterator<char>());
  const size_t last_blank = limits.find_last_of(" \t", limits.find_last_not_of(" \t\n"));
  ASSERT_NE(last_blank, std::string::npos) << limits;
  long send_buffer_max = 0;
  std::from_chars(limits.data() + last_blank + 1, limits.data() + limits.size(), send_buffer_max);
  ASSERT_GT(send_buffer_max, 0) << limits;
  const long in_flight_limit = receive_buffer + send_buffer_max;
  std::optional<std::string> line;
  long old_lines = 0;
  while ((line = viewer.ReadLine()) == "176;200" && old_lines * 9 <= in_flight_limit) ++old_lines;
  EXPECT_LE(old_lines * 9, in_flight_limit) << "bytes of the old position after the tick";
  EXPECT_EQ(line, "186;210");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(viewer.ReadLine(), "186;210") << i;
}

TEST_F(ServicesTest, ViewersAreIndependentAndWhatTheySendIsIgnored) {
  auto a = std::make_unique<TestClient>("127.0.0.1", stream_port());
  TestClient b("::1", stream_port());
  ASSERT_TRUE(b.Send("1100;250\nhello\n"));
  EXPECT_EQ(a->ReadLine(), "176;200");
  a.reset();  // one viewer leaves
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.ReadLine(), "176;200") << i;
  EXPECT_EQ(game_.Snapshot().Rectangle1.X, 232);  // the viewer's text moved nothing
}

// Every line a viewer gets holds X and Y of one moment. A tick runs
// rarely, so here one thread moves the ball back and forth between two
// places that differ on both axes, as fast as it can, while viewers stream:
// a line with the X of one place and the Y of the other was torn. The
// viewers read raw bytes, so that reading keeps up with the stream.
TEST_F(ServicesTest, AViewerNeverGetsXAndYFromDifferentMoments) {
  GameSnapshot a = game_.Snapshot();
  a.Circle1.X = 10;
  a.Circle1.Y = 20;
  GameSnapshot b = a;
  b.Circle1.X = 30;
  b.Circle1.Y = 40;
  game_.Restore(a);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) game_.Restore(i % 2 ? b : a);
  });
  constexpr int kViewers = 4;
  std::vector<std::unique_ptr<TestClient>> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.push_back(std::make_unique<TestClient>(v % 2 ? "::1" : "127.0.0.1", stream_port()));
    ASSERT_TRUE(viewers.back()->connected());
  }
  // Bounded by time and by lines.
  constexpr long kMostLines = 5'000'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long lines = 0;
  std::string torn;
  std::string rest[kViewers];
  char buffer[65536];
  while (torn.empty() && lines < kMostLines && std::chrono::steady_clock::now() < deadline) {
    for (int v = 0; v < kViewers && torn.empty(); ++v) {
      const ssize_t n = recv(viewers[v]->fd(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        torn = "<the stream ended>";
        break;
      }
      rest[v].append(buffer, static_cast<size_t>(n));
      std::string_view bytes = rest[v];
      for (size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
        const std::string_view line = bytes.substr(0, lf + 1);
        bytes.remove_prefix(lf + 1);
        ++lines;
        if (line != "10;20\r\n" && line != "30;40\r\n") {
          torn = line;
          break;
        }
      }
      rest[v] = bytes;
    }
  }
  stop = true;
  mover.join();
  EXPECT_EQ(torn, "") << "after " << lines << " lines";
  EXPECT_GT(lines, 0);
}

TEST_F(ServicesTest, StreamWritesNegativeAndFractionalCoordinates) {
  GameSnapshot s = game_.Snapshot();
  s.Circle1.X = -4;
  s.Circle1.Y = 232.5f;
  game_.Restore(s);
  TestClient viewer("127.0.0.1", stream_port());
  EXPECT_EQ(viewer.ReadLine(), "-4;232.5");
  Restart(",");
  TestClient comma("127.0.0.1", stream_port());
  EXPECT_EQ(comma.ReadLine(), "-4;232,5");
}

TEST(CommandFieldsTest, SplitsAtTheFirstSemicolonAfterThePlayer) {
  struct Case {
    std::string line, n, s, x, y;
  } cases[] = {
      {"1100;250", "1", "100;250", "100", "250"},
      {"", "", "", "", ""},
      {"1", "1", "", "", ""},
      {"1100", "1", "100", "", "100"},
      {"1;250", "1", ";250", "", "250"},
      {";;", ";", ";", "", ""},
      {"1100;250;7", "1", "100;250;7", "100", "250;7"},
      {"\xEF\xBF\xBD"
       "1;2",
       "\xEF\xBF\xBD", "1;2", "1", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandFields f = SplitCommandLine(c.line);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.x, c.x);
    EXPECT_EQ(f.y, c.y);
  }
}

}  // namespace
}  // namespace paddleball
