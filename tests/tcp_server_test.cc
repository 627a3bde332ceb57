// The TCP service host on real loopback sockets (IPv4 and IPv6), with small
// handlers written here: an echo handler that reads a line and writes it
// back, and a writer handler that only writes.
#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_reads.h"
#include "tests/support/raw_listener.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::DescriptorCount;
using testing_support::Eventually;
using testing_support::kPatience;
using testing_support::ListeningDescriptors;
using testing_support::RawListener;
using testing_support::TestClient;
using testing_support::ThreadCount;
using testing_support::ThreadCountSettled;
using testing_support::ThreadNiceValues;

constexpr char kBindMessage[] = "Could not bind socket. Address and port are already in use.";
// One line in, the same line out. "boom" raises an exception of the
// standard library, "int" one that is no exception class at all.
void Echo(Connection& AContext) {
  const std::string line = AContext.ReadLine();
  if (line == "boom") throw std::runtime_error("boom");
  if (line == "int") throw 42;
  AContext.WriteLine(line);
}

bool HasIpv6(const TCPServer& host) {
  return host.Bindings().size() == 2 && host.Bindings()[1].family == AF_INET6;
}

// The loopback addresses a host on the wildcard addresses is reached on.
std::vector<std::string> LoopbackHosts(const TCPServer& host) {
  std::vector<std::string> hosts{"127.0.0.1"};
  if (HasIpv6(host)) hosts.push_back("::1");
  return hosts;
}

// Whether a fresh client on `ip` gets `text` echoed.
bool EchoWorks(const std::string& ip, uint16_t port, const std::string& text) {
  TestClient client(ip, port);
  return client.connected() && client.Send(text + "\r\n") && client.ReadLine() == text;
}

enum class End { kOrderly, kReset, kTimeout };

// Reads and drops everything until the connection ends.
End ReadToEnd(int fd, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return End::kTimeout;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left)) <= 0) return End::kTimeout;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return End::kOrderly;
    if (n < 0) return End::kReset;
  }
}

// Stops `host` on another thread and waits, bounded, for the stop to
// return. A stop that never returns fails the test (and its end hangs
// until CTest's time limit).
void StopWithin(TCPServer& host, std::chrono::seconds limit) {
  auto stopped = std::async(std::launch::async, [&host] { host.SetActive(false); });
  ASSERT_EQ(stopped.wait_for(limit), std::future_status::ready) << "stop did not return";
}

class TCPServerTest : public ::testing::Test {
 protected:
  TCPServerTest() {
    host_.OnExecute = Echo;
    // ThreadSanitizer starts a thread of its own at the first thread
    // creation; one made here puts it before every count of threads.
    std::thread([] {}).join();
  }
  // Starts host_ and notes the threads running then: this one and the
  // host's listening threads. Every thread beyond them serves a connection.
  void Start() {
    host_.SetActive(true);
    threads_at_start_ = ThreadCount(getpid());
  }
  // Connections host_ serves right now: one thread each.
  size_t Served() const { return ThreadCount(getpid()) - threads_at_start_; }
  // The port host_ listens on (the kernel's pick, kept in its bindings).
  uint16_t host_port() const { return host_.Bindings()[0].port; }

  TCPServer host_;
  size_t threads_at_start_ = 0;
};

// ---------------------------------------------------------------------------
// Start, bind and restart.

struct ConflictCase {
  const char* name;
  int family;  // the family of the socket that already listens
  bool reuse;  // whether that socket has address reuse on
};

