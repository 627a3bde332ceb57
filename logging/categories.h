// The program's logging categories. Their info messages and warnings are
// on; their debug messages are off unless Qt's logging rules switch them
// on, for example QT_LOGGING_RULES="paddleball.*.debug=true". Qt's message
// handler writes the lines to standard error.
//
//   paddleball.net   the service hosts: each start with the addresses
//                    bound, each connection accepted and why it ended,
//                    failed accepts (net/diagnostics.h)
//   paddleball.app   start-up, the close request, each host's stop
//   paddleball.game  the ball's hits on the paddles, with the counters
//   paddleball.publish  publishing for spectators (publish/): a setting
//                    that cannot be used (a warning), the broker connected
//                    and lost and why (info, shown by default), further
//                    failed attempts (debug)
//
// Nothing is logged per line a connection reads or writes.
#ifndef PADDLEBALL_LOGGING_CATEGORIES_H_
#define PADDLEBALL_LOGGING_CATEGORIES_H_

#include <QLoggingCategory>

#include "base/diagnostics_sink.h"

Q_DECLARE_LOGGING_CATEGORY(lcNet)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcGame)
Q_DECLARE_LOGGING_CATEGORY(lcPublish)

namespace paddleball {

// The hosts' diagnostics as messages of paddleball.net, and the
// publisher's as messages of paddleball.publish: each line one message at
// its level, and a level wanted while the category has it on. Both live as
// long as the program.
DiagnosticsSink& NetDiagnostics();
DiagnosticsSink& PublishDiagnostics();

}  // namespace paddleball

#endif  // PADDLEBALL_LOGGING_CATEGORIES_H_
