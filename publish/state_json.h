// A state of the game as spectators get it: one JSON object (RFC 8259,
// UTF-8) with exactly these members, in this order:
//
//   {"seq":42,"ball":{"x":186,"y":210},"red":{"x":232,"y":224},
//    "green":{"x":160,"y":272},"hits":{"red":0,"green":0},"line":"1100;250",
//    "client":{"width":363,"height":480},"bounds":{"width":365,"height":513}}
//
// Coordinates are the shortest decimal text that reads back as the same
// single-precision value, with "." whatever the locale; an infinite or
// not-a-number coordinate is null.
#ifndef PADDLEBALL_PUBLISH_STATE_JSON_H_
#define PADDLEBALL_PUBLISH_STATE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "game/game_state.h"

namespace paddleball {

// Everything a published state holds but its sequence number.
struct SpectatorState {
  Point ball;   // Circle1's top-left corner
  Point red;    // Rectangle1's
  Point green;  // Rectangle2's
  int32_t kr = 0;
  int32_t zel = 0;
  std::string line;  // what Edit1 shows, UTF-8
  Size client;       // the window's client size
  Size bounds;       // its outer size, where the ball turns
};

// `value` as a JSON number: the shortest text that reads back as the same
// float ("232.5", "-5", "1e-07"), or "null" when it is infinite or NaN.
std::string JsonFloat(float value);

// `text` as a JSON string, quotes included: '"' and '\' escaped, and every
// control character below U+0020 too ("\n", "\u0001"). The text is taken
// as UTF-8 and passed through as it is.
std::string JsonString(std::string_view text);

// The members after "seq", from "ball" to the end, closing brace included:
// `,"ball":{...},...}`. StateJson() puts the sequence number in front.
std::string StateJsonBody(const SpectatorState& state);

// The whole object: {"seq":<seq>,...`body`}.
std::string StateJson(uint64_t seq, std::string_view body);

}  // namespace paddleball

#endif  // PADDLEBALL_PUBLISH_STATE_JSON_H_
