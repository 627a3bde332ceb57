#include "ui/logging.h"

// Info and above are on by default, debug is not.
Q_LOGGING_CATEGORY(lcNet, "paddleball.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "paddleball.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGame, "paddleball.game", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPublish, "paddleball.publish", QtInfoMsg)

namespace paddleball {
namespace {

class NetCategorySink final : public DiagnosticsSink {
 public:
  bool enabled() const override { return lcNet().isDebugEnabled(); }

  // The line is an argument, never the format: a "%" in a peer's text
  // stays as it is.
  void Write(const std::string& line) override { qCDebug(lcNet, "%s", line.c_str()); }
};

class PublishCategorySink final : public PublishDiagnosticsSink {
 public:
  void Write(Level level, const std::string& line) override {
    switch (level) {
      case Level::kDebug:
        qCDebug(lcPublish, "%s", line.c_str());
        break;
      case Level::kInfo:
        qCInfo(lcPublish, "%s", line.c_str());
        break;
      case Level::kWarning:
        qCWarning(lcPublish, "%s", line.c_str());
        break;
    }
  }
};

}  // namespace

PublishDiagnosticsSink& PublishDiagnostics() {
  static PublishCategorySink sink;
  return sink;
}

DiagnosticsSink& NetDiagnostics() {
  static NetCategorySink sink;
  return sink;
}

}  // namespace paddleball
