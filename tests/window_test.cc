// The main window on Qt's offscreen platform, in-process: a fresh TForm2 per
// test. None of these tests shows the window through TForm2::Show(), so no
// host starts listening; the program's own start-up path is driven by
// program_test.
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "game/game_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/protocol.h"
#include "ui/Unit2.h"
#include "ui/text_label.h"
#include "ui/theme.h"

namespace paddleball {
namespace {

using Millis = std::chrono::milliseconds;
using testing_support::CommandLine;
using testing_support::ProcessEventsFor;
using testing_support::ProcessEventsUntil;

// Colours are written as 0xRRGGBB with the top byte zero. A pixel read from an image has to lose
// its alpha byte before it can equal one of these, which is what Rgb() does.
constexpr QRgb kBackground = 0xF0F0F0;
constexpr QRgb kPanelOutline = 0xCCCCCC;
constexpr QRgb kCrimson = 0xDC143C;
constexpr QRgb kGreen = 0x008000;
constexpr QRgb kLightGrey = 0xE0E0E0;
constexpr QRgb kBlack = 0x000000;
constexpr QRgb kWhite = 0xFFFFFF;
constexpr QRgb kEditFrame = 0x7A7A7A;

// An RGB32 image reports an opaque alpha, so a crimson pixel comes back as 0xFFDC143C; the mask
// leaves 0xDC143C, which compares equal to the constant.
QRgb Rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

// Counts the queued calls that reach an object.
class MetaCallCounter : public QObject {
 public:
  // Queued calls arrive as MetaCall events. Returning false lets the event go on to its receiver,
  // so counting does not change what the window does. The filter runs on the receiver's thread,
  // here the main one, so a plain int is enough.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++count;
    return false;
  }
  int count = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TForm2>();
    form_->show();  // QWidget::show: visible, but FormShow does not run
    // Lets the events that follow from showing the window be handled before a test looks at
    // geometry or pixels.
    QCoreApplication::processEvents();
  }
  void TearDown() override { form_.reset(); }

  // Renders the window and its children straight into an image, without waiting for a paint event.
  // The fixed format makes pixel reads and whole-image comparisons independent of the pixmap's own
  // format.
  QImage Grab() { return form_->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // Moves one shape, chosen by member pointer, and leaves its size, the other shapes and the
  // ball's steps as they were. Reading and writing back are two separate calls, so a change made
  // by another thread in between would be lost; use it only while no such thread runs.
  void MoveShape(Shape GameSnapshot::*shape, float x, float y) {
    GameSnapshot s = form_->game().Snapshot();
    (s.*shape).X = x;
    (s.*shape).Y = y;
    form_->game().Restore(s);
    form_->Rectangle1->update();
    form_->Rectangle2->update();
    form_->Circle1->update();
  }

  std::unique_ptr<TForm2> form_;
};

TEST_F(WindowTest, BuildsTheWindowAndItsComponentsAsDefined) {
  EXPECT_EQ(Form2, form_.get());
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Сервер"));
  EXPECT_EQ(form_->size(), QSize(363, 480));
  EXPECT_EQ(form_->Edit1->text(), QString());
  EXPECT_FALSE(form_->Edit1->hasFocus());
  EXPECT_EQ(form_->Label1->Text(), QStringLiteral("красный"));
  EXPECT_EQ(form_->Label2->Text(), QStringLiteral("зеленый"));
  // The label is pure red, whereas the paddle it belongs to is painted in kCrimson, so the two
  // must not share a constant.
  EXPECT_EQ(form_->Label1->color().rgb() & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(form_->Label2->color().rgb() & 0xFFFFFF, kGreen);
  EXPECT_FALSE(form_->IdTCPServer1->Active());
  EXPECT_FALSE(form_->IdTCPServer2->Active());

  const GameSnapshot s = form_->game().Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 232);
  EXPECT_EQ(s.Rectangle1.Y, 224);
  EXPECT_EQ(s.Rectangle2.X, 160);
  EXPECT_EQ(s.Rectangle2.Y, 272);
  EXPECT_EQ(s.Circle1.X, 176);
  EXPECT_EQ(s.Circle1.Y, 200);

  // The stacking of the window's children is the painting order.
  std::vector<QObject*> widgets;
  // children() also lists objects that are not widgets, such as Timer1, whose parent is the
  // window; they have no place in the painting order and are left out.
  for (QObject* child : form_->children()) {
    if (child->isWidgetType()) widgets.push_back(child);
  }
  const std::vector<QObject*> expected = {form_->Panel1, form_->Rectangle1, form_->Rectangle2,
                                          form_->Circle1, form_->Panel2};
  EXPECT_EQ(widgets, expected);
  EXPECT_EQ(form_->Edit1->parent(), form_->Panel1);
  EXPECT_EQ(form_->Label1->parent(), form_->Panel2);
  EXPECT_EQ(form_->Label2->parent(), form_->Panel2);
  EXPECT_EQ(form_->Timer1->parent(), form_.get());
}

// Each geometry is relative to the widget's parent, which is why the labels have Y 0 although
// their panel starts at 49. Widening by 100 stretches the panels, the field and the shape layers,
// leaves Label1 alone and shifts Label2 so that its right edge stays on the client edge: 272 + 91
// = 363 before, 372 + 91 = 463 after.
TEST_F(WindowTest, ControlsFollowTheClientWidth) {
  struct Row {
    const char* name;
    QWidget* widget;
    QRect at_start, widened;
  };
  const Row rows[] = {
      {"Panel1", form_->Panel1, {0, 0, 363, 49}, {0, 0, 463, 49}},
      {"Edit1", form_->Edit1, {0, 0, 363, 49}, {0, 0, 463, 49}},
      {"Panel2", form_->Panel2, {0, 49, 363, 40}, {0, 49, 463, 40}},
      {"Label1", form_->Label1, {0, 0, 89, 40}, {0, 0, 89, 40}},
      {"Label2", form_->Label2, {272, 0, 91, 40}, {372, 0, 91, 40}},
      {"Rectangle1 layer", form_->Rectangle1, {0, 0, 363, 480}, {0, 0, 463, 480}},
      {"Circle1 layer", form_->Circle1, {0, 0, 363, 480}, {0, 0, 463, 480}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.widget->geometry(), row.at_start);
  }
  // The outer size may include a window frame whose thickness depends on the platform, so it is
  // only bounded from below here and compared by its growth later.
  const int width_before = form_->Width();
  const int height_before = form_->Height();
  EXPECT_GE(width_before, 363);
  EXPECT_GE(height_before, 480);

  form_->resize(463, 480);
  QCoreApplication::processEvents();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.widget->geometry(), row.widened);
  }
  EXPECT_EQ(form_->Width(), width_before + 100);
  EXPECT_EQ(form_->Height(), height_before);
  // The shapes keep their places.
  const GameSnapshot s = form_->game().Snapshot();
  EXPECT_EQ(s.Rectangle1.X, 232);
  EXPECT_EQ(s.Circle1.X, 176);
}

