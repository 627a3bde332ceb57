#include "base/float_env.h"

namespace paddleball {

#if PADDLEBALL_X86_FLOAT_ENV
namespace {

// x87 control word: all six exception masks set (bits 0-5), precision
// control 64-bit significand (bits 8-9 = 11), rounding to nearest (bits
// 10-11 = 00).
constexpr uint16_t kX87Standard = 0x037F;
// MXCSR: all six exception masks set (bits 7-12), round to nearest (bits
// 13-14 = 00), no flush-to-zero, no denormals-are-zero, no flags raised.
constexpr uint32_t kMxcsrStandard = 0x1F80;
// The exception flags in the x87 status word and in MXCSR (bits 0-5).
constexpr uint16_t kX87Flags = 0x3F;

void LoadStandard() {
  uint16_t cw = kX87Standard;
  uint32_t mxcsr = kMxcsrStandard;
  __asm__ volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(cw), "m"(mxcsr));
}

}  // namespace

void UseStandardFloatingPoint() { LoadStandard(); }

ScopedStandardFloatingPoint::ScopedStandardFloatingPoint() {
  __asm__ volatile("fnstcw %0\n\tfnstsw %1\n\tstmxcsr %2"
                   : "=m"(x87_control_), "=m"(x87_status_), "=m"(mxcsr_));
  LoadStandard();
}

ScopedStandardFloatingPoint::~ScopedStandardFloatingPoint() {
  // MXCSR holds its flags itself; the x87 flags are cleared, and in the
  // rare case that the caller had some raised, put back through the whole
  // x87 environment.
  __asm__ volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(x87_control_), "m"(mxcsr_));
  if (x87_status_ & kX87Flags) {
    struct {
      uint16_t control, pad1, status, pad2;
      uint32_t rest[5];
    } env;
    __asm__ volatile("fnstenv %0" : "=m"(env));
    env.status = static_cast<uint16_t>((env.status & ~kX87Flags) | (x87_status_ & kX87Flags));
    __asm__ volatile("fldenv %0" : : "m"(env));
  }
}

#else

void UseStandardFloatingPoint() {
  std::fesetenv(FE_DFL_ENV);
  std::fenv_t replaced;
  std::feholdexcept(&replaced);  // clears the flags and masks every exception
  std::fesetround(FE_TONEAREST);
}

ScopedStandardFloatingPoint::ScopedStandardFloatingPoint() {
  std::fegetenv(&saved_);
  UseStandardFloatingPoint();
}

ScopedStandardFloatingPoint::~ScopedStandardFloatingPoint() { std::fesetenv(&saved_); }

#endif

}  // namespace paddleball
