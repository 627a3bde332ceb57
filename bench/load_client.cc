// The load client of `make bench`: drives a server on 127.0.0.1 and prints
// what it measured as "key value" lines on standard output (diagnostics go to
// standard error). Every mode is bounded in time.
//
//   load_client free --ports A,B [--timeout S]
//       exits 0 once nothing accepts connections on any of the ports (waiting
//       up to S seconds, default 0).
//   load_client wait --ports A,B [--timeout S]
//       waits until every port accepts a connection; exits 1 on time-out.
//   load_client stream --port P [--seconds 3] [--warmup 0.5]
//       one viewer reading as fast as it can: lines_per_s.
//   load_client rtt --port P [--count 20000] [--warmup 500] [--seconds 15]
//                   [--viewers N --viewer-port Q] [--line TEXT] [--rate R]
//       one player sending "1100;250" (or TEXT) and waiting for each reply:
//       rtt_median_us, rtt_p99_us, rtt_n; with N viewers streaming at full
//       speed meanwhile, also viewer_lines_per_s (all of them together).
//       With --rate the player sends R lines a second, as a person moving a
//       paddle does, each at its time on a fixed beat (at once when late);
//       otherwise the next line goes as soon as the reply is in.
//   load_client churn --port P [--threads 4] [--seconds 3]
//                     [--viewers N --viewer-port Q]
//       connect, one line, its reply, close, again: conn_per_s, churn_failed;
//       with N viewers streaming at full speed meanwhile.
//   load_client rss --pid PID
//       rss_kib, threads.
//   load_client session [--player-port A --viewer-port B | --ports-from-child
//                       | --no-ports] [--players N] [--viewers M] [--readers R]
//                       [--settle S] [--stop-timeout S] [--free-timeout S]
//                       [--kernel-buffers] [--close-after S]
//                       -- PROGRAM ARGS...
//       starts PROGRAM as a child, waits until it serves (or --settle seconds
//       with --no-ports), reports idle_rss_kib and idle_threads, opens N idle
//       player connections and M viewer connections that never read, reports
//       loaded_rss_kib, loaded_threads and per_conn_bytes, then opens R
//       viewers that read as fast as they can (each on a thread of its own,
//       until the stream ends), lets them stream for --settle seconds, sends
//       SIGTERM and reports stop_ms (SIGTERM to the child's exit) and
//       exit_code (or exit_signal). With --close 'COMMAND' the close request
//       is that shell command instead of SIGTERM (for example one that asks
//       the window manager to close the window), timed from its start. With --ports-from-child the
//       child prints "ports LINE STREAM" first (reference_server); otherwise the ports must be free
//       first (waiting up to --free-timeout seconds, default 0).
//       --kernel-buffers: the viewers that never read keep the kernel's
//       buffer sizes, so that the server's threads for them stay busy for
//       seconds, filling megabytes, before their sends block.
//       --close-after S: the load as it comes: nothing waits for the server
//       to become quiet (no loaded_* figures), and the close request comes
//       S seconds after the last connection (readers included) was opened.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/arguments.h"
#include "bench/bench_socket.h"
#include "bench/figure_lines.h"
#include "bench/proc_figures.h"
#include "tests/support/child_process.h"
#include "tests/support/protocol.h"

