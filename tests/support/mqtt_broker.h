// A real MQTT broker for the tests: nats-server (always on the project's
// own configuration, data/paddleball-nats.conf or its cluster twin) or
// mosquitto, started on a free loopback port with a folder of its own, and
// stopped, paused, killed and started again on the same port as a test
// needs.
#ifndef PADDLEBALL_TESTS_SUPPORT_MQTT_BROKER_H_
#define PADDLEBALL_TESTS_SUPPORT_MQTT_BROKER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace paddleball::testing_support {

// A loopback TCP port that nothing listens on just now.
uint16_t FreeLoopbackPort();

enum class BrokerKind {
  kNats,             // nats-server with data/paddleball-nats.conf, its users
                     // given again without permissions: anyone may publish
  kNatsShipped,      // nats-server with data/paddleball-nats.conf: only the
                     // user "paddleball" may publish, with Password()
  kNatsPublishOnly,  // as kNats, but "paddleball" (with Password()) may
                     // publish and not subscribe
  kMosquitto,        // mosquitto, anyone may publish
  kMosquittoTls,     // mosquitto with TLS only, its certificate signed by a CA
                     // made for the test (CaFile())
  kNatsClusterNode,  // a node of a NatsCluster, with
                     // data/paddleball-nats-cluster.conf
};

const char* BrokerName(BrokerKind kind);

// The broker's name where GoogleTest prints a parameter, as in "where
// GetParam() = nats".
inline void PrintTo(BrokerKind kind, std::ostream* os) { *os << BrokerName(kind); }

class MqttBroker {
 public:
  using Millis = std::chrono::milliseconds;

  // Chooses the port and writes the configuration; starts nothing.
  explicit MqttBroker(BrokerKind kind);
  // Kills the broker if it runs and removes its folder.
  ~MqttBroker();

  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Starts it (again, on the same port) and waits until it accepts MQTT
  // connections; false when it did not within `timeout`.
  bool Start(Millis timeout = Millis(15000));
  // The two halves of Start(): the process, then the wait for it. Nodes of
  // a cluster are all launched before any is waited for.
  bool Launch();
  bool WaitUntilAccepting(Millis timeout = Millis(15000));
  // SIGTERM, then SIGKILL if it has not ended after a while.
  void Stop();
  void Kill();  // SIGKILL
  // SIGSTOP, and back once every thread of the broker has stopped: a
  // signal is delivered in its own time, and a broker that went on for a
  // moment after the kill() would still answer what the test sent then.
  void Pause();
  void Resume();  // SIGCONT
  bool Running() const { return pid_ > 0; }

  BrokerKind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  // nats-server's MQTT-over-WebSocket port (path /mqtt); 0 for mosquitto.
  uint16_t ws_port() const { return ws_port_; }
  // The URL the server is given: with the publishing user for the shipped
  // configuration, mqtts:// for TLS, always 127.0.0.1.
  std::string ServerUrl() const;
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string Password() const { return password_; }
  // The broker's folder, for files a test writes beside it.
  const std::string& dir() const { return dir_; }

 private:
  friend class NatsCluster;

  void WriteConfiguration();

  BrokerKind kind_;
  uint16_t port_;
  uint16_t ws_port_ = 0;
  std::string dir_;
  std::string password_;
  pid_t pid_ = -1;
  // A cluster node's: its name, its routes' port and the others' routes.
  std::string name_;
  uint16_t cluster_port_ = 0;
  std::string routes_;
};

// The shipped cluster (data/paddleball-nats-cluster.conf) on loopback:
// `size` nodes on free ports with routes to each other, one password for
// the server's user on all of them, MQTT's streams on three nodes.
class NatsCluster {
 public:
  explicit NatsCluster(int size = 3);

  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Starts every node and waits until each accepts MQTT connections.
  bool Start(MqttBroker::Millis timeout = MqttBroker::Millis(30000));

  int size() const { return static_cast<int>(nodes_.size()); }
  MqttBroker& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  // Every node's URL, with the server's user, in order, separated by
  // commas: what PADDLEBALL_MQTT is given.
  std::string ServerUrls() const;

 private:
  std::vector<std::unique_ptr<MqttBroker>> nodes_;
};

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_MQTT_BROKER_H_
