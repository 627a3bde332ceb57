// What the connection threads leave for the main thread: the newest
// command line for Edit1 and whether the paddles need a repaint.
//
// Any thread hands over and never waits for the main thread. At most one
// line waits: a newer one replaces it. The main thread takes what waits in
// frames: the first hand-over after a quiet spell posts one call (through
// the `post` it was given); after a frame that took something, the main
// thread takes again after a pause of its own, and hand-overs meanwhile
// wait for that without posting. So the main thread does at most about one
// frame's work per pause however fast players send, and nothing at all
// while nobody sends.
#ifndef PADDLEBALL_UI_HAND_OVER_H_
#define PADDLEBALL_UI_HAND_OVER_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace paddleball {

class HandOver {
 public:
  // What waited for the main thread.
  struct Frame {
    std::optional<std::string> line;  // the newest line handed over
    bool repaint = false;             // a paddle has moved

    bool empty() const { return !line && !repaint; }
  };

  // `post` asks the main thread to call Take() soon; it is called on the
  // handing thread, with no lock held, and must not wait.
  explicit HandOver(std::function<void()> post);

  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Any thread.
  void Line(std::string line);
  void Repaint();

  // Main thread: what waits, leaving nothing. An empty frame ends the
  // frames: the next hand-over posts again. After one that is not empty,
  // the caller calls Take() again after its pause.
  Frame Take();

 private:
  // Marks a frame due; whether this call has to post it. With mu_ held.
  bool ScheduleLocked();

  const std::function<void()> post_;
  std::mutex mu_;
  Frame waiting_;           // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_: a call is posted or a pause runs
};

}  // namespace paddleball

#endif  // PADDLEBALL_UI_HAND_OVER_H_
