// Figures of the stress scenarios, for `make bench` (the stress tests check
// the bounds and print nothing). Each mode prints "key value" lines.
//
//   stress_figures flood PID PORT LINES
//     LINES command lines ("1100;250") as fast as the server at PORT takes
//     them, on one connection, every reply read: the lines per second and
//     the resident memory of process PID above its level before the flood.
//   stress_figures accept LIMIT EXTRA PORT -- PROGRAM [ARGS...]
//     PROGRAM started with at most LIMIT open descriptors; EXTRA connections
//     to PORT wait while accept() fails: its CPU use meanwhile (% of one
//     core), its descriptors, and how many of the connections it accepted
//     answer a line.
//   stress_figures viewer-garbage PID PORT MIB
//     MIB MiB for the server to read and drop on a viewer connection to
//     PORT whose stream is read all along: random bytes, then bytes without
//     an LF, five times each on a connection of its own, one at a time. How
//     fast the server read each (MiB/s until its socket's receive queue was
//     empty, the median of the five), and the resident memory of process PID
//     above its level before, at its highest while a viewer was there.
//   stress_figures stuck-player PID PORT
//     A player with a small receive buffer and segment size sends "x\n"
//     after "x\n" to PORT and reads no reply, until its sends have been
//     blocked for 300 ms: the KiB it got in, of them the KiB the server had
//     read (the rest waits in the two sockets' queues), and the resident
//     memory of process PID above its level before.
//   stress_figures stuck-viewers PID PORT SMALL DEFAULT
//     SMALL viewers with a small receive buffer and segment size, then
//     DEFAULT with the kernel's sizes, connect to PORT and never read: the
//     time from the first connect until the first second in which process
//     PID uses under 5 % of one core, the CPU time it used until then (both
//     in ms), and its share in that second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_socket.h"
#include "bench/figure_lines.h"
#include "bench/proc_figures.h"
#include "tests/support/child_process.h"
#include "tests/support/proc_reads.h"
#include "tests/support/protocol.h"

namespace {

using paddleball::bench::CloseSocket;
using paddleball::bench::ConnectLoopback;
using paddleball::bench::EmitFigure;
using paddleball::bench::ReadProcFigures;
using paddleball::bench::Seconds;
using paddleball::bench::SendAll;
using paddleball::testing_support::kStopsReadingReceiveBuffer;
using paddleball::testing_support::kStopsReadingSegment;
using paddleball::testing_support::LocalPort;
using paddleball::testing_support::PreparedCommand;
using paddleball::testing_support::SocketQueues;
using paddleball::testing_support::StartChild;
using Clock = std::chrono::steady_clock;

long Number(const char* text) {
  long value = -1;
  std::from_chars(text, text + std::string_view(text).size(), value);
  return value;
}

// Reads until `lines` LFs have come or nothing comes for 10 s.
long ReadReplies(int fd, long lines) {
  char buffer[65536];
  long seen = 0;
  while (seen < lines) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen += std::count(buffer, buffer + n, '\n');
  }
  return seen;
}

int Flood(pid_t pid, uint16_t port, long lines) {
  const long idle = ReadProcFigures(pid).rss_kib;
  const int fd = ConnectLoopback(port);
  if (fd < 0 || idle < 0) {
    std::fprintf(stderr, "stress_figures: no server at port %u or no process %d\n", port, pid);
    return 1;
  }
  long replies = 0;
  std::thread reader([&] { replies = ReadReplies(fd, lines); });
  std::string block;
  for (int i = 0; i < 1000; ++i) block += "1100;250\n";
  long peak = idle;
  const Clock::time_point start = Clock::now();
  for (long sent = 0; sent < lines; sent += 1000) {
    if (!SendAll(fd, block.data(), block.size())) break;
    if (sent % 100000 == 0) peak = std::max(peak, ReadProcFigures(pid).rss_kib);
  }
  reader.join();
  const double seconds = Seconds(Clock::now() - start);
  peak = std::max(peak, ReadProcFigures(pid).rss_kib);
  CloseSocket(fd);
  if (replies < lines) {
    std::fprintf(stderr, "stress_figures: %ld of %ld replies\n", replies, lines);
    return 1;
  }
  EmitFigure("flood_lines_per_s", static_cast<double>(lines) / seconds, 1);
  EmitFigure("flood_rss_over_idle_kib", static_cast<double>(peak - idle), 1);
  return 0;
}

