#include "ui/Unit2.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QResizeEvent>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "logging/categories.h"
#include "ui/outer_frame.h"
#include "ui/theme.h"

TForm2* Form2 = nullptr;

namespace {

using paddleball::Panel;
using paddleball::ShapeKind;
using paddleball::ShapeView;
using paddleball::TCPServer;
using paddleball::TextLabel;

constexpr int kClientWidth = 363;
constexpr int kClientHeight = 480;
constexpr int kPanel1Height = 49;
constexpr int kPanel2Height = 40;
constexpr int kLabel1Width = 89;
constexpr int kLabel2Width = 91;

// Stops a host; with paddleball.app on, reports how long the stop took
// when the host was running.
void StopHost(TCPServer& host) {
  const bool report = host.Active() && lcApp().isDebugEnabled();
  const auto start = std::chrono::steady_clock::now();
  host.SetActive(false);
  if (!report) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  qCDebug(lcApp).noquote() << QStringLiteral("%1: stopped in %2 ms")
                                  .arg(QString::fromStdString(host.ServiceName))
                                  .arg(took.count());
}

}  // namespace

void TForm2::SetUpWindow(const paddleball::Theme& theme) {
  setWindowTitle(QStringLiteral("Сервер"));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, theme.window);
  setPalette(palette);
  setAutoFillBackground(true);
  // In logical units: Qt makes the native size from them. At a fractional
  // scale factor that can be a pixel short of the logical size times the
  // factor rounded up: at 1.5 the client area is 544 pixels wide, not 545
  // (Qt 6.4). Qt's public API neither takes nor gives a native size (QWindow
  // and QWidget speak whole logical units; the native geometry lives in the
  // platform plugin's QPlatformWindow, whose headers are private). Reading it
  // from the X server is done for the outer size (outer_frame.cc); setting it
  // there behind Qt's back would leave Qt with another size than the
  // window's, so the client area keeps the size Qt gives it.
  resize(kClientWidth, kClientHeight);
  // The window itself holds the focus when it is first activated, so that
  // no control in it is focused.
  setFocusPolicy(Qt::ClickFocus);
  setFocus(Qt::OtherFocusReason);

  // A frame's pause: about one frame of a 60 Hz display, and a little over
  // the publisher's 1/60 s between states, so that the state a frame pushes
  // finds the publisher free and goes out at once. At 16 ms the two paces
  // would drift against each other, and a frame's state would now and then
  // wait for most of the publisher's gap.
  frame_timer_ = new QTimer(this);
  frame_timer_->setSingleShot(true);
  frame_timer_->setInterval(17);
  frame_timer_->setTimerType(Qt::PreciseTimer);  // never sooner than that
  connect(frame_timer_, &QTimer::timeout, this, &TForm2::ApplyFrame);

  sink_.show_line = [this](const std::string& line) { HandOverLine(line); };
  sink_.paddle_moved = [this] { RequestRepaint(); };
}

void TForm2::MakeHosts() {
  IdTCPServer1 = std::make_unique<TCPServer>();
  IdTCPServer1->DefaultPort = 12340;
  IdTCPServer1->ServiceName = "paddle control";
  IdTCPServer1->Diagnostics = &paddleball::NetDiagnostics();
  IdTCPServer1->OnExecute = [this](paddleball::Connection& c) { IdTCPServer1Execute(c); };

  IdTCPServer2 = std::make_unique<TCPServer>();
  IdTCPServer2->DefaultPort = 12345;
  IdTCPServer2->ServiceName = "ball position";
  IdTCPServer2->Diagnostics = &paddleball::NetDiagnostics();
  IdTCPServer2->OnExecute = [this](paddleball::Connection& c) { IdTCPServer2Execute(c); };
  // The stream never reads what viewers send.
  IdTCPServer2->DiscardInput = true;
  // A viewer's thread writes the same line again and again without pause,
  // and one whose viewer stopped reading goes on until megabytes of kernel
  // buffer are full: at normal priority a few of them take every core, and
  // the players, the tick, the window and the stop queue behind them. At
  // the lowest priority they take only the time the others leave, which on
  // an idle server is all of it.
  IdTCPServer2->LowestPriority = true;
}