namespace {

using paddleball::bench::CloseSocket;
using paddleball::bench::ConnectLoopback;
using paddleball::bench::EmitFigure;
using paddleball::bench::ProcFigures;
using paddleball::bench::ReadProcFigures;
using paddleball::bench::Seconds;
using paddleball::bench::SendAll;
using paddleball::testing_support::PreparedCommand;
using paddleball::testing_support::StartChild;
using Clock = std::chrono::steady_clock;

constexpr char kCommand[] = "1100;250\n";
constexpr size_t kCommandSize = sizeof kCommand - 1;

// ---- arguments and output -------------------------------------------------

using paddleball::bench::Arguments;
using paddleball::bench::Flag;
using paddleball::bench::Number;
using paddleball::bench::ParseArguments;
using paddleball::bench::Ports;
using paddleball::bench::Text;

void Note(const std::string& text) { std::cerr << "load_client: " << text << '\n'; }

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// ---- a client connection that reads lines ---------------------------------

// Reads a socket's bytes and hands them out line by line (to LF).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Waits for the next line; false at the end of stream or on an error.
  bool Next() {
    for (;;) {
      const void* lf = memchr(buffer_.data() + start_, '\n', end_ - start_);
      if (lf != nullptr) {
        start_ = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
        if (start_ == end_) start_ = end_ = 0;
        return true;
      }
      if (start_ > 0) {
        memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buffer_.size()) return false;  // no line in 4 KiB: not ours
      const ssize_t got = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_ = std::vector<char>(4096);
  size_t start_ = 0;
  size_t end_ = 0;
};

// Counts the LF bytes a viewer receives, reading as fast as it can, until
// `stop` is set or the stream ends.
uint64_t ReadStream(int fd, const std::atomic<bool>& stop, std::atomic<uint64_t>* lines) {
  std::vector<char> buffer(65536);
  uint64_t counted = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const uint64_t n = static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
    counted += n;
    if (lines != nullptr) lines->fetch_add(n, std::memory_order_relaxed);
  }
  return counted;
}

// Viewers that read the stream as fast as they can, each on a thread of its
// own, counting the lines they get, until End() (or the stream ends).
class StreamingViewers {
 public:
  StreamingViewers() = default;
  StreamingViewers(const StreamingViewers&) = delete;
  StreamingViewers& operator=(const StreamingViewers&) = delete;
  ~StreamingViewers() { End(); }

  // Connects `count` viewers to `port`, calling `after_each` (if set) after
  // each, and, if there are any, lets them reach full speed for half a
  // second. False if one cannot connect.
  bool Start(uint16_t port, int count, const std::function<void()>& after_each = {}) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectLoopback(port);
      if (fd < 0) {
        Note("cannot connect viewer " + std::to_string(i) + ": " + std::strerror(errno));
        End();
        return false;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { ReadStream(fd, stop_, &lines_); });
      if (after_each) after_each();
    }
    if (count > 0) SleepSeconds(0.5);
    return true;
  }

  uint64_t lines() const { return lines_.load(); }
  size_t size() const { return fds_.size(); }

  void End() {
    stop_ = true;
    for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (const int fd : fds_) close(fd);
    threads_.clear();
    fds_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lines_{0};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// ---- modes ----------------------------------------------------------------

// Whether something accepts connections on one of `ports`.
bool AnyServed(const std::vector<uint16_t>& ports) {
  for (const uint16_t port : ports) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      CloseSocket(fd);
      return true;
    }
  }
  return false;
}

// Waits until nothing accepts on any of `ports`, up to `timeout` seconds.
bool WaitForFreePorts(const std::vector<uint16_t>& ports, double timeout) {
  const Clock::time_point start = Clock::now();
  bool told = false;
  while (AnyServed(ports)) {
    if (Seconds(Clock::now() - start) > timeout) return false;
    if (!told) Note("another program serves the ports; waiting for it to end");
    told = true;
    SleepSeconds(0.5);
  }
  return true;
}

int Free(const Arguments& args) {
  if (WaitForFreePorts(Ports(args, "ports"), Number(args, "timeout", 0))) return 0;
  Note("the ports are served by another program");
  return 1;
}

bool WaitForPorts(const std::vector<uint16_t>& ports, double timeout, pid_t child) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(timeout));
  for (const uint16_t port : ports) {
    for (;;) {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) {
        CloseSocket(fd);
        break;
      }
      if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) return false;
      if (Clock::now() > deadline) return false;
      SleepSeconds(0.02);
    }
  }
  return true;
}

int Wait(const Arguments& args) {
  if (WaitForPorts(Ports(args, "ports"), Number(args, "timeout", 20), 0)) return 0;
  Note("the server did not start serving in time");
  return 1;
}

int Stream(const Arguments& args) {
  const uint16_t port = static_cast<uint16_t>(Number(args, "port", 0));
  const double seconds = Number(args, "seconds", 3);
  const double warmup = Number(args, "warmup", 0.5);
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    Note("cannot connect");
    return 1;
  }
  std::vector<char> buffer(65536);
  const Clock::time_point start = Clock::now();
  const Clock::time_point measure_from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const Clock::time_point until = measure_from + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
  uint64_t lines = 0;
  bool measuring = false;
  Clock::time_point began = measure_from;
  Clock::time_point now = start;
  while ((now = Clock::now()) < until) {
    if (!measuring && now >= measure_from) {
      measuring = true;
      began = now;
      lines = 0;
    }
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Note("the stream ended early");
      CloseSocket(fd);
      return 1;
    }
    lines += static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
  }
  CloseSocket(fd);
  EmitFigure("lines_per_s", static_cast<double>(lines) / Seconds(now - began));
  return 0;
}

