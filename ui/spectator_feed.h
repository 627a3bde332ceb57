// The feed for spectators: the publisher (publish/publisher.h) and the one
// state it publishes next.
//
// The main thread owns everything a spectator sees: it makes a whole state
// whenever a tick, a move, a hit, a line or a resize changes it and pushes
// it here. The feed keeps one state, the newest: a push replaces the one
// waiting under a short lock and wakes the publisher, whose thread takes
// the newest when it is about to publish. Pushes never wait for the broker
// and never queue: however fast they come, the feed holds one state.
#ifndef PADDLEBALL_UI_SPECTATOR_FEED_H_
#define PADDLEBALL_UI_SPECTATOR_FEED_H_

#include <memory>
#include <mutex>

#include "base/diagnostics_sink.h"
#include "publish/publish_settings.h"
#include "publish/publisher.h"
#include "publish/state_json.h"

namespace paddleball {

class SpectatorFeed {
 public:
  // The feed this process's environment asks for (publish_settings.h):
  // null when it asks for none, and null after a warning to `diagnostics`
  // that says why when its settings cannot be used.
  static std::unique_ptr<SpectatorFeed> FromEnvironment(DiagnosticsSink* diagnostics);

  // Nothing is published until Start().
  SpectatorFeed(PublishSettings settings, DiagnosticsSink* diagnostics);
  // Stops the publisher first (see Stop()).
  ~SpectatorFeed() = default;

  SpectatorFeed(const SpectatorFeed&) = delete;
  SpectatorFeed& operator=(const SpectatorFeed&) = delete;

  // Starts publishing, beginning with the newest state pushed so far.
  void Start() { publisher_.Start(); }

  // The state now, in place of the one waiting. Any thread; the lock is
  // held for a swap, and the replaced state is freed after it.
  void Push(SpectatorState state);

  // The newest state pushed: what the publisher takes. Any thread.
  SpectatorState Newest() const;

  // Publishes `online` false and stops, within the publisher's limit.
  // Pushes afterwards are kept and never published.
  void Stop() { publisher_.Stop(); }

  const Publisher& publisher() const { return publisher_; }

 private:
  mutable std::mutex mu_;
  SpectatorState newest_;  // guarded by mu_
  Publisher publisher_;    // last: its thread reads newest_ until it stops
};

}  // namespace paddleball

#endif  // PADDLEBALL_UI_SPECTATOR_FEED_H_