int Accept(rlim_t limit, int extra, uint16_t port, char** command) {
  std::vector<std::string> argv;
  for (char** word = command; *word != nullptr; ++word) argv.emplace_back(*word);
  // The server goes when this program goes, however it ends.
  const PreparedCommand server(argv, {});
  const pid_t child = StartChild(server, [limit] {
    const rlimit both{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &both) != 0) _exit(126);
  });
  if (child < 0) return 1;
  auto end_child = [child] {
    kill(child, SIGTERM);
    const Clock::time_point asked = Clock::now();
    while (waitpid(child, nullptr, WNOHANG) == 0) {
      if (Seconds(Clock::now() - asked) > 10) kill(child, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Serving once a connection is answered.
  bool serving = false;
  for (int i = 0; i < 400 && !serving; ++i) {
    const int probe = ConnectLoopback(port);
    if (probe >= 0) {
      serving = SendAll(probe, "x\n", 2) && ReadReplies(probe, 1) == 1;
      CloseSocket(probe);
    }
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!serving) {
    std::fprintf(stderr, "stress_figures: the program did not serve port %u\n", port);
    end_child();
    return 1;
  }
  // Non-blocking connects: beyond the backlog the handshake waits.
  std::vector<int> fds;
  for (int i = 0; i < extra; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu_before = ReadProcFigures(child).cpu_seconds;
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double share =
      (ReadProcFigures(child).cpu_seconds - cpu_before) / Seconds(Clock::now() - start);
  EmitFigure("accept_exhausted_cpu_pct", share * 100, 1);
  EmitFigure("accept_exhausted_descriptors",
             static_cast<double>(paddleball::testing_support::DescriptorCount(child)), 1);
  int answered = 0;
  for (const int fd : fds) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) && SendAll(fd, "x\n", 2)) {
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 200) == 1 && ReadReplies(fd, 1) == 1) ++answered;
    }
  }
  EmitFigure("accept_exhausted_answered", answered, 1);
  for (const int fd : fds) close(fd);
  end_child();
  return 0;
}

constexpr double kMiB = 1 << 20;

// Bytes this side has sent on `fd` that the peer has not acknowledged.
long Unacknowledged(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// A viewer connection whose stream a thread of its own reads until Stop().
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd), thread_([this] { Read(); }) {}
  ~StreamReader() { Stop(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  int fd() const { return fd_; }
  long bytes() const { return bytes_.load(); }

  // Wakes the reading thread with a shutdown, then closes once it has ended.
  void Stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    fd_ = -1;
  }

 private:
  void Read() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      bytes_ += n;
    }
  }

  int fd_;
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

// Sends `payload` on a new viewer connection to `port` while its stream is
// read; returns the seconds until the server had read all of it, or -1.
// Raises `peak` to the resident memory of process `pid` seen meanwhile,
// with the viewer still connected. The viewer is gone when it returns.
double SendToViewer(uint16_t port, const std::string& payload, pid_t pid, long& peak) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "stress_figures: no server at port %u\n", port);
    return -1;
  }
  StreamReader viewer(fd);
  const uint16_t own_port = LocalPort(fd);
  const Clock::time_point start = Clock::now();
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < payload.size(); at += kPiece) {
    if (!SendAll(fd, payload.data() + at, std::min(kPiece, payload.size() - at))) {
      std::fprintf(stderr, "stress_figures: the server stopped taking what a viewer sends\n");
      return -1;
    }
    peak = std::max(peak, ReadProcFigures(pid).rss_kib);
  }
  // Read by the server once nothing waits in either socket's queue.
  bool read = false;
  while (!read && Seconds(Clock::now() - start) < 30) {
    const auto queues = SocketQueues(port, own_port);
    read = queues.found && queues.receive == 0 && Unacknowledged(fd) == 0;
    if (!read) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = Seconds(Clock::now() - start);
  peak = std::max(peak, ReadProcFigures(pid).rss_kib);
  if (!read) {
    std::fprintf(stderr, "stress_figures: the server left what a viewer sent unread\n");
    return -1;
  }
  // The stream goes on after the garbage.
  const long before = viewer.bytes();
  for (int i = 0; i < 100 && viewer.bytes() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (viewer.bytes() == before) {
    std::fprintf(stderr, "stress_figures: a viewer's stream stopped after %ld bytes\n", before);
    return -1;
  }
  return seconds;
}

int ViewerGarbage(pid_t pid, uint16_t port, long mib) {
  const long idle = ReadProcFigures(pid).rss_kib;
  if (idle < 0 || mib <= 0) {
    std::fprintf(stderr, "stress_figures: no process %d\n", pid);
    return 1;
  }
  const size_t size = static_cast<size_t>(mib) << 20;
  std::string random(size, '\0');
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& c : random) c = static_cast<char>(byte(generator));
  struct Case {
    const char* key;
    std::string payload;
  };
  const Case cases[] = {{"viewer_random_mib_per_s", std::move(random)},
                        {"viewer_no_lf_mib_per_s", std::string(size, 'a')}};
  // Each payload a few times, each on a viewer of its own (one at a time,
  // so that no other stream takes the CPU): one send takes a few tens of
  // ms, so the median of them is shown.
  constexpr int kTimes = 5;
  long peak = idle;
  for (const Case& c : cases) {
    std::vector<double> rates;
    for (int i = 0; i < kTimes; ++i) {
      const double seconds = SendToViewer(port, c.payload, pid, peak);
      if (seconds < 0) return 1;
      rates.push_back(static_cast<double>(size) / kMiB / seconds);
    }
    std::sort(rates.begin(), rates.end());
    EmitFigure(c.key, rates[kTimes / 2], 1);
  }
  EmitFigure("viewer_garbage_rss_over_idle_kib", static_cast<double>(peak - idle), 1);
  return 0;
}

