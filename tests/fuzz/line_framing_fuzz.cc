// libFuzzer target for the line framing of Connection: arbitrary received
// chunks go through a real Connection over a real socketpair(AF_UNIX,
// SOCK_STREAM), and the lines it returns must equal a plain reference split:
// an LF ends a line, one CR just before it is dropped, a byte 0x80-0xFF reads
// as U+FFFD, a line of more than 16384 bytes before its LF raises
// LineTooLongFailure, and the bytes after the last LF are never returned
// (the end of stream then raises ConnectionClosedFailure). The input buffer
// must stay within its documented bound, and no read may block: every read
// is made only when the bytes already sent decide its outcome, and after the
// last chunk the peer's write side is shut, so the end of stream is reached.
//
// The fuzz input is cut into chunks, each starting with a header byte H:
//   bits 0-5  L = (H & 0x3F) + 1
//   bit 6     0: the next L bytes of the input are the chunk (fewer at the
//             end); 1: the chunk is L * 512 copies of the next input byte
//   bit 7     1: after sending the chunk, read every line the bytes sent so
//             far complete (the line read itself receives); 0: let the
//             connected check take in what has arrived, and read nothing
// Each chunk is one send into the peer's end. The chunks are sent and read
// from this one thread, in input order, so a run is reproducible.
//
//   build-fuzz/tests/line_framing_fuzz -dict=tests/fuzz/line_framing.dict CORPUS_DIR
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "net/connection.h"

namespace {

using paddleball::Connection;

// The most bytes one input sends, so that one run stays short.
constexpr size_t kMaxTotal = 256 * 1024;
// Sent bytes waiting in the socket (not yet received by the connection)
// are kept below these, so that a send never waits for a reader: the
// kernel charges every send some overhead besides its bytes.
constexpr size_t kSocketBudget = 64 * 1024;
constexpr size_t kMaxPendingSends = 32;
constexpr size_t kSendOverhead = 1024;
// A read or send that waits this long is taken as blocked for good.
constexpr int kBlockedSeconds = 10;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "line_framing_fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

void SetTimeout(int fd, int option) {
  timeval limit{};
  limit.tv_sec = kBlockedSeconds;
  Check(setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0, "setsockopt failed");
}

// The text of a line as the connection must give it: each byte 0x00-0x7F
// as itself, each byte 0x80-0xFF as U+FFFD.
std::string ReferenceText(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      text += c;
    } else {
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}

// What the next line read must do, given every byte sent and not yet taken
// by a line.
struct Expected {
  enum Kind { kUndecided, kLine, kTooLong } kind = kUndecided;
  std::string text;  // kLine: the line without its terminator
  size_t taken = 0;  // kLine: bytes the line takes, its LF included
};

Expected Reference(std::string_view unread) {
  Expected e;
  const size_t lf = unread.find('\n');
  if (lf == std::string_view::npos) {
    if (unread.size() > Connection::kMaxLine) e.kind = Expected::kTooLong;
    return e;
  }
  if (lf > Connection::kMaxLine) {
    e.kind = Expected::kTooLong;
    return e;
  }
  std::string_view line = unread.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  e.kind = Expected::kLine;
  e.text = ReferenceText(line);
  e.taken = lf + 1;
  return e;
}

class Harness {
 public:
  Harness() {
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
    peer_ = fds[1];
    SetTimeout(fds[0], SO_RCVTIMEO);
    SetTimeout(peer_, SO_SNDTIMEO);
    connection_.emplace(fds[0]);
  }
  ~Harness() {
    connection_.reset();
    close(peer_);
  }

  bool done() const { return done_; }

  // Sends one chunk, then reads lines or takes in as its header says.
  void Chunk(std::string_view bytes, bool read_now) {
    if (InSocket() + bytes.size() + (pending_sends_ + 1) * kSendOverhead > kSocketBudget ||
        pending_sends_ >= kMaxPendingSends) {
      Drain();
      if (done_) return;
    }
    Send(bytes);
    if (read_now) {
      ReadDecided();
    } else {
      TakeIn();
    }
    CheckBound();
  }

  // Shuts the peer's write side and reads until the connection raises.
  void Finish() {
    if (done_) return;
    Check(shutdown(peer_, SHUT_WR) == 0, "shutdown failed");
    while (!done_) {
      const Expected e = Reference(Unread());
      if (e.kind == Expected::kUndecided) {
        // Only the end of stream is left: the rest is never a line.
        ExpectClosed();
        return;
      }
      ReadOne(e);
    }
  }

