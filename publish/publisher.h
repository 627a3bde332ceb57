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
// quiet spell is always published. The client subscribes to the state
// topic itself, so the broker passes each state back once it has done with
// it; until the last state is back, or while the broker does not take what
// was sent (the socket's buffer full), no new state is handed to the
// client library: at most one is on its way, and changes meanwhile are
// folded into the one published once it has arrived. So a broker that
// reads ahead of its work (nats-server stores each retained state in
// JetStream before it passes it on) never holds a queue of old states for
// spectators. A broker that refuses the subscription leaves only the
// socket's rule. A state not back within 5 s is waited for no longer;
// after three such in a row the connection's states wait for no echo at
// all, with a warning.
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
// open and close without a byte. Looking a host name up still blocks, here
// and in the library's connect, and Stop() waits for it: as long as the
// system's resolver takes (none for an address given as numbers).
#ifndef PADDLEBALL_PUBLISH_PUBLISHER_H_
#define PADDLEBALL_PUBLISH_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/diagnostics_sink.h"
#include "publish/publish_settings.h"
#include "publish/state_json.h"

namespace paddleball {

// Where the publisher's diagnostics go: the connection made, lost or
// refused, to which node (its URL without the password) and why, each
// line at its level, written from the publisher's thread.
using PublishDiagnosticsSink = DiagnosticsSink;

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
