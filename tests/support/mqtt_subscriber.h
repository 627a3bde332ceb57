// A real MQTT subscriber for the tests (libmosquitto with its own thread):
// connects to a broker on 127.0.0.1, subscribes, and keeps every message
// it receives, so that a test waits, bounded, for what it expects.
#ifndef PADDLEBALL_TESTS_SUPPORT_MQTT_SUBSCRIBER_H_
#define PADDLEBALL_TESTS_SUPPORT_MQTT_SUBSCRIBER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace paddleball::testing_support {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;  // delivered as the topic's retained message
};

struct MqttLogin {
  std::string user;  // empty: none
  std::string password;
  std::string cafile;  // non-empty: TLS, trusting this CA
};

class MqttSubscriber {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects to 127.0.0.1:`port` and subscribes to `topic` (QoS 0);
  // Ready() says whether the subscription was granted.
  MqttSubscriber(uint16_t port, const std::string& topic, const MqttLogin& login = {});
  ~MqttSubscriber();

  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Whether the broker took the subscription within `timeout`.
  bool Ready(Millis timeout = Millis(10000));

  // Everything received so far, in order.
  std::vector<MqttMessage> Messages();

  // The first message received from `from` on (an index into Messages())
  // for which `match` holds, waiting up to `timeout` for it.
  std::optional<MqttMessage> WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                     Millis timeout = Millis(10000), size_t from = 0);

  // Publishes `payload` on `topic` (QoS 1 so that the broker answers, or
  // drops it, before this returns) with `retain`; whether the broker
  // acknowledged it within the time.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const ::mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);

  std::string topic_;
  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;            // guarded by mu_
  bool denied_ = false;                // guarded by mu_
  std::vector<int> acknowledged_;      // guarded by mu_: mids of publishes
  std::vector<MqttMessage> messages_;  // guarded by mu_
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_MQTT_SUBSCRIBER_H_
