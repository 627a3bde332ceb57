// One accepted TCP connection and the line transport on it.
//
// Lines written end in CR LF; lines read end at LF, and one CR directly
// before the LF is removed with it. Text is UTF-8 inside the program and
// 7-bit ASCII on the wire: a received byte 0x80-0xFF reads as U+FFFD, and
// every character outside ASCII is written as "?" (one per UTF-16 unit).
// A line read accepts at most 16384 bytes before the LF.
//
// Reads, writes and the connected check are made by the connection's own
// thread only. Close() may also be called by another thread (a stopping
// host): it wakes a read or write blocked on the socket, which then fails.
// The descriptor itself is closed when the Connection is destroyed, so no
// thread can ever use a descriptor number that was handed out again.
#ifndef PADDLEBALL_NET_CONNECTION_H_
#define PADDLEBALL_NET_CONNECTION_H_

#include <mutex>
#include <string>
#include <string_view>

#include "net/input_buffer.h"

namespace paddleball {

class Connection {
 public:
  static constexpr size_t kMaxLine = 16384;      // bytes before the LF
  static constexpr size_t kReceiveSize = 32768;  // bytes taken by one receive

  // Takes ownership of a connected, blocking TCP socket.
  explicit Connection(int fd);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line without its terminator. Waits without limit.
  // Throws LineTooLongFailure, ConnectionClosedFailure or SocketFailure.
  std::string ReadLine();

  // Sends `text` and CR LF with one send (resent in pieces only if the
  // kernel takes less). Throws ConnectionClosedFailure or SocketFailure.
  void WriteLine(std::string_view text);

  // Takes in, without waiting, what has arrived, and answers whether the
  // connection is still to be served: open, or closed with bytes unread.
  // Throws SocketFailure.
  bool Connected();

  // Shuts the socket down (the peer sees an orderly end of stream) and
  // enters the closed state. Safe from any thread; only the first call acts.
  void Close();

  // Drop what arrives instead of keeping it (for a service that never
  // reads), so that a peer cannot grow the input buffer. The peer's close
  // is still seen.
  void set_discard_input(bool discard) { discard_input_ = discard; }

  int fd() const { return fd_; }

 private:
  // ... implementation state: input buffer, closed flag, close lock.
  int fd_;
  bool discard_input_ = false;
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_CONNECTION_H_