// Nobody calls Timer1Timer here: the timer armed with the window ticks the
// game from the event loop, once a second and never sooner. (What the
// hosts are set to do shows in the program's tests: the ports they listen
// on, and a stream that keeps what viewers send out of its buffers.)
TEST_F(WindowTest, TheEventLoopTicksTheGameOnceASecond) {
  form_->game().Reset();  // FormShow's reset gives the ball its steps
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> seen;  // when each tick was seen, in ms
  GameSnapshot last = form_->game().Snapshot();
  while (seen.size() < 4) {
    // A fatal check, because without it a timer that never fires would keep the loop going for
    // ever; as it is, the test gives up after ten seconds without a tick.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          const GameSnapshot now = form_->game().Snapshot();
          return now.Circle1.X != last.Circle1.X || now.Circle1.Y != last.Circle1.Y;
        },
        Millis(10000)))
        << seen.size() << " ticks seen";
    seen.push_back(clock.elapsed());
    last = form_->game().Snapshot();
  }
  // Each tick is seen a turn of the pump late at most; a busy machine may
  // make that turn long, so the margins are wide.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i] - seen[i - 1], 800) << "tick " << i;
  }
  // Four sightings make three gaps of about 1000 ms, so roughly 3000 ms in all. The first tick is
  // not measured from the clock's start, since the timer was already running by then.
  EXPECT_LE(seen.back() - seen.front(), 4000);
}

TEST_F(WindowTest, TickBouncesOffTheOuterWidthReadAfresh) {
  // The ball's right edge reaches the outer width exactly.
  const int width = form_->Width();
  GameSnapshot s = form_->game().Snapshot();
  s.Circle1.X = static_cast<float>(width - 30);
  s.Circle1.Y = 300;
  s.dx = 10;
  s.dy = 10;
  form_->game().Restore(s);
  // The ball moves first and is tested afterwards: from width - 30 it steps to width - 20, its
  // right edge is then exactly at the width, and the step turns to -10.
  form_->Timer1Timer(form_->Timer1);  // X + 20 is not less than the width
  EXPECT_EQ(form_->game().Snapshot().dx, -10);

  form_->resize(463, 480);
  QCoreApplication::processEvents();
  // The same start as before, but the window is now 100 wider, so the right edge falls short of
  // the limit and the step stays 10. A width remembered from the first tick would turn the ball
  // here too.
  form_->game().Restore(s);
  form_->Timer1Timer(form_->Timer1);
  EXPECT_EQ(form_->game().Snapshot().dx, 10);
}

