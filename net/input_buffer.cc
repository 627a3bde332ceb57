#include "net/input_buffer.h"

#include <cstring>

namespace paddleball {

size_t InputBuffer::FindLf(size_t from) const {
  const size_t readable = ReadableBytes();
  if (from >= readable) return kNotFound;
  const char* begin = storage_.data() + read_index_;
  const void* lf = std::memchr(begin + from, '\n', readable - from);
  return lf == nullptr ? kNotFound : static_cast<const char*>(lf) - begin;
}

char* InputBuffer::PrepareWrite(size_t n) {
  if (storage_.size() - write_index_ < n) {
    const size_t readable = ReadableBytes();
    if (read_index_ > 0) {
      // Move the unread bytes to the front, reusing the taken space.
      std::memmove(storage_.data(), storage_.data() + read_index_, readable);
      read_index_ = 0;
      write_index_ = readable;
    }
    if (storage_.size() - write_index_ < n) storage_.resize(write_index_ + n);
  }
  return storage_.data() + write_index_;
}

void InputBuffer::Retrieve(size_t n) {
  if (n >= ReadableBytes()) {
    RetrieveAll();
  } else {
    read_index_ += n;
  }
}

}  // namespace paddleball
