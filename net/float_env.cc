#include "net/float_env.h"

#include <cstdint>

namespace paddleball {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// x87 control word: all six exception masks set (bits 0-5), precision
// control 64-bit significand (bits 8-9 = 11), rounding to nearest (bits
// 10-11 = 00).
constexpr uint16_t kX87Standard = 0x037F;
// MXCSR: all six exception masks set (bits 7-12), round to nearest (bits
// 13-14 = 00), no flush-to-zero, no denormals-are-zero.
constexpr uint32_t kMxcsrStandard = 0x1F80;

void SetControlWords() {
  uint16_t cw = kX87Standard;
  __asm__ volatile("fldcw %0" : : "m"(cw));
  uint32_t mxcsr = kMxcsrStandard;
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}
#else
void SetControlWords() {
  std::fesetround(FE_TONEAREST);
  std::fedisableexcept(FE_ALL_EXCEPT);
}
#endif

}  // namespace

void UseStandardFloatingPoint() {
  std::feclearexcept(FE_ALL_EXCEPT);
  SetControlWords();
}

ScopedStandardFloatingPoint::ScopedStandardFloatingPoint() {
  std::fegetenv(&saved_);
  std::feclearexcept(FE_ALL_EXCEPT);
  SetControlWords();
}

ScopedStandardFloatingPoint::~ScopedStandardFloatingPoint() { std::fesetenv(&saved_); }

}  // namespace paddleball