TEST_F(WindowTest, SevenTicksThroughTheWindow) {
  form_->game().Reset();
  struct Step {
    float x, y;
    const char* label1;
    const char* label2;
  };
  // The ball starts at (176, 200) and moves by 10 each way. By the painted sizes, ball 20 and
  // paddles 30, tick 4 brings its right edge to 236, past the red paddle's left edge at 232, so
  // the red count becomes 1 and X runs backwards. At tick 6 its bottom is below the green paddle's
  // top, but its left edge at 196 is still right of that paddle's end at 190; tick 7 at 186 is the
  // hit.
  const Step steps[] = {
      {186, 210, "красный", "зеленый"},
      {196, 220, "красный", "зеленый"},
      {206, 230, "красный", "зеленый"},
      {216, 240, "1", "зеленый"},
      {206, 250, "1", "зеленый"},
      {196, 260, "1", "зеленый"},
      {186, 270, "1", "1"},
  };
  int tick = 0;
  for (const Step& step : steps) {
    ++tick;
    SCOPED_TRACE("tick " + std::to_string(tick));
    // The tick is called directly and no events are handled between steps, so the window's own
    // timer cannot slip in an extra one.
    form_->Timer1Timer(form_->Timer1);
    const GameSnapshot s = form_->game().Snapshot();
    EXPECT_EQ(s.Circle1.X, step.x);
    EXPECT_EQ(s.Circle1.Y, step.y);
    EXPECT_EQ(form_->Label1->Text(), QString::fromUtf8(step.label1));
    EXPECT_EQ(form_->Label2->Text(), QString::fromUtf8(step.label2));
  }
  // Two hits have turned the step twice, from 10 to -10 and back.
  EXPECT_EQ(form_->game().Snapshot().dx, 10);
  // The ball is drawn where the game has it: centre at (196, 280).
  const QImage image = Grab();
  EXPECT_EQ(Rgb(image, 196, 280), kLightGrey);
  // This was the ball's centre before the first tick; it shows that the old picture is gone and
  // not just that a new ball was added.
  EXPECT_NE(Rgb(image, 186, 210), kLightGrey);
}

// A plain QLineEdit::setText drops the selection and moves the caret even when the text is the
// same. SetEdit1Text must therefore leave the field untouched for equal text, or a repeated
// command would disturb a user who is selecting. New text does clear the selection and puts the
// caret at 0.
TEST_F(WindowTest, Edit1SameTextLeavesCaretAndSelectionAlone) {
  form_->SetEdit1Text("1100;250");
  EXPECT_EQ(form_->Edit1->text(), QStringLiteral("1100;250"));
  EXPECT_EQ(form_->Edit1->cursorPosition(), 0);
  EXPECT_FALSE(form_->Edit1->hasSelectedText());

  form_->Edit1->setSelection(2, 3);  // caret ends at 5
  ASSERT_TRUE(form_->Edit1->hasSelectedText());
  form_->SetEdit1Text("1100;250");
  EXPECT_EQ(form_->Edit1->selectionStart(), 2);
  EXPECT_EQ(form_->Edit1->selectedText(), QStringLiteral("00;"));
  EXPECT_EQ(form_->Edit1->cursorPosition(), 5);

  form_->SetEdit1Text("2-5;0");
  EXPECT_EQ(form_->Edit1->text(), QStringLiteral("2-5;0"));
  EXPECT_EQ(form_->Edit1->cursorPosition(), 0);
  EXPECT_FALSE(form_->Edit1->hasSelectedText());
}

TEST_F(WindowTest, HandedOverLineFromAnotherThreadLandsInEdit1) {
  // The thread has finished before any event is handled, so the line has to wait inside the window
  // until the main thread's loop picks it up.
  std::thread([this] { form_->HandOverLine("1100;250"); }).join();
  EXPECT_TRUE(ProcessEventsUntil([this] { return form_->Edit1->text() == "1100;250"; }));
  EXPECT_EQ(form_->Edit1->cursorPosition(), 0);
}

TEST_F(WindowTest, BurstOfLinesPostsOneCallAndLeavesTheLast) {
  MetaCallCounter calls;
  form_->installEventFilter(&calls);
  int changes = 0;
  QObject::connect(form_->Edit1, &QLineEdit::textChanged, [&changes] { ++changes; });
  constexpr int kLines = 20000;
  // The main thread sits in join() meanwhile and handles nothing. The first line posts a call and
  // the other 19,999 must only replace the text that this call will find, which is why a single
  // call and a single change are expected below.
  std::thread([this] {
    for (int i = 1; i <= kLines; ++i) form_->HandOverLine(CommandLine('1', i, 5));
  }).join();
  const QString last = QString::fromStdString(CommandLine('1', kLines, 5));
  EXPECT_TRUE(ProcessEventsUntil([&] { return form_->Edit1->text() == last; }));
  // One more turn of the loop, so that any surplus call still in the queue is delivered and
  // counted before the check.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(changes, 1);

  // Once a pause has passed with nothing new, the next line posts again.
  ProcessEventsFor(Millis(200));
  std::thread([this] { form_->HandOverLine("next"); }).join();
  EXPECT_TRUE(ProcessEventsUntil([&] { return form_->Edit1->text() == "next"; }));
  EXPECT_EQ(calls.count, 2);
  // The counter is local to the test while the window lives until TearDown, so the filter is taken
  // off first.
  form_->removeEventFilter(&calls);
}

