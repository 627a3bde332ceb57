// Whether and where the game is published for spectators, as the
// environment says:
//
//   PADDLEBALL_MQTT         the brokers' URLs (publish/mqtt_url.h), one or
//                           more separated by commas, blanks around each
//                           ignored: the nodes the publisher connects to,
//                           in turn; unset or empty: nothing is published
//   PADDLEBALL_MQTT_TOPIC   the topic prefix, "paddleball" when unset or empty
//   PADDLEBALL_MQTT_CAFILE  for mqtts://, the CA certificates (PEM) to trust
//                           in place of the system's store
#ifndef PADDLEBALL_PUBLISH_PUBLISH_SETTINGS_H_
#define PADDLEBALL_PUBLISH_PUBLISH_SETTINGS_H_

#include <optional>
#include <string>
#include <vector>

#include "publish/mqtt_url.h"

namespace paddleball {

struct PublishSettings {
  // The broker's nodes in the order they are tried; never empty.
  std::vector<MqttUrl> urls;
  std::string topic_prefix = "paddleball";
  std::string cafile;  // empty: the system's CA store
};

// Settings, when publishing is asked for and can be done; `warning` says
// what is wrong, if anything (empty when all is well or nothing was asked
// for). Both may be set: items of PADDLEBALL_MQTT that are not URLs are
// named in the warning by their place in the list and left out, and the
// others are used. The warning names the variable and what is wrong with
// it, and never holds a password. Empty items (",,", a comma at the end)
// are skipped without a word.
struct PublishSettingsRead {
  std::optional<PublishSettings> settings;
  std::string warning;
};

// From the three values (null for an unset variable).
PublishSettingsRead ReadPublishSettings(const char* mqtt, const char* topic, const char* cafile);

// From this process's environment.
PublishSettingsRead PublishSettingsFromEnvironment();

}  // namespace paddleball

#endif  // PADDLEBALL_PUBLISH_PUBLISH_SETTINGS_H_
