#include "base/failure.h"

#include <cstring>

namespace paddleball {
namespace {

// The text of an errno value in the form the socket failure shows: the C
// library's wording with a final "." ("Connection reset by peer.").
std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text ? text : "Unknown error";
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

std::string SocketMessage(int code) {
  return "Socket Error # " + std::to_string(code) + "\n" + ErrorText(code);
}

}  // namespace

// The constructors are not inlined, so that their return address is the
// place in the code that raised the failure.
#define PADDLEBALL_CALLER reinterpret_cast<uintptr_t>(__builtin_return_address(0))

__attribute__((noinline)) Failure::Failure(const std::string& message)
    : std::runtime_error(message), address_(PADDLEBALL_CALLER) {}

__attribute__((noinline)) LineTooLongFailure::LineTooLongFailure()
    : Failure("Max line length exceeded.", PADDLEBALL_CALLER) {}

__attribute__((noinline)) ConnectionClosedFailure::ConnectionClosedFailure()
    : Failure("Connection Closed Gracefully.", PADDLEBALL_CALLER) {}

__attribute__((noinline)) SocketFailure::SocketFailure(int code)
    : Failure(SocketMessage(code), PADDLEBALL_CALLER), code_(code) {}

__attribute__((noinline)) BindFailure::BindFailure()
    : Failure("Could not bind socket. Address and port are already in use.", PADDLEBALL_CALLER) {}

__attribute__((noinline)) ConversionError::ConversionError(const std::string& text)
    : Failure("'" + text + "' is not a valid floating point value", PADDLEBALL_CALLER) {}

}  // namespace paddleball
