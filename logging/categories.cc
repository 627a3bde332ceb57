#include "logging/categories.h"

// Info and above are on by default, debug is not.
Q_LOGGING_CATEGORY(lcNet, "paddleball.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "paddleball.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGame, "paddleball.game", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPublish, "paddleball.publish", QtInfoMsg)

namespace paddleball {
namespace {

QtMsgType MessageType(DiagnosticsSink::Level level) {
  switch (level) {
    case DiagnosticsSink::Level::kDebug:
      return QtDebugMsg;
    case DiagnosticsSink::Level::kInfo:
      return QtInfoMsg;
    case DiagnosticsSink::Level::kWarning:
      break;
  }
  return QtWarningMsg;
}

// Each line as one message of `category` at the line's level; a level is
// wanted while the category has it on.
class CategorySink final : public DiagnosticsSink {
 public:
  explicit CategorySink(const QLoggingCategory& category) : category_(category) {}

  bool Enabled(Level level) const override { return category_.isEnabled(MessageType(level)); }

  // The line is an argument, never the format: a "%" in a peer's text
  // stays as it is.
  void Write(Level level, const std::string& line) override {
    switch (level) {
      case Level::kDebug:
        qCDebug(category_, "%s", line.c_str());
        break;
      case Level::kInfo:
        qCInfo(category_, "%s", line.c_str());
        break;
      case Level::kWarning:
        qCWarning(category_, "%s", line.c_str());
        break;
    }
  }

 private:
  const QLoggingCategory& category_;
};

}  // namespace

DiagnosticsSink& NetDiagnostics() {
  static CategorySink sink(lcNet());
  return sink;
}

DiagnosticsSink& PublishDiagnostics() {
  static CategorySink sink(lcPublish());
  return sink;
}

}  // namespace paddleball
