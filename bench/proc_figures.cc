#include "bench/proc_figures.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace paddleball::bench {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number after "`name`:" in a /proc status text, or -1.
long StatusField(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      size_t digits = name.size() + 1;
      while (digits < line.size() && (line[digits] == ' ' || line[digits] == '\t')) ++digits;
      long value = -1;
      std::from_chars(line.data() + digits, line.data() + line.size(), value);
      return value;
    }
    at = end + 1;
  }
  return -1;
}

}  // namespace

ProcFigures ReadProcFigures(pid_t pid) {
  ProcFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = ReadFile(base + "/status");
  const std::string stat = ReadFile(base + "/stat");
  if (status.empty() || stat.empty()) return figures;
  figures.rss_kib = StatusField(status, "VmRSS");
  figures.threads = StatusField(status, "Threads");
  // stat: "pid (comm) state ..." with utime and stime the 14th and 15th
  // fields; comm may hold blanks, so count from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return figures;
  std::string_view rest(stat);
  rest.remove_prefix(close + 2);
  long ticks[2] = {0, 0};
  int field = 3;  // the field that `rest` starts with
  size_t at = 0;
  while (field <= 15 && at < rest.size()) {
    const size_t end = std::min(rest.find(' ', at), rest.size());
    if (field == 14 || field == 15) {
      std::from_chars(rest.data() + at, rest.data() + end, ticks[field - 14]);
    }
    at = end + 1;
    ++field;
  }
  figures.cpu_seconds =
      static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  figures.ok = figures.rss_kib >= 0 && figures.threads > 0;
  return figures;
}

}  // namespace paddleball::bench
