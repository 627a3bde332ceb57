// The main thread's event loop, turned by hand in a test: queued calls,
// timers, paints and the window system's events are handled while the
// test waits for what they bring about.
#ifndef PADDLEBALL_TESTS_SUPPORT_EVENT_PUMP_H_
#define PADDLEBALL_TESTS_SUPPORT_EVENT_PUMP_H_

#include <chrono>
#include <functional>

namespace paddleball::testing_support {

// Handles the events of this thread until `done` holds, for at most
// `limit`; whether `done` held at the end.
bool ProcessEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Handles the events of this thread for `duration`.
void ProcessEventsFor(std::chrono::milliseconds duration);

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_EVENT_PUMP_H_
