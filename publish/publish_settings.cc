#include "publish/publish_settings.h"

#include <cstdlib>
#include <string_view>

namespace paddleball {

PublishSettingsRead ReadPublishSettings(const char* mqtt, const char* topic, const char* cafile) {
  PublishSettingsRead read;
  if (mqtt == nullptr || *mqtt == '\0') return read;
  constexpr std::string_view kOff = "; spectators get nothing";
  MqttUrlParse parsed = ParseMqttUrl(mqtt);
  if (!parsed.url) {
    read.warning = "PADDLEBALL_MQTT: " + parsed.error + std::string(kOff);
    return read;
  }
  PublishSettings settings;
  settings.url = std::move(*parsed.url);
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
    if (!settings.url.tls) {
      read.warning = "PADDLEBALL_MQTT_CAFILE: set for an mqtt:// broker, which takes no TLS" +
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
