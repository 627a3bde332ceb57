// Whether and where the game is published for spectators, as the
// environment says:
//
//   PADDLEBALL_MQTT         the broker's URL (publish/mqtt_url.h); unset or
//                           empty: nothing is published
//   PADDLEBALL_MQTT_TOPIC   the topic prefix, "paddleball" when unset or empty
//   PADDLEBALL_MQTT_CAFILE  for mqtts://, the CA certificates (PEM) to trust
//                           in place of the system's store
#ifndef PADDLEBALL_PUBLISH_PUBLISH_SETTINGS_H_
#define PADDLEBALL_PUBLISH_PUBLISH_SETTINGS_H_

#include <optional>
#include <string>

#include "publish/mqtt_url.h"

namespace paddleball {

struct PublishSettings {
  MqttUrl url;
  std::string topic_prefix = "paddleball";
  std::string cafile;  // empty: the system's CA store
};

// Settings, when publishing is asked for and can be done; else `warning`
// says why not (empty when it was not asked for). The warning names the
// variable and what is wrong with it, and never holds a password.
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
