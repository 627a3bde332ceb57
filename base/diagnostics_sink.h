// Where a room's diagnostics go: whole lines for a person who has asked
// for them (a host's connections and why each ended, the broker connected
// and lost). The rooms that report (net/, publish/) know nothing of where
// the lines go; the program hands each of them a sink (logging/ makes the
// program's, on its logging categories), and tests hand in one that keeps
// what it is given.
#ifndef PADDLEBALL_BASE_DIAGNOSTICS_SINK_H_
#define PADDLEBALL_BASE_DIAGNOSTICS_SINK_H_

#include <string>

namespace paddleball {

class DiagnosticsSink {
 public:
  enum class Level { kDebug, kInfo, kWarning };

  virtual ~DiagnosticsSink() = default;

  // Whether lines of `level` are wanted now: cheap (no text, no lock), so
  // that a reporter asks before it makes any text. Every level is, unless
  // a sink says otherwise.
  virtual bool Enabled(Level level) const {
    (void)level;
    return true;
  }

  // Takes one whole line, without a terminator and without a password.
  // Called from any thread; the caller holds no lock of its own while it
  // runs.
  virtual void Write(Level level, const std::string& line) = 0;
};

}  // namespace paddleball

#endif  // PADDLEBALL_BASE_DIAGNOSTICS_SINK_H_
