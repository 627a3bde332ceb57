#include "tests/support/desktop.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace paddleball::testing_support {

using Clock = std::chrono::steady_clock;

Desktop::Desktop(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  xvfb_ = fork();
  if (xvfb_ == 0) {
    DetachFromTestOutput();
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  const auto deadline = Clock::now() + Millis(20000);
  char c;
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;

  openbox_ = fork();
  if (openbox_ == 0) {
    DetachFromTestOutput();
    setenv("DISPLAY", display_.c_str(), 1);
    execlp("openbox", "openbox", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The window manager is up once it answers as one. The limit is in time,
  // not tries: on a busy machine a try itself can take seconds.
  const auto wm_deadline = Clock::now() + Millis(60000);
  while (Clock::now() < wm_deadline) {
    const CommandResult wm = RunCommand({"wmctrl", "-m"}, Env());
    if (wm.status == 0 && wm.out.find("Openbox") != std::string::npos) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(Millis(50));
  }
}

Desktop::~Desktop() {
  for (pid_t pid : {openbox_, xvfb_}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    if (WaitChild(pid, Clock::now() + Millis(5000)) == -1) kill(pid, SIGKILL);
  }
}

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
