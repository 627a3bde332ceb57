// The line transport over a real loopback TCP connection: a raw client
// socket writes exact bytes, the Connection under test reads lines from the
// accepted end (and the other way round for writes).
#include "net/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_listener.h"
#include "tests/support/test_client.h"

namespace paddleball {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testing_support::kPatience;

void SetTimeouts(int fd) {
  // A watchdog only: a read or write that would wait for ever fails after
  // this (EAGAIN), so that a faulty transport fails a test instead of
  // hanging it. No test expects to reach it.
  timeval tv{10, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
}

// A connected pair on 127.0.0.1: `client` is the raw peer, `server_fd` the
// accepted end for the Connection under test.
struct LoopbackPair {
  int client = -1;
  int server_fd = -1;

  void Open() {
    testing_support::RawListener listener(AF_INET, 0, {.loopback_only = true});
    ASSERT_TRUE(listener.ok());
    client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(testing_support::ConnectSocket(client, "127.0.0.1", listener.port()), 0);
    server_fd = listener.Accept();
    ASSERT_GE(server_fd, 0);
    const int one = 1;  // each write of the client goes out as it is
    ASSERT_EQ(setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    SetTimeouts(client);
    SetTimeouts(server_fd);
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pair_.Open());
    connection_ = std::make_unique<Connection>(pair_.server_fd);
  }
  void TearDown() override {
    connection_.reset();
    if (pair_.client >= 0) close(pair_.client);
  }

  void SendFromPeer(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(pair_.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "errno " << errno;
      sent += static_cast<size_t>(n);
    }
  }

  void ClosePeer() {
    close(pair_.client);
    pair_.client = -1;
  }

  // Waits until `bytes` bytes are queued on the accepted end and, if
  // `end_of_stream`, the peer's FIN has arrived too.
  void AwaitArrival(size_t bytes, bool end_of_stream) {
    const auto deadline = steady_clock::now() + kPatience;
    for (;;) {
      int queued = 0;
      ASSERT_EQ(ioctl(pair_.server_fd, FIONREAD, &queued), 0);
      pollfd entry{pair_.server_fd, POLLRDHUP, 0};
      ASSERT_GE(poll(&entry, 1, 0), 0);
      const bool fin = (entry.revents & POLLRDHUP) != 0;
      if (static_cast<size_t>(queued) >= bytes && (fin || !end_of_stream)) return;
      ASSERT_LT(steady_clock::now(), deadline) << "bytes never arrived";
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Waits until the accepted end has no bytes queued: the Connection has
  // received all that came, or the deadline passed.
  void AwaitTaken() {
    const auto deadline = steady_clock::now() + kPatience;
    for (;;) {
      int queued = 0;
      if (ioctl(pair_.server_fd, FIONREAD, &queued) != 0 || queued == 0) return;
      if (steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Reads exactly `count` bytes on the peer.
  std::string ReadOnPeer(size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
      const ssize_t n = recv(pair_.client, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  // Whether the peer's next receive sees the end of stream (not bytes, not
  // a timeout).
  bool PeerSeesEndOfStream() {
    char byte;
    return recv(pair_.client, &byte, 1, 0) == 0;
  }

  LoopbackPair pair_;
  std::unique_ptr<Connection> connection_;
};

// ---------------------------------------------------------------------------
// Received bytes, table of cases.

enum class Op { kRead, kWrite, kConnected };
enum class Outcome { kLine, kTrue, kFalse, kTooLong, kClosed };

struct Step {
  Op op;
  Outcome outcome;
  std::string text = "";  // the line expected from a read
};

struct ByteCase {
  const char* name;
  std::vector<std::string> chunks;  // written one after the other
  bool peer_closes;                 // after the last chunk
  std::vector<Step> steps;
};

std::string Bytes(size_t count, char c = 'x') { return std::string(count, c); }

std::vector<std::string> OneByteEach(const std::string& s) {
  std::vector<std::string> chunks;
  for (char c : s) chunks.push_back(std::string(1, c));
  return chunks;
}

const char kTwoReplacements[] = "\xEF\xBF\xBD\xEF\xBF\xBD";

const ByteCase kByteCases[] = {
    {"LfAloneIsAnEmptyLine", {"\n"}, false, {{Op::kRead, Outcome::kLine, ""}}},
    {"CrLfIsAnEmptyLine", {"\r\n"}, false, {{Op::kRead, Outcome::kLine, ""}}},
    {"OnlyTheCrBeforeTheLfIsRemoved",
     {"ab\rc\r\r\n"},
     false,
     {{Op::kRead, Outcome::kLine, "ab\rc\r"}}},
    {"ControlCharactersPassUnchanged",
     {std::string("\x01\t\x7F\0z\n", 6)},
     false,
     {{Op::kRead, Outcome::kLine, std::string("\x01\t\x7F\0z", 5)}}},
    {"TwoLinesInOneSegmentGiveTwoReads",
     {"first\r\nsecond\n"},
     false,
     {{Op::kRead, Outcome::kLine, "first"}, {Op::kRead, Outcome::kLine, "second"}}},
    {"ALineArrivingOneByteAtATime",
     OneByteEach("hello\r\n"),
     false,
     {{Op::kRead, Outcome::kLine, "hello"}}},
    {"MaxLineBeforeLfIsAccepted",
     {Bytes(Connection::kMaxLine) + "\n"},
     false,
     {{Op::kRead, Outcome::kLine, Bytes(Connection::kMaxLine)}}},
    {"MaxLineWithItsLfInALaterReceiveIsAccepted",
     {Bytes(Connection::kMaxLine), "\n"},
     false,
     {{Op::kRead, Outcome::kLine, Bytes(Connection::kMaxLine)}}},
    {"MaxLineThenCrLfIsTooLongAndStaysInTheBuffer",
     {Bytes(Connection::kMaxLine) + "\r\n"},
     false,
     {{Op::kRead, Outcome::kTooLong}, {Op::kRead, Outcome::kTooLong}}},
    {"OneByteOverTheLimitWithoutLfFailsAtOnce",
     {Bytes(Connection::kMaxLine + 1)},
     false,
     {{Op::kRead, Outcome::kTooLong}}},
    {"NonAsciiBytesReadAsReplacementCharacters",
     {"\xC3\xA9\n"},
     false,
     {{Op::kRead, Outcome::kLine, kTwoReplacements}}},
    {"PartialLineThenCloseIsNeverReturned",
     {"10"},
     true,
     {{Op::kRead, Outcome::kClosed},
      {Op::kWrite, Outcome::kClosed},
      {Op::kRead, Outcome::kClosed}}},
    {"CloseSeenWithTwoLinesUnread",
     {"l1\nl2\r\n"},
     true,
     {{Op::kConnected, Outcome::kTrue},  // takes the bytes
      {Op::kConnected, Outcome::kTrue},  // sees the close; lines still unread
      {Op::kWrite, Outcome::kClosed},
      {Op::kRead, Outcome::kLine, "l1"},
      {Op::kRead, Outcome::kLine, "l2"},
      {Op::kRead, Outcome::kClosed},
      {Op::kWrite, Outcome::kClosed},
      {Op::kConnected, Outcome::kFalse}}},
    {"UnreadBytesKeepAClosedConnectionServed",
     {"abc"},
     true,
     {{Op::kConnected, Outcome::kTrue},
      {Op::kConnected, Outcome::kTrue},
      {Op::kConnected, Outcome::kTrue},
      {Op::kWrite, Outcome::kClosed}}},
    {"SilentPeerClosesAndTheCheckAnswersFalse",
     {},
     true,
     {{Op::kConnected, Outcome::kFalse},
      {Op::kRead, Outcome::kClosed},
      {Op::kWrite, Outcome::kClosed}}},
};

void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

class ReceivedBytesTest : public ConnectionTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(ReceivedBytesTest, GiveTheLinesAndFailures) {
  const ByteCase& c = GetParam();
  std::thread writer;
  if (c.chunks.size() > 1) {
    // Arriving in pieces while the read waits: each chunk goes out once
    // the read has taken the one before, so each is a receive of its own.
    writer = std::thread([this, &c] {
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        if (i > 0) AwaitTaken();
        SendFromPeer(c.chunks[i]);
      }
      if (c.peer_closes) ClosePeer();
    });
  } else {
    size_t total = 0;
    for (const std::string& chunk : c.chunks) {
      SendFromPeer(chunk);
      total += chunk.size();
    }
    if (c.peer_closes) ClosePeer();
    ASSERT_NO_FATAL_FAILURE(AwaitArrival(total, c.peer_closes));
  }

  int index = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    Outcome outcome = Outcome::kFalse;
    std::string line;
    try {
      switch (step.op) {
        case Op::kRead:
          line = connection_->ReadLine();
          outcome = Outcome::kLine;
          break;
        case Op::kWrite:
          connection_->WriteLine("w");
          outcome = Outcome::kLine;  // written: never expected here
          break;
        case Op::kConnected:
          outcome = connection_->Connected() ? Outcome::kTrue : Outcome::kFalse;
          break;
      }
    } catch (const LineTooLongFailure& failure) {
      EXPECT_STREQ(failure.what(), "Max line length exceeded.");
      outcome = Outcome::kTooLong;
    } catch (const ConnectionClosedFailure& failure) {
      EXPECT_STREQ(failure.what(), "Connection Closed Gracefully.");
      outcome = Outcome::kClosed;
    } catch (const SocketFailure& failure) {
      ADD_FAILURE() << failure.what();
      break;
    }
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(step.outcome));
    if (step.outcome == Outcome::kLine) {
      EXPECT_EQ(line, step.text);
    }
  }
  if (writer.joinable()) writer.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceivedBytesTest, ::testing::ValuesIn(kByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, SecondBufferedLineIsServedWithoutTouchingTheSocket) {
  SendFromPeer("one\ntwo\n");
  ASSERT_NO_FATAL_FAILURE(AwaitArrival(8, false));
  EXPECT_EQ(connection_->ReadLine(), "one");
  // Bytes that a receive would take now wait in the kernel; the second read
  // must leave them there.
  SendFromPeer("zz");
  ASSERT_NO_FATAL_FAILURE(AwaitArrival(2, false));
  EXPECT_EQ(connection_->ReadLine(), "two");
  int queued = 0;
  ASSERT_EQ(ioctl(pair_.server_fd, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 2);
}

TEST_F(ConnectionTest, PeerResetWhileAReadWaitsIsASocketFailure) {
  std::thread resetter([this] {
    std::this_thread::sleep_for(milliseconds(100));  // let the read wait
    linger abortive{1, 0};
    setsockopt(pair_.client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ClosePeer();
  });
  try {
    connection_->ReadLine();
    ADD_FAILURE() << "the read returned";
  } catch (const SocketFailure& failure) {
    EXPECT_EQ(failure.code(), ECONNRESET);
    const std::string message = failure.what();
    EXPECT_EQ(message,
              "Socket Error # " + std::to_string(ECONNRESET) + "\nConnection reset by peer.");
  }
  resetter.join();
}

TEST_F(ConnectionTest, PeersCloseIsAnsweredWithCloseFromThisSide) {
  ASSERT_EQ(shutdown(pair_.client, SHUT_WR), 0);  // the peer still listens
  ASSERT_NO_FATAL_FAILURE(AwaitArrival(0, true));
  EXPECT_FALSE(connection_->Connected());
  EXPECT_TRUE(connection_->closed());
  EXPECT_TRUE(PeerSeesEndOfStream());
}

TEST_F(ConnectionTest, CloseWithUnreadBytesEndsWithFinNotReset) {
  SendFromPeer("abc");  // never read by this side
  ASSERT_NO_FATAL_FAILURE(AwaitArrival(3, false));
  connection_->Close();
  connection_->Close();  // a second close does nothing
  connection_.reset();
  EXPECT_TRUE(PeerSeesEndOfStream());
  // A reset would arrive right behind the FIN and close the peer's socket;
  // an orderly close leaves it waiting for its own close.
  std::this_thread::sleep_for(milliseconds(100));
  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(getsockopt(pair_.client, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT);
  int error = -1;
  length = sizeof error;
  ASSERT_EQ(getsockopt(pair_.client, SOL_SOCKET, SO_ERROR, &error, &length), 0);
  EXPECT_EQ(error, 0);
}

// ---------------------------------------------------------------------------
// Written lines.

struct WriteCase {
  const char* name;
  std::string text;
  std::string bytes;
};

const WriteCase kWriteCases[] = {
    {"PositionLine", "186;210", "\x31\x38\x36\x3B\x32\x31\x30\x0D\x0A"},
    {"EmptyText", "", "\r\n"},
    {"NonAsciiSeparator",
     "1\xD9\xAB"
     "5",
     "1?5\r\n"},                           // U+066B
    {"LatinLetter", "\xC3\xA9", "?\r\n"},  // U+00E9
    {"AboveU+FFFF",
     "a\xF0\x9F\x98\x80"
     "b",
     "a??b\r\n"},  // U+1F600
    {"InvalidUtf8Byte", "\xFFz", "?z\r\n"},
    {"CrAndLfInsideGoOutUnchanged", "a\rb\nc", "a\rb\nc\r\n"},
};

TEST_F(ConnectionTest, WritesExactlyTheEncodedBytesAndCrLf) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    connection_->WriteLine(c.text);
    EXPECT_EQ(ReadOnPeer(c.bytes.size()), c.bytes);
  }
  pollfd entry{pair_.client, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 50), 0) << "bytes beyond the lines were sent";
}

// A handler's state that says when it is destroyed.
struct CountedState {
  int passes = 0;
  bool* destroyed = nullptr;
  ~CountedState() {
    if (destroyed != nullptr) *destroyed = true;
  }
};

TEST_F(ConnectionTest, HandlerStateIsKeptPerConnectionAndEndsWithIt) {
  bool destroyed = false;
  CountedState& first = connection_->HandlerState<CountedState>();
  EXPECT_EQ(first.passes, 0);
  first.destroyed = &destroyed;
  for (int pass = 0; pass < 3; ++pass) ++connection_->HandlerState<CountedState>().passes;
  EXPECT_EQ(&connection_->HandlerState<CountedState>(), &first);
  EXPECT_EQ(first.passes, 3);
  EXPECT_THROW(connection_->HandlerState<int>(), std::logic_error);

  // Another connection has a state of its own.
  LoopbackPair other;
  ASSERT_NO_FATAL_FAILURE(other.Open());
  {
    Connection second(other.server_fd);
    EXPECT_EQ(second.HandlerState<CountedState>().passes, 0);
  }
  close(other.client);
  EXPECT_EQ(first.passes, 3);

  EXPECT_FALSE(destroyed);
  connection_.reset();
  EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------
// Memory bounds while a peer floods.

// Sends `total` bytes of `fill` as fast as the connection takes them, then
// closes if asked; stops at the first failed send.
class Flooder {
 public:
  Flooder(int fd, size_t total, bool close_after)
      : thread_([this, fd, total, close_after] {
          const std::string chunk(65536, 'x');
          while (sent_ < total) {
            const ssize_t n =
                send(fd, chunk.data(), std::min(chunk.size(), total - sent_), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent_ += static_cast<size_t>(n);
          }
          if (close_after) shutdown(fd, SHUT_WR);
        }) {}
  ~Flooder() { thread_.join(); }
  size_t sent() const { return sent_; }

 private:
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

TEST_F(ConnectionTest, DiscardModeKeepsMemoryBoundedAndStillSeesTheClose) {
  constexpr size_t kFlood = 16 * 1024 * 1024;
  connection_->set_discard_input(true);
  size_t most_capacity = 0, most_buffered = 0;
  bool ended = false;
  {
    Flooder flooder(pair_.client, kFlood, /*close_after=*/true);
    const auto deadline = steady_clock::now() + kPatience;
    for (int pass = 0; pass < 10'000'000 && steady_clock::now() < deadline; ++pass) {
      const bool connected = connection_->Connected();
      most_capacity = std::max(most_capacity, connection_->input_buffer().Capacity());
      most_buffered = std::max(most_buffered, connection_->input_buffer().ReadableBytes());
      if (!connected) {
        ended = true;
        break;
      }
    }
    EXPECT_EQ(flooder.sent(), kFlood);
  }
  EXPECT_TRUE(ended) << "the peer's close was not seen";
  EXPECT_EQ(most_buffered, 0u);
  EXPECT_LE(most_capacity, Connection::kReceiveSize);
}

TEST_F(ConnectionTest, ReadingConnectionHoldsBackAFastSender) {
  constexpr size_t kFlood = 4 * 1024 * 1024;
  Flooder flooder(pair_.client, kFlood, /*close_after=*/false);
  // Checks without reads until the buffer holds a full receive's worth.
  const auto deadline = steady_clock::now() + kPatience;
  while (connection_->input_buffer().ReadableBytes() < Connection::kReceiveSize &&
         steady_clock::now() < deadline) {
    ASSERT_TRUE(connection_->Connected());
  }
  const size_t held = connection_->input_buffer().ReadableBytes();
  ASSERT_GE(held, Connection::kReceiveSize);
  EXPECT_LE(held, Connection::kMaxLine + 2 * Connection::kReceiveSize);
  for (int pass = 0; pass < 200; ++pass) {
    ASSERT_TRUE(connection_->Connected());
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(connection_->input_buffer().ReadableBytes(), held) << "checks went on receiving";
  EXPECT_LT(flooder.sent(), kFlood) << "the sender was not held back";
  EXPECT_THROW(connection_->ReadLine(), LineTooLongFailure);
  connection_.reset();  // ends the flood: its sends fail
}

// ---------------------------------------------------------------------------
// Close from another thread.

TEST_F(ConnectionTest, CloseFromAnotherThreadWakesABlockedRead) {
  std::atomic<bool> failed_closed{false};
  std::thread reader([this, &failed_closed] {
    try {
      connection_->ReadLine();
    } catch (const ConnectionClosedFailure&) {
      failed_closed = true;
    } catch (const Failure& failure) {
      ADD_FAILURE() << failure.what();
    }
  });
  std::this_thread::sleep_for(milliseconds(100));  // let the read wait
  connection_->Close();
  reader.join();
  EXPECT_TRUE(failed_closed);
  EXPECT_TRUE(PeerSeesEndOfStream());
}

TEST_F(ConnectionTest, CloseFromAnotherThreadWakesABlockedWrite) {
  std::atomic<int> lines{0};
  std::atomic<int> code{0};
  std::atomic<bool> ended{false};
  std::thread writer([this, &lines, &code, &ended] {
    const std::string line(8000, 'y');
    try {
      for (int i = 0; i < 100'000; ++i) {  // far more than the socket buffers hold
        connection_->WriteLine(line);
        ++lines;
      }
    } catch (const SocketFailure& failure) {
      code = failure.code();
    } catch (const ConnectionClosedFailure&) {
      code = -1;
    }
    ended = true;
  });
  // Wait until the writer stops making progress: it is blocked in a send.
  const auto deadline = steady_clock::now() + kPatience;
  int seen = -1;
  while (steady_clock::now() < deadline && !ended) {
    const int now = lines.load();
    if (now == seen) break;
    seen = now;
    std::this_thread::sleep_for(milliseconds(300));
  }
  ASSERT_FALSE(ended) << "the writer never blocked";
  connection_->Close();
  writer.join();
  // EPIPE: the send was woken by the shutdown, not by the watchdog timeout.
  EXPECT_TRUE(code == EPIPE || code == -1) << "code " << code;
}

}  // namespace
}  // namespace paddleball