const ConflictCase kConflictCases[] = {
    {"Ipv4Listener", AF_INET, false},
    {"Ipv4ListenerWithReuse", AF_INET, true},
    {"Ipv6Listener", AF_INET6, false},
    {"Ipv6ListenerWithReuse", AF_INET6, true},
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class BindConflictTest : public TCPServerTest,
                         public ::testing::WithParamInterface<ConflictCase> {};

// A listener of the given family on a port that is also free in the other
// family. Client sockets take their ports from the same range, so without
// this check a connection of another test could hold the other family's port
// and fail the host, or the probe below, for a reason of its own.
std::unique_ptr<RawListener> ListenOnAPortFreeInBothFamilies(int family, bool reuse) {
  const int other_family = family == AF_INET ? AF_INET6 : AF_INET;
  const bool other_exists = RawListener(other_family, 0).ok();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto listener =
        std::make_unique<RawListener>(family, 0, RawListener::Options{.reuse_address = reuse});
    if (!listener->ok() || !other_exists) return listener;
    if (RawListener(other_family, listener->port()).ok()) return listener;
  }
  return nullptr;
}

TEST_P(BindConflictTest, FailsTheWholeStartAndLeavesNothingBound) {
  const ConflictCase& c = GetParam();
  const std::unique_ptr<RawListener> listener = ListenOnAPortFreeInBothFamilies(c.family, c.reuse);
  ASSERT_TRUE(listener != nullptr && listener->ok());
  const RawListener& other = *listener;
  const size_t descriptors = DescriptorCount(getpid());
  const size_t threads = ThreadCount(getpid());

  host_.DefaultPort = other.port();
  try {
    host_.SetActive(true);
    ADD_FAILURE() << "the start succeeded";
  } catch (const BindFailure& failure) {
    EXPECT_STREQ(failure.what(), kBindMessage);
  }
  EXPECT_FALSE(host_.Active());
  EXPECT_EQ(DescriptorCount(getpid()), descriptors);
  EXPECT_EQ(ThreadCountSettled(threads), threads);
  if (c.family == AF_INET6 && !HasIpv6(host_)) return;  // nothing conflicted

  // The other family's address is free again: the host's socket for it,
  // bound before the failure or never, is gone.
  const int free_family = c.family == AF_INET ? AF_INET6 : AF_INET;
  if (free_family == AF_INET6 && !HasIpv6(host_)) return;
  RawListener probe(free_family, other.port());
  EXPECT_TRUE(probe.ok()) << "a socket of the failed start is still bound";
}

INSTANTIATE_TEST_SUITE_P(Cases, BindConflictTest, ::testing::ValuesIn(kConflictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPServerTest, SecondHostOnTheSamePortFailsAndTheFirstKeepsServing) {
  host_.SetActive(true);
  TCPServer second;
  second.OnExecute = Echo;
  second.DefaultPort = host_port();
  try {
    second.SetActive(true);
    ADD_FAILURE() << "the second start succeeded";
  } catch (const BindFailure& failure) {
    EXPECT_STREQ(failure.what(), kBindMessage);
  }
  EXPECT_FALSE(second.Active());
  for (const std::string& ip : LoopbackHosts(host_)) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(EchoWorks(ip, host_port(), "still here"));
  }
}

TEST_F(TCPServerTest, FillsBindingsIpv4FirstThenIpv6OnOnePort) {
  host_.SetActive(true);
  const std::vector<sockets::SocketAddress>& bindings = host_.Bindings();
  ASSERT_GE(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].family, AF_INET);
  EXPECT_EQ(bindings[0].ip, "0.0.0.0");
  EXPECT_NE(bindings[0].port, 0);  // the port the kernel picked, echoed on below
  if (HasIpv6(host_)) {
    EXPECT_EQ(bindings[1].ip, "::");
    EXPECT_EQ(bindings[1].port, bindings[0].port);
  }
  // The same service on both loopback addresses.
  for (const std::string& ip : LoopbackHosts(host_)) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(EchoWorks(ip, host_port(), "from " + ip));
  }
}

