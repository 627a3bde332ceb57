// The reference for the network benchmarks: the least that paddleball's two
// services need to do the same jobs, under the same rules (blocking sockets,
// a thread per connection made at accept, one send per line with
// MSG_NOSIGNAL, Nagle's algorithm left on, a backlog of 15, accepting threads
// at the highest priority the process may take, connection threads at the
// normal one).
//
// - Line service (round trip and churn): reads a line up to its LF, with the
//   16384-byte limit, and answers each with the fixed position line
//   "176;200\r\n"; ends at the peer's close.
// - Stream service: sends "176;200\r\n" in a tight loop, one send and one
//   non-blocking readiness check (poll with timeout 0) per line, dropping what
//   the viewer sends and ending at its close.
//
// Listens on 127.0.0.1 at two free ports, prints "ports LINE STREAM" on
// standard output once both listen, and serves until SIGTERM or SIGINT.
// Then it stops as paddleball's hosts do, the line service first, but with
// the least work and no waits of its own: each service stops accepting,
// shuts every connection down and joins every connection thread; the
// process ends with status 0. A connection thread that ends leaves its
// socket shut down for writing and marks itself ended, taking no lock; the
// accepting thread joins the ended ones and closes their sockets.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "bench/bench_socket.h"

namespace {

using paddleball::bench::CloseSocket;
using paddleball::bench::ListenLoopback;
using paddleball::bench::SendAll;

constexpr char kLine[] = "176;200\r\n";
constexpr size_t kLineSize = sizeof kLine - 1;
constexpr size_t kMaxLine = 16384;
constexpr size_t kReceiveSize = 32768;

// Buffers live on the heap, uninitialised: only the bytes a receive writes
// are ever touched.

// Each ends at the peer's close, or at a failure; the socket stays open.
void ServeLines(int fd) {
  // Received bytes stay in `buffer`; `scan` is where the next LF search
  // starts, so each byte is looked at once.
  const std::unique_ptr<char[]> storage(new char[kMaxLine + kReceiveSize]);
  char* const buffer = storage.get();
  size_t size = 0;
  size_t scan = 0;
  for (;;) {
    const void* lf = memchr(buffer + scan, '\n', size - scan);
    if (lf != nullptr) {
      const size_t taken = static_cast<size_t>(static_cast<const char*>(lf) - buffer) + 1;
      if (taken - 1 > kMaxLine || !SendAll(fd, kLine, kLineSize)) break;
      memmove(buffer, buffer + taken, size - taken);
      size -= taken;
      scan = 0;
      continue;
    }
    scan = size;
    if (size > kMaxLine) break;
    const ssize_t got = recv(fd, buffer + size, kReceiveSize, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
}

void ServeStream(int fd) {
  const std::unique_ptr<char[]> dropped(new char[kReceiveSize]);
  for (;;) {
    if (!SendAll(fd, kLine, kLineSize)) break;
    pollfd ready{fd, POLLIN, 0};
    const int result = poll(&ready, 1, 0);
    if (result < 0 && errno != EINTR) break;
    if (result > 0 && recv(fd, dropped.get(), kReceiveSize, 0) <= 0) break;
  }
}

int normal_nice = 0;

void SetThreadNice(int nice) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);  // refused: as it was
}

// One service: its listening socket, accepting thread and connections.
class Service {
 public:
  Service(int listener, void (*serve)(int)) : listener_(listener), serve_(serve) {}

  void Start() { acceptor_ = std::thread(&Service::AcceptLoop, this); }

  void Stop() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : connections_) shutdown(entry.fd, SHUT_RDWR);
    for (Entry& entry : connections_) {
      entry.thread.join();
      close(entry.fd);
    }
    connections_.clear();
  }

 private:
  struct Entry {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  void AcceptLoop() {
    SetThreadNice(-20);
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or a connection gone before it was taken: wait
        // a little rather than spin.
        if (errno != EINTR && !stopping_)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      JoinEnded();
      Entry& entry = connections_.emplace_back();
      entry.fd = fd;
      try {
        entry.thread = std::thread(&Service::Serve, this, &entry);
      } catch (const std::system_error&) {
        CloseSocket(fd);
        connections_.pop_back();
      }
    }
  }

  void Serve(Entry* entry) {
    SetThreadNice(normal_nice);  // not the accepting thread's raised priority
    serve_(entry->fd);
    shutdown(entry->fd, SHUT_WR);
    ended_count_.fetch_add(1);
    entry->ended.store(true);
  }

  // Under mutex_.
  void JoinEnded() {
    if (ended_count_.load() == 0) return;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->ended.load()) {
        it->thread.join();
        close(it->fd);
        it = connections_.erase(it);
        ended_count_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }

  const int listener_;
  void (*const serve_)(int);
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Entry> connections_;
  std::atomic<size_t> ended_count_{0};
};

}  // namespace

int main() {
  normal_nice = getpriority(PRIO_PROCESS, 0);
  // The close request is taken by the main thread alone.
  sigset_t close_signals;
  sigemptyset(&close_signals);
  sigaddset(&close_signals, SIGTERM);
  sigaddset(&close_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &close_signals, nullptr);

  uint16_t line_port = 0;
  uint16_t stream_port = 0;
  const int line_listener = ListenLoopback(0, 15, &line_port);
  const int stream_listener = ListenLoopback(0, 15, &stream_port);
  if (line_listener < 0 || stream_listener < 0) {
    std::fputs("reference_server: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  const std::string ready =
      "ports " + std::to_string(line_port) + " " + std::to_string(stream_port) + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  Service lines(line_listener, ServeLines);
  Service stream(stream_listener, ServeStream);
  lines.Start();
  stream.Start();
  int signal_number = 0;
  sigwait(&close_signals, &signal_number);
  lines.Stop();
  stream.Stop();
  return 0;
}
