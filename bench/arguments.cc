/*
 * Sorts a command line into mode, plain words, options and a trailing command; option values stay
 * text until a lookup function converts them for its caller.
 */
#include "bench/arguments.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace paddleball::bench {

Arguments ParseArguments(int argc, char** argv) {
  Arguments args;
  if (argc > 1) args.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      args.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (word.rfind("--", 0) == 0) {
      // A flag without a value is stored as "1".
      const bool has_value = i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0;
      // A next word that starts with "--" is not consumed, so "--a --b 3" gives a = "1" and b =
      // "3", while a negative number such as "-5" does count as a value.
      const std::string value = has_value ? std::string(argv[++i]) : std::string(1, '1');
      args.options.insert_or_assign(word.substr(2), value);
    } else {
      args.words.push_back(word);
    }
  }
  return args;
}

double Number(const Arguments& args, const std::string& key, double fallback) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return fallback;
  double value = fallback;
  // On failure from_chars leaves `value` untouched, so "abc" yields the fallback.
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  return value;
}

std::string Text(const Arguments& args, const std::string& key, const std::string& fallback) {
  const auto it = args.options.find(key);
  return it == args.options.end() ? fallback : it->second;
}

bool Flag(const Arguments& args, const std::string& key) { return args.options.count(key) > 0; }

std::vector<uint16_t> Ports(const Arguments& args, const std::string& key) {
  std::vector<uint16_t> ports;
  const std::string text = Text(args, key, "");
  size_t at = 0;
  while (at < text.size()) {
    // After the last comma find returns npos, which min cuts to the end of the text.
    const size_t end = std::min(text.find(',', at), text.size());
    uint16_t port = 0;
    // An empty piece or one above 65535 fails to convert and is skipped: "80,,70000,81" gives 80
    // and 81.
    if (std::from_chars(text.data() + at, text.data() + end, port).ec == std::errc()) {
      ports.push_back(port);
    }
    at = end + 1;
  }
  return ports;
}

}  // namespace paddleball::bench