int RoundTrip(const Arguments& args) {
  const uint16_t port = static_cast<uint16_t>(Number(args, "port", 0));
  const size_t count = static_cast<size_t>(Number(args, "count", 20000));
  const size_t warmup = static_cast<size_t>(Number(args, "warmup", 500));
  const double limit = Number(args, "seconds", 15);
  const int viewer_count = static_cast<int>(Number(args, "viewers", 0));
  const uint16_t viewer_port = static_cast<uint16_t>(Number(args, "viewer-port", 0));
  const double rate = Number(args, "rate", 0);
  const auto line_option = args.options.find("line");
  const std::string command = line_option == args.options.end()
                                  ? std::string(kCommand, kCommandSize)
                                  : line_option->second + "\n";

  StreamingViewers streaming;
  if (!streaming.Start(viewer_port, viewer_count)) return 1;
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    Note("cannot connect player");
    return 1;
  }
  LineReader reader(fd);
  std::vector<double> micros;
  micros.reserve(count);
  const Clock::time_point start = Clock::now();
  Clock::time_point measure_start = start;
  uint64_t lines_at_measure = streaming.lines();
  bool ok = true;
  for (size_t i = 0; i < warmup + count; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate)));
    }
    if (i == warmup) {
      measure_start = Clock::now();
      lines_at_measure = streaming.lines();
    }
    const Clock::time_point sent = Clock::now();
    if (Seconds(sent - start) > limit) break;
    if (!SendAll(fd, command.data(), command.size()) || !reader.Next()) {
      ok = false;
      break;
    }
    if (i >= warmup) micros.push_back(Seconds(Clock::now() - sent) * 1e6);
  }
  const Clock::time_point measure_end = Clock::now();
  const uint64_t lines_after = streaming.lines();
  const size_t viewers_connected = streaming.size();
  CloseSocket(fd);
  streaming.End();
  if (!ok || micros.empty()) {
    Note("the player connection failed");
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  EmitFigure("rtt_median_us", micros[micros.size() / 2], 1);
  EmitFigure("rtt_p99_us", micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], 1);
  EmitFigure("rtt_n", static_cast<double>(micros.size()));
  if (viewer_count > 0) {
    EmitFigure("viewers", static_cast<double>(viewers_connected));
    EmitFigure("viewer_lines_per_s", static_cast<double>(lines_after - lines_at_measure) /
                                         Seconds(measure_end - measure_start));
  }
  return 0;
}

int Churn(const Arguments& args) {
  const uint16_t port = static_cast<uint16_t>(Number(args, "port", 0));
  const int threads = static_cast<int>(Number(args, "threads", 4));
  const double seconds = Number(args, "seconds", 3);
  StreamingViewers streaming;
  if (!streaming.Start(static_cast<uint16_t>(Number(args, "viewer-port", 0)),
                       static_cast<int>(Number(args, "viewers", 0)))) {
    return 1;
  }
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (Clock::now() < until) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
          failed.fetch_add(1);
          SleepSeconds(0.001);
          continue;
        }
        LineReader reader(fd);
        if (SendAll(fd, kCommand, kCommandSize) && reader.Next()) {
          done.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
        close(fd);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double elapsed = Seconds(Clock::now() - start);
  streaming.End();
  EmitFigure("conn_per_s", static_cast<double>(done.load()) / elapsed);
  EmitFigure("churn_failed", static_cast<double>(failed.load()));
  return 0;
}

int Rss(const Arguments& args) {
  const ProcFigures figures = ReadProcFigures(static_cast<pid_t>(Number(args, "pid", 0)));
  if (!figures.ok) {
    Note("no such process");
    return 1;
  }
  EmitFigure("rss_kib", static_cast<double>(figures.rss_kib));
  EmitFigure("threads", static_cast<double>(figures.threads));
  return 0;
}

// Waits until `pid` uses (almost) no CPU: under 5 ms of CPU time in 250 ms,
// twice in a row, or `timeout` seconds have passed.
void WaitQuiet(pid_t pid, double timeout) {
  const Clock::time_point start = Clock::now();
  double last = ReadProcFigures(pid).cpu_seconds;
  int quiet = 0;
  while (quiet < 2 && Seconds(Clock::now() - start) < timeout) {
    SleepSeconds(0.25);
    const ProcFigures now = ReadProcFigures(pid);
    if (!now.ok) return;
    quiet = now.cpu_seconds - last < 0.005 ? quiet + 1 : 0;
    last = now.cpu_seconds;
  }
  if (quiet < 2) Note("the server did not become quiet");
}

