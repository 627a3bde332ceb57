#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.h"
#include "app/command_line.h"
#include "app/failure_box.h"
#include "base/float_env.h"
#include "base/number_text.h"
#include "logging/categories.h"
#include "net/diagnostics.h"
#include "net/tcp_server.h"
#include "ui/Unit2.h"

namespace paddleball {
namespace {

// The self-pipe through which SIGINT and SIGTERM reach the event loop.
int signal_pipe[2] = {-1, -1};

// The byte written is the signal's number.
extern "C" void OnCloseSignal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  // Non-blocking: when the pipe is full, a close request is pending anyway.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Makes SIGINT and SIGTERM a close request of the window, handled on the
// main thread. The notifier lives as long as `parent`.
void RouteCloseSignals(QObject* parent) {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char bytes[64];
    char last = 0;
    ssize_t n;
    while ((n = read(signal_pipe[0], bytes, sizeof bytes)) > 0) last = bytes[n - 1];
    if (Form2 != nullptr) {
      Form2->RequestClose(last == SIGINT ? "SIGINT" : "SIGTERM");
    } else {
      QCoreApplication::exit(0);
    }
  });
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The hosts set no limit on connections of their own: the process may use
// as many descriptors as the system lets it.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// With paddleball.app on: the decimal separator the program uses on the
// wire and the limit on descriptors it runs with.
void ReportStartUp() {
  if (!lcApp().isDebugEnabled()) return;
  struct rlimit limit {};
  QString descriptors = QStringLiteral("unknown");
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? QStringLiteral("unlimited")
                                                  : QString::number(limit.rlim_cur);
  }
  qCDebug(lcApp).noquote() << QStringLiteral(
                                  "start-up: decimal separator \"%1\", descriptor limit %2")
                                  .arg(QString::fromStdString(DecimalSeparator()), descriptors);
}

// While Qt tries the platforms of "xcb;offscreen": the two warnings with
// which it gives up an X display that cannot be reached. The program says
// so itself in one line; every other message goes on as before.
QtMessageHandler qt_handler = nullptr;

void DropUnreachableDisplayWarnings(QtMsgType type, const QMessageLogContext& context,
                                    const QString& message) {
  const std::string_view category = context.category != nullptr ? context.category : "";
  const bool unreachable =
      (category == "qt.qpa.xcb" &&
       message.startsWith(QLatin1String("could not connect to display"))) ||
      (category == "qt.qpa.plugin" &&
       message.startsWith(QLatin1String("Could not load the Qt platform plugin \"xcb\"")));
  if (unreachable) return;
  if (qt_handler != nullptr) qt_handler(type, context, message);
}

// Where each service listens, on standard error:
//   paddleball: players: listening on 0.0.0.0:12340 and [::]:12340
class StandardErrorLines : public DiagnosticsSink {
 public:
  void Write(Level, const std::string& line) override {
    const std::string whole = "paddleball: " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  }
};

void TellWhereItListens(TForm2& form) {
  StandardErrorLines lines;
  ReportHostStarted(&lines, "players", form.IdTCPServer1->Bindings());
  ReportHostStarted(&lines, "viewers", form.IdTCPServer2->Bindings());
  std::fflush(stderr);
}

void Tell(const std::optional<std::string>& line) {
  if (line) std::fwrite(line->data(), 1, line->size(), stderr);
}

}  // namespace

int RunApplication(int argc, char** argv) {
  if (const std::optional<std::string> answer = CommandLineAnswer(argc, argv)) {
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  ProvideRuntimeFolder();
  const PlatformChoice platform = ChoosePlatform(argc, argv);
  Tell(platform.notice);
  if (platform.x_display) qt_handler = qInstallMessageHandler(DropUnreachableDisplayWarnings);
  Application app(argc, argv);
  if (platform.x_display) qInstallMessageHandler(qt_handler);
  Tell(FallbackNotice(platform, QGuiApplication::platformName().toStdString()));
  // What is left once Qt has taken its own options.
  Tell(UnknownOptionsLine(argc, argv));
  // Read once, before any thread of the program's own starts.
  SetDecimalSeparator(LocaleDecimalSeparator());
  UseStandardFloatingPoint();
  RaiseDescriptorLimit();
  ReportStartUp();
  RouteCloseSignals(&app);

  std::unique_ptr<TForm2> form;
  try {
    form = std::make_unique<TForm2>();
    app.RethrowStartUpFailure();
    form->Show();
    app.RethrowStartUpFailure();
  } catch (...) {
    const FailureReport report = DescribeFailure(std::current_exception());
    if (!form) Form2 = nullptr;  // the window was never completed
    app.EndStartUp();
    ShowStartupFailureBox(report);
    form.reset();  // the exit sequence: FormDestroy stops what had started
    return 1;
  }
  app.EndStartUp();
  TellWhereItListens(*form);
  app.exec();
  form.reset();  // the exit sequence
  return 0;
}

}  // namespace paddleball
