// A raw TCP client for tests: it sends exact bytes and reads what the
// server sends, with time limits so that a broken server fails the test
// instead of hanging it.
#ifndef PADDLEBALL_TESTS_SUPPORT_TEST_CLIENT_H_
#define PADDLEBALL_TESTS_SUPPORT_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace paddleball::testing_support {

// connect() of the socket `fd` to `host` ("127.0.0.1" or "::1") on `port`;
// its result (0, or -1 with errno set).
inline int ConnectSocket(int fd, const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// How a client's socket is made before it connects.
struct ClientSocketOptions {
  // > 0: the socket's receive buffer (SO_RCVBUF).
  int receive_buffer = 0;
  // > 0: the largest segment this side accepts (TCP_MAXSEG), announced in
  // the handshake.
  int max_segment = 0;
  // Connect without waiting: connect() then fails with EINPROGRESS.
  bool non_blocking = false;
};

// A TCP socket made with `options` that connects to `host` ("127.0.0.1" or
// "::1") on `port`: its descriptor, or -1 when none could be made. connect()'s
// result goes to `*connect_result` (0, or -1 with errno set).
inline int OpenClientSocket(const std::string& host, uint16_t port,
                            const ClientSocketOptions& options, int* connect_result) {
  *connect_result = -1;
  const bool v6 = host.find(':') != std::string::npos;
  const int fd =
      ::socket(v6 ? AF_INET6 : AF_INET,
               SOCK_STREAM | SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (options.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }
  if (options.max_segment > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &options.max_segment, sizeof options.max_segment);
  }
  *connect_result = ConnectSocket(fd, host, port);
  return fd;
}

class TestClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects to `host` ("127.0.0.1" or "::1") on `port`; connected() tells
  // whether that worked.
  TestClient(const std::string& host, uint16_t port) {
    int rc = -1;
    fd_ = OpenClientSocket(host, port, {}, &rc);
    connected_ = fd_ >= 0 && rc == 0;
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false if the connection refused them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line the server sent, without its CR LF; nullopt when the
  // connection ended or nothing complete came within `timeout`. A line
  // that ends in LF without CR comes back with a trailing "<no CR>" marker
  // so that a test comparing texts sees the fault.
  std::optional<std::string> ReadLine(Millis timeout = Millis(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        } else {
          line += "<no CR>";
        }
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Bytes that have arrived and are not read yet: in this client's buffer
  // and in the socket's receive queue.
  size_t Unread() const {
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    return buffer_.size() + static_cast<size_t>(queued);
  }

  // Waits until the server has ended the connection (end of stream or
  // reset), discarding whatever else arrives meanwhile.
  bool WaitClosed(Millis timeout = Millis(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      buffer_.clear();
      if (!Fill(deadline) && !eof_) return false;
    }
    return true;
  }

  // Whether the server has sent nothing (and kept the connection) for
  // `quiet`.
  bool StaysSilent(Millis quiet) {
    pollfd p{fd_, POLLIN, 0};
    return buffer_.empty() && ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

 private:
  // One receive, waiting until `deadline`; false on time-out or end.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_TEST_CLIENT_H_
