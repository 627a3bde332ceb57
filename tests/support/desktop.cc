#include "tests/support/desktop.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace paddleball::testing_support {

using Clock = std::chrono::steady_clock;

namespace {

// Whether child `pid` has ended (and is reaped); it then counts as gone.
bool Ended(pid_t& pid) {
  if (pid <= 0) return true;
  if (waitpid(pid, nullptr, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

}  // namespace

Desktop::Desktop(const std::string& screen) {
  // A start that failed (Xvfb or openbox gone, or no answer in time) is
  // tried once more from scratch before the display counts as missing.
  for (int attempt = 0; attempt < 2 && !ready_; ++attempt) {
    if (attempt > 0) Stop();
    const std::string failure = Start(screen);
    if (!failure.empty()) std::cerr << "test desktop: " << failure << "\n";
  }
}

std::string Desktop::Start(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe for Xvfb's display number";
  const std::string fd = std::to_string(fds[1]);
  const PreparedCommand xvfb({"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp"},
                             {});
  xvfb_ = StartChild(xvfb, [&fds] {
    DetachFromTestOutput();
    close(fds[0]);
  });
  close(fds[1]);
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  const auto deadline = Clock::now() + Millis(20000);
  char c;
  while (Clock::now() < deadline && !Ended(xvfb_)) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return Ended(xvfb_) ? "Xvfb ended at start" : "Xvfb gave no display number";
  display_ = ":" + number;

  const PreparedCommand openbox({"openbox"}, Env());
  openbox_ = StartChild(openbox, [] { DetachFromTestOutput(); });
  // The window manager is up once it answers as one. The limit is in time,
  // not tries: on a busy machine a try itself can take seconds.
  const auto wm_deadline = Clock::now() + Millis(30000);
  while (Clock::now() < wm_deadline) {
    if (Ended(xvfb_)) return "Xvfb on " + display_ + " ended";
    if (Ended(openbox_)) return "openbox on " + display_ + " ended";
    const CommandResult wm = RunCommand({"wmctrl", "-m"}, Env());
    if (wm.status == 0 && wm.out.find("Openbox") != std::string::npos) {
      ready_ = true;
      return {};
    }
    std::this_thread::sleep_for(Millis(50));
  }
  return "openbox on " + display_ + " did not answer in 30 s";
}

void Desktop::Stop() {
  for (pid_t* pid : {&openbox_, &xvfb_}) {
    if (*pid <= 0) continue;
    kill(*pid, SIGTERM);
    if (WaitChild(*pid, Clock::now() + Millis(5000)) == -1) kill(*pid, SIGKILL);
    *pid = -1;
  }
}

Desktop::~Desktop() { Stop(); }

Environment Desktop::Env() const { return {{"DISPLAY", display_}}; }

CommandResult Desktop::Tool(const std::vector<std::string>& argv) const {
  return RunCommand(argv, Env());
}

std::optional<std::string> Desktop::FindWindow(const std::string& regex, Millis timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const CommandResult r = Tool({"xdotool", "search", "--onlyvisible", "--name", regex});
    if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    std::this_thread::sleep_for(Millis(100));
  }
  return std::nullopt;
}

QImage Desktop::Screenshot(const std::string& path) const {
  const pid_t pid = fork();
  if (pid == 0) {
    // No Qt application in this process (see the header), so no thread
    // of its own that the child could have been forked in the midst of.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "program_test_grab";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const QPixmap shot = app.primaryScreen()->grabWindow(0);
    _exit(shot.save(QString::fromStdString(path)) ? 0 : 1);
  }
  if (WaitChild(pid, Clock::now() + Millis(20000)) != 0) return QImage();
  return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

std::optional<WindowBox> ClientBox(const Desktop& desktop, const std::string& id) {
  const CommandResult r = desktop.Tool({"xwininfo", "-id", id});
  if (r.status != 0) return std::nullopt;
  WindowBox box;
  std::istringstream in(r.out);
  std::string line;
  auto value = [](const std::string& l) { return std::atoi(l.substr(l.find(':') + 1).c_str()); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) box.x = value(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) box.y = value(line);
    if (line.find("  Width:") != std::string::npos) box.width = value(line);
    if (line.find("  Height:") != std::string::npos) box.height = value(line);
  }
  return box;
}

std::vector<int> FrameExtents(const Desktop& desktop, const std::string& id) {
  const CommandResult r = desktop.Tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
  std::vector<int> extents;
  const size_t eq = r.out.find('=');
  if (eq == std::string::npos) return extents;
  std::istringstream in(r.out.substr(eq + 1));
  std::string item;
  while (std::getline(in, item, ',')) extents.push_back(std::atoi(item.c_str()));
  return extents;
}

Environment OnDisplay(const Desktop& desktop, const Environment& extra) {
  Environment env = desktop.Env();
  env["QT_QPA_PLATFORM"] = "xcb";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace paddleball::testing_support
