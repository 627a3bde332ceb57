// isolated_run -- PROGRAM ARGS...
//
// Runs PROGRAM in a network namespace of its own, with only a loopback
// interface (up), and in a PID namespace of its own with a /proc of that
// namespace (in a mount namespace of its own, so that the host's /proc is
// left as it is; /tmp/.X11-unix is the namespace's own too, see
// SetUpNamespace()). A test on the fixed ports 12340/12345 run this way has
// those ports to itself: any number of them can run at once. As root it
// needs nothing more; as another user it also makes a user namespace in
// which that user is root (where the kernel allows it).
//
// Processes:
//   launcher (this program, in the caller's PID namespace)
//     init (PID 1 of the new PID namespace: lo up, /proc mounted, reaps)
//       PROGRAM, and whatever it starts
// The launcher ends with init's status; init ends with PROGRAM's status as
// soon as PROGRAM ends, and with init the kernel kills every process still
// left in the namespace, so that no server, broker or browser outlives the
// test. Init ends when the launcher does, however that ends (SIGKILL from
// CTest's time limit included: PR_SET_PDEATHSIG). SIGTERM, SIGINT, SIGHUP
// and SIGQUIT sent to the launcher or to init go on to PROGRAM.
//
// Statuses: PROGRAM's own exit status; 128 + N when it was ended by signal
// N; 125 when the namespaces could not be made (nothing was run); 127 when
// PROGRAM could not be started.
//
// `isolated_run --probe` makes the namespaces and runs nothing: status 0
// when they can be made here, 125 (with the reason) when not.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNoNamespaces = 125;
constexpr int kNoProgram = 127;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr char kXSockets[] = "/tmp/.X11-unix";

void Fail(const char* what) { fprintf(stderr, "isolated_run: %s: %s\n", what, strerror(errno)); }

// Writes `text` to the file `path` in one write.
bool WriteFile(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t length = static_cast<ssize_t>(strlen(text));
  const bool written = write(fd, text, static_cast<size_t>(length)) == length;
  close(fd);
  return written;
}

// Unshares the network, PID and mount namespaces, and for a user other
// than root first a user namespace in which the user is root.
bool Unshare() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  int flags = CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) {
    Fail("unshare");
    return false;
  }
  if (uid != 0) {
    char map[64];
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (!WriteFile("/proc/self/uid_map", map)) {
      Fail("uid_map");
      return false;
    }
    // Without this the kernel refuses the gid map to an unprivileged user.
    if (!WriteFile("/proc/self/setgroups", "deny") && errno != ENOENT) {
      Fail("setgroups");
      return false;
    }
    snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    if (!WriteFile("/proc/self/gid_map", map)) {
      Fail("gid_map");
      return false;
    }
  }
  // Nothing mounted from here on reaches the caller's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Fail("making the mounts private");
    return false;
  }
  return true;
}

// In init: the namespace's own /proc and X socket folder, and its loopback
// interface up.
bool SetUpNamespace() {
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    Fail("mounting /proc");
    return false;
  }
  // An X server (a test's Xvfb) listens on an abstract socket, which is the
  // network namespace's own, and on a file in /tmp/.X11-unix, which would be
  // every namespace's: servers in two namespaces can take the same display
  // number (each reads the other's lock file as stale, its process id being
  // none of its own namespace), and the one that ends last would remove the
  // other's socket file, or leave its own behind. With a folder of the
  // namespace's own, each socket file goes with its namespace.
  if (mkdir(kXSockets, 01777) == 0) chmod(kXSockets, 01777);
  if (mount("tmpfs", kXSockets, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
    Fail("mounting /tmp/.X11-unix");
    return false;
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Fail("socket");
    return false;
  }
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) Fail("bringing lo up");
  close(s);
  return up;
}

// A wait status as an exit status: the code, or 128 + the signal.
int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kNoProgram;
}

// The signals init waits for instead of taking them: the forwarded ones
// and SIGCHLD.
sigset_t InitSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

// PID 1: starts PROGRAM, reaps every process that ends in the namespace
// (orphans are handed to it), passes the forwarded signals on to PROGRAM,
// and returns PROGRAM's status once PROGRAM has ended.
int RunInit(char** argv, const sigset_t& waited, const sigset_t& before,
            const struct sigaction& child_before) {
  if (!SetUpNamespace()) return kNoNamespaces;
  const pid_t program = fork();
  if (program < 0) {
    Fail("fork");
    return kNoProgram;
  }
  if (program == 0) {
    sigaction(SIGCHLD, &child_before, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "isolated_run: %s: %s\n", argv[0], strerror(errno));
    _exit(kNoProgram);
  }
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      kill(program, sig);
      continue;
    }
    // One SIGCHLD may stand for many ended children.
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended <= 0) break;
      // Returning ends every process left in the namespace.
      if (ended == program) return ExitStatus(status);
    }
  }
}

pid_t init_pid = -1;

void ForwardToInit(int sig) {
  if (init_pid > 0) kill(init_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  const bool probe = argc == 2 && strcmp(argv[1], "--probe") == 0;
  if (!probe && (argc < 3 || strcmp(argv[1], "--") != 0)) {
    fprintf(stderr, "usage: isolated_run -- PROGRAM ARGS...\n       isolated_run --probe\n");
    return 2;
  }
  // With SIGCHLD ignored (as the caller may have left it) the kernel would
  // reap init and the program itself, and their statuses would be lost;
  // the program gets the caller's setting back.
  struct sigaction child_default = {};
  child_default.sa_handler = SIG_DFL;
  struct sigaction child_before = {};
  sigaction(SIGCHLD, &child_default, &child_before);
  if (!Unshare()) return kNoNamespaces;

  // Init's end of this pipe sees a hang-up once the launcher has ended,
  // which tells init that the launcher died before init's PR_SET_PDEATHSIG.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    Fail("pipe");
    return kNoNamespaces;
  }
  // Init takes its signals through sigwaitinfo(), from the fork on: a
  // signal to PID 1 without a handler would otherwise be dropped.
  const sigset_t waited = InitSignals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &waited, &before);
  const pid_t init = fork();
  if (init < 0) {
    Fail("fork");
    return kNoNamespaces;
  }
  if (init == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(alive[1]);
    pollfd p{alive[0], POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(kNoNamespaces);  // the launcher is gone already
    close(alive[0]);
    if (probe) _exit(SetUpNamespace() ? 0 : kNoNamespaces);
    _exit(RunInit(argv + 2, waited, before, child_before));
  }
  close(alive[0]);

  init_pid = init;
  struct sigaction forward {};
  forward.sa_handler = ForwardToInit;
  sigemptyset(&forward.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &forward, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);

  int status = 0;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) {
      Fail("waitpid");
      return kNoProgram;
    }
  }
  return ExitStatus(status);
}
