// A TCP service host: listens on a port (IPv4 and, where the machine has
// it, IPv6), runs every accepted connection on a thread of its own that
// calls the handler again and again, and starts and stops on request.
#ifndef PADDLEBALL_NET_TCP_SERVER_H_
#define PADDLEBALL_NET_TCP_SERVER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/connection.h"

namespace paddleball {

// One listening address.
struct Binding {
  int family = 0;      // AF_INET or AF_INET6
  std::string IP;      // "0.0.0.0" or "::"
  uint16_t Port = 0;
};

class TCPServer {
 public:
  using ExecuteHandler = std::function<void(Connection& AContext)>;

  TCPServer();
  ~TCPServer();  // stops the host if it still runs

  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Settings, made before the first start.
  uint16_t DefaultPort = 0;   // 0 picks a free port (for tests)
  ExecuteHandler OnExecute;   // one pass of a connection's loop
  bool DiscardInput = false;  // the handler never reads: drop what peers send

  bool Active() const;
  // true starts the host (throws BindFailure or SocketFailure, leaving it
  // stopped); false stops it and returns once every thread has ended.
  // Setting the current value does nothing. Main thread only.
  void SetActive(bool active);

  // The listening addresses, filled on the first start and kept.
  const std::vector<Binding>& Bindings() const;

  // The port the listening sockets are bound to (DefaultPort unless that
  // was 0). Valid while running.
  uint16_t BoundPort() const;

  // Connections whose threads are in their loop right now.
  size_t ConnectionCount() const;
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_TCP_SERVER_H_
