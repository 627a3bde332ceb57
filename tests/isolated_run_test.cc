// The launcher that gives a test namespaces of its own
// (tests/support/isolated_run.cc), run from the host's namespaces as CTest
// runs it: what the program inside sees, the status the launcher ends with,
// and that a launcher killed mid-run leaves no process and no listening
// socket behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace paddleball {
namespace {

using testing_support::AwaitChild;
using testing_support::Eventually;
using testing_support::PreparedCommand;
using testing_support::StartChild;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kLauncher[] = PADDLEBALL_ISOLATED_RUN;

// Starts the launcher with `argv` as its program.
pid_t Launch(const std::vector<std::string>& argv) {
  std::vector<std::string> command = {kLauncher, "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  const PreparedCommand prepared(command, {});
  return StartChild(prepared, [] {});
}

// The launcher's exit status once it has ended within `limit`; -1 when it
// has not (it is then killed) or did not exit by itself.
int StatusOf(pid_t launcher, seconds limit) {
  int status = 0;
  if (!AwaitChild(launcher, Clock::now() + limit, &status)) {
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the program sees inside, and the status the launcher passes on.
struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class LauncherRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(LauncherRunTest, EndsWithTheProgramsStatus) {
  const RunCase& c = GetParam();
  EXPECT_EQ(StatusOf(Launch(c.argv), seconds(20)), c.status);
}

const RunCase kRunCases[] = {
    {"ExitCodeAsItIs", {"sh", "-c", "exit 3"}, 3},
    {"DeathBySignalAs128PlusIt", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
    {"MissingProgram", {"/nonexistent/paddleball-program"}, 127},
    // The program is the first process after init, and /proc is that of
    // its PID namespace.
    {"FirstProcessUnderTheLauncher",
     {"sh", "-c", "[ $$ = 2 ] && [ \"$(cat /proc/1/comm)\" = isolated_run ]"},
     0},
    // One network interface, loopback, and up: a listener on a fixed port
    // takes connections on 127.0.0.1.
    {"LoopbackOnlyAndUp",
     {"bash", "-c",
      "[ \"$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ')\" = lo ] || exit 10; "
      "mosquitto -p 12340 2>/dev/null & "
      "for i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/12340) 2>/dev/null && exit 0; "
      "sleep 0.05; done; exit 11"},
     0},
    // Init reaps an orphan that ended: no zombie stays.
    {"OrphansReaped",
     {"sh", "-c", "(sleep 0.2 &); sleep 1.5; ! grep -q ') Z ' /proc/[0-9]*/stat"},
     0},
    // The program's end is the namespace's: an orphan still running (in a
    // session of its own) neither holds the launcher up nor outlives it.
    {"OrphansEndWithTheProgram", {"sh", "-c", "setsid sleep 300 & exit 4"}, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, LauncherRunTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that left SIGCHLD ignored (which a child inherits) still gets
// the program's status, and the program gets the caller's setting: here
// grep finds SIGCHLD (17, bit 16 of the mask) among the ignored signals.
TEST(LauncherTest, ACallerIgnoringSigchldGetsTheStatusAndPassesTheSettingOn) {
  for (const auto& [argv, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"sh", "-c", "exit 5"}, 5},
           {{"grep", "-qE", "^SigIgn:\\s*[0-9a-f]*[13579bdf][0-9a-f]{4}$", "/proc/self/status"},
            0}}) {
    std::vector<std::string> command = {kLauncher, "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    const PreparedCommand prepared(command, {});
    const pid_t launcher = StartChild(prepared, [] { signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(StatusOf(launcher, seconds(20)), status) << argv[0];
  }
}

// A launcher's namespaces, as seen from the host while it runs.
class Namespaces {
 public:
  // Waits for `launcher`'s init; `ok()` tells whether it showed.
  explicit Namespaces(pid_t launcher) {
    const std::string children =
        "/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children";
    Eventually([&] {
      std::istringstream(ReadAll(children)) >> init_;
      return init_ > 0;
    });
    if (init_ <= 0) return;
    const std::string dir = "/proc/" + std::to_string(init_);
    pid_ns_ = std::filesystem::read_symlink(dir + "/ns/pid").string();
    // These stay readable, as the network namespace's tables, after every
    // process in it has ended.
    tcp_ = open((dir + "/net/tcp").c_str(), O_RDONLY | O_CLOEXEC);
    tcp6_ = open((dir + "/net/tcp6").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Namespaces() {
    if (tcp_ >= 0) close(tcp_);
    if (tcp6_ >= 0) close(tcp6_);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool ok() const { return init_ > 0 && tcp_ >= 0 && tcp6_ >= 0; }
  pid_t init() const { return init_; }

  // The host's ids of the processes in the PID namespace.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const auto ns = std::filesystem::read_symlink(entry.path() / "ns/pid", error);
      if (!error && ns.string() == pid_ns_) found.push_back(std::stoi(name));
    }
    return found;
  }

  // The TCP ports something listens on in the network namespace, IPv4 and
  // IPv6.
  std::set<int> ListeningPorts() const {
    std::set<int> ports;
    for (int fd : {tcp_, tcp6_}) {
      std::string table;
      char buffer[4096];
      lseek(fd, 0, SEEK_SET);
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) table.append(buffer, n);
      std::istringstream lines(table);
      std::string line, slot, local, remote, state;
      std::getline(lines, line);  // the header
      while (std::getline(lines, line)) {
        std::istringstream(line) >> slot >> local >> remote >> state;
        if (state == "0A") ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    return ports;
  }

 private:
  pid_t init_ = -1;
  std::string pid_ns_;
  int tcp_ = -1, tcp6_ = -1;
};

// Brokers on both fixed ports and a process in a session of its own; a
// SIGTERM ends the script with status 7.
const std::vector<std::string> kHoldsTheFixedPorts = {
    "bash", "-c",
    "trap 'exit 7' TERM; mosquitto -p 12340 2>/dev/null & mosquitto -p 12345 2>/dev/null & "
    "setsid sleep 300 & wait"};

const std::set<int> kFixedPorts = {12340, 12345};

TEST(LauncherTest, KilledMidRunLeavesNothingRunningNorListeningAndSparesTheOthers) {
  // The namespace's init, orphaned when its launcher is killed, comes to
  // this process, which reaps it; otherwise it would stay a zombie of the
  // host's init.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string own_proc = std::filesystem::read_symlink("/proc/self").string();

  // Two at once, each with the fixed ports to itself.
  const pid_t killed = Launch(kHoldsTheFixedPorts);
  const pid_t spared = Launch(kHoldsTheFixedPorts);
  Namespaces a(killed), b(spared);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(Eventually([&] { return a.ListeningPorts() == kFixedPorts; }));
  EXPECT_TRUE(Eventually([&] { return b.ListeningPorts() == kFixedPorts; }));
  // Init, bash, two brokers, setsid's sleep.
  EXPECT_TRUE(Eventually([&] { return a.Processes().size() == 5; })) << a.Processes().size();

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Its init ends with it, by SIGKILL.
  int init_status = 0;
  const bool init_ended = AwaitChild(a.init(), Clock::now() + seconds(10), &init_status);
  if (!init_ended) {
    kill(a.init(), SIGKILL);
    waitpid(a.init(), nullptr, 0);
  }
  EXPECT_TRUE(init_ended) << "init outlived its launcher";
  EXPECT_TRUE(WIFSIGNALED(init_status) && WTERMSIG(init_status) == SIGKILL) << init_status;
  EXPECT_TRUE(Eventually([&] { return a.Processes().empty(); })) << a.Processes().size();
  EXPECT_TRUE(a.ListeningPorts().empty());

  // The other one goes on, and a SIGTERM to its launcher reaches the
  // program, which ends as it chooses; with it goes the rest.
  EXPECT_EQ(b.ListeningPorts(), kFixedPorts);
  EXPECT_EQ(b.Processes().size(), 5u);
  ASSERT_EQ(kill(spared, SIGTERM), 0);
  EXPECT_EQ(StatusOf(spared, seconds(10)), 7);
  EXPECT_TRUE(Eventually([&] { return b.Processes().empty(); })) << b.Processes().size();
  EXPECT_TRUE(b.ListeningPorts().empty());

  // The host's /proc is as it was.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self").string(), own_proc);
}

// Two displays in two namespaces at once, of different sizes: each client
// reaches its own namespace's, whose socket file is in a /tmp/.X11-unix of
// the namespace's own.
TEST(LauncherTest, DisplaysInTwoNamespacesAtOnceEachReachTheirOwn) {
  // Xvfb writes its display number to descriptor 5 once it takes clients;
  // both wait until the other's display is up too (a file each in a folder
  // they share), so that the two run at the same time. Each leaves a mark
  // in its /tmp/.X11-unix, and sees there only that and its own socket.
  char folder[] = "/tmp/paddleball-displays-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string mark = "paddleball-display-mark-" + std::string(folder).substr(24);
  auto script = [&](const std::string& me, const std::string& other, const std::string& size) {
    const std::string mine = std::string(folder) + "/" + me;
    const std::string theirs = std::string(folder) + "/" + other;
    return std::vector<std::string>{
        "bash", "-c",
        "Xvfb -displayfd 5 -screen 0 " + size + "x24 -nolisten tcp 5>" + mine + " 2>/dev/null & " +
            "for i in $(seq 400); do [ -s " + mine + " ] && [ -s " + theirs +
            " ] && break; sleep 0.05; done; n=$(cat " + mine + "); " +
            "[ -S /tmp/.X11-unix/X$n ] || exit 10; touch /tmp/.X11-unix/" + mark + me + "; " +
            "DISPLAY=:$n xdpyinfo | grep -q 'dimensions: *" + size + " pixels' || exit 11; " +
            "[ $(ls -A /tmp/.X11-unix | wc -l) = 2 ] || exit 12"};
  };
  const pid_t first = Launch(script("a", "b", "640x480"));
  const pid_t second = Launch(script("b", "a", "800x600"));
  EXPECT_EQ(StatusOf(first, seconds(30)), 0);
  EXPECT_EQ(StatusOf(second, seconds(30)), 0);
  std::filesystem::remove_all(folder);
  for (const char* me : {"a", "b"})
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/" + mark + me)) << me;
}

}  // namespace
}  // namespace paddleball
