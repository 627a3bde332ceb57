/*
 * Runs a libmosquitto client on the library's own thread and turns its callbacks into state a test
 * thread can wait for. The constructor connects and starts that thread; OnConnect then subscribes,
 * and the other callbacks record grants, messages and acknowledgements under mu_ and notify cv_.
 * Ready(), WaitFor() and Publish() sleep on cv_ until that state satisfies them or their time is
 * up.
 */
#include "tests/support/mqtt_subscriber.h"

#include <mosquitto.h>

#include <algorithm>

namespace paddleball::testing_support {
namespace {

void InitLibraryOnce() {
  static const int done = [] { return mosquitto_lib_init(); }();
  (void)done;
}

}  // namespace

MqttSubscriber::MqttSubscriber(uint16_t port, const std::string& topic, const MqttLogin& login)
    : topic_(topic) {
  InitLibraryOnce();
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, &MqttSubscriber::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &MqttSubscriber::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &MqttSubscriber::OnMessage);
  mosquitto_publish_callback_set(mosq_, &MqttSubscriber::OnPublish);
  if (!login.user.empty()) {
    mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
  }
  if (!login.cafile.empty()) {
    mosquitto_tls_set(mosq_, login.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  // Success here is not yet the broker's acceptance, which reaches OnConnect once the loop runs.
  // After a failure no callback will come, so denied_ is set to let Ready() return at once.
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mu_);
    denied_ = true;
    return;
  }
  mosquitto_loop_start(mosq_);
}

MqttSubscriber::~MqttSubscriber() {
  if (mosq_ == nullptr) return;
  // The disconnect lets the loop end, which the unforced stop waits for; only then may the handle
  // and the members used by the callbacks go.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttSubscriber::Ready(Millis timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return subscribed_ || denied_; });
  return subscribed_ && !denied_;
}

std::vector<MqttMessage> MqttSubscriber::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

// `match` runs with mu_ held, so it must not call Messages() or anything else that locks it.
std::optional<MqttMessage> MqttSubscriber::WaitFor(
    const std::function<bool(const MqttMessage&)>& match, Millis timeout, size_t from) {
  std::unique_lock lock(mu_);
  std::optional<MqttMessage> found;
  size_t next = from;
  cv_.wait_for(lock, timeout, [&] {
    for (; next < messages_.size(); ++next) {
      if (match(messages_[next])) {
        found = messages_[next];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool MqttSubscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  // The acknowledgement may come before this lock is taken; its mid is then already in
  // acknowledged_ and the wait ends at once.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Millis(3000), [&] {
    return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
  });
}

void MqttSubscriber::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<MqttSubscriber*>(self);
  if (rc != 0) {
    std::lock_guard lock(s->mu_);
    s->denied_ = true;
    s->cv_.notify_all();
    return;
  }
  // Subscribing on each connect also renews the subscription after a reconnect, as a clean session
  // leaves none at the broker.
  mosquitto_subscribe(mosq, nullptr, s->topic_.c_str(), 0);
}

void MqttSubscriber::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted) {
  auto* s = static_cast<MqttSubscriber*>(self);
  std::lock_guard lock(s->mu_);
  // A granted QoS is 0 to 2; a refusal arrives as 128.
  if (count < 1 || granted[0] > 2) {
    s->denied_ = true;
  } else {
    s->subscribed_ = true;
  }
  s->cv_.notify_all();
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<MqttSubscriber*>(self);
  MqttMessage m;
  m.topic = message->topic;
  m.payload.assign(static_cast<const char*>(message->payload),
                   static_cast<size_t>(message->payloadlen));
  m.retained = message->retain;
  std::lock_guard lock(s->mu_);
  s->messages_.push_back(std::move(m));
  s->cv_.notify_all();
}

void MqttSubscriber::OnPublish(mosquitto*, void* self, int mid) {
  auto* s = static_cast<MqttSubscriber*>(self);
  std::lock_guard lock(s->mu_);
  s->acknowledged_.push_back(mid);
  s->cv_.notify_all();
}

}  // namespace paddleball::testing_support
