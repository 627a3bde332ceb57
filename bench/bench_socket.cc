/*
 * Opens listening and connecting TCP sockets on the loopback address, and sends on and closes
 * them. A descriptor returned belongs to the caller; when a step fails, the socket opened so far
 * is closed here and -1 is returned.
 */
#include "bench/bench_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace paddleball::bench {

namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int ListenLoopback(uint16_t port, int backlog, uint16_t* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  socklen_t length = sizeof address;
  // With port 0 the kernel chooses the port during binding, so getsockname must refill `address`
  // before its port is read below.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port, int receive_buffer, int max_segment) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Both options must precede connect, because the handshake announces the segment size and a
  // window scale that depends on the receive buffer.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (max_segment > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
  }
  const sockaddr_in address = LoopbackAddress(port);
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has gone could raise SIGPIPE and end the process instead
    // of giving an error return.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a partial send the loop continues with the rest: if 4 of 9 bytes were taken, 5 remain.
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void CloseSocket(int fd) {
  if (fd < 0) return;
  // Unlike close alone, this ends the stream even while another descriptor refers to the same
  // socket.
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace paddleball::bench