// Viewers that never read take a small receive buffer and segment size: on
// loopback with the defaults the server's send buffer grows to some MiB,
// which its thread fills nine bytes a send for seconds of CPU time before it
// blocks. The server's own socket options stay as they are. These are the
// sizes the memory and stop rows have always been measured with, kept so
// that their figures stay comparable from one run to the next; the tests'
// peer that stops reading (protocol.h) takes others.
constexpr int kNeverReadsReceiveBuffer = 2304;
constexpr int kNeverReadsSegment = 300;

// Opens `count` connections to `port`, in batches of 8, each batch waiting
// (up to 5 s) until `pid` has a thread for every connection opened so far,
// so that the server's backlog of 15 never overflows. Viewers never read;
// with `kernel_buffers` they keep the kernel's sizes, as a real viewer that
// stops reading does.
bool OpenConnections(pid_t pid, uint16_t port, int count, bool viewer, bool kernel_buffers,
                     long base_threads, std::vector<int>* fds) {
  for (int i = 0; i < count; ++i) {
    const int fd = viewer && !kernel_buffers
                       ? ConnectLoopback(port, kNeverReadsReceiveBuffer, kNeverReadsSegment)
                       : ConnectLoopback(port);
    if (fd < 0) {
      Note("connection " + std::to_string(i) + " failed: " + std::strerror(errno));
      return false;
    }
    fds->push_back(fd);
    if ((i + 1) % 8 == 0 || i + 1 == count) {
      const long wanted = base_threads + static_cast<long>(fds->size());
      const Clock::time_point start = Clock::now();
      while (ReadProcFigures(pid).threads < wanted && Seconds(Clock::now() - start) < 5) {
        SleepSeconds(0.001);
      }
    }
  }
  return true;
}

