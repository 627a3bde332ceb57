// What the modes of the spectators' load tool (bench/spectator_load) share:
// its notes, whole numbers as text, the --timeout deadline, and the little
// MQTT 3.1.1 and WebSocket a spectator speaks, with the reading of the two
// paddles' X and the seq out of a published state.
#ifndef PADDLEBALL_BENCH_SPECTATOR_LOAD_SHARED_H_
#define PADDLEBALL_BENCH_SPECTATOR_LOAD_SHARED_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "bench/arguments.h"

namespace paddleball::bench::spectators {

using Clock = std::chrono::steady_clock;

// The keep-alive every spectator and probe asks for, in seconds.
constexpr int kKeepAliveSeconds = 60;

// Writes "spectator_load: `text`" to standard error.
void Note(const std::string& text);

// `value` as decimal text (never locale-dependent).
std::string Decimal(int64_t value);

// Now plus the --timeout option's seconds (`fallback` without it).
Clock::time_point Deadline(const Arguments& args, double fallback);

// ---- MQTT 3.1.1 and WebSocket framing ----

// CONNECT with a clean session, no will, no user.
std::string ConnectPacket(std::string_view client_id);
// SUBSCRIBE to `topic` at QoS 0, packet identifier 1.
std::string SubscribePacket(std::string_view topic);
// One client-to-server WebSocket frame: FIN, `opcode` (binary unless told),
// masked with a key drawn from `random`.
std::string WsFrame(std::string_view payload, std::mt19937& random, uint8_t opcode = 0x2);
// The HTTP request that upgrades a connection to 127.0.0.1:`port` to a
// WebSocket at /mqtt, subprotocol "mqtt".
std::string WsUpgrade(uint16_t port, std::mt19937& random);

// ---- a published state ----

struct StateFields {
  int64_t seq = -1;
  int64_t red_x = std::numeric_limits<int64_t>::min();
  int64_t green_x = std::numeric_limits<int64_t>::min();
};

// The seq and the two paddles' X of a JSON state; what is not there keeps
// StateFields' defaults.
StateFields ReadState(std::string_view json);

}  // namespace paddleball::bench::spectators

#endif  // PADDLEBALL_BENCH_SPECTATOR_LOAD_SHARED_H_
