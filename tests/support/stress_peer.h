// A hostile test client: one non-blocking TCP connection on loopback that
// sends exact bytes while it takes in what the server sends, counts and
// checks the lines that come back, can stop reading altogether, and ends
// either with an orderly close or with a reset. Every wait has a time
// limit, so a misbehaving server fails a test instead of hanging it. Its
// socket is made as TestClient's is (OpenClientSocket, test_client.h).
#ifndef PADDLEBALL_TESTS_SUPPORT_STRESS_PEER_H_
#define PADDLEBALL_TESTS_SUPPORT_STRESS_PEER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/protocol.h"
#include "tests/support/test_client.h"

namespace paddleball::testing_support {

// Whether `line` (what came before an LF) is a position line "X;Y" ended
// by its CR.
inline bool IsPositionLine(std::string_view line) {
  if (line.empty() || line.back() != '\r') return false;
  line.remove_suffix(1);
  return ParsePosition(line).has_value();
}

class Peer {
 public:
  using Millis = std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;

  // How a connection is made.
  struct Options {
    // > 0: the socket's receive buffer, set before connecting (a small one
    // keeps this side's kernel memory low when the peer stops reading).
    int receive_buffer = 0;
    // > 0: the largest segment this side accepts (TCP_MAXSEG), announced in
    // the handshake. The kernel sizes the server's send buffer by it (see
    // kStopsReadingSegment in protocol.h).
    int max_segment = 0;
    // Wait up to 10 s for the connection in the constructor; otherwise
    // FinishConnect() or FinishConnects() completes it.
    bool wait = true;
  };

  // Starts connecting to `host` ("127.0.0.1" or "::1") on `port`.
  Peer(const std::string& host, uint16_t port, const Options& options) {
    int rc = -1;
    fd_ = OpenClientSocket(host, port,
                           {.receive_buffer = options.receive_buffer,
                            .max_segment = options.max_segment,
                            .non_blocking = true},
                           &rc);
    if (fd_ < 0) return;
    if (rc == 0) {
      state_ = State::kConnected;
    } else if (errno == EINPROGRESS) {
      state_ = State::kConnecting;
      if (options.wait) FinishConnect(Millis(10000));
    }
  }
  Peer(const std::string& host, uint16_t port) : Peer(host, port, Options{}) {}
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  bool connecting() const { return state_ == State::kConnecting; }
  bool connected() const { return state_ == State::kConnected; }

  // Waits up to `limit` for a connect in progress; true once connected.
  bool FinishConnect(Millis limit) {
    if (state_ != State::kConnecting) return connected();
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) ConnectDone();
    return connected();
  }

