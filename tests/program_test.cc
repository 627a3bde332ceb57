// The program as a process: the real binary ($PADDLEBALL_BINARY) in a real
// window under Xvfb with openbox as the window manager, driven the way a
// person would, through the window manager, the keyboard and the ports.
// Every test here uses the fixed ports 12340 and 12345. The last tests drive
// the program's application object in-process, on the offscreen platform.
//
// Screenshots of the screen are written to the working folder as
// program_test_*.png, for a person to look at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "net/failure.h"
#include "tests/sanitizer_build.h"
#include "tests/support/child_process.h"
#include "tests/support/event_pump.h"
#include "tests/support/raw_listener.h"
#include "tests/support/server_process.h"
#include "tests/test_client.h"
#include "ui/Unit2.h"

// On a real display Qt starts threads of its own (the xcb event reader, the
// accessibility bridge's D-Bus connection) that hand data to the main thread
// through Qt, libxcb and glib, none of them built with ThreadSanitizer: it
// reports those hand-overs, each run in other places. The tests on a display
// run in the plain and AddressSanitizer builds; the program's own threads
// are checked under ThreadSanitizer by the offscreen tests.
#define SKIP_ON_A_DISPLAY_UNDER_TSAN()                 \
  if (::paddleball::testing_support::kThreadSanitizer) \
  GTEST_SKIP() << "a real display under ThreadSanitizer reports Qt's own threads"

namespace paddleball {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using testing_support::CommandResult;
using testing_support::DetachFromTestOutput;
using testing_support::ProcessEventsFor;
using testing_support::ProcessEventsUntil;
using testing_support::RawListener;
using testing_support::RunCommand;
using testing_support::ServerProcess;
using testing_support::TestClient;
using testing_support::WaitChild;

// A display of its own: Xvfb on a free display number, with openbox.
class Desktop {
 public:
  explicit Desktop(const std::string& screen = "1280x1024x24") {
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
    // The window manager is up once it answers as one.
    for (int i = 0; i < 200; ++i) {
      const CommandResult wm = RunCommand({"wmctrl", "-m"}, Env());
      if (wm.status == 0 && wm.out.find("Openbox") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(Millis(50));
    }
  }

  ~Desktop() {
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      if (WaitChild(pid, Clock::now() + Millis(5000)) == -1) kill(pid, SIGKILL);
    }
  }

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ready() const { return ready_; }
  std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }

  CommandResult Tool(const std::vector<std::string>& argv) const { return RunCommand(argv, Env()); }

  // The first window whose name matches `regex`, waiting up to `timeout`.
  std::optional<std::string> FindWindow(const std::string& regex, Millis timeout = Millis(20000)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const CommandResult r = Tool({"xdotool", "search", "--onlyvisible", "--name", regex});
      if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(Millis(100));
    }
    return std::nullopt;
  }

  // The screen as an image, taken by a Qt client of this display.
  QImage Screenshot(const std::string& path) {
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

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
  bool ready_ = false;
};

// The client area's place on screen and size, from xwininfo.
struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
};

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

// What the window manager's frame adds on each side: left, right, top, bottom.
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

std::map<std::string, std::string> OnDisplay(const Desktop& desktop,
                                             std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = desktop.Env();
  env["QT_QPA_PLATFORM"] = "xcb";
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A port held by a listening socket of the test's own on 127.0.0.1. Not
// refused for connections of earlier tests still in TIME_WAIT; a listening
// socket holds the port against any other bind all the same.
constexpr RawListener::Options kPortHolder{
    .reuse_address = true, .loopback_only = true, .backlog = 4};

bool PortAccepts(const char* host, uint16_t port) { return TestClient(host, port).connected(); }

QRgb At(const QImage& image, const WindowBox& client, int x, int y) {
  if (!image.valid(client.x + x, client.y + y)) return 0xFFFFFFFF;
  return image.pixel(client.x + x, client.y + y) & 0xFFFFFF;
}

// Pixels of Label1's box (the left 89 units of the counter band) in its red.
int RedPixels(const QImage& image, const WindowBox& client) {
  int n = 0;
  for (int y = 49; y < 89; ++y) {
    for (int x = 0; x < 89; ++x) {
      const QRgb c = At(image, client, x, y);
      if (qRed(c) > 200 && qGreen(c) < 120 && qBlue(c) < 120) ++n;
    }
  }
  return n;
}

// A screenshot taken once the window's contents have been painted: the
// pixel (x, y) of the client area shows the window's background. The
// services start before the first paint, so the ports alone don't say it.
QImage PaintedScreenshot(Desktop& desktop, const WindowBox& client, const std::string& path, int x,
                         int y) {
  QImage shot;
  for (int i = 0; i < 50; ++i) {
    shot = desktop.Screenshot(path);
    if (!shot.isNull() && At(shot, client, x, y) == 0xF0F0F0) break;
    std::this_thread::sleep_for(Millis(200));
  }
  return shot;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PADDLEBALL_BINARY"), nullptr) << "PADDLEBALL_BINARY is not set";
  }
};

