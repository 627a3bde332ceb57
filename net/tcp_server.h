// A TCP service host: listens on a port (IPv4 and, where the machine has
// it, IPv6), runs every accepted connection on a thread of its own that
// calls the handler again and again, and starts and stops on request.
//
// Threads: one listening thread per listening socket, at raised priority
// where the system allows it (normal otherwise); one connection thread per
// accepted connection, at normal priority (or the lowest, nice 19, where
// the host is set so), which calls OnExecute and then the
// connected check, with no pause, until the check answers false, the
// handler or the check raises (every exception is swallowed and ends that
// connection alone; only the diagnostics, when on, are told why), or the
// host stops. No lock of the host is held while a handler runs. Nothing is
// sent on connect; there is no connection limit.
//
// Listening sockets: backlog 15; the IPv6 one takes IPv6 peers only.
// SO_REUSEADDR is on, so that a restart is not refused while connections of
// the previous run sit in TIME_WAIT; binding still fails while another
// socket listens on the port.
#ifndef PADDLEBALL_NET_TCP_SERVER_H_
#define PADDLEBALL_NET_TCP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/diagnostics.h"
#include "net/sockets_ops.h"

namespace paddleball {

class TCPServer {
 public:
  using ExecuteHandler = std::function<void(Connection& AContext)>;

  static constexpr int kListenBacklog = 15;

  TCPServer();
  ~TCPServer();  // stops the host if it still runs

  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Settings, made before the first start (a start takes a copy).
  uint16_t DefaultPort = 0;   // 0 picks a free port (for tests)
  ExecuteHandler OnExecute;   // one pass of a connection's loop
  bool DiscardInput = false;  // the handler never reads: drop what peers send
  // Connection threads run at the lowest priority (nice 19) from their first
  // pass: for a service whose passes never wait for a peer, so that its
  // threads take only the time other threads leave.
  bool LowestPriority = false;
  // Diagnostics: where the host reports its start, its connections and
  // failed accepts (none when null; the sink must outlive the host), and
  // the service's name that begins each line. Whether a connection is
  // reported is decided once, when its thread begins.
  DiagnosticsSink* Diagnostics = nullptr;
  std::string ServiceName;

  bool Active() const;
  // true starts the host (throws BindFailure or SocketFailure, leaving it
  // stopped with nothing bound); false stops it: closes the listening
  // sockets, closes every connection (waking a thread blocked in a read or
  // write on it) and returns once every thread of the host has ended,
  // however long that takes. Setting the current value does nothing.
  // Main thread only.
  void SetActive(bool active);

  // The listening addresses: the IPv4 wildcard, then the IPv6 wildcard
  // where the machine has IPv6. Filled on the first start with DefaultPort
  // and kept; with DefaultPort 0 the first successful start records the
  // port the kernel picked, so that later starts use the same one.
  const std::vector<sockets::SocketAddress>& Bindings() const;

 private:
  struct Listener {
    int fd = -1;
    std::thread thread;
  };
  struct ConnectionThread {
    std::thread thread;
    std::atomic<bool> stop{false};   // leave the loop after the current pass
    std::atomic<bool> ended{false};  // the thread's last act: it may be joined
  };
  using ThreadList = std::list<ConnectionThread>;
  using ConnectionList = std::list<std::shared_ptr<Connection>>;

  void Start();
  void Stop();
  void ListenLoop(int listen_fd);
  // Makes the connection and its thread for an accepted socket.
  void StartConnection(int fd);
  void ConnectionLoop(std::shared_ptr<Connection> connection, ThreadList::iterator self);
  // Takes the connection threads that have ended off the thread list and
  // joins them.
  void JoinFinishedThreads();

  bool active_ = false;
  std::vector<sockets::SocketAddress> bindings_;
  std::vector<Listener> listeners_;

  // Copies of the settings, read by the threads of the running host.
  ExecuteHandler handler_;
  bool discard_input_ = false;
  DiagnosticsSink* diagnostics_ = nullptr;
  std::string service_name_;
  int connection_nice_ = 0;  // the priority connection threads run at

  std::atomic<bool> stopping_{false};  // listening threads end

  // Ending threads take no lock of the host once a stop has begun, since
  // a stop wakes every thread at once and they would all queue on one
  // lock behind busy stream threads. The stop empties the connection list
  // itself, and a thread leaves the thread list by marking its entry ended,
  // which whoever joins it (a listening thread, or the stop) takes off.
  std::mutex connections_mutex_;
  ConnectionList connections_;  // in the order they registered
  // The stop has closed and emptied the list: no newcomers, and ending
  // threads leave it alone. Written under connections_mutex_.
  std::atomic<bool> closing_connections_{false};

  std::mutex threads_mutex_;
  ThreadList threads_;  // not yet joined; those with `ended` unset still run
  // Entries marked ended and not yet taken off: skips the scan while none.
  std::atomic<size_t> ended_unjoined_{0};
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_TCP_SERVER_H_
