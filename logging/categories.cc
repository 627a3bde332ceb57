#include "logging/categories.h"

// Info and above are on by default, debug is not.
Q_LOGGING_CATEGORY(lcNet, "paddleball.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "paddleball.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGame, "paddleball.game", QtInfoMsg)

namespace paddleball {
namespace {

class NetCategorySink final : public DiagnosticsSink {
 public:
  bool enabled() const override { return lcNet().isDebugEnabled(); }

  // The line is an argument, never the format: a "%" in a peer's text
  // stays as it is.
  void Write(const std::string& line) override { qCDebug(lcNet, "%s", line.c_str()); }
};

}  // namespace

DiagnosticsSink& NetDiagnostics() {
  static NetCategorySink sink;
  return sink;
}

}  // namespace paddleball