void TForm2::MakeFeed() {
  feed_ = paddleball::SpectatorFeed::FromEnvironment(&paddleball::PublishDiagnostics());
  if (!feed_) return;
  connect(Edit1, &QLineEdit::textChanged, this, [this](const QString& text) {
    feed_line_ = text.toStdString();
    FeedChanged();
  });
}

TForm2::TForm2(QWidget* parent)
    : QWidget(parent), hand_over_([this] {
        QMetaObject::invokeMethod(this, &TForm2::ApplyFrame, Qt::QueuedConnection);
      }) {
  Form2 = this;
  const paddleball::Theme& theme = paddleball::CurrentTheme();
  SetUpWindow(theme);

  // The components, in the window's definition order. Children stack in the
  // order they are made, which is the painting order.
  Panel1 = new Panel(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));

  Edit1 = new QLineEdit(Panel1);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setFont(paddleball::ThemeFont());
  Edit1->setStyleSheet(paddleball::EditStyleSheet(theme));
  Edit1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Edit1->setFocusPolicy(Qt::StrongFocus);
  // Received lines are at most 16384 bytes; the field holds them whole.
  Edit1->setMaxLength(std::numeric_limits<int>::max());

  Rectangle1 = new ShapeView(this, ShapeKind::kRectangle, theme.red_paddle,
                             [this] { return game_.Snapshot().Rectangle1; });
  Rectangle1->setObjectName(QStringLiteral("Rectangle1"));

  Rectangle2 = new ShapeView(this, ShapeKind::kRectangle, theme.green_paddle,
                             [this] { return game_.Snapshot().Rectangle2; });
  Rectangle2->setObjectName(QStringLiteral("Rectangle2"));

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });

  Circle1 = new ShapeView(this, ShapeKind::kCircle, theme.ball,
                          [this] { return game_.Snapshot().Circle1; });
  Circle1->setObjectName(QStringLiteral("Circle1"));

  Panel2 = new Panel(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));

  Label1 = new TextLabel(Panel2, theme.red_label, QStringLiteral("красный"));
  Label1->setObjectName(QStringLiteral("Label1"));

  Label2 = new TextLabel(Panel2, theme.green_label, QStringLiteral("зеленый"));
  Label2->setObjectName(QStringLiteral("Label2"));

  MakeHosts();

  LayOut();

  // Publishing for spectators, when asked for; started by Show().
  MakeFeed();

  // Every component exists: the timer's interval runs from here. Its ticks
  // are events of the main thread, so none comes before the loop runs.
  Timer1->start();
}

TForm2::~TForm2() {
  // The feed stops first, within the publisher's own limit, so that
  // spectators learn of the end before the hosts' stop, which can take
  // long. Then FormDestroy stops the hosts; once it returns no connection
  // thread is left, and the hosts go before the game state they served.
  feed_.reset();
  FormDestroy(this);
  hide();
  IdTCPServer2.reset();
  IdTCPServer1.reset();
  if (Form2 == this) Form2 = nullptr;
  // The widgets and Timer1 are children and go with the window.
}

void TForm2::FormShow(QObject* Sender) {
  (void)Sender;
  IdTCPServer1->SetActive(true);
  IdTCPServer2->SetActive(true);
  game_.Reset();
}

void TForm2::FormDestroy(QObject* Sender) {
  (void)Sender;
  StopHost(*IdTCPServer1);
  StopHost(*IdTCPServer2);
}

void TForm2::IdTCPServer1Execute(paddleball::Connection& AContext) {
  paddleball::ServeCommand(AContext, game_, sink_);
}

void TForm2::Timer1Timer(QObject* Sender) {
  (void)Sender;
  const paddleball::TickResult result = game_.Tick(Width(), Height());
  if (result.green_hit) {
    Label2->SetText(QString::fromStdString(paddleball::CounterText(result.zel)));
  }
  if (result.red_hit) {
    Label1->SetText(QString::fromStdString(paddleball::CounterText(result.kr)));
  }
  if (result.red_hit || result.green_hit) {
    qCDebug(lcGame).noquote() << QStringLiteral("%1 hit: kr %2, zel %3")
                                     .arg(result.red_hit && result.green_hit ? "both paddles"
                                          : result.red_hit                   ? "red paddle"
                                                                             : "green paddle")
                                     .arg(result.kr)
                                     .arg(result.zel);
  }
  Circle1->update();
  if (feed_) {
    MeasureFeedBounds();
    FeedChanged();
  }
}

