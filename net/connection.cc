#include "net/connection.h"

#include "base/ascii_text.h"
#include "base/failure.h"
#include "net/sockets_ops.h"

namespace paddleball {
namespace {

// The most that is drained from the receive queue before the final close.
constexpr size_t kDrainLimit = 256 * 1024;
// Lines up to this long are written from a buffer on the stack.
constexpr size_t kShortLine = 126;

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  sockets::DrainReceiveQueue(fd_, kDrainLimit);
  sockets::Close(fd_);
}

bool Connection::ReceiveOnce() {
  char* space = input_.PrepareWrite(kReceiveSize);
  const size_t received = sockets::Receive(fd_, space, kReceiveSize);
  if (received == 0) {
    Close();  // answer the peer's orderly close with ours
    return false;
  }
  if (!discard_input_) input_.Commit(received);
  return true;
}

std::string Connection::ReadLine() {
  size_t scan = 0;  // bytes before it have been looked at in this read
  for (;;) {
    const size_t lf = input_.FindLf(scan);
    scan = input_.ReadableBytes();
    if (lf != InputBuffer::kNotFound) {
      if (lf > kMaxLine) throw LineTooLongFailure();
      std::string_view line = input_.Readable().substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text = DecodeAscii(line);
      input_.Retrieve(lf + 1);
      return text;
    }
    if (scan > kMaxLine) throw LineTooLongFailure();
    if (closed_.load()) throw ConnectionClosedFailure();
    if (!ReceiveOnce()) throw ConnectionClosedFailure();
  }
}

void Connection::WriteLine(std::string_view text) {
  // A short line of plain ASCII (every position line) is put together on
  // the stack, so that a pass of the stream allocates nothing.
  char local[kShortLine + 2];
  std::string encoded;
  std::string_view bytes;
  if (text.size() <= kShortLine && IsPlainAscii(text)) {
    text.copy(local, text.size());
    local[text.size()] = '\r';
    local[text.size() + 1] = '\n';
    bytes = std::string_view(local, text.size() + 2);
  } else {
    encoded.reserve(text.size() + 2);
    AppendEncodedAscii(text, encoded);
    encoded += "\r\n";
    bytes = encoded;
  }
  if (closed_.load()) throw ConnectionClosedFailure();
  size_t sent = 0;
  while (sent < bytes.size()) {
    sent += sockets::Send(fd_, bytes.data() + sent, bytes.size() - sent);
  }
}

bool Connection::Connected() {
  // A reading connection receives no more while a full receive's worth is
  // buffered: the sender is held back by flow control until lines are read.
  const bool hold_back = !discard_input_ && input_.ReadableBytes() >= kReceiveSize;
  if (!closed_.load() && !hold_back && sockets::WaitReadable(fd_, 0)) ReceiveOnce();
  return !closed_.load() || !input_.empty();
}

void Connection::Close() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (closed_.load()) return;
  closed_.store(true);
  sockets::ShutdownBoth(fd_);
}

}  // namespace paddleball
