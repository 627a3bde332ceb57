// The bytes received on a connection and not yet taken by a line read.
//
// One vector holds them, with a read index and a write index:
//
//   +-----------------+-------------------+------------------+
//   |   taken bytes   |   unread bytes    |    free space    |
//   |  (reusable)     |    (readable)     |   (writable)     |
//   +-----------------+-------------------+------------------+
//   0      <=     read_index    <=    write_index    <=    size
//
// A receive writes into the free space and moves the write index; a line
// read takes bytes from the front of the unread ones and moves the read
// index. When the free space is too small, the unread bytes are first moved
// to the front; only if that is not enough does the storage grow (to twice
// its size at least, taking the unread bytes along). When everything has
// been taken, both indices return to 0.
//
// Offsets given to and returned by FindLf count from the first unread byte,
// so they stay valid when the unread bytes are moved to the front.
#ifndef PADDLEBALL_NET_INPUT_BUFFER_H_
#define PADDLEBALL_NET_INPUT_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string_view>

namespace paddleball {

class InputBuffer {
 public:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  InputBuffer() = default;

  // The number of unread bytes.
  size_t ReadableBytes() const { return write_index_ - read_index_; }
  bool empty() const { return ReadableBytes() == 0; }

  // The unread bytes, in order of arrival. Valid until the next change.
  std::string_view Readable() const {
    return std::string_view(storage_.get() + read_index_, ReadableBytes());
  }

  // The offset of the first LF (0x0A) among the unread bytes at or after
  // offset `from`, or kNotFound. Examines only the bytes from `from` on.
  size_t FindLf(size_t from) const;

  // Makes room for at least `n` more bytes and returns where they go.
  // Commit(count) must follow once count <= n bytes have been written.
  char* PrepareWrite(size_t n);
  void Commit(size_t count) { write_index_ += count; }

  // Takes the first `n` unread bytes (n <= ReadableBytes()).
  void Retrieve(size_t n);
  // Takes every unread byte.
  void RetrieveAll() { read_index_ = write_index_ = 0; }

  // The bytes the buffer holds in memory. The connection needs no such
  // figure; the tests and the line-framing fuzz target read it because the
  // bound on a connection's memory is a promise that no behaviour shows.
  size_t Capacity() const { return capacity_; }

 private:
  // Left uninitialised: a receive writes before anything reads, and pages
  // nothing was received into are never touched (an idle connection's 32 KiB
  // of receive space costs it one page, not eight).
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t read_index_ = 0;
  size_t write_index_ = 0;
};

}  // namespace paddleball

#endif  // PADDLEBALL_NET_INPUT_BUFFER_H_
