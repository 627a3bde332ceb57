// Diagnostics of the service hosts: what a host tells a person who has
// asked for it (its start, each connection accepted and why each one
// ended, failed accepts), so that whoever writes a client can see why the
// server ended a connection.
//
// net/ knows nothing of where the lines go. The program hands each host a
// DiagnosticsSink (base/diagnostics_sink.h); every report is a line of
// its debug level. While the sink does not want that level, or when a host
// has no sink, the reports below format no text at all, and nothing is
// reported per line a connection reads or writes: at most one line per
// connection accepted and one per connection ended.
#ifndef PADDLEBALL_NET_DIAGNOSTICS_H_
#define PADDLEBALL_NET_DIAGNOSTICS_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/diagnostics_sink.h"
#include "net/sockets_ops.h"

namespace paddleball {

// An address and port as a peer or a listening socket shows it:
// "127.0.0.1:40312", and an IPv6 address in brackets, "[::1]:40312".
std::string AddressText(int family, const std::string& ip, uint16_t port);

// The peer of the connected socket `fd` as AddressText shows it, or
// "an unknown peer" when the system cannot tell.
std::string PeerText(int fd);

// Why a connection ended, in one line: "the peer closed", "line too long
// (more than 16384 bytes before the LF)", a conversion error's own text
// ("'x1' is not a valid floating point value"), a socket failure with its
// errno text ("Socket Error # 104: Connection reset by peer."), "the host
// is stopping", or the text of any other failure. `failure` is what ended
// the connection's loop (null when the connected check ended it); once the
// host is stopping, a closed or failed socket counts as its doing.
// Control characters the text may have taken from a peer's line are
// shown as "\xNN".
std::string EndReason(std::exception_ptr failure, bool host_stopping);

// The reports of a host serving `service` ("paddle control"). Each does
// nothing, and formats nothing, unless Reporting(sink).
//
//   <service>: listening on 0.0.0.0:12340 and [::]:12340
//   <service>: connection from 127.0.0.1:40312 accepted
//   <service>: connection from 127.0.0.1:40312 ended: <EndReason>
//   <service>: accept failed (Socket Error # 24: Too many open files.), next attempt in 100 ms
void ReportHostStarted(DiagnosticsSink* sink, const std::string& service,
                       const std::vector<sockets::SocketAddress>& bindings);
void ReportConnectionAccepted(DiagnosticsSink* sink, const std::string& service,
                              const std::string& peer);
void ReportConnectionEnded(DiagnosticsSink* sink, const std::string& service,
                           const std::string& peer, std::exception_ptr failure, bool host_stopping);
void ReportAcceptFailed(DiagnosticsSink* sink, const std::string& service,
                        const std::exception& failure, std::chrono::milliseconds pause);

// Whether `sink` is set and wants the reports' level.
inline bool Reporting(const DiagnosticsSink* sink) {
  return sink != nullptr && sink->Enabled(DiagnosticsSink::Level::kDebug);
}

}  // namespace paddleball

#endif  // PADDLEBALL_NET_DIAGNOSTICS_H_
