/*
 * Gathers a child's arguments and environment into arrays before the fork, then waits for the
 * child by polling against a steady-clock deadline. RunCommand() goes through all of it: it starts
 * the command with its standard output on a pipe, reads until end of file or the deadline, and
 * hands the same deadline to WaitChild(), so that reading and reaping share one time budget.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace paddleball::testing_support {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

PreparedCommand::PreparedCommand(const std::vector<std::string>& argv, const Environment& env,
                                 const std::vector<std::string>& unset)
    : args_(argv) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('='));
    // An inherited variable that `env` also names is left out, so the name occurs once: HOME=/a
    // here and HOME=/b in `env` give only HOME=/b.
    if (env.count(name) == 0 && std::find(unset.begin(), unset.end(), name) == unset.end()) {
      vars_.push_back(var);
    }
  }
  for (const auto& [k, v] : env) vars_.push_back(k + "=" + v);
  // The pointers are taken once both lists are complete, so none moves.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& v : vars_) envp_.push_back(v.data());
  envp_.push_back(nullptr);
}

void PreparedCommand::Exec() const {
  if (argv_[0] != nullptr) execvpe(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

bool AwaitChild(pid_t pid, Clock::time_point deadline, int* wait_status) {
  for (;;) {
    // Asked before the clock is read, so a child that has already ended is reported even when the
    // deadline has passed.
    const pid_t r = waitpid(pid, wait_status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

int WaitChild(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  if (AwaitChild(pid, deadline, &status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
  return -1;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         Millis timeout) {
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return {};
  const PreparedCommand command(argv, env);
  const pid_t pid = StartChild(command, [&out] {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
  });
  // With this copy of the write end open, read() below would not see end of file when the command
  // ends.
  close(out[1]);
  CommandResult result;
  if (pid < 0) {
    close(out[0]);
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // A negative wait would make poll() block without limit, so a spent deadline leaves the loop
    // first.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  result.status = WaitChild(pid, deadline);
  return result;
}

void DetachFromTestOutput() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
}

}  // namespace paddleball::testing_support
