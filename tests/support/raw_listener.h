// A listening TCP socket of a test's own, made with the plain socket calls:
// a port held against the program under test, a conflict for a host to
// meet, or the far end of a loopback pair.
#ifndef PADDLEBALL_TESTS_SUPPORT_RAW_LISTENER_H_
#define PADDLEBALL_TESTS_SUPPORT_RAW_LISTENER_H_

#include <cstdint>

namespace paddleball::testing_support {

class RawListener {
 public:
  struct Options {
    bool reuse_address = false;  // SO_REUSEADDR before the bind
    bool loopback_only = false;  // 127.0.0.1 or ::1 instead of the wildcard
    int backlog = 1;
  };

  // Listens on `family` (AF_INET or AF_INET6; the IPv6 socket IPv6-only)
  // and `port` (0: one the kernel picks). ok() tells whether that worked.
  // The descriptor is close-on-exec, so a child program never holds it.
  RawListener(int family, uint16_t port, Options options);
  RawListener(int family, uint16_t port) : RawListener(family, port, Options{}) {}
  ~RawListener();  // closes the socket

  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }  // the bound port
  int fd() const { return fd_; }

  // Accepts one connection: the new descriptor, or -1.
  int Accept();

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_RAW_LISTENER_H_
