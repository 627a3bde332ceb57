// The priorities the window's two services run their connections at, read
// for each thread listed in /proc/self/task as players and viewers connect:
// a viewer's thread at the lowest, a player's at the process's own.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_client.h"
#include "ui/Unit2.h"

namespace paddleball {
namespace {

using testing_support::TestClient;

constexpr int kLowest = 19;

// The nice value of each thread of this process, by thread id.
std::map<pid_t, int> ThreadPriorities() {
  std::map<pid_t, int> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    pid_t tid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc()) continue;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) threads[tid] = nice;
  }
  closedir(dir);
  return threads;
}

// The nice values of the threads that `after` has and `before` had not.
std::vector<int> NewThreads(const std::map<pid_t, int>& before, const std::map<pid_t, int>& after) {
  std::vector<int> nice;
  for (const auto& [tid, value] : after) {
    if (before.count(tid) == 0) nice.push_back(value);
  }
  return nice;
}

TEST(StreamPriorityTest, AViewersThreadRunsAtTheLowestPriorityAndAPlayersDoesNot) {
  const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (normal >= kLowest) GTEST_SKIP() << "the test runs at the lowest priority itself";
  TForm2 form;
  form.Show();

  // Each connection's thread has set its priority before its first line
  // goes out; the new thread is then the only one the process has gained.
  struct Case {
    const char* what;
    const char* host;
    uint16_t port;
    int nice;
  } cases[] = {{"viewer", "127.0.0.1", 12345, kLowest},
               {"player", "127.0.0.1", 12340, normal},
               {"viewer on ::1", "::1", 12345, kLowest},
               {"player on ::1", "::1", 12340, normal}};
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<pid_t, int> before = ThreadPriorities();
    clients.push_back(std::make_unique<TestClient>(c.host, c.port));
    TestClient& client = *clients.back();
    ASSERT_TRUE(client.connected());
    if (c.port == 12340) {
      ASSERT_TRUE(client.Send("x\n"));
    }
    ASSERT_TRUE(client.ReadLine().has_value());
    EXPECT_EQ(NewThreads(before, ThreadPriorities()), std::vector<int>{c.nice});
  }
}

}  // namespace
}  // namespace paddleball
