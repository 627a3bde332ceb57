// The load tool's modes around the brokers' own ports: free ports for their
// listeners, and the wait until each accepts a connection.
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_socket.h"
#include "bench/spectator_load_modes.h"
#include "bench/spectator_load_shared.h"

namespace paddleball::bench::spectators {

int FreePorts(const Arguments& args) {
  const int count = args.words.empty() ? 0 : std::stoi(args.words[0]);
  std::vector<int> fds;
  std::string line = "ports";
  for (int i = 0; i < count; ++i) {
    uint16_t port = 0;
    const int fd = ListenLoopback(0, 1, &port);
    if (fd < 0) return 1;
    // Each listener stays open until the last port is picked, so the same port cannot be handed
    // out twice.
    fds.push_back(fd);
    line.push_back(' ');
    line.append(Decimal(port));
  }
  // Closed before the line is flushed, so that its reader finds the ports released.
  for (const int fd : fds) close(fd);
  std::cout << line << std::endl;
  return 0;
}

int WaitForPorts(const Arguments& args) {
  // One deadline covers all ports together, not each in turn. It is checked only after a failed
  // connect, so a port reached late still gets one try.
  const Clock::time_point deadline = Deadline(args, 10);
  for (const uint16_t port : Ports(args, "ports")) {
    for (;;) {
      const int fd = ConnectLoopback(port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      if (Clock::now() > deadline) {
        Note("nothing accepts on port " + Decimal(port));
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return 0;
}

}  // namespace paddleball::bench::spectators
