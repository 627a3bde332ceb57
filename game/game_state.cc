#include "game/game_state.h"

#include <bit>
#include <charconv>

namespace paddleball {
namespace {

// Steps and counters are 32-bit and wrap like the machine's integers do;
// the arithmetic goes through uint32_t so that it is defined in C++.
int32_t Negate(int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); }
int32_t Increment(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

// A stored coordinate plus a step, summed in double, stored as single.
float Step(float coordinate, int32_t step) {
  return static_cast<float>(static_cast<double>(coordinate) + static_cast<double>(step));
}

constexpr Shape kBallStart{176, 200, 20, 20};
constexpr Shape kRedStart{232, 224, 30, 30};
constexpr Shape kGreenStart{160, 272, 30, 30};

}  // namespace

bool Overlaps(const Shape& b, const Shape& p) {
  const double bx = b.X, by = b.Y, px = p.X, py = p.Y;
  if (px > bx + b.Width) return false;
  if (bx > px + p.Width) return false;
  if (py > by + b.Height) return false;
  if (by > py + p.Height) return false;
  return true;
}

std::string CounterText(int32_t value) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 16 bytes always hold an int32_t
  return std::string(buf, end);
}

GameState::GameState() {
  s_.Circle1 = kBallStart;
  s_.Rectangle1 = kRedStart;
  s_.Rectangle2 = kGreenStart;
  PublishBall();
}

void GameState::PublishBall() {
  const uint64_t x = std::bit_cast<uint32_t>(s_.Circle1.X);
  const uint64_t y = std::bit_cast<uint32_t>(s_.Circle1.Y);
  ball_.store(x | (y << 32), std::memory_order_release);
}

void GameState::Reset() {
  std::lock_guard lock(mu_);
  s_.kr = 0;
  s_.zel = 0;
  s_.dx = 10;
  s_.dy = 10;
}

TickResult GameState::Tick(int width, int height) {
  std::lock_guard lock(mu_);
  Shape& ball = s_.Circle1;
  ball.X = Step(ball.X, s_.dx);
  ball.Y = Step(ball.Y, s_.dy);
  PublishBall();

  // Each rule acts when its strict comparison does not hold.
  const double right = static_cast<double>(ball.Width) + ball.X;
  const double bottom = static_cast<double>(ball.Height) + ball.Y;
  if (!(width > right)) s_.dx = Negate(s_.dx);
  if (!(height > bottom)) s_.dy = Negate(s_.dy);
  if (!(ball.X > 0)) s_.dx = Negate(s_.dx);
  if (!(ball.Y > 0)) s_.dy = Negate(s_.dy);

  TickResult result;
  if (Overlaps(ball, s_.Rectangle2)) {
    s_.zel = Increment(s_.zel);
    s_.dx = Negate(s_.dx);
    result.green_hit = true;
  }
  if (Overlaps(ball, s_.Rectangle1)) {
    s_.kr = Increment(s_.kr);
    s_.dx = Negate(s_.dx);
    result.red_hit = true;
  }
  result.kr = s_.kr;
  result.zel = s_.zel;
  return result;
}

Point GameState::BallPosition() const {
  const uint64_t bits = ball_.load(std::memory_order_acquire);
  return {std::bit_cast<float>(static_cast<uint32_t>(bits)),
          std::bit_cast<float>(static_cast<uint32_t>(bits >> 32))};
}

bool GameState::SetPaddle(Paddle paddle, Axis axis, float value) {
  std::lock_guard lock(mu_);
  Shape& shape = paddle == Paddle::kRed ? s_.Rectangle1 : s_.Rectangle2;
  float& coordinate = axis == Axis::kX ? shape.X : shape.Y;
  // Bit patterns, so that -0 replacing 0 counts as a change too.
  if (std::bit_cast<uint32_t>(coordinate) == std::bit_cast<uint32_t>(value)) return false;
  coordinate = value;
  return true;
}

GameSnapshot GameState::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

void GameState::Restore(const GameSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  s_ = snapshot;
  PublishBall();
}

}  // namespace paddleball
