/*
 * Builds a state's JSON by appending to one string, in two halves that are valid only when joined.
 * StateJsonBody() starts with a comma and ends with the object's closing brace; StateJson()
 * supplies the opening brace and the sequence number. The functions share no mutable state, so
 * calls need no lock.
 */
#include "publish/state_json.h"

#include <charconv>
#include <cmath>

namespace paddleball {
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
// to_chars writes no terminator; result.ptr marks the end.
void AppendInt(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The leading comma means this can't write an object's first member. `name` goes in unescaped, so
// it must need no escaping.
void AppendPoint(std::string& out, std::string_view name, Point p) {
  out += ",\"";
  out += name;
  out += "\":{\"x\":";
  out += JsonFloat(p.X);
  out += ",\"y\":";
  out += JsonFloat(p.Y);
  out += '}';
}

void AppendSize(std::string& out, std::string_view name, Size s) {
  out += ",\"";
  out += name;
  out += "\":{\"width\":";
  AppendInt(out, s.width);
  out += ",\"height\":";
  AppendInt(out, s.height);
  out += '}';
}

}  // namespace

std::string JsonFloat(float value) {
  // to_chars would write "inf" or "nan", which JSON does not allow.
  if (!std::isfinite(value)) return "null";
  // Without a format, to_chars gives the shortest text that reads back as
  // the same value, in the "C" locale's form whatever the program's.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the
    // control-character test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string StateJsonBody(const SpectatorState& state) {
  std::string out;
  out.reserve(256 + state.line.size());
  AppendPoint(out, "ball", state.ball);
  AppendPoint(out, "red", state.red);
  AppendPoint(out, "green", state.green);
  out += ",\"hits\":{\"red\":";
  AppendInt(out, state.kr);
  out += ",\"green\":";
  AppendInt(out, state.zel);
  out += "},\"line\":";
  out += JsonString(state.line);
  AppendSize(out, "client", state.client);
  AppendSize(out, "bounds", state.bounds);
  out += '}';
  return out;
}

std::string StateJson(uint64_t seq, std::string_view body) {
  std::string out = "{\"seq\":";
  AppendInt(out, static_cast<long long>(seq));
  out += body;
  return out;
}

}  // namespace paddleball