void TForm2::IdTCPServer2Execute(paddleball::Connection& AContext) {
  paddleball::ServeBallPosition(AContext, game_);
}

void TForm2::Show() {
  show();
  FormShow(this);
  if (feed_) {
    MeasureFeedBounds();
    PushFeedState();
    feed_->Start();
  }
  // The offscreen platform has no stacking to raise the window in (and
  // says so on every call).
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) raise();
  activateWindow();
}

int TForm2::Width() const {
  if (!isMinimized()) {
    outer_width_ = std::max(paddleball::OuterSize(*this).width(), width());
  }
  return std::max(outer_width_, width());
}

int TForm2::Height() const {
  if (!isMinimized()) {
    outer_height_ = std::max(paddleball::OuterSize(*this).height(), height());
  }
  return std::max(outer_height_, height());
}

void TForm2::SetEdit1Text(const QString& text) {
  if (Edit1->text() == text) return;
  Edit1->setText(text);
  Edit1->deselect();
  Edit1->setCursorPosition(0);
}

void TForm2::HandOverLine(std::string line) { hand_over_.Line(std::move(line)); }

void TForm2::RequestRepaint() { hand_over_.Repaint(); }

void TForm2::ApplyFrame() {
  const paddleball::HandOver::Frame frame = hand_over_.Take();
  if (frame.empty()) {
    // The frames end; a change the main thread made during the last pause
    // goes out now.
    if (std::exchange(feed_waits_for_frame_, false)) PushFeedState();
    return;
  }
  // The pause runs from the frame's start: frames keep their pace however
  // long a frame's work takes.
  frame_timer_->start();
  if (frame.line) SetEdit1Text(QString::fromStdString(*frame.line));
  if (frame.repaint) {
    Rectangle1->update();
    Rectangle2->update();
  }
  feed_waits_for_frame_ = false;
  PushFeedState();
}

void TForm2::FeedChanged() {
  if (!feed_) return;
  // While frames run, the next one pushes: one pace for every push, which
  // the publisher's then matches (see SetUpWindow).
  if (frame_timer_->isActive()) {
    feed_waits_for_frame_ = true;
    return;
  }
  PushFeedState();
}

void TForm2::RequestClose(const char* origin) {
  if (close_requested_) return;
  close_requested_ = true;
  qCDebug(lcApp, "close request (%s): the game stops, the program ends", origin);
  Timer1->stop();
  // exit() rather than quit(): quit() would first ask every window to
  // close, and this one stays open until the exit sequence.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void TForm2::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayOut();
  if (feed_) {
    MeasureFeedBounds();
    FeedChanged();
  }
}

void TForm2::MeasureFeedBounds() { feed_bounds_ = {Width(), Height()}; }

void TForm2::PushFeedState() {
  if (!feed_) return;
  const paddleball::GameSnapshot game = game_.Snapshot();
  paddleball::SpectatorState state;
  state.ball = {game.Circle1.X, game.Circle1.Y};
  state.red = {game.Rectangle1.X, game.Rectangle1.Y};
  state.green = {game.Rectangle2.X, game.Rectangle2.Y};
  state.kr = game.kr;
  state.zel = game.zel;
  state.line = feed_line_;
  state.client = {width(), height()};
  state.bounds = feed_bounds_;
  feed_->Push(std::move(state));
}

void TForm2::closeEvent(QCloseEvent* event) {
  // The window is not hidden: it stays on screen until the exit sequence.
  event->ignore();
  RequestClose();
}

void TForm2::LayOut() {
  const int w = width(), h = height();
  // Panel1 and Panel2 are docked to the top, one under the other.
  Panel1->setGeometry(0, 0, w, kPanel1Height);
  Edit1->setGeometry(0, 0, w, kPanel1Height);
  Panel2->setGeometry(0, kPanel1Height, w, kPanel2Height);
  Label1->setGeometry(0, 0, kLabel1Width, kPanel2Height);
  Label2->setGeometry(w - kLabel2Width, 0, kLabel2Width, kPanel2Height);
  // The shapes' layers cover the whole client area.
  for (ShapeView* shape : {Rectangle1, Rectangle2, Circle1}) shape->setGeometry(0, 0, w, h);
}
