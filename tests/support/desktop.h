// A display of the test's own: Xvfb on a free display number, with openbox
// as the window manager, and the X tools (xdotool, wmctrl, xwininfo, xprop)
// that drive it the way a person would.
#ifndef PADDLEBALL_TESTS_SUPPORT_DESKTOP_H_
#define PADDLEBALL_TESTS_SUPPORT_DESKTOP_H_

#include <sys/types.h>

#include <QImage>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sanitizer_build.h"

// On a real display Qt starts threads of its own (the xcb event reader, the
// accessibility bridge's D-Bus connection) that hand data to the main thread
// through Qt, libxcb and glib, none of them built with ThreadSanitizer: it
// reports those hand-overs, each run in other places. The tests on a display
// run in the plain and AddressSanitizer builds; the program's own threads
// are checked under ThreadSanitizer by the offscreen tests.
#define SKIP_ON_A_DISPLAY_UNDER_TSAN()                 \
  if (::paddleball::testing_support::kThreadSanitizer) \
  GTEST_SKIP() << "a real display under ThreadSanitizer reports Qt's own threads"

namespace paddleball::testing_support {

class Desktop {
 public:
  using Millis = std::chrono::milliseconds;

  // Starts Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH) and openbox
  // on it, trying twice; ready() tells whether both came up, and a failed
  // try says why on standard error. Both end with this object, and with the
  // test process however that ends.
  explicit Desktop(const std::string& screen = "1280x1024x24");
  ~Desktop();

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Whether the display accepts clients and the window manager answers.
  bool ready() const { return ready_; }

  // The environment a client of this display needs (DISPLAY).
  Environment Env() const;

  // Runs an X tool against this display; its status and output.
  CommandResult Tool(const std::vector<std::string>& argv) const;

  // The id of the first visible window whose name matches `regex`, waiting
  // up to `timeout`; nothing when none shows.
  std::optional<std::string> FindWindow(const std::string& regex,
                                        Millis timeout = Millis(20000)) const;

  // The whole screen as an image, taken by a Qt client of this display in
  // a child process and also saved as `path`; a null image on failure. Only
  // from a process without a Qt application object of its own: the child
  // makes one.
  QImage Screenshot(const std::string& path) const;

 private:
  // One try: what failed, or nothing once openbox answers.
  std::string Start(const std::string& screen);
  // Ends openbox and Xvfb, if running.
  void Stop();

  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string display_;
  bool ready_ = false;
};

// A window's client area: its place on screen and its size, in physical
// pixels.
struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// The client area of window `id`, from xwininfo.
std::optional<WindowBox> ClientBox(const Desktop& desktop, const std::string& id);

// What the window manager's frame adds on each side of window `id`: left,
// right, top, bottom (_NET_FRAME_EXTENTS); empty until it has said.
std::vector<int> FrameExtents(const Desktop& desktop, const std::string& id);

// The environment that puts a Qt program on `desktop` (the xcb platform),
// with `extra` on top.
Environment OnDisplay(const Desktop& desktop, const Environment& extra = {});

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_DESKTOP_H_