// The kernel refuses an IPv6 wildcard bind that would take IPv4 too while
// the IPv4 one listens, which hides a missing option on most hosts; on one
// with net.ipv6.bindv6only=1 nothing would. So the option is read off the
// listening socket itself.
TEST_F(TCPServerTest, TheIpv6ListenerTakesIpv6PeersOnly) {
  host_.SetActive(true);
  if (!HasIpv6(host_)) GTEST_SKIP() << "no IPv6 on this machine";
  const std::vector<int> listeners = ListeningDescriptors(AF_INET6, host_.Bindings()[1].port);
  ASSERT_EQ(listeners.size(), 1u);
  int v6only = 0;
  socklen_t size = sizeof v6only;
  ASSERT_EQ(getsockopt(listeners[0], IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size), 0);
  EXPECT_EQ(v6only, 1);
  EXPECT_EQ(ListeningDescriptors(AF_INET, host_.Bindings()[0].port).size(), 1u);
}

TEST_F(TCPServerTest, SettingActiveToItsValueChangesNothing) {
  host_.SetActive(false);  // stopped: nothing to do
  EXPECT_FALSE(host_.Active());
  host_.SetActive(true);
  const size_t threads = ThreadCount(getpid());
  const size_t descriptors = DescriptorCount(getpid());
  const uint16_t port = host_port();
  host_.SetActive(true);  // a second bind would fail: it must not happen
  EXPECT_TRUE(host_.Active());
  EXPECT_EQ(ThreadCountSettled(threads), threads);
  EXPECT_EQ(DescriptorCount(getpid()), descriptors);
  EXPECT_EQ(host_port(), port);
  EXPECT_TRUE(EchoWorks("127.0.0.1", port, "once"));
  host_.SetActive(false);
  host_.SetActive(false);
  EXPECT_FALSE(host_.Active());
}

TEST_F(TCPServerTest, StopThenStartListensOnTheSameAddresses) {
  host_.SetActive(true);
  const uint16_t port = host_port();
  const std::vector<sockets::SocketAddress> before = host_.Bindings();
  host_.SetActive(false);
  for (const std::string& ip : LoopbackHosts(host_)) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(TestClient(ip, port).connected()) << "a stopped host accepted";
  }
  host_.SetActive(true);
  EXPECT_EQ(host_port(), port);
  ASSERT_EQ(host_.Bindings().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(host_.Bindings()[i].family, before[i].family);
    EXPECT_EQ(host_.Bindings()[i].ip, before[i].ip);
    EXPECT_EQ(host_.Bindings()[i].port, before[i].port);
  }
  for (const std::string& ip : LoopbackHosts(host_)) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(EchoWorks(ip, port, "again"));
  }
}

TEST_F(TCPServerTest, RestartRightAfterConnectionsWereClosedSucceeds) {
  host_.SetActive(true);
  const uint16_t port = host_port();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const std::string& ip : LoopbackHosts(host_)) {
    clients.push_back(std::make_unique<TestClient>(ip, port));
    ASSERT_TRUE(clients.back()->Send("hi\n"));
    ASSERT_EQ(clients.back()->ReadLine(), "hi");
  }
  // The host closes first, so its ends of the connections wait in
  // TIME_WAIT on the port.
  host_.SetActive(false);
  for (auto& client : clients) EXPECT_EQ(ReadToEnd(client->fd()), End::kOrderly);
  clients.clear();
  EXPECT_NO_THROW(host_.SetActive(true));
  EXPECT_EQ(host_port(), port);
  EXPECT_TRUE(EchoWorks("127.0.0.1", port, "back"));
}

TEST_F(TCPServerTest, FailedStartCanBeRetriedOnceThePortIsFree) {
  auto other = std::make_unique<RawListener>(AF_INET, 0);
  host_.DefaultPort = other->port();
  EXPECT_THROW(host_.SetActive(true), BindFailure);
  other.reset();
  EXPECT_NO_THROW(host_.SetActive(true));
  EXPECT_EQ(host_port(), host_.DefaultPort);
  EXPECT_TRUE(EchoWorks("127.0.0.1", host_port(), "retried"));
}

