// Runs the real server program as a child process for end-to-end tests:
// started on Qt's offscreen platform unless told otherwise, waited for
// until both ports answer, and ended by SIGTERM (the close request).
#ifndef PADDLEBALL_TESTS_SERVER_PROCESS_H_
#define PADDLEBALL_TESTS_SERVER_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_client.h"

namespace paddleball::testing_support {

class ServerProcess {
 public:
  using Millis = std::chrono::milliseconds;

  // A limit on open descriptors to start the program under.
  struct OpenFiles {
    rlim_t count;
  };

  // Starts the program named by $PADDLEBALL_BINARY with the extra
  // environment `env` (on top of this process's own).
  explicit ServerProcess(const std::map<std::string, std::string>& env = {})
      : ServerProcess(OpenFiles{0}, env) {}

  // The same, and with `open_files.count` > 0 the program starts with both
  // its soft and its hard limit on open descriptors (RLIMIT_NOFILE) set to
  // that number, so that it cannot raise the soft one past it. With an
  // `error_file`, the program's standard error goes to that file (made
  // afresh) instead of this process's.
  explicit ServerProcess(OpenFiles open_files, const std::map<std::string, std::string>& env = {},
                         const std::string& error_file = {}) {
    const char* binary = std::getenv("PADDLEBALL_BINARY");
    if (!binary) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that died
      if (open_files.count > 0) {
        const rlimit limit{open_files.count, open_files.count};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      if (!error_file.empty()) {
        const int fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      }
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(binary, binary, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program is still running (it has not exited or been killed).
  bool Running() { return pid_ > 0 && !HasExited(); }

  // Waits until both ports accept connections.
  bool WaitReady(Millis timeout = Millis(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || HasExited()) return false;
      TestClient a("127.0.0.1", 12340), b("127.0.0.1", 12345);
      if (a.connected() && b.connected()) return true;
      std::this_thread::sleep_for(Millis(50));
    }
    return false;
  }

  // Sends the close request and waits for the exit; the exit status, or -1
  // if the process did not end in time or ended by a signal.
  int Close(Millis timeout = Millis(20000)) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return WaitExit(timeout);
  }

  int WaitExit(Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!HasExited()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(Millis(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // A field of /proc/PID/status in kB (VmRSS) or as a count (Threads).
  long StatusField(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == name + ":") {
        long v = -1;
        in >> v;
        return v;
      }
      std::getline(in, key);
    }
    return -1;
  }

  // Open descriptors of the server.
  long DescriptorCount() const {
    long n = 0;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }

  // User plus system CPU time the server has used, in clock ticks.
  long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += s[i];
      }
    }
    // After the command: state is field 0; utime and stime are 11 and 12.
    if (fields.size() < 13) return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }

 private:
  bool HasExited() {
    if (exited_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SERVER_PROCESS_H_
