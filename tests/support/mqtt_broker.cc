/*
 * Runs a real nats-server or mosquitto as a child process, with loopback ports and a temporary
 * folder of its own. The constructor settles ports, password and configuration but starts nothing;
 * Launch() then forks the server, and WaitUntilAccepting() tries connections until one succeeds.
 * The methods share `pid_`: above zero it is the child to signal and reap, otherwise Stop(),
 * Kill(), Pause() and Resume() do nothing. Ports and folder stay the same between launches, so a
 * stopped broker can be started again at the same address. NatsCluster completes its nodes'
 * settings in its constructor, before any of them is launched.
 */
#include "tests/support/mqtt_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace paddleball::testing_support {
namespace {

// Each byte gives two digits, the high half first: 0x6e becomes "6e", and 12 bytes make 24
// characters. The cast to unsigned char keeps both indexes into kHex within 0 to 15.
std::string RandomHex(size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

constexpr char kShippedConfig[] = PADDLEBALL_SOURCE_DIR "/data/paddleball-nats.conf";
constexpr char kShippedClusterConfig[] = PADDLEBALL_SOURCE_DIR "/data/paddleball-nats-cluster.conf";

// A CA and a certificate for 127.0.0.1 and localhost signed by it, made
// with openssl in `dir`: ca.pem, server.pem, server.key.
void MakeTestCertificates(const std::string& dir) {
  // Clients connect to the numeric address, which the subject name "localhost" does not cover, so
  // the certificate has to list the address as an alternative name. The signing step reads this
  // file through -extfile.
  WriteFile(dir + "/san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // The order matters, as each step uses files from earlier ones: the CA's key and certificate,
  // then the server's key and signing request, then the request signed with the CA's key. -nodes
  // leaves the keys without a passphrase, so nothing stops to ask for one.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
       "/CN=paddleball test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
       dir + "/san.cnf"},
  };
  for (const auto& step : steps) {
    // RunCommand() discards standard error, so the exception can only name the subcommand, "req"
    // or "x509". A missing openssl ends with status 127 and throws here too.
    if (RunCommand(step, {}).status != 0) throw std::runtime_error("openssl failed: " + step[1]);
  }
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname() then reads back. The
// socket is closed again so that a server can bind the port, which also means that two calls may
// return the same number; callers that need different ports compare them. The result is 0 when
// binding or reading back fails.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

const char* BrokerName(BrokerKind kind) {
  switch (kind) {
    case BrokerKind::kNats:
      return "nats";
    case BrokerKind::kNatsShipped:
      return "nats_shipped";
    case BrokerKind::kNatsPublishOnly:
      return "nats_publish_only";
    case BrokerKind::kMosquitto:
      return "mosquitto";
    case BrokerKind::kMosquittoTls:
      return "mosquitto_tls";
    case BrokerKind::kNatsClusterNode:
      return "nats_cluster_node";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches can point out a kind added without a name.
  return "?";
}

MqttBroker::MqttBroker(BrokerKind kind) : kind_(kind), port_(FreeLoopbackPort()) {
  // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/paddleball-broker-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // It begins with letters: nats-server reads a variable's value as config
  // text, and hex such as 6e12... or all digits would be taken for a number.
  password_ = "pw" + RandomHex(12);
  if (kind_ == BrokerKind::kNats || kind_ == BrokerKind::kNatsShipped ||
      kind_ == BrokerKind::kNatsPublishOnly || kind_ == BrokerKind::kNatsClusterNode) {
    // The first port is not held by any socket yet, so the kernel may offer it again.
    do {
      ws_port_ = FreeLoopbackPort();
    } while (ws_port_ == port_);
  }
  WriteConfiguration();
}

MqttBroker::~MqttBroker() {
  // The server has to be gone before its folder is removed, or it could still write files there.
  // The error_code overload below reports a failed removal without throwing a filesystem error out
  // of the destructor.
  if (pid_ > 0) Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void MqttBroker::WriteConfiguration() {
  const std::string port = std::to_string(port_);
  // Started as root, mosquitto would become the user "mosquitto", who may
  // not read the test's folder.
  const passwd* me = getpwuid(getuid());
  const std::string user = "user " + std::string(me ? me->pw_name : "root") + "\n";
  switch (kind_) {
    case BrokerKind::kNats:
    case BrokerKind::kNatsPublishOnly: {
      // The shipped configuration with its users given again, the
      // spectator without permissions: anyone may then publish. nats-server
      // reads an include's path from the including file's folder.
      const std::string shipped = std::filesystem::relative(kShippedConfig, dir_).string();
      // In NATS ">" matches every subject, so this user may publish anywhere and subscribe to
      // nothing. The text starts with a comma because it is inserted after the password inside the
      // user's entry.
      const std::string rights =
          kind_ == BrokerKind::kNatsPublishOnly
              ? ", permissions: { publish: \">\", subscribe: { deny: \">\" } }"
              : "";
      // The password itself is not written here: nats-server resolves the variable from the
      // environment that Launch() passes.
      WriteFile(dir_ + "/broker.conf",
                "include \"" + shipped +
                    "\"\nauthorization { users: [ { user: paddleball, password: "
                    "$PADDLEBALL_MQTT_PASSWORD" +
                    rights + " }, { user: spectator } ] }\n");
      break;
    }
    case BrokerKind::kNatsShipped:
    case BrokerKind::kNatsClusterNode:
      break;  // the shipped file, with the environment Start() gives it
    case BrokerKind::kMosquitto:
      // Mosquitto gets its port through this file, whereas the NATS kinds get theirs through the
      // environment. With persistence off, a restarted broker has forgotten its retained messages
      // and sessions.
      WriteFile(
          dir_ + "/broker.conf",
          "listener " + port + " 127.0.0.1\nallow_anonymous true\npersistence false\n" + user);
      break;
    case BrokerKind::kMosquittoTls:
      MakeTestCertificates(dir_);
      WriteFile(dir_ + "/broker.conf", "listener " + port +
                                           " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                                           user + "cafile " + dir_ + "/ca.pem\ncertfile " + dir_ +
                                           "/server.pem\nkeyfile " + dir_ + "/server.key\n");
      break;
  }
}

// Only the kinds whose publisher has to log in carry credentials; kNats and kMosquitto take the
// default branch. The password can stand in the URL unescaped because it consists of letters and
// digits.
std::string MqttBroker::ServerUrl() const {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  switch (kind_) {
    case BrokerKind::kNatsShipped:
    case BrokerKind::kNatsPublishOnly:
    case BrokerKind::kNatsClusterNode:
      return "mqtt://paddleball:" + password_ + "@" + address;
    case BrokerKind::kMosquittoTls:
      return "mqtts://" + address;
    default:
      return "mqtt://" + address;
  }
}

bool MqttBroker::Start(Millis timeout) { return Launch() && WaitUntilAccepting(timeout); }

bool MqttBroker::Launch() {
  // A broker that is already launched is left alone, so Start() on it only waits for it to accept.
  if (pid_ > 0) return true;
  std::vector<std::string> argv;
  Environment env;
  switch (kind_) {
    case BrokerKind::kNats:
    case BrokerKind::kNatsShipped:
    case BrokerKind::kNatsPublishOnly:
      argv = {"nats-server", "-c",
              kind_ == BrokerKind::kNatsShipped ? kShippedConfig : dir_ + "/broker.conf"};
      // The store lies in the broker's own folder, which Stop() and Kill() leave in place, so a
      // later launch finds what the previous one stored.
      env = {{"PADDLEBALL_NATS_MQTT_PORT", std::to_string(port_)},
             {"PADDLEBALL_NATS_WS_PORT", std::to_string(ws_port_)},
             {"PADDLEBALL_NATS_STORE", dir_ + "/js"},
             {"PADDLEBALL_MQTT_PASSWORD", password_}};
      break;
    case BrokerKind::kMosquitto:
    case BrokerKind::kMosquittoTls:
      argv = {"mosquitto", "-c", dir_ + "/broker.conf"};
      break;
    case BrokerKind::kNatsClusterNode:
      argv = {"nats-server", "-c", kShippedClusterConfig};
      env = {{"PADDLEBALL_NATS_NAME", name_},
             {"PADDLEBALL_NATS_MQTT_PORT", std::to_string(port_)},
             {"PADDLEBALL_NATS_WS_PORT", std::to_string(ws_port_)},
             {"PADDLEBALL_NATS_CLUSTER_PORT", std::to_string(cluster_port_)},
             {"PADDLEBALL_NATS_ROUTES", routes_},
             {"PADDLEBALL_NATS_STORE", dir_ + "/js"},
             {"PADDLEBALL_MQTT_PASSWORD", password_}};
      break;
  }
  // The command and the log path are built before the fork, since the child may not allocate.
  const PreparedCommand command(argv, env);
  const std::string log = dir_ + "/broker.log";
  pid_ = fork();
  if (pid_ == 0) {
    // This comes before the log is opened: if open() fails, the output goes to /dev/null and not
    // into the test's. The log is opened for appending, so a relaunch adds to it, and the dup2()
    // copies stay open across exec although `fd` itself does not.
    DetachFromTestOutput();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    command.Exec();
  }
  return pid_ > 0;
}

bool MqttBroker::WaitUntilAccepting(Millis timeout) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // A server that died, for instance on a bad configuration, fails at once instead of using up
    // the timeout. The call has reaped it, so `pid_` is cleared to keep later signals from
    // reaching a process that reuses the number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    TestClient probe("127.0.0.1", port_);
    if (probe.connected()) return true;
    std::this_thread::sleep_for(Millis(20));
  }
  // On time-out the server is left running and `pid_` keeps its id, so Stop(), Kill() or the
  // destructor can still end it.
  return false;
}

void MqttBroker::Stop() {
  if (pid_ <= 0) return;
  // A server stopped by Pause() would not act on SIGTERM until continued, and would sit out the
  // whole wait below before being killed.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  const pid_t pid = std::exchange(pid_, -1);
  // Killed if it has not ended by then; reaped either way.
  WaitChild(pid, std::chrono::steady_clock::now() + Millis(5000));
}

void MqttBroker::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a paused process, so no SIGCONT is needed, and the wait can do without a
  // deadline. The server gets no chance to shut down in order, unlike in Stop().
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void MqttBroker::Pause() {
  // kill() can return before the process has stopped, so the loop below waits until the kernel
  // shows it as stopped, for at most 5 s.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  // The state in /proc/PID/stat ("T" once stopped) comes after the command
  // name in parentheses, which may itself hold blanks or ")".
  const auto deadline = std::chrono::steady_clock::now() + Millis(5000);
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(stat);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return;  // gone
    // In "42 (nats-server) S 1" the last ")" is followed by a blank and then the state, two places
    // on. A zombie (Z) also ends the wait, because it will never stop.
    const char state = text[name_end + 2];
    if (state == 'T' || state == 't' || state == 'Z') return;
    std::this_thread::sleep_for(Millis(1));
  }
}

void MqttBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

NatsCluster::NatsCluster(int size) {
  for (int i = 0; i < size; ++i) {
    nodes_.push_back(std::make_unique<MqttBroker>(BrokerKind::kNatsClusterNode));
  }
  // Every cluster port is chosen before any route is written, because each node's routes name the
  // ports of all the others. `taken` keeps a cluster port from matching another cluster port or
  // any node's MQTT or WebSocket port.
  std::vector<uint16_t> taken;
  for (const auto& node : nodes_) taken.insert(taken.end(), {node->port_, node->ws_port_});
  for (const auto& node : nodes_) {
    do {
      node->cluster_port_ = FreeLoopbackPort();
    } while (std::find(taken.begin(), taken.end(), node->cluster_port_) != taken.end());
    taken.push_back(node->cluster_port_);
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    MqttBroker& node = *nodes_[i];
    node.name_ = "paddleball-" + std::to_string(i + 1);
    // One password for all nodes lets the same login work on whichever node a client reaches.
    node.password_ = nodes_[0]->password_;
    std::string routes;
    for (size_t j = 0; j < nodes_.size(); ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ", ";
      routes += "nats-route://127.0.0.1:" + std::to_string(nodes_[j]->cluster_port_);
    }
    // The brackets make the value a list when nats-server reads it as config text. In a cluster of
    // three, the second node lists the first and third; a single node gets "[]".
    node.routes_ = "[" + routes + "]";
  }
}

bool NatsCluster::Start(MqttBroker::Millis timeout) {
  // The nodes' routes point at one another, so all are launched before the first wait. The timeout
  // then applies to each node in turn: three nodes with 10 s each may take up to 30 s. After a
  // failure, the nodes already launched keep running until they are stopped or destroyed.
  for (const auto& node : nodes_) {
    if (!node->Launch()) return false;
  }
  for (const auto& node : nodes_) {
    if (!node->WaitUntilAccepting(timeout)) return false;
  }
  return true;
}

std::string NatsCluster::ServerUrls() const {
  std::string urls;
  // Appended piece by piece: GCC 12's -Wrestrict takes `"," + string&&`
  // for an overlapping copy in Release builds.
  for (const auto& node : nodes_) {
    if (!urls.empty()) urls += ',';
    urls += node->ServerUrl();
  }
  return urls;
}

}  // namespace paddleball::testing_support
