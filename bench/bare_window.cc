// The reference for idle memory and for the stop: a bare Qt Widgets window
// with paddleball's client size (363 x 480) and nothing in it. SIGTERM and
// SIGINT act as the window's close request; it then exits with status 0.
//
//   bare_window          the plain window
//   bare_window --label  the same with one text label "0" in it, which brings
//                        in the font stack (fontconfig, FreeType, HarfBuzz)
//                        that any window showing text needs
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QWidget>

#include <cstring>

namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare window"));
  window.resize(363, 480);
  if (argc > 1 && std::strcmp(argv[1], "--label") == 0) {
    auto* label = new QLabel(QStringLiteral("0"), &window);
    label->setGeometry(0, 49, 91, 40);
  }
  window.show();

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    while (read(signal_pipe[0], &byte, 1) == 1) {
    }
    window.close();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  return app.exec();
}
