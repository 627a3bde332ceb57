/*
 * Builds the text of a host's start, accept, end and accept-failure reports and hands each to the
 * sink as a single line. Each Report function first asks Reporting(sink) and returns before any
 * string is put together, so a null or uninterested sink costs only that check. Addresses go
 * through AddressText, and failure messages through OneLine, so one report cannot spread over
 * several lines. The functions keep no state between calls.
 */
#include "net/diagnostics.h"

#include <sys/socket.h>

#include <optional>

#include "base/failure.h"
#include "net/connection.h"
#include "net/sockets_ops.h"

namespace paddleball {
namespace {

// One line: a failure's line break (a socket failure has one, between its
// code and its text) becomes ": ", and every other control character, which
// may come from a peer's line, is shown as "\xNN".
std::string OneLine(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test below 0x20 and
    // index kHex out of range. As unsigned, UTF-8 bytes are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    // Tested first because LF (0x0A) also lies in the control range below.
    if (c == '\n') {
      line += ": ";
    } else if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      // High four bits first: 0x1B gives kHex[1] and kHex[11], so "\x1B".
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

void WriteReport(DiagnosticsSink* sink, const std::string& line) {
  // Dereferences the sink unchecked: callers must have passed Reporting(sink) first.
  sink->Write(DiagnosticsSink::Level::kDebug, line);
}

std::string ConnectionText(const std::string& service, const std::string& peer) {
  return service + ": connection from " + peer;
}

}  // namespace

std::string AddressText(int family, const std::string& ip, uint16_t port) {
  std::string text = family == AF_INET6 ? "[" + ip + "]" : ip;
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string PeerText(int fd) {
  const std::optional<sockets::SocketAddress> peer = sockets::PeerAddress(fd);
  return peer ? AddressText(peer->family, peer->ip, peer->port) : "an unknown peer";
}

std::string EndReason(std::exception_ptr failure, bool host_stopping) {
  // Must come before the rethrow, since std::rethrow_exception on a null pointer is undefined.
  if (!failure) return host_stopping ? "the host is stopping" : "the peer closed";
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionClosedFailure&) {
    return host_stopping ? "the host is stopping" : "the peer closed";
  } catch (const SocketFailure& f) {
    return host_stopping ? "the host is stopping" : OneLine(f.what());
  } catch (const LineTooLongFailure&) {
    // Stays the reason even while the host is stopping, because the peer's line caused it, not the
    // shutdown.
    return "line too long (more than " + std::to_string(Connection::kMaxLine) +
           " bytes before the LF)";
  } catch (const std::exception& f) {
    return OneLine(f.what());  // a conversion error's own text among them
  } catch (...) {
    return "a failure without a message";
  }
}

void ReportHostStarted(DiagnosticsSink* sink, const std::string& service,
                       const std::vector<sockets::SocketAddress>& bindings) {
  if (!Reporting(sink)) return;
  std::string line = service + ": listening on ";
  for (size_t i = 0; i < bindings.size(); ++i) {
    // No separator before the first, " and " before the last, commas between: three bindings read
    // "a, b and c", two read "a and b".
    if (i > 0) line += i + 1 == bindings.size() ? " and " : ", ";
    line += AddressText(bindings[i].family, bindings[i].ip, bindings[i].port);
  }
  WriteReport(sink, line);
}

void ReportConnectionAccepted(DiagnosticsSink* sink, const std::string& service,
                              const std::string& peer) {
  if (!Reporting(sink)) return;
  WriteReport(sink, ConnectionText(service, peer) + " accepted");
}

void ReportConnectionEnded(DiagnosticsSink* sink, const std::string& service,
                           const std::string& peer, std::exception_ptr failure,
                           bool host_stopping) {
  if (!Reporting(sink)) return;
  WriteReport(sink, ConnectionText(service, peer) + " ended: " + EndReason(failure, host_stopping));
}

void ReportAcceptFailed(DiagnosticsSink* sink, const std::string& service,
                        const std::exception& failure, std::chrono::milliseconds pause) {
  if (!Reporting(sink)) return;
  std::string line = service + ": accept failed (" + OneLine(failure.what()) + "), next attempt ";
  // A zero pause reads "at once", 100 reads "in 100 ms".
  line += pause.count() > 0 ? "in " + std::to_string(pause.count()) + " ms" : "at once";
  WriteReport(sink, line);
}

}  // namespace paddleball