// ---------------------------------------------------------------------------
// Serving connections.

TEST_F(TCPServerTest, SendsNoGreetingAndWaitsForTheFirstLine) {
  Start();
  TestClient client("127.0.0.1", host_port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(Eventually([&] { return Served() == 1; }));
  EXPECT_TRUE(client.StaysSilent(milliseconds(300)));
  EXPECT_EQ(Served(), 1u);  // its thread waits in the read
  ASSERT_TRUE(client.Send("first\r\n"));
  EXPECT_EQ(client.ReadLine(), "first");
}

TEST_F(TCPServerTest, ServesManyClientsAtOnce) {
  constexpr int kClients = 50;
  Start();
  const std::vector<std::string> hosts = LoopbackHosts(host_);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(hosts[i % hosts.size()], host_port()));
    ASSERT_TRUE(clients.back()->connected()) << "client " << i;
  }
  // All connected at the same time, each with a thread of its own waiting.
  EXPECT_TRUE(Eventually([&] { return Served() == kClients; }));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Send("client " + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->ReadLine(), "client " + std::to_string(i));
  }
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return Served() == 0; }));
}

TEST_F(TCPServerTest, AFailureEndsOnlyItsOwnConnection) {
  Start();
  TestClient bystander("127.0.0.1", host_port());
  ASSERT_TRUE(bystander.Send("before\n"));
  ASSERT_EQ(bystander.ReadLine(), "before");
  const std::string triggers[] = {"boom\n", "int\n", std::string(Connection::kMaxLine + 1, 'x')};
  for (const std::string& trigger : triggers) {
    SCOPED_TRACE(trigger.substr(0, 8));
    TestClient failing("127.0.0.1", host_port());
    ASSERT_TRUE(failing.Send(trigger));
    EXPECT_TRUE(failing.WaitClosed());
    EXPECT_TRUE(bystander.Send("after\n"));
    EXPECT_EQ(bystander.ReadLine(), "after");
  }
  EXPECT_TRUE(host_.Active());
  EXPECT_TRUE(Eventually([&] { return Served() == 1; }));
}

TEST_F(TCPServerTest, ALineSentBeforeTheCloseIsStillHandled) {
  Start();
  TestClient client("127.0.0.1", host_port());
  ASSERT_TRUE(client.Send("last words\n"));
  ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
  EXPECT_EQ(client.ReadLine(), "last words");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return Served() == 0; }));
}

TEST_F(TCPServerTest, DiscardInputKeepsWhatPeersSendOutOfTheBuffer) {
  std::atomic<size_t> most_buffered{0};
  std::atomic<int> passes{0};
  host_.DiscardInput = true;
  host_.OnExecute = [&](Connection& AContext) {
    most_buffered = std::max(most_buffered.load(), AContext.input_buffer().ReadableBytes());
    ++passes;
    AContext.WriteLine("186;210");
  };
  Start();
  TestClient viewer("127.0.0.1", host_port());
  const std::string junk(64 * 1024, 'j');
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(viewer.Send(junk));
    ASSERT_EQ(viewer.ReadLine(), "186;210");
  }
  // The handler goes on writing as long as the viewer reads.
  EXPECT_TRUE(Eventually([&] { return passes.load() > 16; }));
  EXPECT_EQ(most_buffered.load(), 0u);
  ASSERT_EQ(shutdown(viewer.fd(), SHUT_WR), 0);
  // The viewer's close is still seen: its connection ends.
  EXPECT_TRUE(Eventually([&] { return Served() == 0; }));
}

TEST_F(TCPServerTest, HandlersComputeInTheStandardFloatingPointEnvironment) {
  std::atomic<int> rounding{-1};
  host_.OnExecute = [&](Connection& AContext) {
    rounding = std::fegetround();
    AContext.ReadLine();
  };
  // A thread inherits the floating-point control state of its creator.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  host_.SetActive(true);
  std::fesetround(FE_TONEAREST);
  TestClient client("127.0.0.1", host_port());
  ASSERT_TRUE(Eventually([&] { return rounding.load() != -1; }));
  EXPECT_EQ(rounding.load(), FE_TONEAREST);
}