int StuckPlayer(pid_t pid, uint16_t port) {
  const long idle = ReadProcFigures(pid).rss_kib;
  const int fd = ConnectLoopback(port, kStopsReadingReceiveBuffer, kStopsReadingSegment);
  if (fd < 0 || idle < 0) {
    std::fprintf(stderr, "stress_figures: no server at port %u or no process %d\n", port, pid);
    return 1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string block;
  for (int i = 0; i < 4096; ++i) block += "x\n";
  // Bounded as in the stress test: 64 MiB or 20 s.
  constexpr long kMost = 64L << 20;
  long sent = 0;
  bool blocked = false;
  const Clock::time_point start = Clock::now();
  while (sent < kMost && Seconds(Clock::now() - start) < 20) {
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, 300) == 0) {
      blocked = true;
      break;
    }
    const size_t at = static_cast<size_t>(sent) % block.size();
    const ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
  }
  const auto queues = SocketQueues(port, LocalPort(fd));
  const long unacknowledged = Unacknowledged(fd);
  const long rss = ReadProcFigures(pid).rss_kib;
  close(fd);
  if (!blocked || !queues.found || unacknowledged < 0) {
    std::fprintf(
        stderr, "stress_figures: %s\n",
        blocked ? "the server's socket was not found" : "the player's sends never blocked");
    return 1;
  }
  EmitFigure("stuck_player_sent_kib", static_cast<double>(sent) / 1024, 1);
  EmitFigure("stuck_player_read_kib",
             static_cast<double>(sent - unacknowledged - queues.receive) / 1024, 1);
  EmitFigure("stuck_player_rss_over_idle_kib", static_cast<double>(rss - idle), 1);
  return 0;
}

int StuckViewers(pid_t pid, uint16_t port, long small, long defaults) {
  const double cpu_before = ReadProcFigures(pid).cpu_seconds;
  const Clock::time_point begun = Clock::now();
  std::vector<int> fds;
  for (long i = 0; i < small + defaults; ++i) {
    const int fd = i < small
                       ? ConnectLoopback(port, kStopsReadingReceiveBuffer, kStopsReadingSegment)
                       : ConnectLoopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "stress_figures: connection %ld to port %u failed\n", i, port);
      for (const int open : fds) close(open);
      return 1;
    }
    fds.push_back(fd);
  }
  // Seconds of the server's CPU time one after another, for at most a minute.
  double share = 1.0;
  Clock::time_point window = Clock::now();
  double cpu_at_window = ReadProcFigures(pid).cpu_seconds;
  while (Seconds(window - begun) < 60) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point now = Clock::now();
    const double cpu_now = ReadProcFigures(pid).cpu_seconds;
    share = (cpu_now - cpu_at_window) / Seconds(now - window);
    if (share < 0.05) break;
    window = now;
    cpu_at_window = cpu_now;
  }
  for (const int fd : fds) close(fd);
  if (share >= 0.05) {
    std::fprintf(stderr, "stress_figures: the server kept busy for a minute (%.0f %%)\n",
                 share * 100);
    return 1;
  }
  EmitFigure("stuck_viewers_rest_ms", Seconds(window - begun) * 1000, 1);
  EmitFigure("stuck_viewers_cpu_ms", (cpu_at_window - cpu_before) * 1000, 1);
  EmitFigure("stuck_viewers_rest_cpu_pct", share * 100, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "flood" && argc == 5) {
    return Flood(static_cast<pid_t>(Number(argv[2])), static_cast<uint16_t>(Number(argv[3])),
                 Number(argv[4]));
  }
  if (mode == "accept" && argc > 6 && std::string_view(argv[5]) == "--") {
    return Accept(static_cast<rlim_t>(Number(argv[2])), static_cast<int>(Number(argv[3])),
                  static_cast<uint16_t>(Number(argv[4])), argv + 6);
  }
  if (mode == "viewer-garbage" && argc == 5) {
    return ViewerGarbage(static_cast<pid_t>(Number(argv[2])),
                         static_cast<uint16_t>(Number(argv[3])), Number(argv[4]));
  }
  if (mode == "stuck-player" && argc == 4) {
    return StuckPlayer(static_cast<pid_t>(Number(argv[2])), static_cast<uint16_t>(Number(argv[3])));
  }
  if (mode == "stuck-viewers" && argc == 6) {
    return StuckViewers(static_cast<pid_t>(Number(argv[2])), static_cast<uint16_t>(Number(argv[3])),
                        Number(argv[4]), Number(argv[5]));
  }
  std::fprintf(stderr,
               "usage: stress_figures flood PID PORT LINES\n"
               "       stress_figures accept LIMIT EXTRA PORT -- PROGRAM [ARGS...]\n"
               "       stress_figures viewer-garbage PID PORT MIB\n"
               "       stress_figures stuck-player PID PORT\n"
               "       stress_figures stuck-viewers PID PORT SMALL DEFAULT\n");
  return 2;
}
