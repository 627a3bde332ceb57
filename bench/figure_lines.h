// The "key value" lines through which the benchmark programs hand their
// figures to scripts/run-bench, and the one clock conversion they share.
#ifndef PADDLEBALL_BENCH_FIGURE_LINES_H_
#define PADDLEBALL_BENCH_FIGURE_LINES_H_

#include <chrono>
#include <string_view>

namespace paddleball::bench {

// Writes "`key` `value`" and a line feed on standard output, flushed, the
// value as plain decimal text with `decimals` digits after the point (never
// locale-dependent).
void EmitFigure(std::string_view key, double value, int decimals = 0);

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace paddleball::bench

#endif  // PADDLEBALL_BENCH_FIGURE_LINES_H_
