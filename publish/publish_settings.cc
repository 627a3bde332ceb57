#include "publish/publish_settings.h"

#include <cstdlib>
#include <string_view>

namespace paddleball {
namespace {

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

PublishSettingsRead ReadPublishSettings(const char* mqtt, const char* topic, const char* cafile) {
  PublishSettingsRead read;
  if (mqtt == nullptr || *mqtt == '\0') return read;
  constexpr std::string_view kOff = "; spectators get nothing";

  // The items, blanks around them and empty ones dropped.
  std::vector<std::string_view> items;
  const std::string_view list = mqtt;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    const std::string_view item =
        Trimmed(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.empty()) {
    read.warning = "PADDLEBALL_MQTT: no broker URL in the list" + std::string(kOff);
    return read;
  }

  PublishSettings settings;
  std::string bad;  // what is wrong with each item left out
  for (size_t i = 0; i < items.size(); ++i) {
    MqttUrlParse parsed = ParseMqttUrl(items[i]);
    if (parsed.url) {
      settings.urls.push_back(std::move(*parsed.url));
      continue;
    }
    // By its place, not its text, which may hold a password.
    if (!bad.empty()) bad += "; ";
    if (items.size() > 1) {
      bad += "item " + std::to_string(i + 1) + " of " + std::to_string(items.size()) + ": ";
    }
    bad += parsed.error;
  }
  if (settings.urls.empty()) {
    read.warning = "PADDLEBALL_MQTT: " + bad + std::string(kOff);
    return read;
  }
  if (!bad.empty()) {
    const size_t used = settings.urls.size();
    read.warning = "PADDLEBALL_MQTT: " + bad + "; publishing to the other " +
                   (used == 1 ? std::string("one") : std::to_string(used)) + " only";
  }

  if (topic != nullptr && *topic != '\0') {
    const std::string_view prefix = topic;
    if (prefix.find_first_of("+#") != std::string_view::npos) {
      read.warning = "PADDLEBALL_MQTT_TOPIC: a topic to publish to holds no \"+\" or \"#\"" +
                     std::string(kOff);
      return read;
    }
    settings.topic_prefix = prefix;
  }
  if (cafile != nullptr && *cafile != '\0') {
    bool any_tls = false;
    for (const MqttUrl& url : settings.urls) any_tls = any_tls || url.tls;
    if (!any_tls) {
      read.warning = "PADDLEBALL_MQTT_CAFILE: set for mqtt:// brokers only, which take no TLS" +
                     std::string(kOff);
      return read;
    }
    settings.cafile = cafile;
  }
  read.settings = std::move(settings);
  return read;
}

PublishSettingsRead PublishSettingsFromEnvironment() {
  return ReadPublishSettings(std::getenv("PADDLEBALL_MQTT"), std::getenv("PADDLEBALL_MQTT_TOPIC"),
                             std::getenv("PADDLEBALL_MQTT_CAFILE"));
}

}  // namespace paddleball
