#include "ui/hand_over.h"

#include <utility>

namespace paddleball {

HandOver::HandOver(std::function<void()> post) : post_(std::move(post)) {}

void HandOver::Line(std::string line) {
  std::optional<std::string> replaced;  // freed after the lock is let go
  bool post;
  {
    std::lock_guard lock(mu_);
    replaced.swap(waiting_.line);
    waiting_.line.emplace(std::move(line));
    post = ScheduleLocked();
  }
  if (post) post_();
}

void HandOver::Repaint() {
  bool post;
  {
    std::lock_guard lock(mu_);
    waiting_.repaint = true;
    post = ScheduleLocked();
  }
  if (post) post_();
}

HandOver::Frame HandOver::Take() {
  std::lock_guard lock(mu_);
  Frame frame = std::exchange(waiting_, Frame{});
  // Nothing came since the last frame: the next hand-over posts again.
  if (frame.empty()) scheduled_ = false;
  return frame;
}

bool HandOver::ScheduleLocked() { return !std::exchange(scheduled_, true); }

}  // namespace paddleball
