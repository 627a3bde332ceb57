#include "publish/mqtt_url.h"

#include <charconv>

namespace paddleball {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-escapes; nullopt when one is cut short or not hexadecimal.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

MqttUrlParse Failed(std::string error) { return {std::nullopt, std::move(error)}; }

// What is wrong with a scheme other than mqtt or mqtts. Its text is
// quoted only when it is one of the schemes people give by mistake: a
// mangled URL can put anything before "://", a password too
// ("user:password@mqtt://host").
std::string UnknownScheme(std::string_view scheme) {
  static constexpr std::string_view kKnown[] = {"http", "https", "ws",   "wss",  "tcp",
                                                "ssl",  "tls",   "nats", "amqp", "ftp"};
  std::string lower;
  for (char c : scheme) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view known : kKnown) {
    if (lower == known) return "unknown scheme \"" + lower + "\" (mqtt:// or mqtts://)";
  }
  for (std::string_view ours : {std::string_view("mqtts"), std::string_view("mqtt")}) {
    if (lower.size() > ours.size() && lower.ends_with(ours)) {
      return "text before \"" + std::string(ours) +
             "://\" (a user and password go after it: mqtt://user:password@host)";
    }
  }
  return "unknown scheme (mqtt:// or mqtts://)";
}

}  // namespace

MqttUrlParse ParseMqttUrl(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return Failed("not a URL (expected mqtt://[user[:password]@]host[:port] or mqtts://...)");
  }
  const std::string_view scheme = text.substr(0, scheme_end);
  MqttUrl url;
  if (scheme == "mqtt") {
    url.port = 1883;
  } else if (scheme == "mqtts") {
    url.tls = true;
    url.port = 8883;
  } else {
    return Failed(UnknownScheme(scheme));
  }

  std::string_view authority = text.substr(scheme_end + 3);
  // Nothing may follow the address but a single "/".
  const size_t slash = authority.find('/');
  if (slash != std::string_view::npos) {
    if (slash + 1 != authority.size()) return Failed("a path, query or fragment after the address");
    authority = authority.substr(0, slash);
  }
  if (authority.find_first_of("?#") != std::string_view::npos) {
    return Failed("a path, query or fragment after the address");
  }

  const size_t at = authority.rfind('@');
  const bool has_user = at != std::string_view::npos;
  if (has_user) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    const std::optional<std::string> user = PercentDecoded(userinfo.substr(0, colon));
    if (!user) return Failed("a bad percent-escape in the user name");
    if (user->empty()) return Failed("an empty user name before \"@\"");
    url.user = *user;
    if (colon != std::string_view::npos) {
      url.password = PercentDecoded(userinfo.substr(colon + 1));
      if (!url.password) return Failed("a bad percent-escape in the password");
    }
  }

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failed("an IPv6 address without its \"]\"");
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Failed("text after the IPv6 address's \"]\"");
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return Failed("no host");
  if (host.find_first_of(" \t\r\n[]@") != std::string_view::npos) return Failed("a bad host name");
  url.host = std::string(host);

  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    const bool digits_only = !port.empty() && port.front() != '+' && port.front() != '-';
    if (!digits_only || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      // After "user[:password]@" the port's text is past the password and
      // is quoted when short. With no "@", "host:port" may be what was
      // meant as "user:password" (the "@host" forgotten), so it is not.
      if (!has_user) {
        return Failed(
            "bad port (1 to 65535; a user and password go before \"@\" and the host: "
            "mqtt://user:password@host)");
      }
      return Failed(port.size() <= 8 ? "bad port \"" + std::string(port) + "\" (1 to 65535)"
                                     : std::string("bad port (1 to 65535)"));
    }
    url.port = static_cast<uint16_t>(value);
  }
  return {std::move(url), {}};
}

std::string RedactedUrl(const MqttUrl& url) {
  std::string text = url.tls ? "mqtts://" : "mqtt://";
  // Appended piece by piece: GCC 12's -Wrestrict misreads "x" + string
  // once inlined at -O2.
  if (!url.user.empty()) {
    text += url.user;
    text += '@';
  }
  const bool ipv6 = url.host.find(':') != std::string::npos;
  if (ipv6) text += '[';
  text += url.host;
  if (ipv6) text += ']';
  text += ':';
  text += std::to_string(url.port);
  return text;
}

}  // namespace paddleball
