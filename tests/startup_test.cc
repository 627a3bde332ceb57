// The program's start-up on the main thread, run in this process on the
// offscreen platform: RunApplication builds and shows the window, starts
// both hosts on their fixed ports and runs the event loop until the close
// request that this test makes.
#include "app/startup.h"

#include <QCoreApplication>
#include <QTimer>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ui/Unit2.h"

namespace paddleball {
namespace {

// The main thread's floating-point settings at one moment.
struct FloatSettings {
  bool read = false;
  int rounding = -1;
  int trapping = -1;  // exceptions that trap (unmasked)
  uint16_t x87_control = 0;
  uint32_t mxcsr = 0;
};

FloatSettings ReadFloatSettings() {
  FloatSettings s;
  s.read = true;
  s.rounding = std::fegetround();
  s.trapping = fegetexcept();
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(s.x87_control), "=m"(s.mxcsr));
#endif
  return s;
}

FloatSettings seen_in_the_loop;
bool ticked_before_the_look = false;

// Once the application object exists: a look at the settings once the loop
// has run a tick (the ball has left its start), polled every 20 ms with a
// limit of 10 s, then the close request.
void LookOnceTheLoopRuns() {
  auto* poll = new QTimer(QCoreApplication::instance());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  QObject::connect(poll, &QTimer::timeout, [poll, limit] {
    if (Form2 == nullptr) return;
    const Point at = Form2->game().BallPosition();
    const bool ticked = at.X != 176 || at.Y != 200;
    if (!ticked && std::chrono::steady_clock::now() < limit) return;
    poll->stop();
    ticked_before_the_look = ticked;
    seen_in_the_loop = ReadFloatSettings();
    Form2->close();
  });
  poll->start(20);
}

TEST(StartupTest, MainThreadComputesInTheStandardFloatingPointEnvironment) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Start from other settings than the standard ones: rounding upward, and
  // on x86 a 53-bit x87 significand and MXCSR flushing to zero.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
#if defined(__x86_64__) || defined(__i386__)
  const uint16_t x87 = 0x0A7F;    // all masked, 53-bit, upward
  const uint32_t mxcsr = 0x9F80;  // all masked, flush to zero, nearest
  __asm__ volatile("fldcw %0\n\tldmxcsr %1" : : "m"(x87), "m"(mxcsr));
#endif
  qAddPreRoutine(LookOnceTheLoopRuns);
  static int argc = 1;
  static char name[] = "startup_test";
  static char* argv[] = {name, nullptr};
  EXPECT_EQ(RunApplication(argc, argv), 0);

  ASSERT_TRUE(seen_in_the_loop.read) << "the loop never ran";
  EXPECT_TRUE(ticked_before_the_look) << "no tick within 10 s";
  EXPECT_EQ(seen_in_the_loop.rounding, FE_TONEAREST);
  EXPECT_EQ(seen_in_the_loop.trapping, 0);
#if defined(__x86_64__) || defined(__i386__)
  // Flags raised meanwhile are no setting: only the control bits count.
  EXPECT_EQ(seen_in_the_loop.x87_control & 0x1F3F, 0x033F)
      << std::hex << seen_in_the_loop.x87_control;
  EXPECT_EQ(seen_in_the_loop.mxcsr & ~0x3Fu, 0x1F80u) << std::hex << seen_in_the_loop.mxcsr;
#endif
}

}  // namespace
}  // namespace paddleball
