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

void BM_FloatToText(benchmark::State& state) {
  const std::vector<float> values = Values();
  size_t i = 0;
  for (auto _ : state) {
    std::string text = paddleball::FloatToText(values[i++ & 1023], ".");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FloatToText);

void BM_ToCharsFloat(benchmark::State& state) {
  const std::vector<float> values = Values();
  size_t i = 0;
  for (auto _ : state) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, values[i++ & 1023]);
    std::string text(buf, r.ptr);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToCharsFloat);

void BM_TextToFloat(benchmark::State& state) {
  const std::vector<std::string> texts = Texts(Values());
  size_t i = 0;
  for (auto _ : state) {
    float v = paddleball::TextToFloat(texts[i++ & 1023], ".");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TextToFloat);

// The same texts (up to 15 digits), through from_chars.
void BM_FromCharsFloat(benchmark::State& state) {
  const std::vector<std::string> texts = Texts(Values());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    float v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromCharsFloat);

// Shortest texts from to_chars, through from_chars.
void BM_FromCharsFloatShortest(benchmark::State& state) {
  const std::vector<std::string> texts = ShortestTexts(Values());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 1023];
    float v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FromCharsFloatShortest);

}  // namespace

BENCHMARK_MAIN();
