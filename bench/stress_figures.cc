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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_socket.h"
#include "bench/proc_figures.h"
#include "tests/support/proc_reads.h"

namespace {

using paddleball::bench::CloseSocket;
using paddleball::bench::ConnectLoopback;
using paddleball::bench::ReadProcFigures;
using paddleball::bench::SendAll;
using Clock = std::chrono::steady_clock;

void Emit(const char* key, double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  std::printf("%s %.*s\n", key, static_cast<int>(end - text), text);
}

long Number(const char* text) {
  long value = -1;
  std::from_chars(text, text + std::string_view(text).size(), value);
  return value;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  Emit("flood_lines_per_s", static_cast<double>(lines) / seconds);
  Emit("flood_rss_over_idle_kib", static_cast<double>(peak - idle));
  return 0;
}

int Accept(rlim_t limit, int extra, uint16_t port, char** command) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit both{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &both) != 0) _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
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
  Emit("accept_exhausted_cpu_pct", share * 100);
  Emit("accept_exhausted_descriptors",
       static_cast<double>(paddleball::testing_support::DescriptorCount(child)));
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
  Emit("accept_exhausted_answered", answered);
  for (const int fd : fds) close(fd);
  end_child();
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
  std::fprintf(stderr,
               "usage: stress_figures flood PID PORT LINES\n"
               "       stress_figures accept LIMIT EXTRA PORT -- PROGRAM [ARGS...]\n");
  return 2;
}
