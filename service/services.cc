#include "service/services.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/number_text.h"
#include "base/utf8.h"

namespace paddleball {

namespace {

// The ball moves once a second while a connection may be served thousands
// of times in between, so each connection keeps the position line it wrote
// last and makes a new one only when the position has changed (to the
// bit). The separator is fixed before the hosts start, so a kept line never
// goes stale.
const std::string& CurrentPositionLine(Connection& AContext, const GameState& game) {
  struct LastLine {
    Point ball;
    std::string line;  // empty until the first: a position line never is
  };
  LastLine& last = AContext.HandlerState<LastLine>();
  const Point ball = game.BallPosition();
  if (last.line.empty() || std::bit_cast<uint64_t>(ball) != std::bit_cast<uint64_t>(last.ball)) {
    last.ball = ball;
    last.line = PositionLine(ball);
  }
  return last.line;
}

}  // namespace

std::string PositionLine(Point ball) {
  const std::string& separator = DecimalSeparator();
  std::string line = FloatToText(ball.X, separator);
  line += ';';
  line += FloatToText(ball.Y, separator);
  return line;
}

CommandFields SplitCommandLine(std::string_view line) {
  CommandFields f;
  if (line.empty()) return f;
  // The player is the first character. Received text is UTF-8, and a byte
  // outside ASCII has become U+FFFD, so the first character may span
  // several bytes; it is never "1" or "2" then. A byte that starts no
  // well-formed sequence counts as a character of its own, as on the wire.
  const size_t first = std::max<size_t>(Utf8SequenceLength(line), 1);
  f.n = line.substr(0, first);
  f.s = line.substr(first);
  const size_t semicolon = f.s.find(';');
  if (semicolon == std::string_view::npos) {
    f.y = f.s;
  } else {
    f.x = f.s.substr(0, semicolon);
    f.y = f.s.substr(semicolon + 1);
  }
  return f;
}

void ServeCommand(Connection& AContext, GameState& game, const CommandSink& sink) {
  const std::string line = AContext.ReadLine();
  if (sink.show_line) sink.show_line(line);
  // The answer goes out before the command is looked at: it is the ball's
  // position as it was, whatever the line holds.
  AContext.WriteLine(CurrentPositionLine(AContext, game));

  const CommandFields f = SplitCommandLine(line);
  Paddle paddle;
  if (f.n == "1") {
    paddle = Paddle::kRed;
  } else if (f.n == "2") {
    paddle = Paddle::kGreen;
  } else {
    return;
  }
  const std::string& separator = DecimalSeparator();
  // X first: a Y that fails to convert leaves the new X in place.
  // A repaint is asked for only when the paddle really moved: a player
  // repeating its position costs the main thread nothing.
  const bool x_moved = game.SetPaddle(paddle, Axis::kX, TextToFloat(f.x, separator));
  if (x_moved && sink.paddle_moved) sink.paddle_moved();
  const bool y_moved = game.SetPaddle(paddle, Axis::kY, TextToFloat(f.y, separator));
  if (y_moved && sink.paddle_moved) sink.paddle_moved();
}

void ServeBallPosition(Connection& AContext, const GameState& game) {
  AContext.WriteLine(CurrentPositionLine(AContext, game));
}

}  // namespace paddleball
