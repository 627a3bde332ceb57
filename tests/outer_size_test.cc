// The window's outer size (its bounds with the window manager's frame) on a
// real display, Xvfb with openbox, in this process: it follows what the
// window manager does to the window.
#include <QSize>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "tests/support/desktop.h"
#include "tests/support/event_pump.h"
#include "ui/Unit2.h"

namespace paddleball {
namespace {

using Millis = std::chrono::milliseconds;
using testing_support::ClientBox;
using testing_support::Desktop;
using testing_support::FrameExtents;
using testing_support::ProcessEventsFor;
using testing_support::ProcessEventsUntil;
using testing_support::WindowBox;

// Two readings of the outer size are compared: the form's own Width() and Height(), and a sum
// built from what the desktop reports. Each step changes the window from outside, then pumps
// events until the form has caught up, because the form lives on this thread.
TEST(OuterSizeTest, FollowsResizeMaximiseAndRestoreAndStaysWhileMinimised) {
  constexpr Millis kPatience(10000);  // for the window manager's answers
  SKIP_ON_A_DISPLAY_UNDER_TSAN();
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  // Both variables have to be set before Application is built, as Qt chooses its platform and
  // display at that point.
  setenv("DISPLAY", desktop.Env().at("DISPLAY").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Static because Qt's application object keeps referring to argc and argv after its constructor
  // returns.
  static int argc = 1;
  static char name[] = "outer_size_test";
  static char* argv[] = {name, nullptr};
  Application app(argc, argv);
  app.EndStartUp();
  TForm2 form;
  form.show();  // without FormShow: no host starts
  const std::string id = std::to_string(form.winId());

  // What the window manager says its frame adds, and the client's size.
  auto expected = [&] {
    const std::vector<int> f = FrameExtents(desktop, id);
    const std::optional<WindowBox> c = ClientBox(desktop, id);
    // QSize() is -1 by -1, which no real outer size equals, so a failed reading keeps the waits
    // below polling.
    if (f.size() != 4 || !c) return QSize();
    // The extents come as left, right, top, bottom: the first pair widens the client box, the
    // second heightens it.
    return QSize(c->width + f[0] + f[1], c->height + f[2] + f[3]);
  };
  auto outer = [&] { return QSize(form.Width(), form.Height()); };

  ASSERT_TRUE(ProcessEventsUntil([&] { return FrameExtents(desktop, id).size() == 4; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == expected(); }, kPatience))
      << outer().width() << "x" << outer().height() << " against " << expected().width() << "x"
      << expected().height();
  const QSize at_start = outer();
  EXPECT_GT(at_start.width(), 363);
  EXPECT_GT(at_start.height(), 480);
  std::cout << "outer size at start: " << at_start.width() << " x " << at_start.height() << "\n";

  // The tool sets the client size: 463 is 363 + 100 at the same height, so with an unchanged frame
  // the outer size grows by exactly 100 by 0.
  ASSERT_EQ(desktop.Tool({"xdotool", "windowsize", id, "463", "480"}).status, 0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return form.width() == 463; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == at_start + QSize(100, 0); }, kPatience));

  ASSERT_EQ(
      desktop.Tool({"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"}).status,
      0);
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return form.isMaximized() && form.width() > 463; }, kPatience));
  // Compared with a fresh reading, since the maximised size depends on the screen and the frame
  // may differ from the one at start.
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == expected(); }, kPatience))
      << outer().width() << "x" << outer().height() << " against " << expected().width() << "x"
      << expected().height();
  const QSize maximised = outer();
  EXPECT_GT(maximised.width(), at_start.width() + 100);
  std::cout << "outer size maximised: " << maximised.width() << " x " << maximised.height() << "\n";

  ASSERT_EQ(
      desktop.Tool({"wmctrl", "-i", "-r", id, "-b", "remove,maximized_vert,maximized_horz"}).status,
      0);
  // Restoring returns to the 463 set before maximising, not to the initial 363.
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return !form.isMaximized() && form.width() == 463; }, kPatience));
  EXPECT_TRUE(ProcessEventsUntil([&] { return outer() == at_start + QSize(100, 0); }, kPatience));

  const QSize restored = outer();
  ASSERT_EQ(desktop.Tool({"xdotool", "windowminimize", id}).status, 0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return form.isMinimized(); }, kPatience));
  // A wait for an unchanged value would succeed at once, so events run for a while first to let a
  // late, wrong change show up.
  ProcessEventsFor(Millis(300));
  EXPECT_EQ(outer(), restored);
}

}  // namespace
}  // namespace paddleball
