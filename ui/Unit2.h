// Unit2: the server's main window `TForm2` and its one instance `Form2`.
//
// The window owns every component: the two panels with the edit field and
// the counter labels, the three shapes of the game, the game timer and the
// two TCP service hosts, and it binds their events to the program's five
// handlers. It also owns the game state that the shapes show, and, when
// the environment asks for it, the feed for spectators, to which it pushes
// what it shows whenever that changes.
//
// Painting order, from the bottom up: the window's background, Panel1 with
// Edit1, Rectangle1, Rectangle2, Circle1, Panel2 with the labels. Each shape
// is a transparent layer over the whole client area, so that the stacking
// of the window's children (their creation order) is that order.
#ifndef PADDLEBALL_UI_UNIT2_H_
#define PADDLEBALL_UI_UNIT2_H_

#include <QLineEdit>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "game/game_state.h"
#include "net/connection.h"
#include "net/tcp_server.h"
#include "service/services.h"
#include "ui/hand_over.h"
#include "ui/panel.h"
#include "ui/shape_view.h"
#include "ui/spectator_feed.h"
#include "ui/text_label.h"
#include "ui/theme.h"

class TForm2 : public QWidget {
  Q_OBJECT

 public:
  // Builds the window, hidden, with its eleven components in their
  // definition order; `Form2` refers to it from the first moment. Arms
  // Timer1 (1000 ms). The hosts are made but stay stopped.
  explicit TForm2(QWidget* parent = nullptr);
  // The exit sequence: FormDestroy, then the window is hidden and destroyed
  // with its components. Main thread only.
  ~TForm2() override;

  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;

  // The components, in the window's declaration order. All are owned by the
  // window; the widgets are its children.
  paddleball::Panel* Panel1;
  std::unique_ptr<paddleball::TCPServer> IdTCPServer1;  // paddle control, 12340
  QLineEdit* Edit1;
  paddleball::ShapeView* Rectangle1;                    // the red paddle
  paddleball::ShapeView* Rectangle2;                    // the green paddle
  QTimer* Timer1;                                       // the game tick
  paddleball::ShapeView* Circle1;                       // the ball
  std::unique_ptr<paddleball::TCPServer> IdTCPServer2;  // ball position, 12345
  paddleball::Panel* Panel2;
  paddleball::TextLabel* Label1;  // red counter
  paddleball::TextLabel* Label2;  // green counter

  // The handlers. FormShow: starts IdTCPServer1, then IdTCPServer2, then
  // resets the game; a host that fails to start throws and leaves the later
  // steps undone. FormDestroy: stops IdTCPServer1, then IdTCPServer2, each
  // returning once all its threads have ended. Timer1Timer: one game tick.
  // The two Execute handlers run on connection threads: one pass of the
  // paddle-control service and of the ball-position stream.
  void FormShow(QObject* Sender);
  void FormDestroy(QObject* Sender);
  void IdTCPServer1Execute(paddleball::Connection& AContext);
  void Timer1Timer(QObject* Sender);
  void IdTCPServer2Execute(paddleball::Connection& AContext);

  // Shows the window the way the program does: makes it visible at the
  // place the window system picks, runs FormShow, then activates it with
  // no control focused. Exceptions from FormShow propagate.
  void Show();

  // The outer size: the whole window with frame and title bar, in logical
  // units, rounded up; never less than the client size. Left unchanged
  // while the window is minimised. Main thread only.
  int Width() const;
  int Height() const;

  // Sets Edit1's text: nothing happens when it equals the text shown;
  // otherwise the text is replaced, the caret goes to the start and nothing
  // is selected. Main thread only.
  void SetEdit1Text(const QString& text);

  // Hands a received command line over to the main thread for Edit1. Any
  // thread; never waits for the main thread. At most one line waits: a
  // newer one replaces it, so Edit1 shows the last line handed over. A line
  // still waiting when the exit sequence begins is dropped: the exit
  // sequence runs no event loop, and the call posted to show the line is
  // bound to the window and goes with it.
  void HandOverLine(std::string line);

  // Asks the main thread to repaint the paddles. Any thread; never waits;
  // requests made before the repaint coalesce into one.
  void RequestRepaint();

  // The close request (close button, system menu, Alt+F4, the window
  // manager, or `origin` such as "SIGTERM"): stops Timer1 and queues a call
  // that ends the event loop with QCoreApplication::exit(0). The window
  // stays on screen. Main thread only.
  void RequestClose(const char* origin = "the window");

  // The game that the shapes show.
  paddleball::GameState& game() { return game_; }

  // The feed for spectators, made with the window when PADDLEBALL_MQTT asks
  // for it (and can be used), else null. It starts publishing once the
  // window is shown and stops first thing in the exit sequence.
  paddleball::SpectatorFeed* feed() { return feed_.get(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // The window's own settings (caption, background, size, focus) and the
  // hand-over of lines and repaints from the connection threads.
  void SetUpWindow(const paddleball::Theme& theme);
  // IdTCPServer1 and IdTCPServer2, made and set up, not started.
  void MakeHosts();
  // The feed, when asked for, fed with Edit1's text.
  void MakeFeed();
  void LayOut();
  // One frame of what the connection threads handed over (see HandOver).
  void ApplyFrame();
  // The outer size, measured now, as spectators get it.
  void MeasureFeedBounds();
  // The state as the window shows it, to the feed; main thread.
  void PushFeedState();
  // The main thread changed what the feed shows (a tick, a resize, Edit1's
  // text): pushed now, or with the next frame while frames run.
  void FeedChanged();

  paddleball::GameState game_;
  paddleball::CommandSink sink_;

  // Lines and repaints from the connection threads; frame_timer_ is the
  // pause after a frame that applied something.
  paddleball::HandOver hand_over_;
  QTimer* frame_timer_ = nullptr;
  bool close_requested_ = false;

  // What the main thread has of the spectators' state besides the game:
  // Edit1's text as UTF-8 and the outer size last measured (at a tick, a
  // resize or the show). Main thread only.
  std::unique_ptr<paddleball::SpectatorFeed> feed_;
  std::string feed_line_;
  paddleball::Size feed_bounds_;
  bool feed_waits_for_frame_ = false;  // a change for the next frame's push

  // The outer size last measured while not minimised.
  mutable int outer_width_ = 0;
  mutable int outer_height_ = 0;
};

// The one main window; set when the window object is made, cleared when it
// is destroyed.
extern TForm2* Form2;

#endif  // PADDLEBALL_UI_UNIT2_H_