  // Completes the connects in progress of all `peers` within `limit`;
  // returns how many of them are connected.
  static size_t FinishConnects(const std::vector<std::unique_ptr<Peer>>& peers, Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (int round = 0; round < 100000 && Clock::now() < deadline; ++round) {
      std::vector<pollfd> polls;
      std::vector<Peer*> waiting;
      for (const auto& peer : peers) {
        if (peer->connecting()) {
          polls.push_back({peer->fd_, POLLOUT, 0});
          waiting.push_back(peer.get());
        }
      }
      if (polls.empty()) break;
      if (::poll(polls.data(), polls.size(), 100) < 0) break;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents != 0) waiting[i]->ConnectDone();
      }
    }
    size_t n = 0;
    for (const auto& peer : peers) n += peer->connected() ? 1 : 0;
    return n;
  }

  // What has come back so far on this connection.
  size_t lines() const { return lines_; }          // complete lines
  size_t bad_lines() const { return bad_lines_; }  // of them not position lines
  const std::string& first_line() const { return first_line_; }
  bool ended() const { return ended_; }  // the server closed or reset it

  // Sends `payload` while taking in what the server sends, until the
  // payload is out and `want_lines` lines in all have come, or the server
  // has ended the connection, or `limit` has passed. Returns the number of
  // payload bytes the connection took.
  size_t Talk(std::string_view payload, size_t want_lines, Millis limit) {
    return Run(payload, limit, [&] { return lines_ >= want_lines; });
  }

  // Sends nothing and takes in the server's lines until one differs from
  // the first line received (the ball moved) or the connection ends or
  // `limit` passes; true if the ball moved.
  bool WatchForMove(Millis limit) {
    Run({}, limit, [&] { return moved_; });
    return moved_;
  }

  // Talk() on many connections at once: each of the connected `peers` sends
  // `payload` and takes in lines until it has `want_lines` in all, for up to
  // `limit` together. Returns how many of them got their lines.
  static size_t TalkAll(const std::vector<std::unique_ptr<Peer>>& peers, std::string_view payload,
                        size_t want_lines, Millis limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<size_t> sent(peers.size(), 0);
    for (int round = 0; round < 1'000'000 && Clock::now() < deadline; ++round) {
      std::vector<pollfd> polls;
      std::vector<size_t> index;
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = *peers[i];
        if (!peer.connected() || peer.ended_) continue;
        const bool sending = sent[i] < payload.size();
        if (!sending && peer.lines_ >= want_lines) continue;
        polls.push_back({peer.fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
        index.push_back(i);
      }
      if (polls.empty()) break;
      if (::poll(polls.data(), polls.size(), 100) < 0) break;
      for (size_t k = 0; k < polls.size(); ++k) {
        Peer& peer = *peers[index[k]];
        if (polls[k].revents & (POLLIN | POLLHUP | POLLERR)) peer.Receive();
        if (!peer.ended_ && (polls[k].revents & POLLOUT)) peer.SendSome(payload, sent[index[k]]);
      }
    }
    size_t n = 0;
    for (const auto& peer : peers) n += peer->lines_ >= want_lines ? 1 : 0;
    return n;
  }

  // Reads each of the connected `peers` to its end, for up to `limit`
  // together, throwing the bytes away unread (MSG_TRUNC: the kernel drops
  // them without copying), so that what megabytes of buffers still hold
  // drains at the kernel's pace and not at the line parser's, which the
  // sanitizers slow many times over. Only whether each connection ended
  // is kept; its lines are not counted.
  static void DrainAll(const std::vector<std::unique_ptr<Peer>>& peers, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::vector<pollfd> polls;
      std::vector<Peer*> open;
      for (const auto& peer : peers) {
        if (!peer->connected() || peer->ended_) continue;
        polls.push_back({peer->fd_, POLLIN, 0});
        open.push_back(peer.get());
      }
      if (polls.empty()) break;
      if (::poll(polls.data(), polls.size(), 100) < 0) break;
      for (size_t k = 0; k < polls.size(); ++k) {
        if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(open[k]->fd_, nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) open[k]->ended_ = true;
      }
    }
  }

  // Sends what the connection takes of `payload` without reading anything,
  // until the socket has stayed full for `full_for` or the payload is out
  // or the connection ends; returns the bytes sent.
  size_t SendWithoutReading(std::string_view payload, Millis full_for, Millis limit) {
    const auto deadline = Clock::now() + limit;
    size_t sent = 0;
    while (sent < payload.size() && !ended_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(full_for.count())) != 1) break;
      if (!SendSome(payload, sent)) break;
    }
    return sent;
  }

  // Ends the connection with a reset: SO_LINGER {on, 0 s}, then close.
  void Reset() {
    if (fd_ < 0) return;
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Ends the connection with an orderly close.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::kClosed;
  }

 private:
  enum class State { kFailed, kConnecting, kConnected, kClosed };

  void ConnectDone() {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    state_ = error == 0 ? State::kConnected : State::kFailed;
  }

  size_t Run(std::string_view payload, Millis limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    size_t sent = 0;
    for (long round = 0; round < 100'000'000 && connected() && !ended_; ++round) {
      const bool sending = sent < payload.size();
      if (!sending && done()) break;
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) Receive();
      if (sending && !ended_ && (p.revents & POLLOUT)) SendSome(payload, sent);
    }
    return sent;
  }

  // One non-blocking send of what is left of `payload` after `sent`; false
  // if the connection refused it (it then counts as ended).
  bool SendSome(std::string_view payload, size_t& sent) {
    const ssize_t n = ::send(fd_, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    ended_ = true;
    return false;
  }

  // One non-blocking receive; splits what came into lines.
  void Receive() {
    static thread_local char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (;;) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) break;
      if (partial_.empty()) {
        Line(chunk.substr(0, lf));
      } else {
        partial_.append(chunk.substr(0, lf));
        Line(partial_);
        partial_.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    partial_.append(chunk);
    // No position line is this long: count it as bad rather than keep it.
    if (partial_.size() > 256) {
      ++bad_lines_;
      partial_.clear();
    }
  }

  void Line(std::string_view line) {
    ++lines_;
    if (!IsPositionLine(line)) ++bad_lines_;
    if (lines_ == 1) {
      first_line_ = line;
    } else if (!moved_ && line != first_line_) {
      moved_ = true;
    }
  }

  int fd_ = -1;
  State state_ = State::kFailed;
  bool ended_ = false;
  size_t lines_ = 0;
  size_t bad_lines_ = 0;
  bool moved_ = false;
  std::string first_line_;
  std::string partial_;
};

// Raises this process's limit on descriptors to at least `want`, the hard
// limit too where that is allowed (as root); returns the soft limit in
// force afterwards.
inline rlim_t RaiseOwnOpenFiles(rlim_t want) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return limit.rlim_cur;
  rlimit raised{want, std::max(want, limit.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = {limit.rlim_max, limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_STRESS_PEER_H_
