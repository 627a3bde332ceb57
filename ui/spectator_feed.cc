/*
 * Hands the latest state from the pushing thread to the publisher's: a push stores it under the
 * mutex, and the publisher calls back for a copy.
 */
#include "ui/spectator_feed.h"

#include <utility>

namespace paddleball {

std::unique_ptr<SpectatorFeed> SpectatorFeed::FromEnvironment(DiagnosticsSink* diagnostics) {
  PublishSettingsRead read = PublishSettingsFromEnvironment();
  if (!read.warning.empty() && diagnostics != nullptr) {
    diagnostics->Write(DiagnosticsSink::Level::kWarning, read.warning);
  }
  if (!read.settings) return nullptr;
  return std::make_unique<SpectatorFeed>(std::move(*read.settings), diagnostics);
}

SpectatorFeed::SpectatorFeed(PublishSettings settings, DiagnosticsSink* diagnostics)
    : publisher_(
          std::move(settings), [this] { return Newest(); }, diagnostics) {}

void SpectatorFeed::Push(SpectatorState state) {
  {
    std::lock_guard lock(mu_);
    std::swap(newest_, state);
  }
  // Called after the store and outside the lock, so a publisher woken at once finds the new state
  // and mu_ free.
  publisher_.MarkChanged();
}

SpectatorState SpectatorFeed::Newest() const {
  std::lock_guard lock(mu_);
  return newest_;
}

}  // namespace paddleball
