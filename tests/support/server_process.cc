/*
 * Runs the server binary as a child and tracks it through pid_, exited_ and status_. The
 * constructor only starts it, so WaitReady has to succeed before a test relies on the ports.
 * HasExited and WaitExit can both reap the child; whichever does so first sets exited_, and from
 * then on that pid is neither signalled nor waited for.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/support/proc_reads.h"
#include "tests/support/protocol.h"
#include "tests/support/test_client.h"

namespace paddleball::testing_support {

ServerProcess::ServerProcess(OpenFiles open_files, const Environment& env,
                             const std::string& error_file, const std::vector<std::string>& unset) {
  const char* binary = std::getenv("PADDLEBALL_BINARY");
  if (!binary) return;
  Environment with_platform = env;
  const bool platform_unset =
      std::find(unset.begin(), unset.end(), "QT_QPA_PLATFORM") != unset.end();
  // A value in env or in the inherited environment wins over offscreen, and naming the variable in
  // unset suppresses the default too.
  if (!platform_unset && with_platform.count("QT_QPA_PLATFORM") == 0 &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    with_platform["QT_QPA_PLATFORM"] = "offscreen";
  }
  const PreparedCommand command({binary}, with_platform, unset);
  pid_ = StartChild(command, [&open_files, &error_file] {
    if (open_files.count > 0) {
      // With count 64 and soft 0 both limits become 64; with soft 32 the program starts at 32 and
      // can raise itself to 64.
      const rlim_t soft = open_files.soft > 0 ? open_files.soft : open_files.count;
      const rlimit limit{soft, open_files.count};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (!error_file.empty()) {
      const int fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // The copy on descriptor 2 does not inherit close-on-exec, so it survives the exec while the
      // descriptor from open does not.
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
  });
}

ServerProcess::~ServerProcess() {
  // Once reaped, the pid may belong to another process, so it must not be killed.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::WaitReady(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0 || HasExited()) return false;
    if (ListensOn(pid_, kPlayerPort) && ListensOn(pid_, kViewerPort)) {
      TestClient a("127.0.0.1", kPlayerPort), b("127.0.0.1", kViewerPort);
      if (a.connected() && b.connected()) return true;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  return false;
}

int ServerProcess::Close(Millis timeout) {
  if (pid_ <= 0) return -1;
  if (!exited_) kill(pid_, SIGTERM);
  return WaitExit(timeout);
}

int ServerProcess::WaitExit(Millis timeout) {
  if (pid_ <= 0) return -1;
  if (!exited_) {
    exited_ = AwaitChild(pid_, std::chrono::steady_clock::now() + timeout, &status_);
    if (!exited_) return -1;
  }
  // An exit with status 3 gives 3; death by SIGKILL gives -1, as a timeout does.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

long ServerProcess::StatusField(const std::string& name) const {
  return testing_support::StatusField(pid_, name);
}

long ServerProcess::DescriptorCount() const {
  return static_cast<long>(testing_support::DescriptorCount(pid_));
}

long ServerProcess::CpuTicks() const { return testing_support::CpuTicks(pid_); }

bool ServerProcess::HasExited() {
  if (exited_) return true;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

}  // namespace paddleball::testing_support
