// The whole game against the built program: viewers following the ball,
// players moving the paddles, all over loopback.
#include <signal.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/protocol.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using testing_support::Eventually;
using testing_support::kPlayerPort;
using testing_support::kViewerPort;
using testing_support::RedPaddleInTheBallsWayTurnsIt;
using testing_support::ServerProcess;
using testing_support::TestClient;
using Millis = std::chrono::milliseconds;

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
  TestClient viewer("::1", kViewerPort);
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
  EXPECT_TRUE(RedPaddleInTheBallsWayTurnsIt());
  EXPECT_EQ(server.Close(), 0);
}

TEST(EndToEndTest, CommaLocaleIsUsedOnTheWire) {
  ServerProcess server(std::map<std::string, std::string>{{"LC_ALL", "de_DE.UTF-8"}});
  ASSERT_TRUE(server.WaitReady());
  TestClient player("127.0.0.1", kPlayerPort);
  ASSERT_TRUE(player.Send("1100,5;250\n"));
  ASSERT_TRUE(player.ReadLine());
  ASSERT_TRUE(player.Send("x\n"));
  EXPECT_TRUE(player.ReadLine());  // "1100,5;250" was accepted
  TestClient other("127.0.0.1", kPlayerPort);
  ASSERT_TRUE(other.Send("1100.5;250\n"));
  EXPECT_TRUE(other.ReadLine());
  EXPECT_TRUE(other.WaitClosed());  // "." is not the separator here
  EXPECT_EQ(server.Close(), 0);
}

// The ball's position as the reply to a player's line gives it: at once,
// where a viewer's stream may be a backlog of megabytes behind. The line
// puts the red paddle out of the ball's way.
std::optional<std::string> AskedPosition(TestClient& player) {
  if (!player.Send("1-100;-100\n")) return std::nullopt;
  return player.ReadLine();
}

TEST(EndToEndTest, FromTheCloseRequestOnEveryViewerLineCarriesTheSamePosition) {
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady());
  TestClient player("127.0.0.1", kPlayerPort);
  const std::optional<std::string> before = AskedPosition(player);
  ASSERT_TRUE(before);
  // Right after a tick, so that the close request comes well before the
  // next one, a second away. Told by the players' port: waiting for the
  // tick on a viewer's stream meant first reading what the viewer's thread
  // had sent before it, which on a busy machine took past the next tick.
  std::optional<std::string> at_close = before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (at_close == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(5));
    at_close = AskedPosition(player);
    ASSERT_TRUE(at_close);
  }
  ASSERT_NE(at_close, before) << "no tick within 5 s";
  // A viewer from then on: every line it gets was sent after the tick.
  TestClient viewer("127.0.0.1", kViewerPort);
  ASSERT_TRUE(viewer.connected());
  // Lines already sent are all the viewer may get after the close request:
  // at the lowest priority on a busy machine its thread may write nothing
  // more before the stop closes the connection. Wait until two lines' worth
  // has arrived, so that at least one whole line is there to be checked.
  ASSERT_TRUE(Eventually([&] { return viewer.Unread() >= 2 * (at_close->size() + 2); }));
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  long lines = 0;
  while (std::optional<std::string> next = viewer.ReadLine()) {
    ASSERT_EQ(*next, *at_close) << "after " << lines << " lines";
    ++lines;
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
}  // namespace paddleball
