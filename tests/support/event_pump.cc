#include "tests/support/event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

namespace paddleball::testing_support {

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // A breath between turns: events from another thread or process come
    // in meanwhile, and the pump does not take a core to itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void ProcessEventsFor(std::chrono::milliseconds duration) {
  ProcessEventsUntil([] { return false; }, duration);
}

}  // namespace paddleball::testing_support
