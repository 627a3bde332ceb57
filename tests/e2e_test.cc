// The whole game against the built program: viewers following the ball,
// players moving the paddles, all over loopback.
#include <signal.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using testing_support::ServerProcess;
using testing_support::TestClient;
using Millis = std::chrono::milliseconds;

// Integer coordinates of a position line "X;Y".
struct XY {
  long x, y;
};
std::optional<XY> Parse(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const size_t semicolon = line->find(';');
  if (semicolon == std::string::npos) return std::nullopt;
  return XY{std::stol(line->substr(0, semicolon)), std::stol(line->substr(semicolon + 1))};
}

// The player's command line "<player><x>;<y>" with its LF. Built by
// appending: GCC 12 at -O3 reports a false -Wrestrict inside "1" + std::string.
std::string MoveLine(char player, long x, long y) {
  std::string line(1, player);
  line += std::to_string(x);
  line += ';';
  line += std::to_string(y);
  line += '\n';
  return line;
}

// Reads the stream until its line differs from `current`.
std::optional<std::string> NextPosition(TestClient& viewer, const std::string& current) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = viewer.ReadLine();
    if (!line) return std::nullopt;
    if (*line != current) return line;
  }
  return std::nullopt;
}

TEST(EndToEndTest, ViewerFollowsTheBallTickByTick) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady());
  TestClient viewer("::1", 12345);
  ASSERT_TRUE(viewer.connected());
  std::optional<std::string> line = viewer.ReadLine();
  ASSERT_TRUE(line);
  // Connected within the first second: the ball has not moved yet.
  if (*line == "176;200") line = NextPosition(viewer, *line);
  EXPECT_EQ(line, "186;210");
  EXPECT_EQ(NextPosition(viewer, "186;210"), "196;220");
  EXPECT_EQ(server.Close(), 0);
}

TEST(EndToEndTest, PaddleInTheBallsPathTurnsTheBallBack) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady());
  TestClient player("127.0.0.1", 12340);
  TestClient viewer("127.0.0.1", 12345);
  // Both paddles out of the way first, then the red one just ahead of the
  // ball: it is hit on the next tick or the one after.
  ASSERT_TRUE(player.Send("15000;5000\n25000;5000\n"));
  ASSERT_TRUE(player.ReadLine());
  ASSERT_TRUE(player.ReadLine());
  std::optional<std::string> line = viewer.ReadLine();
  std::optional<XY> at = Parse(line);
  ASSERT_TRUE(at);
  ASSERT_TRUE(player.Send(MoveLine('1', at->x + 30, at->y + 30)));
  ASSERT_TRUE(player.ReadLine());
  // Follow the ball for a few ticks: it moves right, then after the hit left.
  long previous_x = at->x;
  bool turned = false;
  for (int tick = 0; tick < 4 && !turned; ++tick) {
    line = NextPosition(viewer, *line);
    std::optional<XY> now = Parse(line);
    ASSERT_TRUE(now);
    turned = now->x < previous_x;
    previous_x = now->x;
  }
  EXPECT_TRUE(turned);
  EXPECT_EQ(server.Close(), 0);
}

TEST(EndToEndTest, CommaLocaleIsUsedOnTheWire) {
  ServerProcess server(std::map<std::string, std::string>{{"LC_ALL", "de_DE.UTF-8"}});
  ASSERT_TRUE(server.WaitReady());
  TestClient player("127.0.0.1", 12340);
  ASSERT_TRUE(player.Send("1100,5;250\n"));
  ASSERT_TRUE(player.ReadLine());
  ASSERT_TRUE(player.Send("x\n"));
  EXPECT_TRUE(player.ReadLine());  // "1100,5;250" was accepted
  TestClient other("127.0.0.1", 12340);
  ASSERT_TRUE(other.Send("1100.5;250\n"));
  EXPECT_TRUE(other.ReadLine());
  EXPECT_TRUE(other.WaitClosed());  // "." is not the separator here
  EXPECT_EQ(server.Close(), 0);
}

TEST(EndToEndTest, FromTheCloseRequestOnEveryViewerLineCarriesTheSamePosition) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady());
  TestClient viewer("127.0.0.1", 12345);
  ASSERT_TRUE(viewer.connected());
  std::optional<std::string> line = viewer.ReadLine();
  ASSERT_TRUE(line);
  // Right after a tick, so that the lines still on their way carry the
  // position of the close request too: the next tick is a second away.
  line = NextPosition(viewer, *line);
  ASSERT_TRUE(line);
  const std::string at_close = *line;
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  long lines = 0;
  while (std::optional<std::string> next = viewer.ReadLine()) {
    ASSERT_EQ(*next, at_close) << "after " << lines << " lines";
    ++lines;
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
}  // namespace paddleball
