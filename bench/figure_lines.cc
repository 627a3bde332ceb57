/*
 * Formats a figure in a local buffer and prints it by explicit length, since to_chars adds no
 * terminating zero.
 */
#include "bench/figure_lines.h"

#include <charconv>
#include <cstdio>

namespace paddleball::bench {

void EmitFigure(std::string_view key, double value, int decimals) {
  char text[64];
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  std::printf("%.*s %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(end - text),
              text);
  // Output to a pipe is block-buffered, so an unflushed line would wait there.
  std::fflush(stdout);
}

}  // namespace paddleball::bench
