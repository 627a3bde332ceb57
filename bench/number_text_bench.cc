// Number text, writing and reading, beside std::to_chars / std::from_chars
// on float (shortest round-trip text) as the reference. Each iteration
// converts one value from a fixed mix of coordinates: window positions,
// fractions, large and tiny magnitudes.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/number_text.h"

namespace {

// A fixed mix: mostly playfield-sized coordinates with and without
// fractions, some values from the whole single range.
std::vector<float> Values() {
  std::vector<float> values;
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  for (int i = 0; i < 1024; ++i) {
    switch (i % 4) {
      case 0:
        values.push_back(static_cast<float>(next() % 1200));  // whole pixels
        break;
      case 1:
        values.push_back(static_cast<float>(next() % 120000) / 100.0f);  // fractions
        break;
      case 2:
        values.push_back(-static_cast<float>(next() % 1000) / 8.0f);  // short fractions
        break;
      default: {
        // Any finite single.
        float f;
        do {
          f = std::bit_cast<float>(next());
        } while (!std::isfinite(f));
        values.push_back(f);
      }
    }
  }
  return values;
}

std::vector<std::string> Texts(const std::vector<float>& values) {
  std::vector<std::string> texts;
  for (float v : values) texts.push_back(paddleball::FloatToText(v, "."));
  return texts;
}

std::vector<std::string> ShortestTexts(const std::vector<float>& values) {
  std::vector<std::string> texts;
  for (float v : values) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    texts.emplace_back(buf, r.ptr);
  }
  return texts;
}

// The one loop: each iteration converts the next of the 1024 inputs.
template <typename Input, typename Convert>
void ConvertEach(benchmark::State& state, const std::vector<Input>& inputs, Convert convert) {
  size_t i = 0;
  for (auto _ : state) {
    auto out = convert(inputs[i++ & 1023]);
    benchmark::DoNotOptimize(out);
  }
}

template <typename Input, typename Convert>
void Register(const char* name, const std::vector<Input>& inputs, Convert convert) {
  benchmark::RegisterBenchmark(
      name, [&inputs, convert](benchmark::State& state) { ConvertEach(state, inputs, convert); });
}

float FromChars(const std::string& text) {
  float v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<float> values = Values();
  const std::vector<std::string> texts = Texts(values);
  const std::vector<std::string> shortest = ShortestTexts(values);

  Register("BM_FloatToText", values, [](float v) { return paddleball::FloatToText(v, "."); });
  Register("BM_ToCharsFloat", values, [](float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  });
  Register("BM_TextToFloat", texts,
           [](const std::string& t) { return paddleball::TextToFloat(t, "."); });
  // The same texts (up to 15 digits), through from_chars.
  Register("BM_FromCharsFloat", texts, FromChars);
  // Shortest texts from to_chars, through from_chars.
  Register("BM_FromCharsFloatShortest", shortest, FromChars);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
