/*
 * Runs the socket calls of a TCP host and its connections on plain descriptors, which the caller
 * owns and must close. Unexpected errors are thrown with their errno, address problems as a
 * BindFailure without one, and expected outcomes such as nothing pending or a timeout come back as
 * values. Teardown and priority calls are noexcept, so they can run while another failure is being
 * handled. A listener is created, given its options, bound and only then set listening.
 */
#include "net/sockets_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"

namespace paddleball::sockets {
namespace {

// Reads errno, so it must directly follow the failed call, before anything else can overwrite it.
[[noreturn]] void ThrowSocketFailure() { throw SocketFailure(errno); }

void SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) ThrowSocketFailure();
}

}  // namespace

int CreateTcpSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) ThrowSocketFailure();
  return fd;
}

bool Ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void SetReuseAddress(int fd, bool on) { SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

void SetIpv6Only(int fd) { SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); }

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is added to the flags just read, because F_SETFL replaces the whole set.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ThrowSocketFailure();
}

void BindAddress(int fd, int family, const std::string& ip, uint16_t port) {
  // Zeroed so that the fields not set below, such as the IPv6 scope, are 0. `length` becomes the
  // size of the family's own structure, not of this larger storage.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // inet_pton takes numeric text only and returns 1 on success, so a host name ends here without
    // a lookup.
    if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) != 1) throw BindFailure();
    length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) throw BindFailure();
    length = sizeof(sockaddr_in6);
  } else {
    throw BindFailure();
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) throw BindFailure();
}

void Listen(int fd, int backlog) {
  if (::listen(fd, backlog) == 0) return;
  // With SO_REUSEADDR on both, two sockets can bind the same port while neither listens, so the
  // conflict may surface only here.
  if (errno == EADDRINUSE) throw BindFailure();
  ThrowSocketFailure();
}

uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSocketFailure();
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::optional<SocketAddress> PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  // INET6_ADDRSTRLEN has room for the longest text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  SocketAddress peer;
  peer.family = address.ss_family;
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
    peer.port = ntohs(in6->sin6_port);
  } else if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
    peer.port = ntohs(in->sin_port);
  } else {
    return std::nullopt;
  }
  peer.ip = text;
  return peer;
}

int Accept(int listen_fd) {
  for (;;) {
    // On Linux the new socket does not inherit the listener's O_NONBLOCK, and without
    // SOCK_NONBLOCK here it blocks, as Receive and Send expect.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Reached even after a successful wait if the pending connection was gone by the time of the
    // accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    ThrowSocketFailure();
  }
}

// EMFILE is the process's descriptor limit and ENFILE the system's; the other two mean kernel
// memory. The listening loop pauses on these, since the attempt stays queued.
bool IsResourceShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = POLLIN;
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) {
      // poll reports a bad descriptor as ready without setting errno, so the code is given
      // explicitly. POLLHUP and POLLERR count as readable: the next receive delivers the end of
      // stream or the error.
      if (entry.revents & POLLNVAL) throw SocketFailure(EBADF);
      return true;
    }
    if (ready == 0) return false;
    if (errno != EINTR) ThrowSocketFailure();
  }
}

size_t Receive(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) ThrowSocketFailure();
  }
}

size_t Send(int fd, const char* data, size_t size) {
  for (;;) {
    // The kernel may take fewer bytes than offered; sending the rest is up to the caller.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) ThrowSocketFailure();
  }
}

// The descriptor stays open, so its number cannot be reused while another thread is still blocked
// on it; Close comes afterwards.
void ShutdownBoth(int fd) noexcept { ::shutdown(fd, SHUT_RDWR); }

void DrainReceiveQueue(int fd, size_t limit) noexcept {
  char scratch[4096];
  size_t drained = 0;
  while (drained < limit) {
    // MSG_DONTWAIT is needed because accepted sockets are blocking. The limit ends the loop even
    // if the peer keeps sending.
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // end of stream, nothing queued (EAGAIN) or an error
    }
  }
}

void Close(int fd) noexcept { ::close(fd); }

int CurrentThreadNice() noexcept {
  // -1 is also a valid nice value, so only an errno cleared beforehand tells it from a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return (nice == -1 && errno != 0) ? 0 : nice;
}

// Linux keeps the nice value per thread, so passing the thread's id leaves the process's other
// threads unchanged.
bool SetCurrentThreadNice(int nice) noexcept {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
}

}  // namespace paddleball::sockets
