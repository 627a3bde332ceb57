#include "bench/spectator_load_shared.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>

namespace paddleball::bench::spectators {

void Note(const std::string& text) { std::cerr << "spectator_load: " << text << '\n'; }

std::string Decimal(int64_t value) {
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

Clock::time_point Deadline(const Arguments& args, double fallback) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(Number(args, "timeout", fallback)));
}

namespace {

void PutRemainingLength(std::string& out, size_t length) {
  do {
    uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void PutString(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
}

std::string Packet(uint8_t first_byte, const std::string& body) {
  std::string out(1, static_cast<char>(first_byte));
  PutRemainingLength(out, body.size());
  return out + body;
}

}  // namespace

std::string ConnectPacket(std::string_view client_id) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session, no will, no user
  body.push_back(0);
  body.push_back(kKeepAliveSeconds);
  PutString(body, client_id);
  return Packet(0x10, body);
}

std::string SubscribePacket(std::string_view topic) {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet identifier 1
  PutString(body, topic);
  body.push_back(0);  // QoS 0
  return Packet(0x82, body);
}

// One client-to-server WebSocket frame: FIN, `opcode` (binary unless told),
// masked.
std::string WsFrame(std::string_view payload, std::mt19937& random, uint8_t opcode) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const uint32_t mask = random();
  char key[4];
  std::memcpy(key, &mask, 4);
  out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

std::string WsUpgrade(uint16_t port, std::mt19937& random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key;  // 16 random bytes in base64: 21 letters and "A==" will do
  for (int i = 0; i < 21; ++i) key.push_back(kAlphabet[random() % 64]);
  key += "A==";
  return "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:" + Decimal(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

namespace {

// The integer part of the number after `name` in a JSON state (`name`
// includes its quotes and colon), or `fallback` when it is not there.
int64_t FieldAfter(std::string_view json, std::string_view name, size_t from, size_t* at,
                   int64_t fallback) {
  const size_t found = json.find(name, from);
  if (found == std::string_view::npos) return fallback;
  *at = found + name.size();
  // The server writes a coordinate as its shortest text, which for a big
  // whole number can be "1.3e+07": read it as a number of any form.
  double value = 0;
  const auto read = std::from_chars(json.data() + *at, json.data() + json.size(), value);
  if (read.ec != std::errc() || !(std::abs(value) < 1e15)) return fallback;
  return static_cast<int64_t>(std::floor(value));
}

}  // namespace

StateFields ReadState(std::string_view json) {
  StateFields state;
  size_t at = 0;
  state.seq = FieldAfter(json, "\"seq\":", 0, &at, -1);
  size_t red = 0;
  size_t green = 0;
  if (json.find("\"red\":", 0) != std::string_view::npos) {
    state.red_x = FieldAfter(json, "\"x\":", json.find("\"red\":"), &red, state.red_x);
  }
  if (json.find("\"green\":", 0) != std::string_view::npos) {
    state.green_x = FieldAfter(json, "\"x\":", json.find("\"green\":"), &green, state.green_x);
  }
  return state;
}

}  // namespace paddleball::bench::spectators