TEST_F(TCPServerTest, ListeningThreadsRunRaisedAndConnectionThreadsNormal) {
  // Whether this process may raise a thread to the priority the host asks
  // for its listening threads.
  bool may_raise = false;
  std::thread([&] { may_raise = setpriority(PRIO_PROCESS, gettid(), -20) == 0; }).join();
  const int normal = getpriority(PRIO_PROCESS, gettid());

  Start();
  TestClient client("127.0.0.1", host_port());
  // An answer means the connection thread is in its handler, past the
  // point where it gives up the raised priority it was made with.
  ASSERT_TRUE(client.Send("ping\n"));
  ASSERT_EQ(client.ReadLine(), "ping");
  const size_t expected_raised = may_raise ? host_.Bindings().size() : 0u;
  // A thread that has ended (the probe above) can stay listed in /proc for
  // a moment after its join, so the counts are read until they settle.
  size_t raised = 0;
  size_t others = 0;
  Eventually([&] {
    const std::vector<int> nice = ThreadNiceValues(getpid());
    raised = std::count_if(nice.begin(), nice.end(), [&](int n) { return n < normal; });
    others = nice.size() - raised - std::count(nice.begin(), nice.end(), normal);
    return raised == expected_raised && others == 0;
  });
  EXPECT_EQ(raised, expected_raised);
  EXPECT_EQ(others, 0u) << "threads at neither the raised nor the normal priority";
}

// ---------------------------------------------------------------------------
// Stopping.

TEST_F(TCPServerTest, StopWakesAnIdleReaderAndABlockedWriterAndLeavesNothing) {
  const size_t descriptors = DescriptorCount(getpid());
  const size_t threads = ThreadCount(getpid());
  {
    TCPServer writer_host;
    writer_host.DiscardInput = true;
    const std::string big_line(8000, 'w');
    writer_host.OnExecute = [&big_line](Connection& AContext) { AContext.WriteLine(big_line); };
    writer_host.SetActive(true);
    Start();  // the threads of both hosts before any connection

    TestClient idle("127.0.0.1", host_port());
    TestClient not_reading("127.0.0.1", writer_host.Bindings()[0].port);
    ASSERT_TRUE(Eventually([&] { return Served() == 2; }));  // one per host
    // The writer fills the buffers and then waits in a send: what reaches
    // the viewer stops growing.
    int seen = -1;
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      ioctl(not_reading.fd(), FIONREAD, &queued);
      if (queued > 0 && queued == seen) return true;
      seen = queued;
      std::this_thread::sleep_for(milliseconds(200));
      return false;
    }));
    ASSERT_EQ(Served(), 2u);

    ASSERT_NO_FATAL_FAILURE(StopWithin(host_, std::chrono::seconds(20)));
    ASSERT_NO_FATAL_FAILURE(StopWithin(writer_host, std::chrono::seconds(20)));
    EXPECT_EQ(ThreadCountSettled(threads), threads);  // no thread of either host is left
    EXPECT_EQ(ReadToEnd(idle.fd()), End::kOrderly);
    EXPECT_NE(ReadToEnd(not_reading.fd()), End::kTimeout);
  }
  EXPECT_EQ(DescriptorCount(getpid()), descriptors);
  EXPECT_EQ(ThreadCountSettled(threads), threads);
}

