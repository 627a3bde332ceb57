// What the tests and benchmarks know of the program's protocol: its two
// fixed ports, the position line "X;Y" and the command line
// "<player><x>;<y>", and the settings of a peer that stops reading.
#ifndef PADDLEBALL_TESTS_SUPPORT_PROTOCOL_H_
#define PADDLEBALL_TESTS_SUPPORT_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paddleball::testing_support {

class TestClient;

// The paddle-control service's port (players) and the ball-position
// stream's (viewers).
inline constexpr uint16_t kPlayerPort = 12340;
inline constexpr uint16_t kViewerPort = 12345;

// The ball's place in a position line of whole numbers.
struct Position {
  long x = 0;
  long y = 0;
};

// The two whole numbers of a position line "X;Y" (without its CR LF);
// nullopt for anything else, a fraction or a second ";" included.
std::optional<Position> ParsePosition(std::string_view line);

// The command line "<player><x>;<y>" without a terminator.
std::string CommandLine(char player, long x, long y);

// The local port of the socket `fd` (IPv4 or IPv6): the peer's port as the
// server sees it; 0 when it cannot be read.
uint16_t LocalPort(int fd);

// A peer that will stop reading: a small receive buffer of its own, and a
// small segment size announced in the handshake (TCP_MAXSEG), by which the
// kernel also keeps the server's send buffer for it small, as on a path
// with a small MTU. Filling the default buffers with 9-byte position lines
// costs the server about a second of CPU per connection.
inline constexpr int kStopsReadingReceiveBuffer = 1024;
inline constexpr int kStopsReadingSegment = 536;

// Sends `line` (without its LF) on a player's connection and reads the
// reply: the ball's position at that moment, or nothing if the exchange or
// the reply failed.
std::optional<Position> BallAfter(TestClient& player, const std::string& line);

// On the running program, from 127.0.0.1: moves the green paddle out of
// the way and the red one over the ball, then follows the ball through the
// player's replies until it has turned back (within 12 s): the red paddle's
// hit has been counted. Whether it did.
bool RedPaddleInTheBallsWayTurnsIt();

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_PROTOCOL_H_