TEST_F(WindowTest, SteadyLinesAndRepaintsReachTheMainThreadOncePerFrame) {
  int changes = 0;
  QObject::connect(form_->Edit1, &QLineEdit::textChanged, [&changes] { ++changes; });
  QElapsedTimer clock;
  clock.start();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    for (int i = 1; !stop.load(); ++i) {
      form_->HandOverLine(CommandLine('1', i, 5));
      form_->RequestRepaint();
      // Stored after the line has been handed over, so once the thread is joined it names the last
      // line sent, the one Edit1 must end up with.
      sent.store(i);
    }
  });
  ProcessEventsFor(Millis(500));
  stop.store(true);
  feeder.join();
  const QString last = QString::fromStdString(CommandLine('1', sent.load(), 5));
  EXPECT_TRUE(ProcessEventsUntil([&] { return form_->Edit1->text() == last; }));
  const qint64 elapsed_ms = clock.elapsed();
  // Edit1 followed the feed, one change per frame at most: frames follow
  // each other by at least 16 ms, the first one excepted.
  EXPECT_GE(changes, 2);
  // A run of 500 ms, for example, allows 500 / 16 + 2 = 33 changes, however many thousand lines
  // were sent; the 2 covers the first frame and the rounding down.
  EXPECT_LE(changes, elapsed_ms / 16 + 2) << sent.load() << " lines in " << elapsed_ms << " ms";
}

TEST_F(WindowTest, RepaintRequestsCoalesceAndShowTheMovedPaddle) {
  MetaCallCounter calls;
  form_->installEventFilter(&calls);
  std::thread([this] {
    for (int i = 0; i < 1000; ++i) {
      form_->game().SetPaddle(Paddle::kGreen, Axis::kX, 300);
      form_->RequestRepaint();
    }
  }).join();
  // A single turn is enough because the thousand requests share one posted call. They were all
  // made while the main thread was waiting in join().
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.count, 1);
  form_->removeEventFilter(&calls);
  const QImage image = Grab();
  // The green paddle keeps Y 272 and its size of 30, so its middle moves from (175, 287) to (315,
  // 287).
  EXPECT_EQ(Rgb(image, 315, 287), kGreen);
  EXPECT_NE(Rgb(image, 175, 287), kGreen);
}

// The probes rely on the start positions. The red paddle at (232, 224) is 30 units each way, so
// its outline runs from column 232 to 261 and 262 is already background. The ball's centre is
// (186, 210) with radius 10, which leaves (177, 201) outside the circle though inside its box.
TEST_F(WindowTest, PaintsControlsAndShapesInTheirColours) {
  const QImage image = Grab();
  struct Probe {
    const char* what;
    int x, y;
    QRgb rgb;
    int tolerance = 0;  // per channel
  };
  const Probe probes[] = {
      {"window background", 10, 400, kBackground},
      {"edit field inside", 300, 25, kWhite},
      {"edit field frame, top", 300, 0, kEditFrame},
      {"edit field frame, left", 0, 25, kEditFrame},
      {"counter panel fill", 200, 70, kBackground},
      {"counter panel outline, top", 200, 49, kPanelOutline},
      {"counter panel outline, bottom", 200, 88, kPanelOutline},
      {"counter panel outline, left", 0, 70, kPanelOutline},
      {"red paddle fill", 247, 239, kCrimson},
      {"red paddle outline, top-left", 232, 224, kBlack},
      {"red paddle outline, bottom-right", 261, 253, kBlack},
      {"red paddle, inside its outline", 233, 225, kCrimson},
      {"outside the red paddle", 262, 239, kBackground},
      {"green paddle fill", 175, 287, kGreen},
      {"green paddle outline", 160, 280, kBlack},
      {"ball fill", 186, 210, kLightGrey},
      {"ball outline, top (curved, so nearly black)", 186, 200, kBlack, 12},
      {"beside the ball's box corner", 177, 201, kBackground},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    const QRgb seen = Rgb(image, p.x, p.y);
    // Channels are compared one by one, so that the tolerance means the same for each; a
    // difference between whole RGB values would weigh red far more than blue.
    EXPECT_NEAR(qRed(seen), qRed(p.rgb), p.tolerance) << std::hex << seen;
    EXPECT_NEAR(qGreen(seen), qGreen(p.rgb), p.tolerance) << std::hex << seen;
    EXPECT_NEAR(qBlue(seen), qBlue(p.rgb), p.tolerance) << std::hex << seen;
  }
}

