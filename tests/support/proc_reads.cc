/*
 * Turns the text and directories of /proc into numbers, reading them afresh on each call and
 * keeping nothing between calls. Text is split into fields that are views into the caller's
 * string, and a field counts as a number only if all of it parses. The socket queries match ports
 * in the kernel's TCP tables, and ListensOn() then ties a table line to a process through the
 * socket's inode. ListeningDescriptors() instead asks the kernel about each of this process's own
 * descriptors.
 */
#include "tests/support/proc_reads.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/eventually.h"

namespace paddleball::testing_support {
namespace {

// A file that cannot be opened, such as that of a process already gone, gives an empty string,
// which callers see as missing fields. It is read to its end because /proc files report a size of
// 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The blank-separated fields of `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  // The views point into `text`, so the caller must keep the string alive and unchanged while it
  // uses them.
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    // After trailing blanks `at` is already at the end and `end` equals it, so no empty field is
    // added.
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Succeeds only if the whole text is a number: "12x" returns false, yet leaves 12 in `value`, so
// the result must be checked before `value` is used.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The port of an address of /proc/net/tcp or tcp6, "HEX-IP:HEX-PORT".
bool ParsePort(std::string_view address, unsigned& port) {
  // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
  const size_t colon = address.find(':');
  return colon != std::string_view::npos && ParseNumber(address.substr(colon + 1), port, 16);
}

// The fields of a /proc stat text after the command, which may hold blanks
// and so is skipped up to the last ')': state is element 0 (field 3 of the
// whole line).
std::vector<std::string_view> StatFields(std::string_view text) {
  // Searching from the right matters because the command itself may hold a ')': "7 (a) b) S 1"
  // gives "S" and "1". Field n of the whole line is element n - 3.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return Fields(text.substr(close + 1));
}

}  // namespace

size_t CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

size_t DescriptorCount(pid_t pid) { return CountEntries(ProcPath(pid, "fd")); }

size_t ThreadCount(pid_t pid) { return CountEntries(ProcPath(pid, "task")); }

size_t ThreadCountSettled(size_t expected) {
  size_t count = 0;
  // The lambda stores each reading in `count`, so the last one is returned, even if it is still
  // above `expected`.
  Eventually([&] { return (count = ThreadCount(getpid())) <= expected; }, std::chrono::seconds(1));
  return count;
}

std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> values;
  const std::string tasks = ProcPath(pid, "task");
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return values;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this read; its text is then empty and it is left
    // out, so there can be fewer values than entries listed.
    const std::string text = ReadFile(tasks + "/" + entry->d_name + "/stat");
    const std::vector<std::string_view> fields = StatFields(text);
    int nice = 0;
    if (fields.size() > 16 && ParseNumber(fields[16], nice)) values.push_back(nice);  // field 19
  }
  closedir(dir);
  return values;
}

long StatusField(pid_t pid, std::string_view name) {
  const std::string text = ReadFile(ProcPath(pid, "status"));
  const std::string_view all(text);
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view line = all.substr(at, end - at);
    // The colon must follow the name directly, so "VmR" does not match "VmRSS:". The size test
    // comes first to keep line[name.size()] in range.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      // "VmRSS:   1234 kB" leaves the fields "1234" and "kB", of which only the first is parsed.
      const std::vector<std::string_view> fields = Fields(line.substr(name.size() + 1));
      long value = -1;
      if (fields.empty() || !ParseNumber(fields[0], value)) return -1;
      return value;
    }
    at = end + 1;
  }
  return -1;
}

long CpuTicks(pid_t pid) {
  // utime and stime are fields 14 and 15 of the line.
  const std::string text = ReadFile(ProcPath(pid, "stat"));
  const std::vector<std::string_view> fields = StatFields(text);
  long user = 0, system = 0;
  // Elements 11 and 12 are fields 14 and 15, less the 3 that StatFields() shifts by.
  if (fields.size() < 13 || !ParseNumber(fields[11], user) || !ParseNumber(fields[12], system)) {
    return -1;
  }
  return user + system;
}

bool ListensOn(pid_t pid, uint16_t port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode ...", the
  // addresses as HEX-IP:HEX-PORT, state 0A for LISTEN, the inode field 9.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Several sockets can listen on one port at different addresses, so every matching inode is
  // kept.
  std::vector<std::string> inodes;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 10 || fields[3] != "0A") continue;
    unsigned local_port = 0;
    if (!ParsePort(fields[1], local_port)) continue;
    // The inode is copied into a string because the field points into `line`, which the next
    // getline overwrites.
    if (local_port == port) inodes.emplace_back(fields[9]);
  }
  std::error_code ec;
  // With `ec` given, a descriptor folder that cannot be opened yields an empty range instead of an
  // exception, and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(ProcPath(pid, "fd"), ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    for (const std::string& inode : inodes) {
      // A socket's descriptor links to its inode, as in "socket:[12345]". A link that cannot be
      // read gives an empty target and matches nothing.
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

TcpQueues SocketQueues(uint16_t local_port, uint16_t remote_port) {
  // Field 4 of a line of /proc/net/tcp and tcp6 is "HEX-TX:HEX-RX".
  TcpQueues queues;
  // Both tables are searched because IPv4 traffic on an IPv6 socket is listed in tcp6.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      const std::vector<std::string_view> fields = Fields(line);
      unsigned local = 0, remote = 0;
      // A connection within this machine has a line for each end, with the ports swapped;
      // comparing both ports in order picks the end asked for.
      if (fields.size() < 5 || !ParsePort(fields[1], local) || !ParsePort(fields[2], remote) ||
          local != local_port || remote != remote_port) {
        continue;
      }
      // "00000010:00000000" means 16 bytes to send and none to read.
      const size_t colon = fields[4].find(':');
      if (colon == std::string_view::npos ||
          !ParseNumber(fields[4].substr(0, colon), queues.send, 16) ||
          !ParseNumber(fields[4].substr(colon + 1), queues.receive, 16)) {
        continue;
      }
      queues.found = true;
      return queues;
    }
  }
  return queues;
}

std::vector<int> ListeningDescriptors(int family, uint16_t port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    // "." and ".." are dropped because they are not numbers, and the descriptor opened for this
    // listing is skipped.
    if (!ParseNumber(std::string_view(entry->d_name), fd) || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    // The call fails on descriptors that are not sockets, and the option is nonzero only on a
    // socket that has been put into listening.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != family) continue;
    // The family was matched above, so it tells which address layout holds the port; a family
    // other than AF_INET is read as IPv6.
    const uint16_t bound =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (bound == port) found.push_back(fd);
  }
  closedir(dir);
  return found;
}

}  // namespace paddleball::testing_support
