/*
 * Builds a listening socket step by step and reports failure through ok_, which turns true only
 * when both bind and listen succeed; Accept then blocks until a connection arrives.
 */
#include "tests/support/raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace paddleball::testing_support {

RawListener::RawListener(int family, uint16_t port, Options options) {
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  if (options.reuse_address) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(options.loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    length = sizeof *in;
  } else {
    // This has to come before the bind: a wildcard IPv6 socket that is not IPv6-only would also
    // claim the port for IPv4.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = options.loopback_only ? in6addr_loopback : in6addr_any;
    length = sizeof *in6;
  }
  ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(fd_, options.backlog) == 0;
  // getsockname takes length as the buffer's capacity and overwrites it, so it is reset to the
  // full storage. With port 0 the kernel's choice is known only from this call.
  length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) close(fd_);
}

int RawListener::Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace paddleball::testing_support