TEST_F(WindowTest, LabelsShowTheirTextInTheirColoursCentred) {
  const QImage image = Grab();
  // Columns and rows of the counter band where a label's colour shows.
  auto extent = [&](int x0, int x1, auto matches) {
    // Starts as a null rectangle. Uniting it with each matching pixel grows it to the smallest box
    // around them all, and with no match it stays null.
    QRect found;
    for (int y = 49; y < 89; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (matches(image.pixel(x, y))) found |= QRect(x, y, 1, 1);
      }
    }
    return found;
  };
  // The limits are loose because smoothed glyph edges blend the label's colour with the panel
  // behind it.
  const QRect red =
      extent(0, 89, [](QRgb c) { return qRed(c) > 200 && qGreen(c) < 120 && qBlue(c) < 120; });
  const QRect green =
      extent(272, 363, [](QRgb c) { return qGreen(c) > 90 && qRed(c) < 100 && qBlue(c) < 100; });
  // Fatal, since the centre of an empty rectangle says nothing about where the text is.
  ASSERT_FALSE(red.isEmpty());
  ASSERT_FALSE(green.isEmpty());
  // Centred in the label's box (within two units either way).
  EXPECT_NEAR(red.center().x(), 44, 2);
  EXPECT_NEAR(red.center().y(), 49 + 20, 2);
  EXPECT_NEAR(green.center().x(), 272 + 45, 2);
  EXPECT_NEAR(green.center().y(), 49 + 20, 2);
  // No red text may spill into the space between the two labels.
  EXPECT_EQ(extent(89, 272, [](QRgb c) { return qRed(c) > 200 && qGreen(c) < 120; }), QRect());
}

TEST_F(WindowTest, BallIsDrawnOverAPaddleAtTheSamePlace) {
  MoveShape(&GameSnapshot::Rectangle1, 176, 200);
  QImage image = Grab();
  EXPECT_EQ(Rgb(image, 186, 210), kLightGrey);  // ball on top
  EXPECT_EQ(Rgb(image, 177, 201), kCrimson);    // the paddle's corner beside the circle

  MoveShape(&GameSnapshot::Rectangle2, 176, 200);
  image = Grab();
  EXPECT_EQ(Rgb(image, 186, 210), kLightGrey);
  EXPECT_EQ(Rgb(image, 177, 201), kGreen);  // green over red
  // The paddle covers columns 176 to 205 and rows 200 to 229, while the ball ends before (196,
  // 220), so this point shows the paddles alone; green hides the red one still lying beneath it.
  EXPECT_EQ(Rgb(image, 200, 225), kGreen);
}

TEST_F(WindowTest, PaddleInTheCounterBandIsHiddenAndOverTheEditFieldIsShown) {
  MoveShape(&GameSnapshot::Rectangle1, 120, 55);  // wholly within Y 49 to 89
  MoveShape(&GameSnapshot::Rectangle2, 200, 5);   // over the edit field
  MoveShape(&GameSnapshot::Circle1, 300, 40);     // across the edge of the band
  const QImage image = Grab();
  for (int y = 55; y < 85; ++y) {
    for (int x = 120; x < 150; ++x) {
      // The paddle fills rows 55 to 84, so every one of its 900 pixels is looked at. A fatal check
      // stops at the first wrong one instead of reporting hundreds.
      ASSERT_NE(Rgb(image, x, y), kCrimson) << x << "," << y;
      ASSERT_NE(Rgb(image, x, y), kBlack) << x << "," << y;
    }
  }
  EXPECT_EQ(Rgb(image, 215, 20), kGreen);
  EXPECT_EQ(Rgb(image, 200, 20), kBlack);       // its outline over the edit frame's inside
  // The ball at Y 40 has its centre at (310, 50). Both probes lie inside the circle, one above the
  // band's first row at 49 and one within the band.
  EXPECT_EQ(Rgb(image, 310, 45), kLightGrey);   // the ball's part above Y 49
  EXPECT_EQ(Rgb(image, 310, 52), kBackground);  // its part below is behind the panel
}

TEST_F(WindowTest, ShapesAtFractionalCoordinatesAreNotSnapped) {
  MoveShape(&GameSnapshot::Rectangle1, 232.5f, 224);
  const QImage image = Grab();
  // The outline now covers half of column 232 and half of 233.
  const QRgb half = Rgb(image, 232, 240);
  EXPECT_NE(half, kBlack);
  EXPECT_NE(half, kBackground);
  EXPECT_NE(Rgb(image, 233, 240), kBlack);
  EXPECT_EQ(Rgb(image, 240, 240), kCrimson);
}

