// The broker's address as the program is given it:
// mqtt://[user[:password]@]host[:port] or mqtts://... (TLS), with the
// port 1883 (mqtt) or 8883 (mqtts) when none is given. An IPv6 address is
// written in brackets, "mqtt://[::1]:1883"; user and password may hold
// percent-escapes ("%40" for "@").
#ifndef PADDLEBALL_PUBLISH_MQTT_URL_H_
#define PADDLEBALL_PUBLISH_MQTT_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paddleball {

struct MqttUrl {
  bool tls = false;  // mqtts://
  std::string user;  // empty: connect without user and password
  std::optional<std::string> password;
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Either the address or what is wrong with the text, in words that never
// repeat the password nor any part of the text that may hold it (a port
// with no "@" before it may be a password whose "@host" was forgotten):
// "unknown scheme \"http\" (mqtt:// or mqtts://)".
struct MqttUrlParse {
  std::optional<MqttUrl> url;
  std::string error;
};

MqttUrlParse ParseMqttUrl(std::string_view text);

// The address for diagnostics: scheme, user, host and port, never the
// password: "mqtt://paddleball@127.0.0.1:1883".
std::string RedactedUrl(const MqttUrl& url);

}  // namespace paddleball

#endif  // PADDLEBALL_PUBLISH_MQTT_URL_H_
