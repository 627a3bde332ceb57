/*
 * Scans, refills and drains a connection's receive storage through two indices, moving or
 * reallocating bytes only when the tail is too short for the next write.
 */
#include "net/input_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace paddleball {

size_t InputBuffer::FindLf(size_t from) const {
  const size_t readable = ReadableBytes();
  // Keeps `readable - from` from wrapping, and memchr from seeing a null pointer before the first
  // allocation.
  if (from >= readable) return kNotFound;
  const char* begin = storage_.get() + read_index_;
  const void* lf = std::memchr(begin + from, '\n', readable - from);
  return lf == nullptr ? kNotFound : static_cast<const char*>(lf) - begin;
}

char* InputBuffer::PrepareWrite(size_t n) {
  if (capacity_ - write_index_ < n) {
    const size_t readable = ReadableBytes();
    if (read_index_ > 0) {
      // Move the unread bytes to the front, reusing the taken space.
      std::memmove(storage_.get(), storage_.get() + read_index_, readable);
      read_index_ = 0;
      write_index_ = readable;
    }
    if (capacity_ - write_index_ < n) {
      // read_index_ is 0 by now. With capacity 100, 90 unread bytes and n = 150, the new size is
      // max(240, 200) = 240.
      const size_t capacity = std::max(write_index_ + n, 2 * capacity_);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (readable > 0) std::memcpy(grown.get(), storage_.get(), readable);
      storage_ = std::move(grown);
      capacity_ = capacity;
    }
  }
  return storage_.get() + write_index_;
}

void InputBuffer::Retrieve(size_t n) {
  // Resetting both indices spares the next write a move.
  if (n >= ReadableBytes()) {
    RetrieveAll();
  } else {
    read_index_ += n;
  }
}

}  // namespace paddleball
