// The game: a ball, two paddles, the ball's steps and the two hit counters,
// all behind one lock.
//
// The main thread resets and ticks the game; connection threads read the
// ball's position and move the paddles while a tick may be running. Every
// access goes through this class and so through its lock. Nothing else is
// done while the lock is held. The one exception is the ball's position:
// every change of it is published, under the lock, as one atomic word that
// BallPosition() reads without the lock, so that the stream's threads,
// which read it on every pass, never queue on the lock (nor make the
// players and the tick queue behind them).
#ifndef PADDLEBALL_GAME_GAME_STATE_H_
#define PADDLEBALL_GAME_GAME_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace paddleball {

// A shape's box: top-left corner and size, in the window's logical units,
// measured from the top left of the client area.
struct Shape {
  float X = 0;
  float Y = 0;
  float Width = 0;
  float Height = 0;
};

struct Point {
  float X = 0;
  float Y = 0;
};

// A size in whole logical units, such as the window's client or outer
// size.
struct Size {
  int width = 0;
  int height = 0;
};

enum class Paddle { kRed, kGreen };  // Rectangle1, Rectangle2
enum class Axis { kX, kY };

// What a tick changed that the window shows besides the shapes.
struct TickResult {
  bool red_hit = false;    // kr went up; Label1 shows the new count
  bool green_hit = false;  // zel went up; Label2 shows the new count
  int32_t kr = 0;
  int32_t zel = 0;
};

// A snapshot of the whole state, taken in one hold of the lock.
struct GameSnapshot {
  Shape Circle1, Rectangle1, Rectangle2;
  int32_t dx = 0, dy = 0, kr = 0, zel = 0;
};

// Whether ball and paddle overlap; touching edges count. The four
// separating conditions are tested in a fixed order, in double precision.
bool Overlaps(const Shape& ball, const Shape& paddle);

// A counter as plain decimal text: "-" for negatives, no grouping, "0".
std::string CounterText(int32_t value);

class GameState {
 public:
  // The shapes at their starting places; steps and counters 0.
  GameState();

  GameState(const GameState&) = delete;
  GameState& operator=(const GameState&) = delete;

  // kr := 0, zel := 0, dx := 10, dy := 10. Moves no shape.
  void Reset();

  // One game tick: moves the ball one step, bounces it off the playfield
  // (0 to `width` along X, 0 to `height` along Y, the window's outer size)
  // and counts its hits on the paddles. Holds the lock for its whole run.
  TickResult Tick(int width, int height);

  // The ball's top-left corner, both coordinates from one moment. Takes no
  // lock and never waits.
  Point BallPosition() const;

  // Sets one coordinate of a paddle; true if that changed it.
  bool SetPaddle(Paddle paddle, Axis axis, float value);

  // Everything at once, for the window's painting and for tests.
  GameSnapshot Snapshot() const;

  // Replaces the whole state under the lock. Play itself never needs it:
  // it is how tests put the ball and the paddles where the edge cases of
  // bouncing and hitting happen (touching edges, fractional places), which
  // ticks from the start reach slowly or never.
  void Restore(const GameSnapshot& snapshot);

 private:
  // The cache line size of the x86-64 and AArch64 machines this runs on.
  static constexpr size_t kCacheLine = 64;

  // Publishes s_.Circle1's corner to ball_; under mu_.
  void PublishBall();

  // The bit patterns of s_.Circle1.X (low half) and .Y (high half), as of
  // the last change; written under mu_, read without it. Every stream pass
  // reads it, so it has a cache line of its own: a player's lock and paddle
  // writes do not take that line away from the readers on another core.
  alignas(kCacheLine) std::atomic<uint64_t> ball_{0};
  alignas(kCacheLine) mutable std::mutex mu_;
  GameSnapshot s_;  // guarded by mu_
};

}  // namespace paddleball

#endif  // PADDLEBALL_GAME_GAME_STATE_H_
