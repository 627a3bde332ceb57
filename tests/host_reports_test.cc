// What a service host reports to its diagnostics sink, on real loopback
// sockets: its start, each connection accepted and the reason each one
// ended, and nothing at all, not one line written, while the sink is off.
#include "net/diagnostics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/number_text.h"
#include "net/tcp_server.h"
#include "tests/support/eventually.h"
#include "tests/support/protocol.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using std::chrono::milliseconds;
using testing_support::Eventually;
using testing_support::LocalPort;
using testing_support::TestClient;

// Keeps every line it is given; on or off as made.
class RecordingSink final : public DiagnosticsSink {
 public:
  explicit RecordingSink(bool on) : on_(on) {}
  bool Enabled(Level level) const override { return on_ && level == Level::kDebug; }
  void Write(Level level, const std::string& line) override {
    EXPECT_EQ(level, Level::kDebug) << line;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  const bool on_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads a coordinate per line and answers with the line; "boom" raises a
// failure of the standard library, "int" one that is no exception class.
void ReadCoordinates(Connection& AContext) {
  const std::string line = AContext.ReadLine();
  if (line == "boom") throw std::runtime_error("boom");
  if (line == "int") throw 42;
  TextToFloat(line, ".");
  AContext.WriteLine(line);
}

// A running host of ReadCoordinates that reports to a sink of its own.
struct ReportingHost {
  ReportingHost(bool on, const char* service) : sink(on) {
    host.OnExecute = ReadCoordinates;
    host.ServiceName = service;
    host.Diagnostics = &sink;
    host.SetActive(true);
  }
  // The port the host listens on (its first binding's).
  uint16_t port() const { return host.Bindings().front().port; }

  RecordingSink sink;
  TCPServer host;  // after the sink: stopped before the sink goes
};

// Ends the connection with a reset rather than an orderly close: the
// socket is closed with a zero linger time, and a fresh unconnected one
// takes its descriptor number for the client to close later.
void Reset(TestClient& client) {
  const linger abortive{1, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  dup2(spare, client.fd());
  close(spare);
}

struct EndCase {
  const char* name;
  std::string sends;   // sent once connected
  bool client_resets;  // then the client resets the connection
  bool client_closes;  // then the client closes it
  const char* reason;  // the reason the end's line gives
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const EndCase kEndCases[] = {
    {"PeerCloses", "1\r\n", false, true, "the peer closed"},
    {"PeerResets", "", true, false, "Socket Error # 104: Connection reset by peer."},
    {"LineTooLong", std::string(16385, '1') + "\n", false, false,
     "line too long (more than 16384 bytes before the LF)"},
    {"BadNumber", "1100,5\r\n", false, false, "'1100,5' is not a valid floating point value"},
    {"ControlCharactersOfThePeerAreShownAsCodes", "\x1b[2J\r\n", false, false,
     "'\\x1B[2J' is not a valid floating point value"},
    {"FailureOfTheStandardLibrary", "boom\r\n", false, false, "boom"},
    {"FailureThatIsNoException", "int\r\n", false, false, "a failure without a message"},
};

class HostReportsTest : public ::testing::TestWithParam<EndCase> {
 protected:
  ReportingHost running_{true, "paddle control"};
  RecordingSink& sink_ = running_.sink;
  TCPServer& host_ = running_.host;
};

TEST_P(HostReportsTest, ReportsTheAcceptAndTheReasonOfTheEndWithThePeersPort) {
  const EndCase& c = GetParam();
  TestClient client("127.0.0.1", running_.port());
  ASSERT_TRUE(client.connected());
  const std::string peer =
      "paddle control: connection from 127.0.0.1:" + std::to_string(LocalPort(client.fd()));
  EXPECT_TRUE(Eventually([&] { return sink_.Has(peer + " accepted"); })) << peer;
  if (!c.sends.empty()) {
    ASSERT_TRUE(client.Send(c.sends));
  }
  if (c.client_resets) {
    Reset(client);
  } else if (c.client_closes) {
    ASSERT_TRUE(client.ReadLine());
    shutdown(client.fd(), SHUT_WR);
  } else {
    EXPECT_TRUE(client.WaitClosed());  // the server ends it
  }
  const std::string ended = peer + " ended: " + c.reason;
  EXPECT_TRUE(Eventually([&] { return sink_.Has(ended); })) << ended;
  host_.SetActive(false);
  const std::vector<std::string> lines = sink_.lines();
  EXPECT_EQ(lines.size(), 3u) << "the start, the accept and the end only";
}

INSTANTIATE_TEST_SUITE_P(Ends, HostReportsTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(HostReports, StartNamesEveryAddressAndAStopEndsTheOpenConnectionsAsItsDoing) {
  ReportingHost running(true, "ball position");
  RecordingSink& sink = running.sink;
  TCPServer& host = running.host;
  const std::string port = std::to_string(running.port());
  const bool ipv6 = host.Bindings().size() == 2;
  EXPECT_TRUE(sink.Has("ball position: listening on 0.0.0.0:" + port +
                       (ipv6 ? " and [::]:" + port : std::string())));

  std::vector<std::string> hosts{"127.0.0.1"};
  if (ipv6) hosts.push_back("::1");
  std::vector<std::string> ended;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const std::string& ip : hosts) {
    clients.push_back(std::make_unique<TestClient>(ip, running.port()));
    ASSERT_TRUE(clients.back()->connected());
    const std::string shown = ip == "::1" ? "[::1]" : ip;
    const std::string line = "ball position: connection from " + shown + ":" +
                             std::to_string(LocalPort(clients.back()->fd()));
    EXPECT_TRUE(Eventually([&] { return sink.Has(line + " accepted"); })) << line;
    ended.push_back(line + " ended: the host is stopping");
  }
  host.SetActive(false);  // both clients wait in their reads
  for (const std::string& line : ended) EXPECT_TRUE(sink.Has(line)) << line;
}

TEST(HostReports, OffWritesNothingWhateverTheConnectionsDo) {
  ReportingHost running(false, "paddle control");
  TCPServer& host = running.host;
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    TestClient client("127.0.0.1", running.port());
    ASSERT_TRUE(client.connected());
    if (!c.sends.empty()) {
      ASSERT_TRUE(client.Send(c.sends));
    }
    if (c.client_resets) Reset(client);
    if (!c.client_resets && !c.client_closes) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  // One left open for the stop: it is served, so its thread is in its loop.
  TestClient idle("127.0.0.1", running.port());
  ASSERT_TRUE(idle.Send("1\r\n"));
  ASSERT_TRUE(idle.ReadLine());
  host.SetActive(false);
  EXPECT_TRUE(running.sink.lines().empty());
}

TEST(HostReports, AcceptFailureGivesTheErrnoTextAndThePause) {
  RecordingSink sink(true);
  ReportAcceptFailed(&sink, "paddle control", SocketFailure(EMFILE), milliseconds(100));
  ReportAcceptFailed(&sink, "ball position", SocketFailure(ECONNABORTED), milliseconds(0));
  const std::vector<std::string> expected = {
      "paddle control: accept failed (Socket Error # 24: Too many open files.), next attempt in "
      "100 ms",
      "ball position: accept failed (Socket Error # 103: Software caused connection abort.), next "
      "attempt at once"};
  EXPECT_EQ(sink.lines(), expected);
}

}  // namespace
}  // namespace paddleball
