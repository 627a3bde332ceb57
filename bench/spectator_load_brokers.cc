// The load tool's modes that ask the brokers themselves: whether each takes
// an MQTT session, and which node leads a JetStream stream.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_socket.h"
#include "bench/spectator_load_modes.h"
#include "bench/spectator_load_shared.h"

namespace paddleball::bench::spectators {

namespace {

// Whether an MQTT broker on `port` accepts a session now: CONNECT, and a
// CONNACK that says yes within a second.
bool BrokerAccepts(uint16_t port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string connect = ConnectPacket("pb-probe-" + Decimal(getpid()));
  uint8_t answer[4] = {0, 0, 0, 0};
  size_t got = 0;
  bool ok = SendAll(fd, connect.data(), connect.size());
  while (ok && got < sizeof answer) {
    const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
    ok = n > 0;
    if (ok) got += static_cast<size_t>(n);
  }
  close(fd);
  return ok && answer[0] == 0x20 && answer[1] == 2 && answer[3] == 0;
}

// The name of the server that leads the JetStream stream `stream`, as the
// monitoring page /jsz of the nats-server on `port` tells it; empty while
// that node does not know it.
std::string StreamLeader(uint16_t port, std::string_view stream) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET /jsz?accounts=true&streams=true HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string page;
  if (SendAll(fd, request.data(), request.size())) {
    char buffer[16384];
    ssize_t n;
    while (page.size() < (8u << 20) && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      page.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  // "name": "<stream>", then its "cluster": {"name": ..., "leader": "<server>"}.
  const std::string name = "\"name\": \"" + std::string(stream) + "\"";
  const size_t at = page.find(name);
  if (at == std::string::npos) return {};
  const std::string_view key = "\"leader\": \"";
  const size_t leader = page.find(key, at);
  const size_t end_of_stream = page.find("\"state\"", at);
  if (leader == std::string::npos || leader > end_of_stream) return {};
  const size_t from = leader + key.size();
  const size_t to = page.find('"', from);
  return to == std::string::npos ? std::string{} : page.substr(from, to - from);
}

}  // namespace

int WaitForBrokers(const Arguments& args) {
  const Clock::time_point deadline = Deadline(args, 60);
  for (const uint16_t port : Ports(args, "ports")) {
    while (!BrokerAccepts(port)) {
      if (Clock::now() > deadline) {
        Note("no MQTT session accepted on port " + Decimal(port));
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return 0;
}

int PrintStreamLeader(const Arguments& args) {
  const std::string stream = Text(args, "stream", "$MQTT_rmsgs");
  const Clock::time_point deadline = Deadline(args, 60);
  const std::vector<uint16_t> ports = Ports(args, "ports");
  for (;;) {
    for (const uint16_t port : ports) {
      const std::string leader = StreamLeader(port, stream);
      if (!leader.empty()) {
        std::cout << "leader " << leader << std::endl;
        return 0;
      }
    }
    if (Clock::now() > deadline) {
      Note("no node names a leader of " + stream);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace paddleball::bench::spectators
