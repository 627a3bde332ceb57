// Blocking TCP sockets on the IPv4 loopback address for the benchmark
// programs: listening, connecting, whole-line sends and the orderly close.
// Nothing here changes a socket option the servers leave alone (Nagle stays
// on); only ConnectLoopback can shrink a client's own receive buffer.
#ifndef PADDLEBALL_BENCH_BENCH_SOCKET_H_
#define PADDLEBALL_BENCH_BENCH_SOCKET_H_

#include <cstddef>
#include <cstdint>

namespace paddleball::bench {

// Listens on 127.0.0.1:`port` (0 picks a free port) with `backlog`, address
// reuse left off. Returns the descriptor and stores the port it got in
// `*bound_port`; returns -1 on failure.
int ListenLoopback(uint16_t port, int backlog, uint16_t* bound_port);

// Connects a blocking socket to 127.0.0.1:`port`. A `receive_buffer` above 0
// is set as SO_RCVBUF, a `max_segment` above 0 as TCP_MAXSEG, before
// connecting. Returns the descriptor, or -1.
int ConnectLoopback(uint16_t port, int receive_buffer = 0, int max_segment = 0);

// Hands `size` bytes to the socket with one send (MSG_NOSIGNAL), sending the
// rest again only if the kernel took less. Returns false on an error.
bool SendAll(int fd, const char* data, size_t size);

// Shuts down the sending direction (the peer sees an orderly end of stream),
// then closes the descriptor. Does nothing for -1.
void CloseSocket(int fd);

}  // namespace paddleball::bench

#endif  // PADDLEBALL_BENCH_BENCH_SOCKET_H_