TEST_F(TCPServerTest, StopClosesEveryConnectionAndWaitsForEveryThread) {
  const size_t descriptors = DescriptorCount(getpid());
  const size_t threads = ThreadCount(getpid());
  Start();
  {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const std::string& ip : LoopbackHosts(host_)) {
      for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TestClient>(ip, host_port()));
      }
    }
    ASSERT_TRUE(clients[0]->Send("half a li"));  // a read waiting for its LF
    ASSERT_TRUE(clients[1]->Send("whole\n"));
    ASSERT_EQ(clients[1]->ReadLine(), "whole");
    ASSERT_TRUE(Eventually([&] { return Served() == clients.size(); }));
    EXPECT_GT(ThreadCount(getpid()), threads);

    ASSERT_NO_FATAL_FAILURE(StopWithin(host_, std::chrono::seconds(20)));
    EXPECT_FALSE(host_.Active());
    EXPECT_EQ(ThreadCountSettled(threads), threads);  // no thread of the host is left
    for (auto& client : clients) EXPECT_EQ(ReadToEnd(client->fd()), End::kOrderly);
  }
  EXPECT_EQ(DescriptorCount(getpid()), descriptors);
  EXPECT_EQ(ThreadCountSettled(threads), threads);
}

TEST_F(TCPServerTest, DestroyingARunningHostStopsIt) {
  const size_t threads = ThreadCount(getpid());
  const size_t descriptors = DescriptorCount(getpid());
  {
    TCPServer host;
    host.OnExecute = Echo;
    host.SetActive(true);
    const size_t listening = ThreadCount(getpid());
    TestClient client("127.0.0.1", host.Bindings()[0].port);
    ASSERT_TRUE(Eventually([&] { return ThreadCount(getpid()) == listening + 1; }));
  }
  EXPECT_EQ(ThreadCountSettled(threads), threads);
  // Every socket of the host is closed, the listening ones included. The
  // port itself is not tried: once free, the kernel may give it to a test
  // running beside this one.
  EXPECT_EQ(DescriptorCount(getpid()), descriptors);
}

// ---------------------------------------------------------------------------
// Running out of descriptors.

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(TCPServerTest, AcceptWithoutDescriptorsWaitsInsteadOfSpinningAndRecovers) {
  constexpr int kClients = 8;
  Start();
  // The clients' sockets exist before the limit drops; connecting them
  // needs no new descriptor, accepting them does.
  int clients[kClients];
  for (int& fd : clients) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  bool connected = true;
  for (int fd : clients) {
    connected = connected && testing_support::ConnectSocket(fd, "127.0.0.1", host_port()) == 0;
  }
  // Each client sends its line at once; a host that got to accept a
  // connection would echo it.
  bool sent = true;
  for (int i = 0; i < kClients; ++i) {
    const std::string line = "late " + std::to_string(i) + "\n";
    sent = sent && send(clients[i], line.data(), line.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(line.size());
  }
  const double cpu_before = ProcessCpuSeconds();
  std::this_thread::sleep_for(milliseconds(1000));
  const double cpu_used = ProcessCpuSeconds() - cpu_before;
  size_t served_meanwhile = 0;  // clients with a reply waiting (poll needs no descriptor)
  for (int fd : clients) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0) ++served_meanwhile;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(connected);
  ASSERT_TRUE(sent);
  EXPECT_EQ(served_meanwhile, 0u) << "accept did not run out of descriptors";
  // A listening thread retrying without pause keeps a core busy (about
  // 0.6 s of the second even on a loaded machine); waiting between tries
  // costs a few milliseconds.
  EXPECT_LT(cpu_used, 0.1) << "the listening thread spins";

  // With descriptors free again every waiting client is served.
  for (int i = 0; i < kClients; ++i) {
    timeval tv{10, 0};
    setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string expected = "late " + std::to_string(i) + "\r\n";
    std::string got(expected.size(), '\0');
    EXPECT_EQ(recv(clients[i], got.data(), got.size(), MSG_WAITALL),
              static_cast<ssize_t>(expected.size()));
    EXPECT_EQ(got, expected);
    close(clients[i]);
  }
}

}  // namespace
}  // namespace paddleball
