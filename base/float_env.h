// The floating-point environment every thread of the program computes in:
// all exceptions masked, rounding to nearest with ties to even, and on x86
// the x87 unit's 64-bit significand for extended intermediate results.
//
// On x86 the control registers are set directly. Elsewhere, or built with
// PADDLEBALL_PORTABLE_FLOAT_ENV (which CI does once, so that this branch is
// compiled and tested), <cfenv> does it: the default environment
// (FE_DFL_ENV, which on x86 Linux also selects the 64-bit significand),
// then non-stop mode (feholdexcept), which masks every exception.
#ifndef PADDLEBALL_BASE_FLOAT_ENV_H_
#define PADDLEBALL_BASE_FLOAT_ENV_H_

#include <cfenv>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(PADDLEBALL_PORTABLE_FLOAT_ENV)
#define PADDLEBALL_X86_FLOAT_ENV 1
#else
#define PADDLEBALL_X86_FLOAT_ENV 0
#endif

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
#if PADDLEBALL_X86_FLOAT_ENV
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

#endif  // PADDLEBALL_BASE_FLOAT_ENV_H_
