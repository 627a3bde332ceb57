#include "tests/support/protocol.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "tests/support/test_client.h"

namespace paddleball::testing_support {
namespace {

std::optional<long> WholeNumber(std::string_view text) {
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Position> ParsePosition(std::string_view line) {
  const size_t semicolon = line.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::optional<long> x = WholeNumber(line.substr(0, semicolon));
  const std::optional<long> y = WholeNumber(line.substr(semicolon + 1));
  if (!x || !y) return std::nullopt;
  return Position{*x, *y};
}

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside
// "1" + std::string.
std::string CommandLine(char player, long x, long y) {
  std::string line(1, player);
  line += std::to_string(x);
  line += ';';
  line += std::to_string(y);
  return line;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::optional<Position> BallAfter(TestClient& player, const std::string& line) {
  if (!player.Send(line + "\n")) return std::nullopt;
  const std::optional<std::string> reply = player.ReadLine();
  return reply ? ParsePosition(*reply) : std::nullopt;
}

bool RedPaddleInTheBallsWayTurnsIt() {
  // The ball is followed through the player's own replies, which tell where
  // it is now: a viewer's stream can lag behind the game by as much as its
  // buffers hold, the more so on a slow (sanitized) build.
  TestClient player("127.0.0.1", kPlayerPort);
  // Both paddles out of the way first; moving the green one again is how
  // the ball is asked for.
  const std::string ask = CommandLine('2', 25000, 5000);
  if (!BallAfter(player, CommandLine('1', 15000, 5000))) return false;
  // The ball's next position, as soon as a tick has moved it.
  auto next_position = [&](const Position& from) -> std::optional<Position> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<Position> at = BallAfter(player, ask);
      if (!at) return std::nullopt;
      if (at->x != from.x || at->y != from.y) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  };
  // The red paddle over the ball: the 30 by 30 square, 5 out from the 20
  // by 20 ball on every side, still overlaps it one or two steps of 10 on,
  // whichever way it goes. The next tick hits it (or the one after, should
  // a tick come between the reply and the move) and turns it, which the
  // step after the hit shows: it goes back the way it came.
  const std::optional<Position> first = BallAfter(player, ask);
  if (!first) return false;
  if (!BallAfter(player, CommandLine('1', first->x - 5, first->y - 5))) return false;
  Position previous = *first;
  long dx = 0;
  for (int step = 0; step < 4; ++step) {
    const std::optional<Position> now = next_position(previous);
    if (!now) return false;
    const long moved = now->x - previous.x;
    if (dx != 0 && moved * dx < 0) return true;
    dx = moved;
    previous = *now;
  }
  return false;
}

}  // namespace paddleball::testing_support