TEST_F(WindowTest, ShapesFarOutOrInfiniteAreNotDrawnAndNeverCrashThePainter) {
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MoveShape(&GameSnapshot::Rectangle1, 5000, 5000);
  MoveShape(&GameSnapshot::Rectangle2, 5000, 5000);
  MoveShape(&GameSnapshot::Circle1, 5000, 5000);
  // The reference picture: all three shapes are moved well outside the area, and every place below
  // must give exactly the same image.
  const QImage empty_field = Grab();

  struct Place {
    const char* what;
    float x, y;
  };
  // Besides the extremes there are two exact borders: a paddle at X -30 ends just before column 0,
  // and Y 480 is the first row below a client area 480 high. Neither may leave a single pixel.
  const Place places[] = {
      {"1e30", 1e30f, 1e30f},         {"-1e30", -1e30f, -1e30f},    {"largest", big, big},
      {"lowest", -big, -big},         {"+inf", inf, inf},           {"-inf", -inf, -inf},
      {"inf, 200", inf, 200},         {"-inf, 200", -inf, 200},     {"NaN", nan, nan},
      {"left of the area", -30, 200}, {"below the area", 100, 480}, {"2^24", 16777216.f, 0},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    MoveShape(&GameSnapshot::Rectangle1, p.x, p.y);
    MoveShape(&GameSnapshot::Rectangle2, p.x, p.y);
    MoveShape(&GameSnapshot::Circle1, p.x, p.y);
    EXPECT_EQ(Grab(), empty_field);
  }
}

TEST_F(WindowTest, HugePaddleReachingIntoTheAreaIsClippedNotLost) {
  GameSnapshot s = form_->game().Snapshot();
  // The paddle runs from -1e30 to 2e30, so its side outlines are far away and both edge columns
  // show the fill. Only the row at 300 is outline. Dropping a shape because its corner is far out
  // would lose this one.
  s.Rectangle1 = {-1e30f, 300, 3e30f, 30};  // spans the whole width
  form_->game().Restore(s);
  form_->Rectangle1->update();
  const QImage image = Grab();
  EXPECT_EQ(Rgb(image, 0, 310), kCrimson);
  EXPECT_EQ(Rgb(image, 362, 310), kCrimson);
  EXPECT_EQ(Rgb(image, 100, 300), kBlack);  // its top outline
  EXPECT_EQ(Rgb(image, 100, 299), kBackground);
}

TEST_F(WindowTest, PartlyVisibleShapesAreClippedToTheClientArea) {
  // The centre lies at (0, 310), so just the right half of the ball is visible. The paddle at
  // (350, 470) likewise shows only its first 13 columns and 10 rows.
  MoveShape(&GameSnapshot::Circle1, -10, 300);
  MoveShape(&GameSnapshot::Rectangle1, 350, 470);
  const QImage image = Grab();
  EXPECT_EQ(Rgb(image, 3, 310), kLightGrey);
  EXPECT_EQ(Rgb(image, 356, 476), kCrimson);
  EXPECT_EQ(Rgb(image, 350, 470), kBlack);
}

TEST_F(WindowTest, CloseRequestKeepsTheWindowStopsTheTimerAndEndsTheLoop) {
  // Closes from inside the loop: the zero timer can fire only once exec() is running.
  QTimer::singleShot(0, form_.get(), [this] { form_->close(); });
  bool loop_ended_by_watchdog = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // If the close request failed to end the loop, exec() would never return and the whole run would
  // hang. After five seconds this ends it with status 7, which also differs from the expected 0.
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    loop_ended_by_watchdog = true;
    QCoreApplication::exit(7);
  });
  watchdog.start(5000);
  const int status = QCoreApplication::exec();
  EXPECT_FALSE(loop_ended_by_watchdog);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->Timer1->isActive());
}

// The window with a feed for spectators that is never started: what the
// window pushes is what the publisher would take.
class WindowFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set just around the constructor, which is where the window must read it to
    // own a feed. Removing it at once keeps windows built by later tests in this process without
    // one.
    setenv("PADDLEBALL_MQTT", "mqtt://127.0.0.1:1", 1);
    form_ = std::make_unique<TForm2>();
    unsetenv("PADDLEBALL_MQTT");
    ASSERT_NE(form_->feed(), nullptr);
    // Gives the ball its steps, which the tick and hit cases need in order to move it.
    form_->game().Reset();
    form_->show();
    QCoreApplication::processEvents();
  }
  void TearDown() override { form_.reset(); }

  SpectatorState Newest() const { return form_->feed()->Newest(); }

  std::unique_ptr<TForm2> form_;
};

