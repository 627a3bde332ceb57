// Child processes for the tests: a command run to its end with its output
// taken, the helpers a test starts beside it, and waiting for them bounded
// in time.
#ifndef PADDLEBALL_TESTS_SUPPORT_CHILD_PROCESS_H_
#define PADDLEBALL_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace paddleball::testing_support {

using Environment = std::map<std::string, std::string>;

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not end by itself in time
  std::string out;  // its standard output
};

// A command line and its environment, made ready before fork(). After a
// fork() in a process that runs threads (Qt's, a server's), the child may
// not allocate: another thread may have held the allocator's lock at the
// fork, and the child would wait for it forever. So the child only execs.
class PreparedCommand {
 public:
  // `argv[0]` is looked up on PATH unless it holds a slash; `env` is laid
  // over this process's environment as it is now, without the variables
  // named in `unset`.
  PreparedCommand(const std::vector<std::string>& argv, const Environment& env,
                  const std::vector<std::string>& unset = {});

  PreparedCommand(const PreparedCommand&) = delete;
  PreparedCommand& operator=(const PreparedCommand&) = delete;

  // In the child: becomes the command, or ends with status 127.
  [[noreturn]] void Exec() const;

 private:
  std::vector<std::string> args_, vars_;
  std::vector<char*> argv_, envp_;
};

// Starts `command` as a child process that ends with this one however this
// one ends (PR_SET_PDEATHSIG), so that no child outlives a test or a bench
// program that died. In the child, `in_child()` runs first: it may only
// make system calls (set a limit, move a descriptor), for the reason above,
// and may end the child with _exit(). The child's id, or -1.
template <typename InChild>
pid_t StartChild(const PreparedCommand& command, InChild in_child) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the line above
    in_child();
    command.Exec();
  }
  return pid;
}

// Waits for the child `pid` to end until `deadline`, without ending it;
// true with its wait status in `*wait_status` once it has ended (and been
// reaped), false on time-out or when it is no child of this process.
bool AwaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, int* wait_status);

// Waits for the child `pid` until `deadline`; its exit status, or -1 on
// time-out or a death by signal. On time-out the child is killed (and
// reaped).
int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Runs `argv` (looked up on PATH) with `env` added to this process's
// environment, its standard error thrown away; its status and standard
// output. Killed after `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// For a helper started beside a test (an X server, a window manager), in
// the child (StartChild's `in_child`): it ends with the test process
// however that ends, and keeps none of the test's output pipes open, so that a test that crashed or
// was killed by its time limit leaves no helper behind that would keep the test runner waiting for
// the end of its output.
void DetachFromTestOutput();

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_CHILD_PROCESS_H_
