// libFuzzer target for number text: arbitrary bytes are read with the
// separators ".", "," and U+066B. Checks that reading never crashes, leaves
// the floating-point environment as it found it, does not depend on the
// separator when the text holds none, and that every value it accepts is
// written and read back to the same bits (an infinity writes "INF" or
// "-INF", which are not number text to read; -0 writes "0", which reads +0).
#include <fenv.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/number_text.h"

namespace {

constexpr std::string_view kSeparators[] = {".", ",", "\xD9\xAB"};

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fputs("number_text_fuzz: ", stderr);
  std::fputs(what, stderr);
  std::fputs(" for text of ", stderr);
  std::fputs(std::to_string(text.size()).c_str(), stderr);
  std::fputs(" bytes\n", stderr);
  std::abort();
}

void Check(bool ok, const char* what, std::string_view text) {
  if (!ok) Fail(what, text);
}

std::optional<float> Read(std::string_view text, std::string_view separator) {
  try {
    return paddleball::TextToFloat(text, separator);
  } catch (const paddleball::ConversionError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool holds_no_separator = true;
  for (std::string_view sep : kSeparators) {
    if (text.find(sep) != std::string_view::npos) holds_no_separator = false;
  }

  std::optional<uint32_t> first_bits;
  bool first = true;
  for (std::string_view sep : kSeparators) {
    std::feclearexcept(FE_ALL_EXCEPT);
    const int rounding = std::fegetround();
    const std::optional<float> value = Read(text, sep);
    Check(std::fetestexcept(FE_ALL_EXCEPT) == 0, "a flag was left raised", text);
    Check(std::fegetround() == rounding, "the rounding mode changed", text);

    const std::optional<uint32_t> bits =
        value ? std::optional<uint32_t>(std::bit_cast<uint32_t>(*value)) : std::nullopt;
    if (holds_no_separator) {
      if (!first) Check(bits == first_bits, "the separator changed a text without one", text);
      first_bits = bits;
      first = false;
    }
    if (!value) continue;

    const float v = *value;
    Check(!std::isnan(v), "a NaN was read", text);
    const std::string written = paddleball::FloatToText(v, sep);
    Check(written.size() <= 21 + sep.size() - 1, "written text longer than 21 characters", text);
    if (std::isinf(v)) {
      Check(written == (v < 0 ? "-INF" : "INF"), "an infinity was not written as INF", text);
      continue;
    }
    const std::optional<float> back = Read(written, sep);
    Check(back.has_value(), "written text was not read back", text);
    const float expected = v == 0 ? 0.0f : v;
    Check(std::bit_cast<uint32_t>(*back) == std::bit_cast<uint32_t>(expected),
          "written text read back to other bits", text);
  }
  return 0;
}
