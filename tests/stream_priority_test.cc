// The priorities the window's two services run their connections at, read
// for each thread listed in /proc/self/task: a viewer's at the lowest from
// its first line, a player's at the process's own, before the close request
// and after it.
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

#include <gtest/gtest.h>

#include "tests/support/protocol.h"
#include "tests/support/test_client.h"
#include "ui/Unit2.h"

namespace paddleball {
namespace {

using testing_support::kPlayerPort;
using testing_support::kViewerPort;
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

// The one thread that `after` has and `before` had not, or -1.
pid_t NewThread(const std::map<pid_t, int>& before, const std::map<pid_t, int>& after) {
  pid_t found = -1;
  for (const auto& [tid, nice] : after) {
    if (before.count(tid) > 0) continue;
    if (found != -1) return -1;
    found = tid;
  }
  return found;
}

// The nice value of thread `tid` of this process, or a value no thread has.
int NiceOf(pid_t tid) {
  const std::map<pid_t, int> threads = ThreadPriorities();
  const auto it = threads.find(tid);
  return it == threads.end() ? -100 : it->second;
}

// A client whose connection thread has begun its loop: a viewer has its
// first line, a player the answer to one.
struct Connected {
  std::unique_ptr<TestClient> client;
  pid_t thread = -1;  // its connection thread
};
Connected Connect(const char* host, uint16_t port) {
  Connected c;
  const std::map<pid_t, int> before = ThreadPriorities();
  c.client = std::make_unique<TestClient>(host, port);
  if (port == kPlayerPort) c.client->Send("x\n");
  if (!c.client->ReadLine()) return c;
  c.thread = NewThread(before, ThreadPriorities());
  return c;
}

TEST(StreamPriorityTest, ViewersRunAtTheLowestPriorityAndPlayersDoNot) {
  const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (normal >= kLowest) GTEST_SKIP() << "the test runs at the lowest priority itself";
  TForm2 form;
  form.Show();

  Connected viewer = Connect("127.0.0.1", kViewerPort);
  Connected player = Connect("::1", kPlayerPort);
  ASSERT_NE(viewer.thread, -1);
  ASSERT_NE(player.thread, -1);
  EXPECT_EQ(NiceOf(viewer.thread), kLowest) << "a viewer by its first line";
  EXPECT_EQ(NiceOf(player.thread), normal) << "a player by its first answer";

  // The close request changes no thread's priority: a player's thread
  // keeps its own while it is served, and so do those that come after.
  form.RequestClose("the test");
  ASSERT_TRUE(player.client->Send("x\n"));
  ASSERT_TRUE(player.client->ReadLine().has_value());
  EXPECT_EQ(NiceOf(player.thread), normal);
  Connected late_player = Connect("127.0.0.1", kPlayerPort);
  Connected late_viewer = Connect("::1", kViewerPort);
  ASSERT_NE(late_player.thread, -1);
  ASSERT_NE(late_viewer.thread, -1);
  EXPECT_EQ(NiceOf(late_player.thread), normal);
  EXPECT_EQ(NiceOf(late_viewer.thread), kLowest);
}

}  // namespace
}  // namespace paddleball
