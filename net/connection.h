// One accepted TCP connection and the line transport on it.
//
// Lines written end in CR LF; lines read end at LF, and one CR directly
// before the LF is removed with it. Text is UTF-8 inside the program and
// 7-bit ASCII on the wire: a received byte 0x80-0xFF reads as U+FFFD, and
// every character outside ASCII is written as "?" (one per UTF-16 unit).
// A line read accepts at most 16384 bytes before the LF. Nothing times out:
// a read waits for its line, a write for the kernel to take its bytes.
//
// A connection is open until the peer's end of stream is seen or Close()
// is called; then it is closed for good. A closed connection still hands
// out the complete lines left in its input buffer, but every write fails.
//
// Reads, writes and the connected check are made by the connection's own
// thread only. Close() may also be called by another thread (a stopping
// host): it shuts the socket down, which wakes a read or write blocked on
// it, and that read or write then fails. The descriptor itself is closed
// only when the Connection is destroyed (after the bytes still queued for
// receiving have been drained, so that the peer sees an orderly end of
// stream rather than a reset), so no thread can ever use a descriptor
// number that was handed out again. Hold a Connection in a shared_ptr when
// more than one thread may reach it.
//
// Memory: the input buffer grows only by receives, each of at most
// kReceiveSize bytes. A line read receives only while no complete line is
// buffered and at most kMaxLine bytes are, and the connected check skips its
// receive while kReceiveSize or more bytes are buffered (a fast sender is
// then held back by TCP flow control); so the buffer never holds more than
// kMaxLine + 2 * kReceiveSize bytes. With set_discard_input(true), for a
// service that never reads, the connected check drops what it receives.
#ifndef PADDLEBALL_NET_CONNECTION_H_
#define PADDLEBALL_NET_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "net/input_buffer.h"

namespace paddleball {

class Connection {
 public:
  static constexpr size_t kMaxLine = 16384;      // bytes before the LF
  static constexpr size_t kReceiveSize = 32768;  // bytes taken by one receive

  // Takes ownership of a connected, blocking TCP socket.
  explicit Connection(int fd);
  // Drains what is still queued for receiving (without waiting, bounded)
  // and closes the descriptor.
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
  // Seeing the peer's end of stream closes this side. Throws SocketFailure.
  bool Connected();

  // Shuts the socket down (the peer sees an orderly end of stream) and
  // enters the closed state. Safe from any thread; only the first call acts.
  void Close();

  // Whether the connection is in the closed state.
  bool closed() const { return closed_.load(); }

  // Drop what arrives instead of keeping it (for a service that never
  // reads), so that a peer cannot grow the input buffer. The peer's close
  // is still seen. Set before the connection is used.
  void set_discard_input(bool discard) { discard_input_ = discard; }

  // The bytes received and not yet taken by a line read. No user of a
  // connection needs them: they are here for the tests and the fuzz target,
  // which check the memory bound above (and discard mode) on the buffer
  // itself, as a peer sees no difference until memory runs out.
  const InputBuffer& input_buffer() const { return input_; }

  // The handler's own state for this connection: a value-initialised T,
  // made on the first call and kept until the connection is destroyed, so
  // it lives exactly as long as the connection it belongs to, whichever
  // thread serves it. One type per connection: asking for another throws
  // std::logic_error. Used by the connection's own thread only.
  template <typename T>
  T& HandlerState() {
    if (!handler_state_) {
      handler_state_ = std::make_shared<T>();
      handler_state_type_ = &typeid(T);
    } else if (*handler_state_type_ != typeid(T)) {
      throw std::logic_error("a connection's handler state has one type");
    }
    return *static_cast<T*>(handler_state_.get());
  }

 private:
  // Receives once (at most kReceiveSize bytes, waiting until something
  // comes) into the input buffer, or drops it in discard mode. On the
  // peer's end of stream closes this side and returns false.
  bool ReceiveOnce();

  const int fd_;
  bool discard_input_ = false;
  InputBuffer input_;                    // used by the connection's own thread only
  std::shared_ptr<void> handler_state_;  // as input_
  const std::type_info* handler_state_type_ = nullptr;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;  // exactly one Close() acts
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_CONNECTION_H_
