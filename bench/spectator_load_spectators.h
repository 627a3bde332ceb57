// The spectators of the load tool's run mode: MQTT subscribers driven by
// epoll loops, a loop per thread, each owning its share of the connections,
// and the records of what they saw. A spectator speaks just enough MQTT
// 3.1.1 for this: CONNECT with a clean session, SUBSCRIBE at QoS 0, PUBLISH
// read, PINGREQ; over WebSocket its packets travel in masked binary frames.
#ifndef PADDLEBALL_BENCH_SPECTATOR_LOAD_SPECTATORS_H_
#define PADDLEBALL_BENCH_SPECTATOR_LOAD_SPECTATORS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/spectator_load_shared.h"

namespace paddleball::bench::spectators {

// States a spectator can count in one run: 60 a second for far longer than
// a run lasts.
constexpr int64_t kSeqWindow = 16384;

// The moves of a run: move k of a player (1-based) puts its paddle at X
// base + k, so a state whose X for that paddle is base + k or more shows
// move k. Sent times are written by the players' thread before the moves'
// end and read by the others only after it.
struct Moves {
  int64_t base = 0;
  int count = 0;  // per player
  std::vector<Clock::time_point> sent[2];
};

// What one loop's spectators saw, merged after the run.
struct Sightings {
  std::vector<int> seen_by[2];                  // per move: spectators that saw it
  std::vector<Clock::time_point> last_seen[2];  // per move: the latest first sight
  // per state (seq - origin): the moves it shows, -1 where none was read
  std::vector<int> red_move;
  std::vector<int> green_move;
  // per state (seq - origin): when the first spectator got it, the clock's
  // epoch where none did
  std::vector<Clock::time_point> first_got;

  void Size(int moves);
  // Takes in another loop's sightings of the same run.
  void Merge(const Sightings& other);
};

enum class Phase { kConnecting, kUpgrading, kConnAck, kSubAck, kWatching, kGone };

struct Spectator {
  uint32_t index = 0;  // in its loop, carried by its epoll events
  int fd = -1;
  uint16_t port = 0;
  bool websocket = false;
  Phase phase = Phase::kConnecting;
  std::string out;   // bytes not yet sent
  std::string in;    // raw bytes received, not yet used
  std::string mqtt;  // MQTT bytes (the frames' payloads over WebSocket)
  int moves_seen[2] = {0, 0};
  int64_t last_seq = -1;
  std::vector<uint64_t> got;  // a bit per state of the run (seq - origin)
  bool subscribed = false;
  bool saw_all = false;  // both players' last moves
  // From its first state of the run to the one that showed it both last
  // moves: when the newest state came, and the longest wait between two.
  Clock::time_point last_state_at;
  Clock::duration longest_gap{};

  // The longest wait between two states of the run, up to `end` for a
  // spectator that never saw both last moves.
  Clock::duration LongestGap(Clock::time_point end) const;
  // Whether it got state `index` (seq - origin).
  bool Got(int64_t index) const { return (got[index / 64] >> (index % 64)) & 1; }
};

class SpectatorLoop {
 public:
  // Counts the states from `*origin` on (set once the spectators are in),
  // the moves by `*moves`; `id` seeds the WebSocket masks.
  SpectatorLoop(const Moves* moves, std::atomic<int64_t>* origin, std::string topic, int id);
  ~SpectatorLoop();
  SpectatorLoop(const SpectatorLoop&) = delete;
  SpectatorLoop& operator=(const SpectatorLoop&) = delete;

  void Add(uint16_t port, bool websocket, std::string client_id);

  // Runs until `stop` is set: opens the connections at most `in_flight` at a
  // time, then reads what comes.
  void Run(const std::atomic<bool>& stop, int in_flight);

  int subscribed() const { return subscribed_.load(); }
  // Spectators that saw both players' last moves.
  int saw_all() const { return saw_all_.load(std::memory_order_relaxed); }
  int64_t newest_seq() const { return newest_seq_.load(std::memory_order_relaxed); }
  int failed() const { return failed_.load(); }
  // Read only once Run returned.
  const Sightings& sightings() const { return sightings_; }
  const std::vector<std::unique_ptr<Spectator>>& spectators() const { return spectators_; }

 private:
  void Open(size_t index);
  void Fail(Spectator& s, const std::string& why);
  // Sends MQTT bytes, framed when the spectator speaks WebSocket.
  void SendMqtt(Spectator& s, const std::string& packet);
  void Send(Spectator& s, const std::string& bytes);
  void Flush(Spectator& s);
  void OnWritable(Spectator& s);
  void OnReadable(Spectator& s);
  // Moves the WebSocket layer's bytes to the MQTT stream: the upgrade's
  // answer first, then the frames' payloads. False when the spectator failed.
  bool Unframe(Spectator& s);
  // Reads the complete MQTT packets of the stream. False when the spectator
  // failed.
  bool ReadPackets(Spectator& s);
  void OnState(Spectator& s, std::string_view json);

  const Moves* moves_;
  std::atomic<int64_t>* origin_;
  std::string topic_;
  std::mt19937 random_;
  int epoll_ = -1;
  int pending_ = 0;  // connections not yet subscribed
  Clock::time_point now_;
  std::vector<std::unique_ptr<Spectator>> spectators_;
  std::vector<std::string> ids_;
  std::atomic<int> subscribed_{0};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> newest_seq_{-1};
  std::atomic<int> saw_all_{0};
  Sightings sightings_;
};

}  // namespace paddleball::bench::spectators

#endif  // PADDLEBALL_BENCH_SPECTATOR_LOAD_SPECTATORS_H_