TEST_F(ProgramTest, ShowsItsFramedWindowAndExitsZeroWhenClosedByTheWindowManager) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  ASSERT_GT(program.pid(), 0);
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value()) << "no window named Сервер";
  ASSERT_TRUE(program.WaitReady());

  const std::optional<WindowBox> client = ClientBox(desktop, *id);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->width, 363);
  EXPECT_EQ(client->height, 480);
  // A real frame: the outer size, the playfield's bounds, exceeds the
  // client area on both axes.
  const std::vector<int> frame = FrameExtents(desktop, *id);
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_GT(frame[0] + frame[1], 0);
  EXPECT_GT(frame[2] + frame[3], 0);

  const QImage shot = PaintedScreenshot(desktop, *client, "program_test_window.png", 10, 400);
  ASSERT_FALSE(shot.isNull());
  struct Probe {
    const char* what;
    int x, y;
    QRgb rgb;
  };
  const Probe probes[] = {
      {"window background", 10, 400, 0xF0F0F0},
      {"edit field inside", 300, 25, 0xFFFFFF},
      {"edit field frame, not focused", 300, 0, 0x7A7A7A},
      {"counter panel outline", 200, 49, 0xCCCCCC},
      {"counter panel fill", 200, 70, 0xF0F0F0},
      {"red paddle", 247, 239, 0xDC143C},
      {"green paddle", 175, 287, 0x008000},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(At(shot, *client, p.x, p.y), p.rgb) << std::hex << At(shot, *client, p.x, p.y);
  }

  EXPECT_EQ(desktop.Tool({"wmctrl", "-c", "Сервер"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_FALSE(PortAccepts("127.0.0.1", 12340));
  EXPECT_FALSE(PortAccepts("127.0.0.1", 12345));
}

// The ball's Y in a position line "X;Y" (whole numbers here).
std::optional<int> BallY(const std::string& line) {
  const size_t semicolon = line.find(';');
  if (semicolon == std::string::npos) return std::nullopt;
  int y = 0;
  const char* begin = line.data() + semicolon + 1;
  const char* end = line.data() + line.size();
  if (std::from_chars(begin, end, y).ptr != end) return std::nullopt;
  return y;
}

TEST_F(ProgramTest, BallTurnsAtTheOuterHeightTitleBarIncluded) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  // A low window, so that the ball, starting at Y 200 and moving 10 down
  // per tick, reaches the bottom bound within a few ticks.
  ASSERT_EQ(desktop.Tool({"xdotool", "windowsize", *id, "363", "250"}).status, 0);
  std::optional<WindowBox> client;
  for (int i = 0; i < 100; ++i) {
    client = ClientBox(desktop, *id);
    if (client && client->height == 250) break;
    std::this_thread::sleep_for(Millis(20));
  }
  ASSERT_TRUE(client && client->height == 250);
  const std::vector<int> frame = FrameExtents(desktop, *id);
  ASSERT_EQ(frame.size(), 4u);
  const int outer_height = 250 + frame[2] + frame[3];
  ASSERT_GT(outer_height, 250);
  // The first Y on the ball's way whose bottom edge is not above the bound.
  int expected_turn = 200;
  while (!(expected_turn + 20 >= outer_height)) expected_turn += 10;

  ASSERT_TRUE(program.WaitReady());
  TestClient viewer("127.0.0.1", 12345);
  ASSERT_TRUE(viewer.connected());
  int highest = -1;
  bool turned = false;
  const auto deadline = Clock::now() + Millis(30000);
  while (!turned && Clock::now() < deadline) {
    const std::optional<std::string> line = viewer.ReadLine();
    ASSERT_TRUE(line.has_value());
    const std::optional<int> y = BallY(*line);
    ASSERT_TRUE(y.has_value()) << *line;
    if (*y < highest) turned = true;
    highest = std::max(highest, *y);
  }
  ASSERT_TRUE(turned);
  EXPECT_EQ(highest, expected_turn) << "outer height " << outer_height;
  EXPECT_GT(highest + 20, 250);  // beyond the client area's bottom edge

  EXPECT_EQ(desktop.Tool({"wmctrl", "-c", "Сервер"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 0);
}

TEST_F(ProgramTest, ClosingWithClientsConnectedExitsZero) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(program.WaitReady());
  TestClient viewer("127.0.0.1", 12345);
  TestClient player("127.0.0.1", 12340);  // connected and silent
  ASSERT_TRUE(viewer.connected());
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(viewer.ReadLine().has_value());

  // Alt+F4 on the window, as a person closes it.
  EXPECT_EQ(desktop.Tool({"xdotool", "windowactivate", "--sync", *id, "key", "alt+F4"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_TRUE(player.WaitClosed());
}

TEST_F(ProgramTest, Port12340TakenShowsTheStartupFailureBoxAndExitsOne) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  RawListener holder(AF_INET, 12340, kPortHolder);
  ASSERT_TRUE(holder.ok());
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  const std::optional<std::string> box = desktop.FindWindow("^Application Error$");
  ASSERT_TRUE(box.has_value()) << "no start-up failure box";
  // The window had been shown before the failure, and stays.
  EXPECT_TRUE(desktop.FindWindow("^Сервер$", Millis(5000)).has_value());
  desktop.Screenshot("program_test_failure_box.png");
  // The ball-position host was never started.
  EXPECT_FALSE(PortAccepts("127.0.0.1", 12345));
  EXPECT_FALSE(PortAccepts("::1", 12345));

  EXPECT_EQ(desktop.Tool({"xdotool", "windowactivate", "--sync", *box, "key", "Return"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 1);
}

TEST_F(ProgramTest, Port12345TakenLeaves12340ServingUntilOkThenExitsOne) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  RawListener holder(AF_INET, 12345, kPortHolder);
  ASSERT_TRUE(holder.ok());
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  const std::optional<std::string> box = desktop.FindWindow("^Application Error$");
  ASSERT_TRUE(box.has_value()) << "no start-up failure box";

  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  const std::optional<WindowBox> client = ClientBox(desktop, *id);
  const std::optional<WindowBox> box_place = ClientBox(desktop, *box);
  ASSERT_TRUE(client && box_place);
  // The counter band must not lie under the box for what follows.
  ASSERT_GT(box_place->y, client->y + 89);
  const QImage before =
      PaintedScreenshot(desktop, *client, "program_test_failure_box_12345.png", 10, 400);
  const int red_before = RedPixels(before, *client);

  // The paddle-control host listens and serves while the box is up; the
  // game was never reset, so the ball stays where it started.
  TestClient player("127.0.0.1", 12340);
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(player.Send("1176;200\r\n"));  // the red paddle onto the ball
  EXPECT_EQ(player.ReadLine(), "176;200");
  // Ticks run under the box: each one counts a hit on the red paddle, and
  // Label1 changes from "красный" to the count.
  std::this_thread::sleep_for(Millis(2500));
  ASSERT_TRUE(player.Send("2100;350\r\n"));
  EXPECT_EQ(player.ReadLine(), "176;200");
  std::this_thread::sleep_for(Millis(300));  // the repaint under the box
  const QImage after = desktop.Screenshot("program_test_failure_box_12345.png");
  const int red_after = RedPixels(after, *client);
  EXPECT_GT(red_before, 40);
  EXPECT_GT(red_after, 0);
  EXPECT_LT(red_after, red_before / 2) << "Label1 still shows its word";
  EXPECT_EQ(At(after, *client, 115, 365), 0x008000u);  // the green paddle moved

  EXPECT_EQ(desktop.Tool({"xdotool", "windowactivate", "--sync", *box, "key", "space"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 1);
  EXPECT_TRUE(player.WaitClosed());
  EXPECT_FALSE(PortAccepts("127.0.0.1", 12340));
}

TEST_F(ProgramTest, ScaleFactorOneAndAHalfKeepsTheLogicalSizes) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop("1600x1200x24");
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop, {{"QT_SCALE_FACTOR", "1.5"}}));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(program.WaitReady());
  const std::optional<WindowBox> client = ClientBox(desktop, *id);
  ASSERT_TRUE(client.has_value());
  // 363 × 1.5 is 544.5: Qt 6.4 makes 544 of it, the height is 720 exactly.
  EXPECT_GE(client->width, 544);
  EXPECT_LE(client->width, 545);
  EXPECT_EQ(client->height, 720);
  const QImage shot = PaintedScreenshot(desktop, *client, "program_test_scaled.png", 15, 600);
  ASSERT_FALSE(shot.isNull());
  // The red paddle's centre (247, 239) and the counter panel at Y 70.
  EXPECT_EQ(At(shot, *client, 370, 358), 0xDC143Cu);
  EXPECT_EQ(At(shot, *client, 300, 105), 0xF0F0F0u);
  EXPECT_EQ(At(shot, *client, 450, 37), 0xFFFFFFu);
  EXPECT_EQ(desktop.Tool({"wmctrl", "-c", "Сервер"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 0);
}

TEST_F(ProgramTest, InterruptAndTerminateSignalsAreACloseRequest) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ServerProcess program(std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(program.WaitReady());
    TestClient viewer("127.0.0.1", 12345);
    ASSERT_TRUE(viewer.connected());
    kill(program.pid(), sig);
    EXPECT_EQ(program.WaitExit(), 0);
    EXPECT_TRUE(viewer.WaitClosed());
  }
}

// An object whose every event raises a failure.
class Thrower : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw Failure("raised while starting");
    return QObject::event(event);
  }
};

// The application object of the program, in this process, on the offscreen
// platform. One at a time; each test makes its own.
std::unique_ptr<Application> MakeApplication() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "program_test";
  static char* argv[] = {name, nullptr};
  return std::make_unique<Application>(argc, argv);
}

TEST(ApplicationTest, FailureWhileStartingIsKeptForTheStartUpCode) {
  std::unique_ptr<Application> app = MakeApplication();
  Thrower thrower;
  QEvent event(QEvent::User);
  EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
  try {
    app->RethrowStartUpFailure();
    ADD_FAILURE() << "the failure was not kept";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "raised while starting");
  }
  app->RethrowStartUpFailure();  // raised once only: this returns
}

TEST(ApplicationTest, FailureWhileTheLoopRunsIsShownInTheErrorBoxAndTheLoopGoesOn) {
  std::unique_ptr<Application> app = MakeApplication();
  app->EndStartUp();
  QWidget window;
  window.show();

  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] {
    if (++ticks == 3) throw Failure("Something went wrong");
  });
  ticker.start();

  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  int ticks_when_shown = -1, ticks_when_dismissed = -1;
  QTimer inspector;
  inspector.setInterval(20);
  QObject::connect(&inspector, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && ticks_when_shown < 0) {
      ticks_when_shown = ticks;
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
    }
    // Dismissed once the game's ticks have gone on underneath it for a while.
    if (box != nullptr && ticks >= ticks_when_shown + 5) {
      ticks_when_dismissed = ticks;
      box->button(QMessageBox::Ok)->click();
    }
    if (box == nullptr && ticks_when_dismissed >= 0 && ticks >= ticks_when_dismissed + 5) {
      QCoreApplication::exit(0);
    }
  });
  inspector.start();
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });

  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(title, QStringLiteral("Error"));
  EXPECT_EQ(text, QStringLiteral("Something went wrong."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_GE(ticks_when_shown, 3);
  EXPECT_GE(ticks_when_dismissed, ticks_when_shown + 5);
}

TEST(OuterSizeTest, FollowsResizeMaximiseAndRestoreAndStaysWhileMinimised) {
  constexpr Millis kPatience(10000);  // for the window manager's answers
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  setenv("DISPLAY", desktop.Env().at("DISPLAY").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "program_test";
  static char* argv[] = {name, nullptr};
  Application app(argc, argv);
  app.EndStartUp();
  TForm2 form;
  form.show();  // without FormShow: no host starts
  const std::string id = std::to_string(form.winId());

  // What the window manager says its frame adds, and the client's size.
  auto expected = [&] {
    const std::vector<int> f = FrameExtents(desktop, id);
    const std::optional<WindowBox> c = ClientBox(desktop, id);
    if (f.size() != 4 || !c) return QSize();
    return QSize(c->width + f[0] + f[1], c->height + f[2] + f[3]);
  };
  auto outer = [&] { return QSize(form.Width(), form.Height()); };

  ASSERT_TRUE(ProcessEventsUntil([&] { return FrameExtents(desktop, id).size() == 4; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == expected(); }, kPatience))
      << outer().width() << "x" << outer().height() << " against " << expected().width() << "x"
      << expected().height();
  const QSize at_start = outer();
  EXPECT_GT(at_start.width(), 363);
  EXPECT_GT(at_start.height(), 480);
  std::cout << "outer size at start: " << at_start.width() << " x " << at_start.height() << "\n";

  ASSERT_EQ(desktop.Tool({"xdotool", "windowsize", id, "463", "480"}).status, 0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return form.width() == 463; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == at_start + QSize(100, 0); }, kPatience));

  ASSERT_EQ(
      desktop.Tool({"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"}).status,
      0);
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return form.isMaximized() && form.width() > 463; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == expected(); }, kPatience))
      << outer().width() << "x" << outer().height() << " against " << expected().width() << "x"
      << expected().height();
  const QSize maximised = outer();
  EXPECT_GT(maximised.width(), at_start.width() + 100);
  std::cout << "outer size maximised: " << maximised.width() << " x " << maximised.height() << "\n";

  ASSERT_EQ(
      desktop.Tool({"wmctrl", "-i", "-r", id, "-b", "remove,maximized_vert,maximized_horz"}).status,
      0);
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return !form.isMaximized() && form.width() == 463; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == at_start + QSize(100, 0); }, kPatience));

  const QSize restored = outer();
  ASSERT_EQ(desktop.Tool({"xdotool", "windowminimize", id}).status, 0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return form.isMinimized(); }, kPatience));
  ProcessEventsFor(Millis(300));
  EXPECT_EQ(outer(), restored);
}

}  // namespace
}  // namespace paddleball