 private:
  std::string_view Unread() const { return std::string_view(sent_).substr(taken_); }

  // Bytes sent that the connection has not received yet.
  size_t InSocket() const {
    const size_t received = taken_ + connection_->input_buffer().ReadableBytes();
    Check(received <= sent_.size(), "the connection holds bytes that were never sent");
    return sent_.size() - received;
  }

  void Send(std::string_view bytes) {
    sent_.append(bytes);
    while (!bytes.empty()) {
      const ssize_t n = send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      Check(n > 0, "a send into the peer's end blocked or failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    ++pending_sends_;
  }

  // The connected check: takes in, without waiting, what has arrived.
  void TakeIn() {
    bool connected = false;
    try {
      connected = connection_->Connected();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "line_framing_fuzz: %s\n", e.what());
      Fail("the connected check raised");
    }
    Check(connected, "the connected check answered false on an open connection");
    if (InSocket() == 0) pending_sends_ = 0;
  }

  // Reads every line whose outcome the bytes sent so far decide.
  void ReadDecided() {
    while (!done_) {
      const Expected e = Reference(Unread());
      if (e.kind == Expected::kUndecided) break;
      ReadOne(e);
    }
    if (!done_ && InSocket() == 0) pending_sends_ = 0;
  }

  // Empties the socket: reads what is decided, then takes in the rest,
  // which is then at most one line's worth without its LF.
  void Drain() {
    ReadDecided();
    if (done_) return;
    TakeIn();
    Check(InSocket() == 0, "the connected check left bytes in the socket");
  }

  void ReadOne(const Expected& e) {
    try {
      const std::string line = connection_->ReadLine();
      Check(e.kind == Expected::kLine, "a line was returned where the line is too long");
      Check(line == e.text, "the line differs from the reference split");
      taken_ += e.taken;
    } catch (const paddleball::LineTooLongFailure&) {
      Check(e.kind == Expected::kTooLong, "LineTooLongFailure for a line within the limit");
      done_ = true;
    } catch (const paddleball::ConnectionClosedFailure&) {
      Fail("ConnectionClosedFailure before the end of stream");
    } catch (const std::exception& e) {
      // A receive that timed out (EAGAIN) lands here: the read blocked.
      std::fprintf(stderr, "line_framing_fuzz: %s\n", e.what());
      Fail("a line read raised a socket failure (or blocked)");
    }
    CheckBound();
  }

  void ExpectClosed() {
    done_ = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        (void)connection_->ReadLine();
        Fail("a line was returned from the bytes after the last LF");
      } catch (const paddleball::ConnectionClosedFailure&) {
      } catch (const paddleball::LineTooLongFailure&) {
        Fail("LineTooLongFailure for a tail within the limit");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "line_framing_fuzz: %s\n", e.what());
        Fail("the read at the end of stream raised a socket failure (or blocked)");
      }
    }
    Check(connection_->closed(), "the end of stream did not close the connection");
    Check(InSocket() == 0, "bytes sent were not received by the end of stream");
    Check(connection_->input_buffer().Readable() == Unread(),
          "the bytes left in the input buffer are not the tail after the last LF");
    // Closed with bytes unread is still to be served; closed and empty not.
    Check(connection_->Connected() == !Unread().empty(),
          "the connected check disagrees with the closed state");
  }

  void CheckBound() const {
    Check(connection_->input_buffer().Capacity() <=
              Connection::kMaxLine + 2 * Connection::kReceiveSize,
          "the input buffer grew past its bound");
  }

  int peer_ = -1;
  std::optional<Connection> connection_;
  std::string sent_;          // every byte sent
  size_t taken_ = 0;          // bytes of sent_ taken by the lines returned
  size_t pending_sends_ = 0;  // sends since the socket was last seen empty
  bool done_ = false;         // the connection raised: nothing more is read
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness harness;
  size_t at = 0, total = 0;
  std::string run;
  while (at < size && total < kMaxTotal && !harness.done()) {
    const uint8_t header = data[at++];
    const size_t length = (header & 0x3F) + 1;
    const bool read_now = (header & 0x80) != 0;
    std::string_view chunk;
    if (header & 0x40) {
      const char byte = at < size ? static_cast<char>(data[at++]) : 'x';
      run.assign(length * 512, byte);
      chunk = run;
    } else {
      const size_t n = length < size - at ? length : size - at;
      chunk = std::string_view(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
    if (chunk.empty()) break;
    harness.Chunk(chunk, read_now);
    total += chunk.size();
  }
  harness.Finish();
  return 0;
}
