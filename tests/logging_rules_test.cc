// The program's diagnostics, against the built program ($PADDLEBALL_BINARY)
// on the fixed ports 12340 and 12345: one session of clients whose
// connections end in the ways a client writer needs to tell apart, and a
// player that puts a paddle in the ball's way, run under several logging
// rules, with the program's standard error read after it has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_path.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using testing_support::kPlayerPort;
using testing_support::kViewerPort;
using testing_support::LocalPort;
using testing_support::RedPaddleInTheBallsWayTurnsIt;
using testing_support::ServerProcess;
using testing_support::TestClient;
using Millis = std::chrono::milliseconds;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Waits until the file has one of `wanted` as a whole line.
bool WaitForLine(const std::string& path, const std::vector<std::string>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + Millis(5000);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = ReadLines(path);
    for (const std::string& line : wanted) {
      if (HasLine(lines, line)) return true;
    }
    std::this_thread::sleep_for(Millis(20));
  }
  return false;
}

// A client whose connection ends in one particular way.
struct ClientCase {
  const char* name;
  const char* host;
  uint16_t port;
  const char* service;
  std::string sends;                 // bytes sent once connected
  bool reads_a_line;                 // waits for one line from the server first
  bool server_ends_it;               // the server ends the connection (else the client does)
  std::vector<std::string> reasons;  // the end's reason as the line gives it (one of)
};

std::vector<ClientCase> ClientCases() {
  return {
      {"a bad number",
       "127.0.0.1",
       kPlayerPort,
       "paddle control",
       "1x1;5\r\n",
       true,
       true,
       {"'x1' is not a valid floating point value"}},
      {"a line of 16385 bytes",
       "127.0.0.1",
       kPlayerPort,
       "paddle control",
       std::string(16385, '7') + "\n",
       false,
       true,
       {"line too long (more than 16384 bytes before the LF)"}},
      {"a player that closes",
       "127.0.0.1",
       kPlayerPort,
       "paddle control",
       "1100;100\r\n",
       true,
       false,
       {"the peer closed"}},
      // A viewer that closes while the stream is sending: the server sees
      // the end of stream, or the reset its unread lines bring.
      {"a viewer on ::1",
       "::1",
       kViewerPort,
       "ball position",
       "",
       true,
       false,
       {"the peer closed", "Socket Error # 104: Connection reset by peer.",
        "Socket Error # 32: Broken pipe."}},
  };
}

std::string PeerText(const ClientCase& c, uint16_t port) {
  const std::string host = c.host;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// The logging rules of a session and which categories they switch on.
struct Session {
  const char* name;
  const char* rules;  // QT_LOGGING_RULES; "" is none
  bool net;
  bool app;
  bool game;
};

void PrintTo(const Session& session, std::ostream* out) { *out << session.name; }

class LoggingRulesTest : public ::testing::TestWithParam<Session> {};

TEST_P(LoggingRulesTest, EachLineAppearsOnlyWhenTheRulesSwitchItsCategoryOn) {
  const Session& session = GetParam();
  const std::string error_file = testing_support::UniqueTempPath("diagnostics_test_err");
  // Per client, the lines paddleball.net gives: its accept, and its end
  // (one of the reasons).
  struct ClientLines {
    const char* name;
    std::string accepted;
    std::vector<std::string> ended;
  };
  std::vector<ClientLines> expected;
  {
    ServerProcess server(ServerProcess::OpenFiles{0},
                         {{"QT_LOGGING_RULES", session.rules}, {"QT_MESSAGE_PATTERN", ""}},
                         error_file);
    ASSERT_TRUE(server.WaitReady());

    for (const ClientCase& c : ClientCases()) {
      SCOPED_TRACE(c.name);
      ClientLines& mine = expected.emplace_back(ClientLines{c.name, {}, {}});
      {
        TestClient client(c.host, c.port);
        ASSERT_TRUE(client.connected());
        const std::string peer =
            std::string(c.service) + ": connection from " + PeerText(c, LocalPort(client.fd()));
        mine.accepted = "paddleball.net: " + peer + " accepted";
        for (const std::string& reason : c.reasons) {
          mine.ended.push_back("paddleball.net: " + peer + " ended: " + reason);
        }
        if (!c.sends.empty()) {
          ASSERT_TRUE(client.Send(c.sends));
        }
        if (c.reads_a_line) {
          ASSERT_TRUE(client.ReadLine());
        }
        if (c.server_ends_it) {
          EXPECT_TRUE(client.WaitClosed());
        }
      }
      // The end is seen before the next client, so that the stop at the
      // end is not taken for it.
      if (session.net) {
        EXPECT_TRUE(WaitForLine(error_file, mine.ended));
      }
    }
    ASSERT_TRUE(RedPaddleInTheBallsWayTurnsIt());
    ASSERT_EQ(server.Close(), 0);
  }
  const std::vector<std::string> lines = ReadLines(error_file);
  std::filesystem::remove(error_file);

  // Each diagnostic line is whole: the category begins it, nothing before.
  for (const std::string& line : lines) {
    const size_t at = line.find("paddleball.");
    if (at != std::string::npos) {
      EXPECT_EQ(at, 0u) << line;
    }
  }

  for (const ClientLines& client : expected) {
    SCOPED_TRACE(client.name);
    EXPECT_EQ(HasLine(lines, client.accepted), session.net) << client.accepted;
    bool ended = false;
    for (const std::string& line : client.ended) ended = ended || HasLine(lines, line);
    EXPECT_EQ(ended, session.net) << client.ended.front();
  }

  const std::vector<std::string> net_lines = {
      "paddleball.net: paddle control: listening on 0.0.0.0:12340 and [::]:12340",
      "paddleball.net: ball position: listening on 0.0.0.0:12345 and [::]:12345"};
  for (const std::string& line : net_lines) EXPECT_EQ(HasLine(lines, line), session.net) << line;

  const std::vector<std::string> app_prefixes = {
      "paddleball.app: start-up: decimal separator \".\", descriptor limit ",
      "paddleball.app: close request (SIGTERM): the game stops, the program ends",
      "paddleball.app: paddle control: stopped in ", "paddleball.app: ball position: stopped in "};
  for (const std::string& prefix : app_prefixes) {
    EXPECT_EQ(HasLineStartingWith(lines, prefix), session.app) << prefix;
  }

  EXPECT_EQ(HasLine(lines, "paddleball.game: red paddle hit: kr 1, zel 0"), session.game);

  if (!session.net && !session.app && !session.game) {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("paddleball."), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LoggingRulesTest,
    ::testing::Values(Session{"Every", "paddleball.*.debug=true", true, true, true},
                      Session{"NetOnly", "paddleball.net.debug=true", true, false, false},
                      Session{"AppOnly", "paddleball.app.debug=true", false, true, false},
                      Session{"None", "", false, false, false}),
    [](const ::testing::TestParamInfo<Session>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace paddleball