TEST_F(WindowFeedTest, EveryChangeTheWindowShowsReachesTheFeedAsAWholeState) {
  struct Case {
    const char* what;
    std::function<void(TForm2&)> change;
    std::function<bool(const SpectatorState&)> seen;
  };
  // The cases run in this order on one window and build on each other. The first tick takes the
  // ball to (186, 210), so the hit case places the red paddle at (196, 220), where the second tick
  // brings it. Moving or adding a case that ticks changes these numbers.
  const Case cases[] = {
      {"a tick", [](TForm2& f) { f.Timer1Timer(f.Timer1); },
       [](const SpectatorState& s) { return s.ball.X == 186 && s.ball.Y == 210; }},
      {"a move on a connection thread",
       [](TForm2& f) {
         std::thread([&f] {
           f.game().SetPaddle(Paddle::kGreen, Axis::kX, 300);
           f.RequestRepaint();
         }).join();
       },
       [](const SpectatorState& s) { return s.green.X == 300; }},
      {"a line from a connection thread",
       [](TForm2& f) { std::thread([&f] { f.HandOverLine("1100;250"); }).join(); },
       [](const SpectatorState& s) { return s.line == "1100;250"; }},
      {"text typed into Edit1", [](TForm2& f) { f.Edit1->setText(QStringLiteral("typed ж")); },
       [](const SpectatorState& s) { return s.line == "typed ж"; }},
      {"a hit",
       [](TForm2& f) {
         // The red paddle where the ball's next step takes it.
         f.game().SetPaddle(Paddle::kRed, Axis::kX, 196);
         f.game().SetPaddle(Paddle::kRed, Axis::kY, 220);
         f.Timer1Timer(f.Timer1);
       },
       [](const SpectatorState& s) { return s.kr == 1 && s.ball.X == 196; }},
      {"a resize", [](TForm2& f) { f.resize(463, 480); },
       [](const SpectatorState& s) { return s.client.width == 463 && s.bounds.width >= 463; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each condition must be false beforehand, otherwise a state left by an earlier case would
    // pass for the new change.
    EXPECT_FALSE(c.seen(Newest()));
    c.change(*form_);
    // Waiting with the event loop running is needed because a change from another thread reaches
    // the feed through the main thread.
    EXPECT_TRUE(ProcessEventsUntil([&] { return c.seen(Newest()); }));
  }
  // The newest state holds every change made before it.
  const SpectatorState s = Newest();
  EXPECT_EQ(s.green.X, 300);
  EXPECT_EQ(s.red.X, 196);
  // The typed text came after the handed-over line and nothing has replaced it since; the later
  // hit and resize must carry it along.
  EXPECT_EQ(s.line, "typed ж");
  EXPECT_EQ(s.client.height, 480);
  EXPECT_GE(s.bounds.height, 480);
}

TEST(LabelLinesTest, WrapsAtWordsAndCutsWhatDoesNotFit) {
  const QFont font = ThemeFont();
  const QFontMetricsF metrics(font);
  const QSizeF box(89, 40);
  EXPECT_EQ(LabelLines(QStringLiteral("красный"), font, box),
            QStringList{QStringLiteral("красный")});
  // The largest signed 32-bit number, so even a very long hit count stays on one line and is not
  // cut.
  EXPECT_EQ(LabelLines(QStringLiteral("2147483647"), font, box),
            QStringList{QStringLiteral("2147483647")});

  const QStringList two = LabelLines(QStringLiteral("one two"), font, QSizeF(30, 40));
  // With only 30 units of width the text breaks at the space, and the space belongs to neither
  // line.
  EXPECT_EQ(two, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));

  struct Case {
    const char* what;
    QString text;
  };
  const Case cut[] = {
      {"many words", QStringLiteral("one two three four five six seven eight nine ten")},
      {"one long word", QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz")},
  };
  // Whole lines that fit the height: a spacing of 15, for instance, gives 40 / 15 = 2. The limit
  // below never drops under 1, as text is shown even in a box lower than one line.
  const int fit = static_cast<int>(box.height() / metrics.lineSpacing());
  for (const Case& c : cut) {
    SCOPED_TRACE(c.what);
    const QStringList lines = LabelLines(c.text, font, box);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(lines.size(), std::max(fit, 1));
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
    // The width is measured with the ellipsis included, so making room for it is part of the cut.
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), box.width());
  }
}

