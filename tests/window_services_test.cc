// The real window with its two services listening on their fixed ports,
// in-process on Qt's offscreen platform: what players and viewers do to the
// window, seen in its widgets and its game state.
#include <unistd.h>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/event_pump.h"
#include "tests/support/proc_reads.h"
#include "tests/support/protocol.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/test_client.h"
#include "ui/Unit2.h"

namespace paddleball {
namespace {

using testing_support::kCheckMemory;  // resident memory bounds: plain builds
using testing_support::kPlayerPort;
using testing_support::kViewerPort;
using testing_support::ProcessEventsUntil;
using testing_support::StatusField;
using testing_support::TestClient;
using Millis = std::chrono::milliseconds;

class WindowServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TForm2>();
    form_->Show();  // FormShow: both hosts listen, the game is reset
  }
  void TearDown() override { form_.reset(); }  // FormDestroy stops them

  // A command on its own connection; the reply, and whether the server
  // then ended the connection.
  std::pair<std::optional<std::string>, bool> Command(const std::string& line) {
    TestClient client("127.0.0.1", kPlayerPort);
    client.Send(line + "\n");
    std::optional<std::string> reply = client.ReadLine();
    client.Send("x\n");
    const bool ended = !client.ReadLine(Millis(2000));
    return {reply, ended};
  }

  std::unique_ptr<TForm2> form_;
};

TEST_F(WindowServicesTest, CommandLinesShowInEdit1AndMoveThePaddlesOnScreen) {
  struct Case {
    std::string line;
    bool ends;
  } cases[] = {{"1100;250", false}, {"2-5;0", false}, {"3100;100", false}, {"1100;abc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [reply, ended] = Command(c.line);
    EXPECT_EQ(reply, "176;200");
    EXPECT_EQ(ended, c.ends);
    // The last line handed over is "x" unless the connection ended first.
    const QString want = QString::fromStdString(c.ends ? c.line : "x");
    EXPECT_TRUE(ProcessEventsUntil([&] { return form_->Edit1->text() == want; }))
        << form_->Edit1->text().toStdString();
  }
  GameSnapshot s = form_->game().Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 100);
  EXPECT_EQ(s.Rectangle1.Y, 250);  // "1100;abc" set X again, Y stayed
  EXPECT_EQ(s.Rectangle2.X, -5);
  EXPECT_EQ(s.Rectangle2.Y, 0);
  // The shapes are drawn where the game has them: the red paddle at
  // (100, 250), the green one over the edit field's top-left corner.
  const QImage image = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(image.pixel(115, 265) & 0xFFFFFF, 0xDC143Cu);
  EXPECT_EQ(image.pixel(10, 10) & 0xFFFFFF, 0x008000u);
}

TEST_F(WindowServicesTest, FloodOfCommandsKeepsMemoryBoundedLeavesTheLastLineAndTheGameGoesOn) {
  const Point start = form_->game().BallPosition();
  const long idle_rss = StatusField(getpid(), "VmRSS");
  TestClient player("127.0.0.1", kPlayerPort);
  ASSERT_TRUE(player.connected());
  constexpr int kLines = 1'000'000;
  std::atomic<int> replies{0};
  std::thread reader([&] {
    while (replies < kLines && player.ReadLine(Millis(10000))) ++replies;
  });
  std::thread writer([&] {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "1100;250\n";
    for (int sent = 1000; sent < kLines; sent += 1000) player.Send(block);
    // The last block ends with a different line.
    block.resize(block.size() - 9);
    block += "2150;160\n";
    player.Send(block);
  });
  // The main thread keeps handling its events (ticks, hand-overs) all along.
  long peak_rss = idle_rss;
  ProcessEventsUntil(
      [&] {
        peak_rss = std::max(peak_rss, StatusField(getpid(), "VmRSS"));
        return replies == kLines;
      },
      Millis(60000));
  writer.join();
  reader.join();
  EXPECT_EQ(replies, kLines);
  // A queue of a million lines for the window would be tens of MiB.
  if (kCheckMemory) {
    EXPECT_LT(peak_rss - idle_rss, 16 * 1024) << "kB, idle " << idle_rss;
  }
  EXPECT_TRUE(ProcessEventsUntil([&] { return form_->Edit1->text() == "2150;160"; }))
      << form_->Edit1->text().toStdString();
  GameSnapshot s = form_->game().Snapshot();
  EXPECT_EQ(s.Rectangle2.X, 150);
  EXPECT_EQ(s.Rectangle2.Y, 160);
  // Ticks ran meanwhile: the flood lasts well over a second.
  EXPECT_TRUE(ProcessEventsUntil([&] {
    const Point now = form_->game().BallPosition();
    return now.X != start.X || now.Y != start.Y;
  }));
}

}  // namespace
}  // namespace paddleball
