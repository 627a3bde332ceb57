// The real server program as a child process: started on Qt's offscreen
// platform unless the environment given picks another, waited for until it
// listens on both fixed ports, and ended by SIGTERM (the close request).
// Killed when the object goes and the program still runs, and when the
// test process dies.
#ifndef PADDLEBALL_TESTS_SUPPORT_SERVER_PROCESS_H_
#define PADDLEBALL_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace paddleball::testing_support {

class ServerProcess {
 public:
  using Millis = std::chrono::milliseconds;

  // A limit on open descriptors to start the program under: `count` is
  // the hard limit, `soft` the soft one (0: the same as `count`).
  struct OpenFiles {
    rlim_t count;
    rlim_t soft = 0;
  };

  // Starts the program named by $PADDLEBALL_BINARY with the extra
  // environment `env` (on top of this process's own). Without
  // $PADDLEBALL_BINARY nothing starts: pid() is -1 and every wait fails.
  explicit ServerProcess(const Environment& env = {}) : ServerProcess(OpenFiles{0}, env) {}

  // The same, and with `open_files.count` > 0 the program starts with its
  // hard limit on open descriptors (RLIMIT_NOFILE) set to that number, so
  // that it cannot raise the soft one past it, and its soft limit to
  // `open_files.soft` (or the same number). With an
  // `error_file`, the program's standard error goes to that file (made
  // afresh) instead of this process's. The variables named in `unset` are
  // taken out of the environment; QT_QPA_PLATFORM among them leaves the
  // program to choose its platform itself.
  explicit ServerProcess(OpenFiles open_files, const Environment& env = {},
                         const std::string& error_file = {},
                         const std::vector<std::string>& unset = {});
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the program is still running (it has not exited or been killed).
  bool Running() { return pid_ > 0 && !HasExited(); }

  // Waits until the program itself listens on both ports and they accept
  // connections on 127.0.0.1; false when it ended or `timeout` passed.
  bool WaitReady(Millis timeout = Millis(20000));

  // Sends the close request (SIGTERM) and waits for the exit; the exit
  // status, or -1 if the process did not end in time or ended by a signal.
  int Close(Millis timeout = Millis(20000));

  // Waits for the exit without asking for it; the same results as Close().
  // The exit status is kept: asking again gives it again.
  int WaitExit(Millis timeout = Millis(30000));

  // Figures of the running program, read from /proc (see proc_reads.h).
  long StatusField(const std::string& name) const;  // VmRSS in kB, Threads
  long DescriptorCount() const;                     // open descriptors
  long CpuTicks() const;                            // user + system time

 private:
  bool HasExited();

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_SERVER_PROCESS_H_
