// The program as a process: the real binary ($PADDLEBALL_BINARY) in a real
// window under Xvfb with openbox as the window manager, driven the way a
// person would, through the window manager, the keyboard and the ports.
// Every test here uses the fixed ports 12340 and 12345.
//
// Screenshots of the screen are written to the working folder as
// program_test_*.png, for a person to look at.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/desktop.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_reads.h"
#include "tests/support/protocol.h"
#include "tests/support/raw_listener.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_path.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using testing_support::ClientBox;
using testing_support::Desktop;
using testing_support::Eventually;
using testing_support::FrameExtents;
using testing_support::kPlayerPort;
using testing_support::kViewerPort;
using testing_support::OnDisplay;
using testing_support::RawListener;
using testing_support::ServerProcess;
using testing_support::TestClient;
using testing_support::WindowBox;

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

// A screenshot taken once the window shows what is asked for: the pixel
// (x, y) of the client area in `rgb`, by default the window's background,
// which says its contents have been painted (the services start before the
// first paint, so the ports alone don't say it). The last one taken if that
// did not come within 10 s.
QImage PaintedScreenshot(Desktop& desktop, const WindowBox& client, const std::string& path, int x,
                         int y, QRgb rgb = 0xF0F0F0) {
  QImage shot;
  for (int i = 0; i < 50; ++i) {
    shot = desktop.Screenshot(path);
    if (!shot.isNull() && At(shot, client, x, y) == rgb) break;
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
  EXPECT_FALSE(PortAccepts("127.0.0.1", kPlayerPort));
  EXPECT_FALSE(PortAccepts("127.0.0.1", kViewerPort));
}

// The bottom bound at a scale factor: the outer height in physical pixels
// (client area and the frame openbox adds, both in whole pixels) divided by
// the factor and rounded up. Each window is as low as makes the ball,
// which starts at Y 200 and moves 10 down per tick, turn after four or five
// ticks: early enough for a short test, late enough for the test to be
// following the ball before it turns.
struct ScaleCase {
  const char* name;
  const char* factor;  // QT_SCALE_FACTOR
  double scale;
  // The outer height in physical pixels to resize the window to.
  int outer_height;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

const ScaleCase kScaleCases[] = {
    {"ScaleOne", "1", 1.0, 255},
    // 313 / 1.25 is 250.4: rounded up 251, and the ball turns at 240, not
    // at the 230 that 250 would give.
    {"ScaleOneAndAQuarter", "1.25", 1.25, 313},
    // 391 / 1.5 is 260.67: rounded up 261, a turn at 250, not at 240. (An
    // outer 376 is no case: Qt settles its client area at 350 pixels, 375 in
    // all, a whole 250 units.)
    {"ScaleOneAndAHalf", "1.5", 1.5, 391},
};

class BallTurnTest : public ProgramTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(BallTurnTest, AtTheOuterHeightTitleBarIncludedRoundedUp) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  const ScaleCase& c = GetParam();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop, {{"QT_SCALE_FACTOR", c.factor}}));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  std::vector<int> frame;
  for (int i = 0; i < 100 && frame.size() != 4; ++i) {
    frame = FrameExtents(desktop, *id);
    if (frame.size() != 4) std::this_thread::sleep_for(Millis(20));
  }
  ASSERT_EQ(frame.size(), 4u);
  const int client_height = c.outer_height - frame[2] - frame[3];
  const int client_width = static_cast<int>(363 * c.scale);
  ASSERT_EQ(desktop
                .Tool({"xdotool", "windowsize", *id, std::to_string(client_width),
                       std::to_string(client_height)})
                .status,
            0);
  // Qt may make the height a whole number of units again: what counts is
  // the height the client area settles at.
  std::optional<WindowBox> client, before;
  for (int i = 0; i < 100; ++i) {
    before = client;
    client = ClientBox(desktop, *id);
    if (client && before && client->height == before->height &&
        std::abs(client->height - client_height) <= 2) {
      break;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  ASSERT_TRUE(client && std::abs(client->height - client_height) <= 2);
  frame = FrameExtents(desktop, *id);
  ASSERT_EQ(frame.size(), 4u);
  const int outer_physical = client->height + frame[2] + frame[3];
  ASSERT_GT(outer_physical, client->height);
  const int outer_height = static_cast<int>(std::ceil(outer_physical / c.scale));
  // The first Y on the ball's way whose bottom edge is not above the bound.
  int expected_turn = 200;
  while (!(expected_turn + 20 >= outer_height)) expected_turn += 10;

  ASSERT_TRUE(program.WaitReady());
  // The ball is followed through a player's replies, each its position at
  // that moment, asked for every 20 ms with a line that moves nothing: a
  // viewer's thread runs at the lowest priority and on a busy machine may
  // write nothing for a whole tick, and the turning point with it.
  TestClient player("127.0.0.1", kPlayerPort);
  ASSERT_TRUE(player.connected());
  // The turn counts only at the end of a way down that the test saw: on a
  // slow start the ball may have turned already, and its next way down
  // comes after the top (some 60 ticks at most).
  long highest = -1;
  long previous = -1;
  bool going_down = false;
  bool turned = false;
  const auto deadline = Clock::now() + Millis(90000);
  while (!turned && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(20));
    const std::optional<testing_support::Position> at = testing_support::BallAfter(player, "x");
    ASSERT_TRUE(at.has_value());
    const long y = at->y;
    if (previous >= 0 && y > previous) going_down = true;
    if (previous >= 0 && y < previous && going_down) {
      turned = true;
      highest = previous;
    }
    previous = y;
  }
  ASSERT_TRUE(turned);
  EXPECT_EQ(highest, expected_turn)
      << "outer height " << outer_physical << " px, " << outer_height << " units";
  // Beyond the client area's bottom edge.
  EXPECT_GT(highest + 20, client->height / c.scale);

  EXPECT_EQ(desktop.Tool({"wmctrl", "-c", "Сервер"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, BallTurnTest, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ClosingWithClientsConnectedExitsZero) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  ServerProcess program(OnDisplay(desktop));
  const std::optional<std::string> id = desktop.FindWindow("^Сервер$");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(program.WaitReady());
  TestClient viewer("127.0.0.1", kViewerPort);
  TestClient player("127.0.0.1", kPlayerPort);  // connected and silent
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
  RawListener holder(AF_INET, kPlayerPort, kPortHolder);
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
  EXPECT_FALSE(PortAccepts("127.0.0.1", kViewerPort));
  EXPECT_FALSE(PortAccepts("::1", kViewerPort));

  EXPECT_EQ(desktop.Tool({"xdotool", "windowactivate", "--sync", *box, "key", "Return"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 1);
}

TEST_F(ProgramTest, Port12345TakenLeaves12340ServingUntilOkThenExitsOne) {
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  RawListener holder(AF_INET, kViewerPort, kPortHolder);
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
  TestClient player("127.0.0.1", kPlayerPort);
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(player.Send("1176;200\r\n"));  // the red paddle onto the ball
  EXPECT_EQ(player.ReadLine(), "176;200");
  // Ticks run under the box: each one counts a hit on the red paddle, and
  // Label1 changes from "красный" to the count. Two ticks' time has passed
  // once the count shows and another second has gone by.
  EXPECT_GT(red_before, 40);
  EXPECT_TRUE(Eventually([&] {
    return RedPixels(desktop.Screenshot("program_test_failure_box_12345.png"), *client) <
           red_before / 2;
  })) << "no tick counted a hit";
  std::this_thread::sleep_for(Millis(1000));
  ASSERT_TRUE(player.Send("2100;350\r\n"));
  EXPECT_EQ(player.ReadLine(), "176;200");
  // The repaint under the box: the green paddle where it was moved to.
  const QImage after = PaintedScreenshot(desktop, *client, "program_test_failure_box_12345.png",
                                         115, 365, 0x008000u);
  const int red_after = RedPixels(after, *client);
  EXPECT_GT(red_after, 0);
  EXPECT_LT(red_after, red_before / 2) << "Label1 still shows its word";
  EXPECT_EQ(At(after, *client, 115, 365), 0x008000u);  // the green paddle moved

  EXPECT_EQ(desktop.Tool({"xdotool", "windowactivate", "--sync", *box, "key", "space"}).status, 0);
  EXPECT_EQ(program.WaitExit(), 1);
  EXPECT_TRUE(player.WaitClosed());
  EXPECT_FALSE(PortAccepts("127.0.0.1", kPlayerPort));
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
    TestClient viewer("127.0.0.1", kViewerPort);
    ASSERT_TRUE(viewer.connected());
    kill(program.pid(), sig);
    EXPECT_EQ(program.WaitExit(), 0);
    EXPECT_TRUE(viewer.WaitClosed());
  }
}

// The hosts set no connection limit of their own, so the program takes all
// the descriptors the system lets it have: it raises its soft limit to the
// hard one at start-up.
TEST_F(ProgramTest, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_NE(own.rlim_max, RLIM_INFINITY);
  ASSERT_GE(own.rlim_max, 256u) << "too few descriptors to start the program below the limit";
  const rlim_t soft = own.rlim_max / 2;
  ServerProcess program(ServerProcess::OpenFiles{.count = own.rlim_max, .soft = soft},
                        {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(program.WaitReady());
  rlimit seen{};
  ASSERT_EQ(prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max) << "started with a soft limit of " << soft;
  EXPECT_EQ(seen.rlim_max, own.rlim_max);
  EXPECT_EQ(program.Close(), 0);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& what) {
  return testing_support::UniqueTempPath("program_test_" + what);
}

// The lines the program writes on standard error once both services listen.
const std::string kListening =
    "paddleball: players: listening on 0.0.0.0:12340 and [::]:12340\n"
    "paddleball: viewers: listening on 0.0.0.0:12345 and [::]:12345\n";

// The program run with `arguments`, its standard output and error in
// files. When it starts a server (it is still running once port 12340
// accepts), the close request ends it.
struct ProgramRun {
  int status = -1;
  bool served = false;  // port 12340 accepted a connection from it
  std::string out, err;
};

ProgramRun RunProgram(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{std::getenv("PADDLEBALL_BINARY")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::string out_file = TempPath("out"), err_file = TempPath("err");
  const testing_support::PreparedCommand command(argv, {{"QT_QPA_PLATFORM", "offscreen"}});
  const pid_t pid = testing_support::StartChild(command, [&] {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  });
  ProgramRun run;
  if (pid < 0) return run;
  int wait_status = 0;
  bool ended = false;
  const auto deadline = Clock::now() + Millis(20000);
  while (!ended && Clock::now() < deadline) {
    ended = testing_support::AwaitChild(pid, Clock::now() + Millis(50), &wait_status);
    if (!ended && testing_support::ListensOn(pid, kPlayerPort) &&
        PortAccepts("127.0.0.1", kPlayerPort)) {
      run.served = true;
      kill(pid, SIGTERM);
      ended = testing_support::AwaitChild(pid, Clock::now() + Millis(20000), &wait_status);
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    testing_support::AwaitChild(pid, Clock::now() + Millis(20000), &wait_status);
  } else if (WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  run.out = ReadWhole(out_file);
  run.err = ReadWhole(err_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return run;
}

// The command line as a terminal user meets it: -h and --help, -V and
// --version answer on standard output and end at once, starting nothing
// (the server would run until closed otherwise); an unknown option is
// named in one line on standard error and the server starts all the same;
// any other argument is ignored, as the window program always did.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  bool starts;              // a server starts, and SIGTERM ends it with 0
  std::string out;          // standard output exactly ("help": the usage)
  std::string first_error;  // the first line on standard error, if any
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

const std::string kVersion = "paddleball " PADDLEBALL_VERSION "\n";

const CommandLineCase kCommandLineCases[] = {
    {"ShortHelp", {"-h"}, false, "help", ""},
    {"Help", {"--help"}, false, "help", ""},
    {"Version", {"--version"}, false, kVersion, ""},
    {"ShortVersion", {"-V"}, false, kVersion, ""},
    // The first of them counts, whatever comes with it.
    {"VersionBeforeHelp", {"-x", "--version", "--help"}, false, kVersion, ""},
    {"UnknownShortOption",
     {"-x"},
     true,
     "",
     "paddleball: unknown option -x (ignored; paddleball --help lists the options)\n"},
    {"UnknownLongOption",
     {"--bogus"},
     true,
     "",
     "paddleball: unknown option --bogus (ignored; paddleball --help lists the options)\n"},
    {"TwoUnknownOptions",
     {"-v", "--bogus", "file.txt"},
     true,
     "",
     "paddleball: unknown options -v, --bogus (ignored; paddleball --help lists the options)\n"},
    {"FileName", {"file.txt"}, true, "", ""},
    // After "--" nothing is an option, not even --help.
    {"HelpAfterTheEndOfOptions", {"--", "--help", "-x"}, true, "", ""},
    {"None", {}, true, "", ""},
};

class CommandLineTest : public ProgramTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersOrStartsAsATerminalUserExpects) {
  const CommandLineCase& c = GetParam();
  const ProgramRun run = RunProgram(c.arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.served, c.starts) << run.err;
  if (c.out == "help") {
    EXPECT_EQ(run.out.rfind("Usage: paddleball [-h | --help | -V | --version]\n", 0), 0u)
        << run.out;
    // Every variable the program reads, and where to read on.
    for (const char* part :
         {"12340", "12345", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR",
          "LC_NUMERIC", "QT_LOGGING_RULES", "XDG_RUNTIME_DIR", "PADDLEBALL_MQTT ",
          "PADDLEBALL_MQTT_TOPIC", "PADDLEBALL_MQTT_CAFILE", "ignores", "paddleball(6)"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part << " not in:\n" << run.out;
    }
  } else {
    EXPECT_EQ(run.out, c.out);
  }
  if (c.starts) {
    // The unknown option's line, if any, then where the server listens,
    // and nothing else: no warning of Qt's either.
    EXPECT_EQ(run.err, c.first_error + kListening);
  } else {
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An X display number with nothing there: no socket and no lock file of an
// X server.
std::string UnusedDisplay() {
  for (int n = 90; n < 400; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
        !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
  return ":399";
}

// Started with no display, or with an X display that cannot be reached
// (an ssh session without X, a stale variable), and no platform chosen,
// the program runs on the offscreen platform and says so in one line;
// Qt's own complaints, about the display or a missing XDG_RUNTIME_DIR, do
// not appear. Both ports are served, and SIGTERM ends it with 0.
struct PlatformCase {
  const char* name;
  testing_support::Environment env;
  std::vector<std::string> unset;
  std::string notice;  // "DISPLAY" stands for the unused display's name
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

const PlatformCase kPlatformCases[] = {
    {"NoDisplay",
     {},
     {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"},
     "paddleball: no display found (DISPLAY, WAYLAND_DISPLAY); running on Qt's offscreen "
     "platform: SIGINT or SIGTERM ends it\n"},
    {"UnreachableDisplay",
     {{"DISPLAY", "DISPLAY"}},
     {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"},
     "paddleball: cannot reach the display DISPLAY (DISPLAY); running on Qt's offscreen "
     "platform: SIGINT or SIGTERM ends it\n"},
};

class PlatformTest : public ProgramTest, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformTest, WithoutAReachableDisplayRunsOffscreenAndSaysSoInOneLine) {
  PlatformCase c = GetParam();
  const std::string display = UnusedDisplay();
  for (auto& [name, value] : c.env) {
    if (value == "DISPLAY") value = display;
  }
  if (const size_t at = c.notice.find(" DISPLAY "); at != std::string::npos) {
    c.notice.replace(at + 1, 7, display);
  }
  const std::string error_file = TempPath("platform.err");
  {
    ServerProcess program(ServerProcess::OpenFiles{0}, c.env, error_file, c.unset);
    ASSERT_TRUE(program.WaitReady());
    TestClient viewer("127.0.0.1", kViewerPort);
    ASSERT_TRUE(viewer.connected());
    EXPECT_EQ(viewer.ReadLine(), "176;200");
    TestClient player("127.0.0.1", kPlayerPort);
    ASSERT_TRUE(player.Send("1100;250\r\n"));
    EXPECT_EQ(player.ReadLine(), "176;200");
    EXPECT_EQ(program.Close(), 0);
  }
  const std::string errors = ReadWhole(error_file);
  std::filesystem::remove(error_file);
  EXPECT_EQ(errors, c.notice + kListening);
}

INSTANTIATE_TEST_SUITE_P(Displays, PlatformTest, ::testing::ValuesIn(kPlatformCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace paddleball
