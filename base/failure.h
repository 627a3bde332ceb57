// The program's failures. Every failure is an exception with a message; the
// ones raised by the program itself also remember where they were raised, so
// that the start-up failure box can name the place.
#ifndef PADDLEBALL_BASE_FAILURE_H_
#define PADDLEBALL_BASE_FAILURE_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace paddleball {

class Failure : public std::runtime_error {
 public:
  // Records the code address of the caller as the place of the failure.
  explicit Failure(const std::string& message);

  // The address in the program's code where the failure was raised.
  uintptr_t address() const { return address_; }

 protected:
  // For subclasses, whose own constructors pass their caller's address.
  Failure(const std::string& message, uintptr_t address)
      : std::runtime_error(message), address_(address) {}

 private:
  uintptr_t address_;
};

// A line read found more than 16384 bytes before the LF, or that many bytes
// with no LF at all.
class LineTooLongFailure : public Failure {
 public:
  LineTooLongFailure();
};

// A read or write on a connection whose peer has closed, or that was closed.
class ConnectionClosedFailure : public Failure {
 public:
  ConnectionClosedFailure();
};

// The operating system reported an error. The message is two lines:
// "Socket Error # <code>" and the error's text.
class SocketFailure : public Failure {
 public:
  explicit SocketFailure(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// A listening socket could not be bound.
class BindFailure : public Failure {
 public:
  BindFailure();
};

// Number text that cannot be read as a coordinate.
class ConversionError : public Failure {
 public:
  explicit ConversionError(const std::string& text);
};

}  // namespace paddleball

#endif  // PADDLEBALL_BASE_FAILURE_H_
