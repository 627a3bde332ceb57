// The program's application object, in this process on the offscreen
// platform: what becomes of a failure raised while the program starts and
// of one raised while its event loop runs.
#include "app/application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace paddleball {
namespace {

// An object whose every event raises a failure.
class Thrower : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw Failure("raised while starting");
    return QObject::event(event);
  }
};

// The application object of the program, in this process, on the offscreen
// platform. One at a time; each test makes its own.
std::unique_ptr<Application> MakeApplication() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "application_test";
  static char* argv[] = {name, nullptr};
  return std::make_unique<Application>(argc, argv);
}

TEST(ApplicationTest, FailureWhileStartingIsKeptForTheStartUpCode) {
  std::unique_ptr<Application> app = MakeApplication();
  Thrower thrower;
  QEvent event(QEvent::User);
  EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
  try {
    app->RethrowStartUpFailure();
    ADD_FAILURE() << "the failure was not kept";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "raised while starting");
  }
  app->RethrowStartUpFailure();  // raised once only: this returns
}

TEST(ApplicationTest, FailureWhileTheLoopRunsIsShownInTheErrorBoxAndTheLoopGoesOn) {
  std::unique_ptr<Application> app = MakeApplication();
  app->EndStartUp();
  QWidget window;
  window.show();

  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] {
    if (++ticks == 3) throw Failure("Something went wrong");
  });
  ticker.start();

  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  int ticks_when_shown = -1, ticks_when_dismissed = -1;
  QTimer inspector;
  inspector.setInterval(20);
  QObject::connect(&inspector, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && ticks_when_shown < 0) {
      ticks_when_shown = ticks;
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
    }
    // Dismissed once the game's ticks have gone on underneath it for a while.
    if (box != nullptr && ticks >= ticks_when_shown + 5) {
      ticks_when_dismissed = ticks;
      box->button(QMessageBox::Ok)->click();
    }
    if (box == nullptr && ticks_when_dismissed >= 0 && ticks >= ticks_when_dismissed + 5) {
      QCoreApplication::exit(0);
    }
  });
  inspector.start();
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });

  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(title, QStringLiteral("Error"));
  EXPECT_EQ(text, QStringLiteral("Something went wrong."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_GE(ticks_when_shown, 3);
  EXPECT_GE(ticks_when_dismissed, ticks_when_shown + 5);
}

}  // namespace
}  // namespace paddleball
