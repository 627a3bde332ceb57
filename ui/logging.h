// The program's logging categories. Each is off unless Qt's logging rules
// switch its debug messages on, for example
// QT_LOGGING_RULES="paddleball.*.debug=true"; then Qt's message handler
// writes the lines to standard error.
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
// Nothing is logged per line a connection reads or writes. Should command
// lines ever be logged, they get a finer category of their own
// (paddleball.net.lines), off unless it is named.
#ifndef PADDLEBALL_UI_LOGGING_H_
#define PADDLEBALL_UI_LOGGING_H_

#include <QLoggingCategory>

#include "net/diagnostics.h"
#include "publish/publisher.h"

Q_DECLARE_LOGGING_CATEGORY(lcNet)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcGame)
Q_DECLARE_LOGGING_CATEGORY(lcPublish)

namespace paddleball {

// The hosts' diagnostics as debug messages of paddleball.net: enabled()
// follows the category, and each line is one message. Lives as long as the
// program.
DiagnosticsSink& NetDiagnostics();

// The publisher's diagnostics as messages of paddleball.publish, each at
// its own level. Lives as long as the program.
PublishDiagnosticsSink& PublishDiagnostics();

}  // namespace paddleball

#endif  // PADDLEBALL_UI_LOGGING_H_
