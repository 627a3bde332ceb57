#include "net/tcp_server.h"

#include <sys/socket.h>

#include <chrono>
#include <iterator>

#include "base/failure.h"
#include "base/float_env.h"
#include "net/sockets_ops.h"

namespace paddleball {
namespace {

// A listening thread waits at most this long for a connection attempt
// before it joins the connection threads that have ended since it last
// looked, so that a quiet host still frees them. The stop needs no such
// wait: it wakes the listening thread by shutting its socket down.
constexpr int kListenWaitMs = 250;
// After an accept failed for want of descriptors or memory, the listening
// thread waits this long before it tries again, rather than spinning on the
// attempt that stays pending.
constexpr auto kShortageWait = std::chrono::milliseconds(100);
// A stopping host looks this often whether its connection threads have
// ended.
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
// The nice value asked for the listening threads: the highest priority.
constexpr int kRaisedNice = -20;
// The nice value of connection threads where the host is set to the lowest
// priority. A thread lowers its own priority: that needs no privilege.
constexpr int kLowestNice = 19;

}  // namespace

TCPServer::TCPServer() = default;

TCPServer::~TCPServer() {
  if (active_) Stop();
}

bool TCPServer::Active() const { return active_; }

void TCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Start();
  } else {
    Stop();
  }
}

const std::vector<sockets::SocketAddress>& TCPServer::Bindings() const { return bindings_; }

void TCPServer::Start() {
  if (bindings_.empty()) {
    bindings_.push_back(sockets::SocketAddress{AF_INET, "0.0.0.0", DefaultPort});
    if (sockets::Ipv6Available())
      bindings_.push_back(sockets::SocketAddress{AF_INET6, "::", DefaultPort});
  }

  // Bind every address before anything listens: a failure at either leaves
  // nothing bound. A binding with port 0 takes the port the kernel gave the
  // first socket, so that all listen on the same number.
  std::vector<int> fds;
  uint16_t port = 0;
  try {
    for (const sockets::SocketAddress& binding : bindings_) {
      const int fd = sockets::CreateTcpSocket(binding.family);
      fds.push_back(fd);
      sockets::SetReuseAddress(fd, true);
      if (binding.family == AF_INET6) sockets::SetIpv6Only(fd);
      sockets::SetNonBlocking(fd);
      sockets::BindAddress(fd, binding.family, binding.ip, binding.port != 0 ? binding.port : port);
      if (port == 0) port = sockets::LocalPort(fd);
    }
    for (int fd : fds) sockets::Listen(fd, kListenBacklog);
  } catch (...) {
    for (int fd : fds) sockets::Close(fd);
    throw;
  }

  handler_ = OnExecute;
  discard_input_ = DiscardInput;
  diagnostics_ = Diagnostics;
  service_name_ = ServiceName;
  connection_nice_ = LowestPriority ? kLowestNice : sockets::CurrentThreadNice();
  stopping_.store(false);
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    closing_connections_.store(false);
  }
  for (int fd : fds) listeners_.push_back(Listener{fd, std::thread()});
  active_ = true;
  try {
    for (Listener& listener : listeners_) {
      listener.thread = std::thread(&TCPServer::ListenLoop, this, listener.fd);
    }
  } catch (...) {
    Stop();  // a listening thread could not be made: undo the start
    throw;
  }
  for (sockets::SocketAddress& binding : bindings_) {
    if (binding.port == 0) binding.port = port;
  }
  ReportHostStarted(diagnostics_, service_name_, bindings_);
}

void TCPServer::Stop() {
  active_ = false;

  // The listening threads end; then their sockets are closed, which refuses
  // further attempts, those still queued included.
  stopping_.store(true);
  for (Listener& listener : listeners_) {
    sockets::ShutdownBoth(listener.fd);  // wakes its wait at once
    if (listener.thread.joinable()) listener.thread.join();
    sockets::Close(listener.fd);
  }
  listeners_.clear();

  // Closing a connection wakes its thread if it waits in a read or write.
  // The closed connections leave the list here, in one go, so that the
  // threads they wake end without taking its lock; a connection is released
  // by whichever of its thread and this stop lets go of it last.
  ConnectionList closed;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    closing_connections_.store(true);
    for (const std::shared_ptr<Connection>& connection : connections_) connection->Close();
    closed.swap(connections_);
  }
  closed.clear();

  for (;;) {
    bool any_running = false;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
        it->stop.store(true);
        if (!it->ended.load(std::memory_order_acquire)) any_running = true;
      }
    }
    JoinFinishedThreads();
    if (!any_running) break;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

