#include "game/game_state.h"

#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace paddleball {
namespace {

// The window's outer size at start on a typical desktop: the client area
// 363 x 480 plus a frame. Large enough that nothing bounces in the trace.
constexpr int kWidth = 375;
constexpr int kHeight = 517;

struct TraceStep {
  float x, y;
  int32_t kr, zel, dx;
};

TEST(GameTickTest, FollowsTheSevenTickTraceFromTheStart) {
  GameState game;
  game.Reset();
  const TraceStep trace[] = {
      {186, 210, 0, 0, 10},  {196, 220, 0, 0, 10},
      {206, 230, 0, 0, 10},  {216, 240, 1, 0, -10},  // overlaps the red paddle
      {206, 250, 1, 0, -10}, {196, 260, 1, 0, -10},
      {186, 270, 1, 1, 10},  // overlaps the green paddle
  };
  int tick = 0;
  for (const TraceStep& want : trace) {
    SCOPED_TRACE(testing::Message() << "tick " << ++tick);
    TickResult r = game.Tick(kWidth, kHeight);
    GameSnapshot s = game.Snapshot();
    EXPECT_EQ(s.Circle1.X, want.x);
    EXPECT_EQ(s.Circle1.Y, want.y);
    EXPECT_EQ(s.kr, want.kr);
    EXPECT_EQ(s.zel, want.zel);
    EXPECT_EQ(s.dx, want.dx);
    EXPECT_EQ(s.dy, 10);
    EXPECT_EQ(r.red_hit, tick == 4);
    EXPECT_EQ(r.green_hit, tick == 7);
    EXPECT_EQ(r.kr, want.kr);
    EXPECT_EQ(r.zel, want.zel);
  }
}

TEST(GameTickTest, BeforeTheResetTheBallStaysPut) {
  GameState game;
  game.Tick(kWidth, kHeight);
  GameSnapshot s = game.Snapshot();
  EXPECT_EQ(s.Circle1.X, 176);
  EXPECT_EQ(s.Circle1.Y, 200);
  EXPECT_EQ(s.dx, 0);
}

TEST(GameTickTest, ResetSetsStepsAndCountersButMovesNothing) {
  GameState game;
  GameSnapshot s = game.Snapshot();
  s.Circle1.X = 5;
  s.kr = 7;
  s.zel = -3;
  s.dx = -10;
  s.dy = 0;
  game.Restore(s);
  game.Reset();
  GameSnapshot after = game.Snapshot();
  EXPECT_EQ(after.Circle1.X, 5);
  EXPECT_EQ(after.kr, 0);
  EXPECT_EQ(after.zel, 0);
  EXPECT_EQ(after.dx, 10);
  EXPECT_EQ(after.dy, 10);
}

// Bounces: where the ball starts, its steps, and what the steps are after
// one tick. The paddles are moved far away so that only the edges count.
struct BounceCase {
  const char* name;
  float x, y;
  int32_t dx, dy;
  int width, height;
  float want_x, want_y;
  int32_t want_dx, want_dy;
};

// The case's name in test listings, in place of its bytes.
void PrintTo(const BounceCase& c, std::ostream* os) { *os << c.name; }

class BounceTest : public testing::TestWithParam<BounceCase> {};

TEST_P(BounceTest, ReversesTheStepWhenTheEdgeIsReachedOrPassed) {
  const BounceCase& c = GetParam();
  GameState game;
  GameSnapshot s = game.Snapshot();
  s.Rectangle1.X = s.Rectangle2.X = 5000;
  s.Circle1.X = c.x;
  s.Circle1.Y = c.y;
  s.dx = c.dx;
  s.dy = c.dy;
  game.Restore(s);
  game.Tick(c.width, c.height);
  GameSnapshot after = game.Snapshot();
  EXPECT_EQ(after.Circle1.X, c.want_x);
  EXPECT_EQ(after.Circle1.Y, c.want_y);
  EXPECT_EQ(after.dx, c.want_dx);
  EXPECT_EQ(after.dy, c.want_dy);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, BounceTest,
    testing::Values(
        // 0 is not greater than 0: reaching the top edge reverses at once.
        BounceCase{"TopReached", 100, 10, 10, -10, 400, 500, 110, 0, 10, 10},
        BounceCase{"TopNotYet", 100, 11, 10, -10, 400, 500, 110, 1, 10, -10},
        // From X = 6 the ball goes 4 units past the left edge, then turns.
        BounceCase{"LeftPassed", 6, 100, -10, 10, 400, 500, -4, 110, 10, 10},
        BounceCase{"LeftReached", 10, 100, -10, 10, 400, 500, 0, 110, 10, 10},
        // Right: turns as soon as X + 20 is at least the width.
        BounceCase{"RightReached", 370, 100, 10, 10, 400, 500, 380, 110, -10, 10},
        BounceCase{"RightNotYet", 369, 100, 10, 10, 400, 500, 379, 110, 10, 10},
        BounceCase{"BottomReached", 100, 470, 10, 10, 400, 500, 110, 480, 10, -10},
        BounceCase{"BottomNotYet", 100, 469, 10, 10, 400, 500, 110, 479, 10, 10},
        // A corner reverses both steps.
        BounceCase{"Corner", 10, 10, -10, -10, 400, 500, 0, 0, 10, 10},
        // Fractions: the sum is formed in double and stored as single.
        BounceCase{"Fractional", 0.5f, 100, -10, 10, 400, 500, -9.5f, 110, 10, 10}),
    [](const testing::TestParamInfo<BounceCase>& info) { return info.param.name; });

TEST(GameTickTest, BallOverlappingBothPaddlesCountsBothAndKeepsDx) {
  GameState game;
  game.Reset();
  GameSnapshot s = game.Snapshot();
  s.Rectangle1 = {186, 210, 30, 30};
  s.Rectangle2 = {190, 215, 30, 30};
  game.Restore(s);
  TickResult r = game.Tick(kWidth, kHeight);
  EXPECT_TRUE(r.red_hit);
  EXPECT_TRUE(r.green_hit);
  GameSnapshot after = game.Snapshot();
  EXPECT_EQ(after.kr, 1);
  EXPECT_EQ(after.zel, 1);
  EXPECT_EQ(after.dx, 10);
}

TEST(GameTickTest, PaddleStillOverlappedNextTickCountsAgain) {
  GameState game;
  game.Reset();
  GameSnapshot s = game.Snapshot();
  // A wide paddle that the ball overlaps after the hit and after the turn.
  s.Rectangle1 = {180, 205, 30, 30};
  game.Restore(s);
  game.Tick(kWidth, kHeight);  // ball at (186, 210): hit, dx -10
  game.Tick(kWidth, kHeight);  // ball at (176, 220): still overlapping, dx 10
  GameSnapshot after = game.Snapshot();
  EXPECT_EQ(after.kr, 2);
  EXPECT_EQ(after.dx, 10);
  EXPECT_EQ(after.Circle1.X, 176);
}

TEST(OverlapTest, TouchingEdgesCountAndGapsDoNot) {
  const Shape ball{100, 100, 20, 20};
  struct Case {
    Shape paddle;
    bool overlaps;
  } cases[] = {
      {{120, 100, 30, 30}, true},                                  // touches on the right
      {{120.5f, 100, 30, 30}, false}, {{70, 100, 30, 30}, true},   // touches on the left
      {{69.5f, 100, 30, 30}, false},  {{100, 120, 30, 30}, true},  // touches below
      {{100, 121, 30, 30}, false},    {{100, 70, 30, 30}, true},   // touches above
      {{100, 69, 30, 30}, false},     {{105, 105, 5, 5}, true},    // inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paddle.X << "," << c.paddle.Y);
    EXPECT_EQ(Overlaps(ball, c.paddle), c.overlaps);
  }
}

TEST(OverlapTest, PaddlesAtInfiniteOrHugeCoordinatesNeverOverlap) {
  const float inf = std::numeric_limits<float>::infinity();
  const float huge = std::numeric_limits<float>::max();
  const Shape ball{100, 100, 20, 20};
  for (Shape p :
       {Shape{inf, 100, 30, 30}, Shape{-inf, 100, 30, 30}, Shape{100, inf, 30, 30},
        Shape{100, -inf, 30, 30}, Shape{huge, 100, 30, 30}, Shape{-huge, -huge, 30, 30}}) {
    SCOPED_TRACE(testing::Message() << p.X << "," << p.Y);
    EXPECT_FALSE(Overlaps(ball, p));
  }
}

TEST(GameTickTest, PaddlesAtInfinityAreHarmlessToTheTick) {
  GameState game;
  game.Reset();
  game.SetPaddle(Paddle::kRed, Axis::kX, std::numeric_limits<float>::infinity());
  game.SetPaddle(Paddle::kGreen, Axis::kY, -std::numeric_limits<float>::infinity());
  for (int i = 0; i < 100; ++i) game.Tick(kWidth, kHeight);
  GameSnapshot s = game.Snapshot();
  EXPECT_EQ(s.kr, 0);
  EXPECT_EQ(s.zel, 0);
  EXPECT_TRUE(std::isfinite(s.Circle1.X));
}

TEST(GameTickTest, CountersWrapAroundInsteadOfOverflowing) {
  GameState game;
  game.Reset();
  GameSnapshot s = game.Snapshot();
  s.kr = std::numeric_limits<int32_t>::max();
  s.Rectangle1 = s.Circle1;  // overlaps wherever the ball goes next
  s.Rectangle1.X += 10;
  s.Rectangle1.Y += 10;
  game.Restore(s);
  TickResult r = game.Tick(kWidth, kHeight);
  EXPECT_EQ(r.kr, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(CounterText(r.kr), "-2147483648");
}

TEST(CounterTextTest, IsPlainDecimal) {
  EXPECT_EQ(CounterText(0), "0");
  EXPECT_EQ(CounterText(7), "7");
  EXPECT_EQ(CounterText(1234567), "1234567");
  EXPECT_EQ(CounterText(-15), "-15");
}

TEST(GameStateTest, SetPaddleMovesOneCoordinateOfOnePaddle) {
  GameState game;
  EXPECT_TRUE(game.SetPaddle(Paddle::kRed, Axis::kX, 100));
  EXPECT_TRUE(game.SetPaddle(Paddle::kGreen, Axis::kY, -5.5f));
  EXPECT_FALSE(game.SetPaddle(Paddle::kRed, Axis::kX, 100));  // already there
  GameSnapshot s = game.Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 100);
  EXPECT_EQ(s.Rectangle1.Y, 224);
  EXPECT_EQ(s.Rectangle2.X, 160);
  EXPECT_EQ(s.Rectangle2.Y, -5.5f);
  EXPECT_EQ(game.BallPosition().X, 176);
  EXPECT_EQ(game.BallPosition().Y, 200);
}

}  // namespace
}  // namespace paddleball
