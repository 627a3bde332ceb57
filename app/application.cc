#include "app/application.h"

#include <QMetaObject>
#include <string>

#include "app/failure_box.h"

namespace paddleball {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  std::exception_ptr failure;
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    failure = std::current_exception();
  }
  if (starting_up_) {
    if (!startup_failure_) startup_failure_ = failure;
    return false;
  }
  // The box runs an event loop of its own, in which the window is painted
  // and the game ticks on. It is shown from a call of its own, once the
  // event that failed has been dispatched: a timer whose event is still
  // being handled would not fire again in a loop nested inside it.
  const std::string message = DescribeFailure(failure).message;
  QMetaObject::invokeMethod(
      this, [message] { ShowErrorBox(message); }, Qt::QueuedConnection);
  return false;
}

void Application::RethrowStartUpFailure() {
  if (!startup_failure_) return;
  std::exception_ptr failure = startup_failure_;
  startup_failure_ = nullptr;
  std::rethrow_exception(failure);
}

}  // namespace paddleball