void TCPServer::JoinFinishedThreads() {
  ThreadList finished;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (ended_unjoined_.load(std::memory_order_acquire) > 0) {
      for (auto it = threads_.begin(); it != threads_.end();) {
        const auto next = std::next(it);
        if (it->ended.load(std::memory_order_acquire)) {
          finished.splice(finished.end(), threads_, it);
        }
        it = next;
      }
      ended_unjoined_.fetch_sub(finished.size(), std::memory_order_relaxed);
    }
  }
  // A thread marked ended has nothing left but to return: each join is
  // short, and no ending thread waits for another.
  for (ConnectionThread& ended : finished) ended.thread.join();
}

void TCPServer::ListenLoop(int listen_fd) {
  UseStandardFloatingPoint();
  sockets::SetCurrentThreadNice(kRaisedNice);  // if refused, normal serves
  while (!stopping_.load()) {
    JoinFinishedThreads();
    try {
      if (!sockets::WaitReadable(listen_fd, kListenWaitMs) || stopping_.load()) continue;
      const int fd = sockets::Accept(listen_fd);
      if (fd >= 0) StartConnection(fd);
    } catch (const SocketFailure& failure) {
      const bool shortage = sockets::IsResourceShortage(failure.code());
      ReportAcceptFailed(diagnostics_, service_name_, failure,
                         shortage ? kShortageWait : std::chrono::milliseconds(0));
      if (shortage) std::this_thread::sleep_for(kShortageWait);
    } catch (...) {
      // Nothing is reported; the next attempt is served as usual.
    }
  }
}

void TCPServer::StartConnection(int fd) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(fd);
  } catch (...) {
    sockets::Close(fd);
    throw;
  }
  connection->set_discard_input(discard_input_);

  std::lock_guard<std::mutex> lock(threads_mutex_);
  threads_.emplace_back();
  const ThreadList::iterator self = std::prev(threads_.end());
  try {
    self->thread = std::thread(&TCPServer::ConnectionLoop, this, connection, self);
  } catch (...) {
    // No thread: the half-made connection is closed and released.
    threads_.erase(self);
    connection->Close();
  }
}

void TCPServer::ConnectionLoop(std::shared_ptr<Connection> connection, ThreadList::iterator self) {
  UseStandardFloatingPoint();
  // The thread was made by a listening thread, whose raised priority it
  // has inherited.
  sockets::SetCurrentThreadNice(connection_nice_);

  ConnectionList::iterator entry;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // Once a stop has closed the listed connections, a late thread must not
    // begin its loop: nothing would wake it.
    if (!closing_connections_) {
      connections_.push_back(connection);
      entry = std::prev(connections_.end());
      listed = true;
    }
  }
  if (listed) {
    const bool reporting = Reporting(diagnostics_);
    std::string peer;
    if (reporting) {
      peer = PeerText(connection->fd());
      ReportConnectionAccepted(diagnostics_, service_name_, peer);
    }
    std::exception_ptr failure;
    try {
      while (!self->stop.load()) {
        handler_(*connection);
        if (!connection->Connected()) break;
      }
    } catch (...) {
      // Every failure ends this connection alone, reported only to the
      // diagnostics.
      if (reporting) failure = std::current_exception();
    }
    if (reporting) {
      ReportConnectionEnded(diagnostics_, service_name_, peer, failure, stopping_.load());
    }
    // Once a stop has begun, the list is the stop's: it has taken every
    // entry off already.
    if (!closing_connections_.load()) {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (!closing_connections_.load()) connections_.erase(entry);
    }
  }
  connection->Close();
  connection.reset();  // the last reference, unless a stop still holds one

  // Leaving the thread list: from here on the entry may be taken off and
  // the thread joined at any moment.
  ended_unjoined_.fetch_add(1, std::memory_order_relaxed);
  self->ended.store(true, std::memory_order_release);
}

}  // namespace paddleball