int Session(const Arguments& args) {
  if (args.command.empty()) {
    Note("session needs -- PROGRAM");
    return 2;
  }
  const bool from_child = Flag(args, "ports-from-child");
  const bool no_ports = Flag(args, "no-ports");
  uint16_t player_port = static_cast<uint16_t>(Number(args, "player-port", 0));
  uint16_t viewer_port = static_cast<uint16_t>(Number(args, "viewer-port", 0));
  const int players = static_cast<int>(Number(args, "players", 0));
  const int viewer_count = static_cast<int>(Number(args, "viewers", 0));
  const int reader_count = static_cast<int>(Number(args, "readers", 0));
  const double settle = Number(args, "settle", 2);
  const double stop_timeout = Number(args, "stop-timeout", 30);
  const bool kernel_buffers = Flag(args, "kernel-buffers");
  const bool as_it_comes = Flag(args, "close-after");
  const double close_after = Number(args, "close-after", 2);

  if (!from_child && !no_ports &&
      !WaitForFreePorts({player_port, viewer_port}, Number(args, "free-timeout", 0))) {
    Note("the ports are served by another program");
    return 1;
  }
  int out_pipe[2] = {-1, -1};
  if (from_child && pipe2(out_pipe, O_CLOEXEC) != 0) return 1;
  // The server goes when this client goes, however it ends.
  const PreparedCommand command(args.command, {});
  const pid_t child = StartChild(command, [from_child, &out_pipe] {
    if (from_child) dup2(out_pipe[1], STDOUT_FILENO);
  });
  if (child < 0) return 1;
  auto kill_child = [child] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  };

  if (from_child) {
    close(out_pipe[1]);
    std::string first_line;
    char c;
    while (first_line.size() < 64 && read(out_pipe[0], &c, 1) == 1 && c != '\n') first_line += c;
    // "ports LINE STREAM"
    const char* at = first_line.data();
    const char* end = at + first_line.size();
    bool named = first_line.rfind("ports ", 0) == 0;
    if (named) {
      at += 6;
      const auto line = std::from_chars(at, end, player_port);
      named = line.ec == std::errc() && line.ptr < end && *line.ptr == ' ' &&
              std::from_chars(line.ptr + 1, end, viewer_port).ec == std::errc();
    }
    if (!named) {
      Note("the child did not name its ports");
      kill_child();
      return 1;
    }
  }
  if (no_ports) {
    SleepSeconds(settle);
  } else {
    std::vector<uint16_t> ports{player_port, viewer_port};
    if (!WaitForPorts(ports, 20, child)) {
      Note("the child did not start serving");
      kill_child();
      return 1;
    }
    SleepSeconds(settle);
  }
  // The ports must be served by the child, not by a program left running.
  if (waitpid(child, nullptr, WNOHANG) != 0) {
    Note("the child has ended; did another program hold its ports?");
    return 1;
  }
  WaitQuiet(child, 5);
  const ProcFigures idle = ReadProcFigures(child);
  if (!idle.ok) {
    Note("the child has gone");
    kill_child();
    return 1;
  }
  EmitFigure("idle_rss_kib", static_cast<double>(idle.rss_kib));
  EmitFigure("idle_threads", static_cast<double>(idle.threads));

  std::vector<int> fds;
  Clock::time_point last_opened = Clock::now();
  if (players + viewer_count > 0) {
    const Clock::time_point opening = Clock::now();
    if (!OpenConnections(child, player_port, players, false, false, idle.threads, &fds) ||
        !OpenConnections(child, viewer_port, viewer_count, true, kernel_buffers, idle.threads,
                         &fds)) {
      for (const int fd : fds) close(fd);
      kill_child();
      return 1;
    }
    last_opened = Clock::now();
    EmitFigure("open_s", Seconds(last_opened - opening), 2);
  }
  if (players + viewer_count > 0 && !as_it_comes) {
    WaitQuiet(child, 60);
    const ProcFigures loaded = ReadProcFigures(child);
    EmitFigure("loaded_rss_kib", static_cast<double>(loaded.rss_kib));
    EmitFigure("loaded_threads", static_cast<double>(loaded.threads));
    EmitFigure("per_conn_bytes", static_cast<double>(loaded.rss_kib - idle.rss_kib) * 1024.0 /
                                     static_cast<double>(fds.size()));
  }

  // Reading viewers keep the server's cores busy until it closes them. As
  // for the others, the server's backlog must not overflow.
  StreamingViewers readers;
  const bool readers_started = readers.Start(viewer_port, reader_count, [&] {
    const long wanted = idle.threads + static_cast<long>(fds.size() + readers.size());
    const Clock::time_point start = Clock::now();
    while (ReadProcFigures(child).threads < wanted && Seconds(Clock::now() - start) < 5) {
      SleepSeconds(0.001);
    }
    last_opened = Clock::now();
  });
  if (!readers_started) {
    for (const int fd : fds) close(fd);
    kill_child();
    return 1;
  }
  if (as_it_comes) {
    std::this_thread::sleep_until(last_opened + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(close_after)));
  } else if (reader_count > 0) {
    SleepSeconds(settle);
  }

  // The close request, and the time until the process has gone.
  std::atomic<bool> exited{false};
  std::thread watchdog([&] {
    const Clock::time_point start = Clock::now();
    while (!exited && Seconds(Clock::now() - start) < stop_timeout) SleepSeconds(0.01);
    if (!exited) {
      Note("the child did not exit in time; killing it");
      kill(child, SIGKILL);
    }
  });
  const auto close_command = args.options.find("close");
  const Clock::time_point asked = Clock::now();
  if (close_command == args.options.end()) {
    kill(child, SIGTERM);
  } else if (std::system(close_command->second.c_str()) != 0) {
    Note("the close command failed");
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const Clock::time_point gone = Clock::now();
  exited = true;
  watchdog.join();
  readers.End();
  for (const int fd : fds) close(fd);
  EmitFigure("stop_ms", Seconds(gone - asked) * 1e3, 1);
  if (WIFEXITED(status)) {
    EmitFigure("exit_code", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    EmitFigure("exit_signal", WTERMSIG(status));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Arguments args = ParseArguments(argc, argv);
  if (args.mode == "free") return Free(args);
  if (args.mode == "wait") return Wait(args);
  if (args.mode == "stream") return Stream(args);
  if (args.mode == "rtt") return RoundTrip(args);
  if (args.mode == "churn") return Churn(args);
  if (args.mode == "rss") return Rss(args);
  if (args.mode == "session") return Session(args);
  std::cerr << "usage: load_client free|wait|stream|rtt|churn|rss|session [options]\n";
  return 2;
}
