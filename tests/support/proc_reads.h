// What /proc tells about a process: its memory, threads, descriptors, CPU
// time, listening sockets and the queues of a TCP connection. Numbers are read with
// std::from_chars, never with the locale-dependent stream operators.
#ifndef PADDLEBALL_TESTS_SUPPORT_PROC_READS_H_
#define PADDLEBALL_TESTS_SUPPORT_PROC_READS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace paddleball::testing_support {

// Entries in the directory `path`, without "." and ".."; 0 when it cannot
// be read.
size_t CountEntries(const std::string& path);

// Open descriptors of process `pid` (the one reading the directory counted
// alike every time when `pid` is this process).
size_t DescriptorCount(pid_t pid);

// Threads of process `pid`.
size_t ThreadCount(pid_t pid);

// Threads of this process, once they are down to `expected` or a second has
// passed. A thread whose end std::thread::join() has seen may be listed for
// a moment longer, while the kernel finishes its exit: a count taken just
// after a join can be one too high.
size_t ThreadCountSettled(size_t expected);

// The nice value of each thread of process `pid`.
std::vector<int> ThreadNiceValues(pid_t pid);

// The number after "`name`:" in /proc/`pid`/status: in kB for the Vm*
// fields, a count for Threads; -1 when the process is gone or has no such
// field.
long StatusField(pid_t pid, std::string_view name);

// User plus system CPU time process `pid` has used, in clock ticks
// (sysconf(_SC_CLK_TCK) a second); -1 when it cannot be read.
long CpuTicks(pid_t pid);

// Whether process `pid` holds a socket listening on IPv4 port `port`.
bool ListensOn(pid_t pid, uint16_t port);

// The bytes waiting in the queues of the TCP socket (IPv4 or IPv6) whose
// local port is `local_port` and whose peer's port is `remote_port`: sent
// and not yet acknowledged by the peer, and received and not yet read by
// its owner. `found` is false when there is no such socket.
struct TcpQueues {
  bool found = false;
  long send = 0;
  long receive = 0;
};
TcpQueues SocketQueues(uint16_t local_port, uint16_t remote_port);

// The descriptors of this process that listen on `family` (AF_INET or
// AF_INET6) and `port`.
std::vector<int> ListeningDescriptors(int family, uint16_t port);

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_PROC_READS_H_
