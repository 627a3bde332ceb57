// The bench programs' command lines: `PROGRAM MODE [WORD...] [--key value |
// --flag]... [-- COMMAND...]`. Numbers are read with std::from_chars, so
// the locale never changes what a figure means.
#ifndef PADDLEBALL_BENCH_ARGUMENTS_H_
#define PADDLEBALL_BENCH_ARGUMENTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace paddleball::bench {

struct Arguments {
  std::string mode;
  std::vector<std::string> words;              // after the mode, not options
  std::map<std::string, std::string> options;  // "--key value"; "--flag" is "1"
  std::vector<std::string> command;            // after "--"
};

Arguments ParseArguments(int argc, char** argv);

// The option's value read as a number; `fallback` when absent.
double Number(const Arguments& args, const std::string& key, double fallback);
// The option's text; `fallback` when absent.
std::string Text(const Arguments& args, const std::string& key, const std::string& fallback);
// Whether the option was given.
bool Flag(const Arguments& args, const std::string& key);
// The option's comma-separated port numbers; what is not a port is left out.
std::vector<uint16_t> Ports(const Arguments& args, const std::string& key);

}  // namespace paddleball::bench

#endif  // PADDLEBALL_BENCH_ARGUMENTS_H_
