// The two players whose moves the spectators watch, and the viewers of the
// ball's position stream that can read beside them (the load tool's run
// mode).
#ifndef PADDLEBALL_BENCH_SPECTATOR_LOAD_PLAYERS_H_
#define PADDLEBALL_BENCH_SPECTATOR_LOAD_PLAYERS_H_

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/spectator_load_spectators.h"

namespace paddleball::bench::spectators {

// Both players in turn, move k of each at start + k / rate, each command
// line answered before the next is sent; writes each move's sent time into
// `moves`. False when a connection failed.
bool Play(uint16_t port, Moves* moves, double rate, Clock::time_point start);

// Viewers of the ball's position stream, a thread each, reading flat out.
class Viewers {
 public:
  Viewers() = default;
  ~Viewers() { End(); }
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;

  bool Start(uint16_t port, int count);
  long lines() const { return lines_.load(); }
  // Shuts the connections down, joins the threads, closes.
  void End();

 private:
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<long> lines_{0};
};

}  // namespace paddleball::bench::spectators

#endif  // PADDLEBALL_BENCH_SPECTATOR_LOAD_PLAYERS_H_
