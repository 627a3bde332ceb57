// Thin wrappers around the operating system's calls for sockets (and the
// thread priority the service host sets). Each turns a failed call into the
// program's own failure (base/failure.h); no other file of net/ looks at
// errno. Interrupted calls (EINTR) are repeated.
#ifndef PADDLEBALL_NET_SOCKETS_OPS_H_
#define PADDLEBALL_NET_SOCKETS_OPS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace paddleball::sockets {

// A new blocking TCP socket of `family` (AF_INET or AF_INET6), closed on
// exec. Throws SocketFailure.
int CreateTcpSocket(int family);

// Whether the machine's network stack offers IPv6: an IPv6 TCP socket can
// be created. Never fails.
bool Ipv6Available();

// Switches SO_REUSEADDR on or off. Throws SocketFailure.
void SetReuseAddress(int fd, bool on);

// Makes an IPv6 socket take IPv6 peers only (IPV6_V6ONLY). Throws
// SocketFailure.
void SetIpv6Only(int fd);

// Puts the socket into non-blocking mode. Throws SocketFailure.
void SetNonBlocking(int fd);

// Binds the socket to the numeric address `ip` of `family` and `port`
// (0: the kernel picks one). Throws BindFailure, whatever the cause.
void BindAddress(int fd, int family, const std::string& ip, uint16_t port);

// Listens with `backlog`. Throws BindFailure if the address is in use
// (another socket already listens on it), else SocketFailure.
void Listen(int fd, int backlog);

// The local port the socket is bound to. Throws SocketFailure.
uint16_t LocalPort(int fd);

// An address of a socket, a peer's or one a host listens on: its family
// (AF_INET or AF_INET6), the numeric address as text ("127.0.0.1", "::1",
// "0.0.0.0") and the port.
struct SocketAddress {
  int family = 0;
  std::string ip;
  uint16_t port = 0;
};

// The address of the connected socket's peer; nullopt if the system cannot
// tell (the socket is no longer connected). Never fails otherwise.
std::optional<SocketAddress> PeerAddress(int fd);

// Accepts a pending connection on a non-blocking listening socket and
// returns the new socket (blocking, closed on exec), or -1 if nothing is
// pending. Throws SocketFailure for every other error.
int Accept(int listen_fd);

// Whether an accept that failed with `code` failed for want of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), which lasts a while.
bool IsResourceShortage(int code);

// Waits at most `timeout_ms` (-1: without limit, 0: not at all) until the
// socket has something to deliver: bytes, the peer's end of stream or an
// error. Returns whether it has. Throws SocketFailure.
bool WaitReadable(int fd, int timeout_ms);

// Receives at most `size` bytes into `buffer`, waiting until something
// comes. Returns the number received; 0 means the peer's end of stream.
// Throws SocketFailure (for example ECONNRESET).
size_t Receive(int fd, char* buffer, size_t size);

// Sends at most `size` bytes with MSG_NOSIGNAL (a peer that has gone away
// is an error, never SIGPIPE), waiting until the kernel takes some.
// Returns the number taken (> 0 for size > 0). Throws SocketFailure.
size_t Send(int fd, const char* data, size_t size);

// Shuts down both directions: the peer gets an orderly end of stream, and
// a receive, send or wait blocked on the socket in another thread returns.
// Errors (a socket the peer has reset is no longer connected) are ignored.
void ShutdownBoth(int fd) noexcept;

// Takes, without waiting, at most `limit` bytes still queued for receiving
// and drops them; stops at the end of stream or at any error. Used before
// the final close, which would answer unread bytes with a reset.
void DrainReceiveQueue(int fd, size_t limit) noexcept;

// Closes the descriptor. Errors are ignored.
void Close(int fd) noexcept;

// The calling thread's nice value (0 if it cannot be read).
int CurrentThreadNice() noexcept;

// Sets the calling thread's nice value (lower is a higher priority).
// Returns false if the system refuses, for example a raise without the
// right to it.
bool SetCurrentThreadNice(int nice) noexcept;

}  // namespace paddleball::sockets

#endif  // PADDLEBALL_NET_SOCKETS_OPS_H_
