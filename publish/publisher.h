// Publishes the game to an MQTT broker for spectators: the newest state
// retained on "<prefix>/state" (QoS 0), and "<prefix>/online", retained,
// true while the server is connected and false once it has gone (a clean
// exit publishes it before the disconnect; otherwise the broker does, as
// the connection's will).
//
// The game's threads never wait for the broker: MarkChanged() only sets a
// flag and wakes the publisher's own thread, which owns the MQTT client and
// does all of its I/O. That thread takes the state itself, through the
// source it was given, when it is about to publish: so what it publishes is
// always the newest, and a state can never be overtaken by an older one
// that a slower thread made earlier.
//
// When: a change is published at once unless a state went out less than
// 1/60 s ago; then at that 1/60 s mark. So at most 60 states a second go
// out, each change is published within 17 ms, and the last change before a
// quiet spell is always published. While the broker does not take what was
// sent (the socket's buffer full), no new state is handed to the client
// library: at most one waits inside it, and changes meanwhile are folded
// into the one published once it has gone.
//
// The connection: to the first of the settings' URLs (the broker's nodes);
// lost or refused, to the next, round robin. Within a round the next node
// is tried at once; once every node of a round has failed, the next round
// waits a pause that doubles from 0.5 s up to 5 s, and a connection made
// brings it back to 0.5 s. An attempt that the node has not accepted
// (CONNACK) within 2 s is given up: a node of a cluster that cannot serve
// yet holds an attempt far longer, and the next node may already serve.
// On each connection `online` and the current state are published again;
// `seq` goes on counting across connections and nodes.
//
// The client library (libmosquitto) is driven the way its header documents
// for a program with its own loop: mosquitto_connect(), then the thread's
// own poll() on the client's socket and the wake-up descriptor, once a
// pass, with mosquitto_loop_read(), mosquitto_loop_write() and
// mosquitto_loop_misc(). So that a node that never answers cannot hold the
// thread (and Stop()) in that blocking connect, the thread first connects
// to the node's address itself, without blocking, and hands the node to the
// library only once it has answered; the broker sees that first connection
// open and close without a byte. Looking the host name up still blocks, as
// long as the system's resolver takes.
#ifndef PADDLEBALL_PUBLISH_PUBLISHER_H_
#define PADDLEBALL_PUBLISH_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "publish/publish_settings.h"
#include "publish/state_json.h"

namespace paddleball {

// Where the publisher's diagnostics go: the connection made, lost or
// refused and why. Lines hold no password.
class PublishDiagnosticsSink {
 public:
  enum class Level { kDebug, kInfo, kWarning };
  virtual ~PublishDiagnosticsSink() = default;
  // One whole line; called from the publisher's thread.
  virtual void Write(Level level, const std::string& line) = 0;
};

class Publisher {
 public:
  // Gives the current state; called on the publisher's thread, with no
  // lock of the publisher's held. It must not wait for the main thread.
  using StateSource = std::function<SpectatorState()>;

  // Nothing starts yet: no thread, no socket, no library set-up.
  Publisher(PublishSettings settings, StateSource source, PublishDiagnosticsSink* diagnostics);
  // Stops, if running.
  ~Publisher();

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts the publisher's thread, which loads and sets up the MQTT
  // library (libmosquitto, see mosquitto_library.h), connects and
  // publishes the state at once. Without a usable library it reports why
  // as a warning and ends, publishing nothing. Call once.
  void Start();

  // Something a spectator sees has changed. Any thread; takes no lock and
  // never waits for the broker. After Stop() it does nothing.
  void MarkChanged();

  // Publishes `online` false if connected, disconnects and ends the
  // thread: within about 200 ms whatever the broker does. MarkChanged()
  // may still be called afterwards, from any thread.
  void Stop();

  // The states handed to the broker so far (the last one's `seq`).
  uint64_t PublishedCount() const { return seq_.load(std::memory_order_relaxed); }

  // How long Stop() gives the goodbye to go out before it closes.
  static constexpr std::chrono::milliseconds kGoodbyeLimit{150};

 private:
  class Session;  // the thread's side: the MQTT client and its timing

  void Run();
  // Whether a change is waiting, clearing it.
  bool TakeChange();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  const PublishSettings settings_;
  const StateSource source_;
  PublishDiagnosticsSink* const diagnostics_;

  // Set by MarkChanged(), taken by the publisher's thread; a flag, not a
  // queue: however many changes come, the next state holds them all. The
  // first state goes out at once.
  std::atomic<bool> changed_{true};
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> seq_{0};
  const int wake_fd_;  // an eventfd that MarkChanged() and Stop() write
  bool started_ = false;
  std::thread thread_;
};

}  // namespace paddleball

#endif  // PADDLEBALL_PUBLISH_PUBLISHER_H_
