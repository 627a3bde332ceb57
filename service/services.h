// The two services' connection handlers, one pass each: the paddle-control
// service (a command line in, a position line out, a paddle moved) and the
// ball-position stream (a position line out).
#ifndef PADDLEBALL_SERVICE_SERVICES_H_
#define PADDLEBALL_SERVICE_SERVICES_H_

#include <functional>
#include <string>
#include <string_view>

#include "game/game_state.h"
#include "net/connection.h"

namespace paddleball {

// The ball's position as a position line: X, ";", Y, each as number text
// with the program's decimal separator. No terminator.
std::string PositionLine(Point ball);

// A command line cut into its fields: `n` the player character, `s` the
// rest, `x` the part of `s` before its first ";" (empty without one), `y`
// the part after it (all of `s` without one). The fields are views into the
// line and valid as long as it is.
struct CommandFields {
  std::string_view n, s, x, y;
};
CommandFields SplitCommandLine(std::string_view line);

// What the paddle-control service needs of the window. Neither call may
// wait for the main thread.
struct CommandSink {
  std::function<void(const std::string& line)> show_line;  // for Edit1
  std::function<void()> paddle_moved;                      // repaint request
};

// One pass of the paddle-control service: reads a line, shows it, answers
// with the ball's position, then moves the paddle the line names.
// Failures (reading, writing, converting) propagate to the host.
void ServeCommand(Connection& AContext, GameState& game, const CommandSink& sink);

// One pass of the ball-position stream: writes the ball's position.
void ServeBallPosition(Connection& AContext, const GameState& game);

}  // namespace paddleball

#endif  // PADDLEBALL_SERVICE_SERVICES_H_
