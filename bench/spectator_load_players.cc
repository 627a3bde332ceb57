/*
 * Drives the two player connections and, beside them, viewer threads that count the lines they
 * receive. Play blocks its caller through all the moves, stamping each in the shared Moves just
 * before sending it. Viewers read from Start until End, adding to one atomic counter that can be
 * read meanwhile.
 */
#include "bench/spectator_load_players.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "bench/bench_socket.h"

namespace paddleball::bench::spectators {

namespace {

// Reads up to and including the next LF; false at the end of the stream.
bool ReadReply(int fd) {
  // One byte per recv leaves whatever follows the LF in the socket, so no buffer has to pass
  // between calls.
  char c = 0;
  for (;;) {
    const ssize_t got = recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
  }
}

}  // namespace

bool Play(uint16_t port, Moves* moves, double rate, Clock::time_point start) {
  const int fds[2] = {ConnectLoopback(port), ConnectLoopback(port)};
  bool ok = fds[0] >= 0 && fds[1] >= 0;
  if (!ok) Note("cannot connect the players to port " + Decimal(port));
  static constexpr int kY[2] = {100, 300};
  for (int k = 1; ok && k <= moves->count; ++k) {
    // Absolute times keep delays from adding up: at rate 60, move 30 is due 0.5 s after start, and
    // a late move goes out at once.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(k / rate)));
    for (int p = 0; p < 2 && ok; ++p) {
      const std::string line =
          Decimal(p + 1) + Decimal(moves->base + k) + ";" + Decimal(kY[p]) + "\r\n";
      moves->sent[p][k] = Clock::now();
      ok = SendAll(fds[p], line.data(), line.size()) && ReadReply(fds[p]);
      if (!ok) Note("player " + Decimal(p + 1) + " lost its connection at move " + Decimal(k));
    }
  }
  for (const int fd : fds) CloseSocket(fd);
  return ok;
}

bool Viewers::Start(uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
      Note("cannot connect viewer " + Decimal(i));
      return false;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      char buffer[65536];
      for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        lines_.fetch_add(std::count(buffer, buffer + got, '\n'), std::memory_order_relaxed);
      }
    });
  }
  return true;
}

void Viewers::End() {
  // shutdown wakes a thread blocked in recv so that join returns; closing only afterwards keeps it
  // from reading a reused descriptor number.
  for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (const int fd : fds_) close(fd);
  fds_.clear();
  threads_.clear();
}

}  // namespace paddleball::bench::spectators
