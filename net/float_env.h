// The floating-point environment every thread of the program computes in:
// all exceptions masked, rounding to nearest with ties to even, and on x86
// the x87 unit's 64-bit significand for extended intermediate results.
#ifndef PADDLEBALL_NET_FLOAT_ENV_H_
#define PADDLEBALL_NET_FLOAT_ENV_H_

#include <cfenv>
#include <cstdint>

namespace paddleball {

// Puts the calling thread into that environment. Each thread of the
// program's own calls it when it starts; the main thread before the window.
void UseStandardFloatingPoint();

// Saves the calling thread's floating-point environment, clears its
// exception flags and selects the standard environment; the destructor
// puts the saved environment back, flags included, so that whatever ran in
// between leaves no trace in it.
class ScopedStandardFloatingPoint {
 public:
  ScopedStandardFloatingPoint();
  ~ScopedStandardFloatingPoint();

  ScopedStandardFloatingPoint(const ScopedStandardFloatingPoint&) = delete;
  ScopedStandardFloatingPoint& operator=(const ScopedStandardFloatingPoint&) = delete;

 private:
#if defined(__x86_64__) || defined(__i386__)
  // Only the control and status words are saved: a full fegetenv/fesetenv
  // costs an order of magnitude more, and reading a number is on every
  // command's path.
  uint16_t x87_control_;
  uint16_t x87_status_;
  uint32_t mxcsr_;
#else
  std::fenv_t saved_;
#endif
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_FLOAT_ENV_H_