// Off Windows the system is no Windows before 10, so the look is the
// Windows 10 one: the window is painted in it (see the colours above and
// the focused field below), and each older theme would look different.
TEST(ThemeTest, EverySystemButOldWindowsGetsTheWindowsTenTheme) {
  const Theme& current = CurrentTheme();
  const Theme ten = ThemeValues(ThemeKind::kWindows10);
  EXPECT_EQ(current.window, ten.window);
  EXPECT_EQ(current.panel_fill, ten.panel_fill);
  EXPECT_EQ(current.panel_outline, ten.panel_outline);
  EXPECT_EQ(current.edit_inside, ten.edit_inside);
  EXPECT_EQ(current.edit_frame, ten.edit_frame);
  EXPECT_EQ(current.edit_frame_focused, ten.edit_frame_focused);
  EXPECT_EQ(current.selection, ten.selection);
  EXPECT_EQ(current.edit_frame_radius, ten.edit_frame_radius);
  for (ThemeKind older : {ThemeKind::kWindows8, ThemeKind::kWindows7}) {
    const Theme other = ThemeValues(older);
    // One differing colour is enough. Without this, the comparison above would also pass if every
    // kind returned the same values.
    EXPECT_TRUE(other.window != ten.window || other.panel_outline != ten.panel_outline ||
                other.edit_frame_focused != ten.edit_frame_focused);
  }
}

// Pixels of Edit1's inside whose colour is the selection's, drawn over the
// field's inside (within 2 of it on each channel).
int SelectionPixels(const QImage& image, const QRect& field) {
  const Theme& theme = CurrentTheme();
  const double alpha = theme.selection.alphaF();
  // Ordinary blending of one channel: with an alpha of 0.4, 0 over 255 gives 153. The result stays
  // fractional, which is one reason for the tolerance in the comparison.
  auto blend = [&](int over, int under) { return over * alpha + under * (1 - alpha); };
  const double want[] = {blend(theme.selection.red(), theme.edit_inside.red()),
                         blend(theme.selection.green(), theme.edit_inside.green()),
                         blend(theme.selection.blue(), theme.edit_inside.blue())};
  int n = 0;
  // Skips two pixels on every side to keep the frame out of the count. QRect::bottom() is the last
  // row itself, so for rows 0 to 48 the loop covers 2 to 46.
  for (int y = field.top() + 2; y < field.bottom() - 1; ++y) {
    for (int x = field.left() + 2; x < field.right() - 1; ++x) {
      const QRgb c = image.pixel(x, y);
      if (std::abs(qRed(c) - want[0]) <= 2 && std::abs(qGreen(c) - want[1]) <= 2 &&
          std::abs(qBlue(c) - want[2]) <= 2) {
        ++n;
      }
    }
  }
  return n;
}

// sendEvent delivers at once and does not take ownership, so the events can live on the stack and
// their effect is there on return. The text is what an edit field inserts; the key code alone
// types nothing.
void PressKey(QWidget* target, int key, const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &release);
}

TEST_F(WindowTest, TabFocusesEdit1AndTheNextCommandLineReplacesWhatWasTyped) {
  form_->activateWindow();
  // Keyboard focus is only reported in the active window, so activation has to be complete before
  // Tab is sent.
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->isActiveWindow(); }));
  ASSERT_FALSE(form_->Edit1->hasFocus());
  EXPECT_EQ(Rgb(Grab(), 300, 0), kEditFrame);

  PressKey(form_.get(), Qt::Key_Tab);
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->Edit1->hasFocus(); }));
  // The focused field is framed in the theme's blue.
  EXPECT_EQ(Rgb(Grab(), 300, 0), CurrentTheme().edit_frame_focused.rgb() & 0xFFFFFF);
  // Makes the previous check meaningful: if both frame colours were equal, it would pass without
  // any focus drawing.
  EXPECT_NE(CurrentTheme().edit_frame_focused.rgb() & 0xFFFFFF, kEditFrame);

  for (const char c : std::string("typed")) PressKey(form_->Edit1, Qt::Key_unknown, QString(c));
  EXPECT_EQ(form_->Edit1->text(), QStringLiteral("typed"));
  // The geometry is relative to Panel1, which sits at (0, 0), so it can be used directly as
  // coordinates in the grabbed window.
  const QRect field = form_->Edit1->geometry();
  // No pixel of the unselected field may already look like the selection, so those counted after
  // selectAll() come from it.
  EXPECT_EQ(SelectionPixels(Grab(), field), 0);
  form_->Edit1->selectAll();
  EXPECT_GT(SelectionPixels(Grab(), field), 20) << "no selection colour under the text";

  std::thread([this] { form_->HandOverLine("1100;250"); }).join();
  EXPECT_TRUE(ProcessEventsUntil([this] { return form_->Edit1->text() == "1100;250"; }))
      << form_->Edit1->text().toStdString();
  // A command line wins over what the user typed and selected, but must not take the keyboard
  // focus away.
  EXPECT_FALSE(form_->Edit1->hasSelectedText());
  EXPECT_TRUE(form_->Edit1->hasFocus());
}

}  // namespace
}  // namespace paddleball
