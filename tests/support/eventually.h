// Waiting, bounded, for something another thread or process brings about:
// a test that would otherwise hang on a broken server fails instead.
#ifndef PADDLEBALL_TESTS_SUPPORT_EVENTUALLY_H_
#define PADDLEBALL_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace paddleball::testing_support {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

// Whether `done` held within `limit`; it is asked every 5 ms.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_EVENTUALLY_H_
