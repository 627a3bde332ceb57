#include "publish/publisher.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "publish/mosquitto_library.h"

namespace paddleball {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 60 states a second at most.
constexpr auto kStateGap = std::chrono::microseconds(16667);
// The pause before the next connection attempt: doubled after each failure.
constexpr milliseconds kFirstPause{500};
constexpr milliseconds kLongestPause{5000};
// The broker learns that the server is gone within 1.5 times this after the
// last packet (MQTT's keep-alive, in seconds), and so does the publisher.
constexpr int kKeepAliveSeconds = 5;
// An attempt not accepted by then is given up for the next node.
constexpr milliseconds kConnectLimit{2000};
// The longest sleep: the library's keep-alive is looked after at least this
// often.
constexpr milliseconds kLongestSleep{250};
// A state's echo not back by then is waited for no longer, and the next
// state goes: longer than nats-server holds a retained state (4 s) while
// JetStream has no leader for the stream it goes to. After so many such
// states in a row the connection's states wait for no echo at all.
constexpr milliseconds kEchoLimit{5000};
constexpr int kEchoesMissedAtMost = 3;

std::string ErrorText(const MosquittoLibrary& mq, int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(saved_errno);
  // The library has no words of its own for this one.
  if (rc == MOSQ_ERR_KEEPALIVE) {
    return "no answer from the broker within 1.5 times the keep-alive of " +
           std::to_string(kKeepAliveSeconds) + " s";
  }
  return std::string(mq.mosquitto_strerror(rc)) + " (" + std::to_string(rc) + ")";
}

std::string PauseText(milliseconds pause) {
  const long long tenths = pause.count() / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + tenths % 10);
  }
  text += " s";
  return text;
}

int RemainingMillis(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  // Rounded up: waking a little early would only loop again.
  const auto left = std::chrono::ceil<milliseconds>(until - now);
  return static_cast<int>(std::min<milliseconds>(left, kLongestSleep).count());
}

}  // namespace

// The publisher's thread: owns the MQTT client, the connection's state and
// the timing of states. Only this thread touches any of it.
class Publisher::Session {
 public:
  Session(Publisher& owner, const MosquittoLibrary& mq)
      : owner_(owner),
        mq_(mq),
        state_topic_(owner.settings_.topic_prefix + "/state"),
        online_topic_(owner.settings_.topic_prefix + "/online") {
    for (const MqttUrl& url : owner.settings_.urls) nodes_.push_back({&url, RedactedUrl(url)});
  }

  ~Session() {
    CloseProbe();
    if (mosq_ != nullptr) mq_.mosquitto_destroy(mosq_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Until the owner stops; then says goodbye within the limit.
  void Run() {
    if (!SetUp()) return;
    std::string all;
    for (const Node& node : nodes_) all += (all.empty() ? "" : ", ") + node.text;
    Report(PublishDiagnosticsSink::Level::kInfo,
           "publishing to " + all + " on " + state_topic_ + " and " + online_topic_);
    next_attempt_ = Clock::now();
    while (!owner_.Stopping() && !given_up_) {
      const Clock::time_point now = Clock::now();
      if (state_ == State::kIdle && now >= next_attempt_) StartAttempt(now);
      if (Attempting() && now - attempt_started_ >= kConnectLimit) {
        Abandon("no answer from the broker within " + PauseText(kConnectLimit));
      }
      if (state_ == State::kConnected) MaybePublish(now, false);
      WaitAndService(now);
    }
    Goodbye();
  }

 private:
  // kProbing: this thread's own connection to the node's address is on its
  // way; kConnecting: the library's connection is made, its CONNACK (and
  // for mqtts:// the TLS handshake before it) not yet in.
  enum class State { kIdle, kProbing, kConnecting, kConnected };

  struct Node {
    const MqttUrl* url;
    std::string text;  // for diagnostics: no password
  };

  bool Attempting() const { return state_ == State::kProbing || state_ == State::kConnecting; }

  bool SetUp() {
    // Unique per run: a second server on the same broker must not take this
    // one's session over. The same on every node, so that a node this one
    // comes back to hands the new connection the old session.
    client_id_ =
        "paddleball-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device()());
    // Each node's client is made afresh for each attempt; made once here,
    // a client that cannot be is found before anything is published.
    for (const Node& node : nodes_) {
      mosquitto* client = MakeClient(node);
      if (client == nullptr) return false;
      mq_.mosquitto_destroy(client);
    }
    return true;
  }

  // A client for `node`: its login, the will, TLS. Null, with a warning,
  // when the library cannot make it.
  mosquitto* MakeClient(const Node& node) {
    mosquitto* client = mq_.mosquitto_new(client_id_.c_str(), true, this);
    if (client == nullptr) {
      Report(PublishDiagnosticsSink::Level::kWarning,
             "cannot make an MQTT client: " + std::system_category().message(errno));
      return nullptr;
    }
    mq_.mosquitto_connect_callback_set(client, &Session::OnConnect);
    mq_.mosquitto_disconnect_callback_set(client, &Session::OnDisconnect);
    mq_.mosquitto_message_callback_set(client, &Session::OnMessage);
    mq_.mosquitto_subscribe_callback_set(client, &Session::OnSubscribe);
    // Each state is a small write that waits for the last one's echo:
    // Nagle's algorithm would hold it for the broker's delayed ACK.
    mq_.mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    const MqttUrl& url = *node.url;
    if (!url.user.empty()) {
      mq_.mosquitto_username_pw_set(client, url.user.c_str(),
                                    url.password ? url.password->c_str() : nullptr);
    }
    static constexpr char kFalse[] = "false";
    mq_.mosquitto_will_set(client, online_topic_.c_str(), sizeof kFalse - 1, kFalse, 0, true);
    if (url.tls) {
      const std::string& cafile = owner_.settings_.cafile;
      int rc;
      if (cafile.empty()) {
        mq_.mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mq_.mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
      } else {
        rc = mq_.mosquitto_tls_set(client, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        Report(PublishDiagnosticsSink::Level::kWarning,
               "cannot set up TLS for " + node.text + ": " + ErrorText(mq_, rc, errno));
        mq_.mosquitto_destroy(client);
        return nullptr;
      }
    }
    return client;
  }

  // Looks the node's host up and starts this thread's own connection to
  // its first address.
  void StartAttempt(Clock::time_point now) {
    node_ = next_node_;
    attempt_started_ = now;
    state_ = State::kProbing;  // so that Lost() reports a failed attempt
    const MqttUrl& url = *nodes_[node_].url;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found);
    if (rc != 0) {
      Lost(rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc));
      return;
    }
    addresses_.clear();
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      Address address{};
      std::memcpy(&address.storage, a->ai_addr,
                  std::min<size_t>(a->ai_addrlen, sizeof address.storage));
      address.length = a->ai_addrlen;
      addresses_.push_back(address);
    }
    freeaddrinfo(found);
    next_address_ = 0;
    probe_errno_ = ENOENT;
    ProbeNextAddress();
  }

  // Connects, without blocking, to the next address of the node; once none
  // is left, the attempt has failed with the last one's error.
  void ProbeNextAddress() {
    while (next_address_ < addresses_.size()) {
      const Address& address = addresses_[next_address_++];
      const int fd =
          socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        probe_errno_ = errno;
        continue;
      }
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        close(fd);
        HandOver();
        return;
      }
      if (errno == EINPROGRESS) {
        probe_fd_ = fd;
        return;
      }
      probe_errno_ = errno;
      close(fd);
    }
    Lost(std::system_category().message(probe_errno_));
  }

  // The own connection has an answer: refused, on to the next address; made,
  // the node is handed to the library.
  void ProbeAnswered() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(probe_fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    CloseProbe();
    if (error != 0) {
      probe_errno_ = error;
      ProbeNextAddress();
      return;
    }
    HandOver();
  }

  void CloseProbe() {
    if (probe_fd_ >= 0) close(probe_fd_);
    probe_fd_ = -1;
  }

  // The node answers: a fresh client connects to it with the library's own
  // connect, which returns at once now, and sends CONNECT.
  void HandOver() {
    if (mosq_ != nullptr) mq_.mosquitto_destroy(mosq_);
    const Node& node = nodes_[node_];
    mosq_ = MakeClient(node);
    if (mosq_ == nullptr) {
      given_up_ = true;
      return;
    }
    state_ = State::kConnecting;
    const int rc =
        mq_.mosquitto_connect(mosq_, node.url->host.c_str(), node.url->port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) Lost(ErrorText(mq_, rc, errno));
  }

  // The pass's one wait: until the socket or the owner needs the thread, or
  // the next state, attempt or check is due. Then lets the library read and
  // write what the socket is ready for, and look after the keep-alive;
  // what it finds comes back through the callbacks.
  void WaitAndService(Clock::time_point now) {
    Clock::time_point until = now + kLongestSleep;
    if (state_ == State::kIdle) until = std::min(until, next_attempt_);
    if (Attempting()) until = std::min(until, attempt_started_ + kConnectLimit);
    const bool want_write = (state_ == State::kConnecting || state_ == State::kConnected) &&
                            mq_.mosquitto_want_write(mosq_);
    if (state_ == State::kConnected && due_ && !want_write && !echo_) {
      until = std::min(until, *due_);
    }
    pollfd fds[2] = {{owner_.wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    if (state_ == State::kProbing) {
      fds[1] = {probe_fd_, POLLOUT, 0};
    } else if (state_ == State::kConnecting || state_ == State::kConnected) {
      fds[1] = {mq_.mosquitto_socket(mosq_),
                static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    }
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = poll(fds, count, RemainingMillis(now, until));
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      // Emptied first, then open to the next wake-up. The other way round, a
      // change between the two would find the flag down, write, and have its
      // write read away here: the flag would stay up with nothing to read,
      // and no change would wake this thread again.
      uint64_t value;
      [[maybe_unused]] ssize_t n = read(owner_.wake_fd_, &value, sizeof value);
      owner_.wake_pending_.store(false);
    }
    const short revents = count == 2 ? fds[1].revents : 0;
    if (state_ == State::kProbing) {
      if (revents != 0) ProbeAnswered();
      return;
    }
    if (state_ != State::kConnecting && state_ != State::kConnected) return;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const int rc = mq_.mosquitto_loop_read(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) Lost(ErrorText(mq_, rc, errno));
    }
    if ((revents & POLLOUT) != 0 && state_ != State::kIdle) {
      const int rc = mq_.mosquitto_loop_write(mosq_, 1);
      if (rc != MOSQ_ERR_SUCCESS) Lost(ErrorText(mq_, rc, errno));
    }
    if (state_ != State::kIdle) {
      // The keep-alive: a PINGREQ when due, and the connection given up
      // (through the disconnect callback) when the broker's answer is late.
      const int rc = mq_.mosquitto_loop_misc(mosq_);
      if (rc != MOSQ_ERR_SUCCESS) Lost(ErrorText(mq_, rc, errno));
    }
  }

  // Publishes the current state when one is waiting (or `force`), it is
  // due and the library holds nothing unsent.
  void MaybePublish(Clock::time_point now, bool force) {
    if (force) {
      owner_.TakeChange();
      due_.reset();
      Publish(now, true);
      return;
    }
    if (!due_) {
      if (!owner_.TakeChange()) return;
      due_ = std::max(now, last_sent_ + kStateGap);
    } else if (owner_.TakeChange()) {
      // Folded into the state already due.
    }
    if (echo_ && now >= echo_->limit) {
      echo_.reset();
      if (++echoes_missed_ >= kEchoesMissedAtMost) {
        Report(PublishDiagnosticsSink::Level::kWarning,
               nodes_[node_].text + " has passed none of the last " +
                   std::to_string(kEchoesMissedAtMost) + " states back within " +
                   PauseText(kEchoLimit) + "; states no longer wait for it");
        echo_paced_ = false;
      }
    }
    if (now < *due_ || mq_.mosquitto_want_write(mosq_) || echo_) return;
    due_.reset();
    Publish(now, false);
  }

  void Publish(Clock::time_point now, bool force) {
    std::string body = StateJsonBody(owner_.source_());
    if (!force && body == last_body_) return;
    const uint64_t seq = owner_.seq_.load(std::memory_order_relaxed) + 1;
    const std::string json = StateJson(seq, body);
    const int rc = mq_.mosquitto_publish(mosq_, nullptr, state_topic_.c_str(),
                                         static_cast<int>(json.size()), json.data(), 0, true);
    const int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost(ErrorText(mq_, rc, saved_errno));
      return;
    }
    // The broker passes each state to every subscriber of the topic, this
    // client among them, only once it has done with it: a broker that
    // stores each retained state before it passes it on (as nats-server's
    // JetStream does) may read its socket far ahead of its work, and states
    // queued there would reach spectators seconds late. So the next state
    // waits for this one's echo, folding the changes meanwhile.
    if (echo_paced_) echo_ = Echo{seq, now + kEchoLimit};
    owner_.seq_.store(seq, std::memory_order_relaxed);
    last_body_ = std::move(body);
    last_sent_ = now;
  }

  static void OnConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Session*>(obj);
    if (rc != 0) {
      self->Lost(std::string("refused: ") + self->mq_.mosquitto_connack_string(rc));
      return;
    }
    self->state_ = State::kConnected;
    self->pause_ = kFirstPause;
    self->failed_in_round_ = 0;
    self->failures_ = 0;
    self->Report(PublishDiagnosticsSink::Level::kInfo,
                 "connected to " + self->nodes_[self->node_].text);
    // Its own states come back to it, from the next one on: see Publish().
    self->mq_.mosquitto_subscribe(self->mosq_, nullptr, self->state_topic_.c_str(), 0);
    static constexpr char kTrue[] = "true";
    self->mq_.mosquitto_publish(self->mosq_, nullptr, self->online_topic_.c_str(), sizeof kTrue - 1,
                                kTrue, 0, true);
    self->MaybePublish(Clock::now(), true);
  }

  // A state of this run come back: the one waited for, or (retained from
  // before) an older one.
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* self = static_cast<Session*>(obj);
    if (!self->echo_ || message->payload == nullptr) return;
    const std::string prefix = "{\"seq\":" + std::to_string(self->echo_->seq) + ",";
    const size_t length = static_cast<size_t>(message->payloadlen);
    if (length >= prefix.size() &&
        std::memcmp(message->payload, prefix.data(), prefix.size()) == 0) {
      self->echo_.reset();
      self->echoes_missed_ = 0;
    }
  }

  // The subscription to the state topic: granted, states wait for their
  // echo from the next one on; refused (a broker whose rules let this
  // user publish only), they go as the socket takes them.
  static void OnSubscribe(mosquitto*, void* obj, int, int count, const int* granted) {
    auto* self = static_cast<Session*>(obj);
    self->echo_paced_ = count >= 1 && granted[0] >= 0 && granted[0] <= 2;
    if (!self->echo_paced_) {
      self->Report(PublishDiagnosticsSink::Level::kInfo,
                   self->nodes_[self->node_].text + " refused " + self->state_topic_ +
                       " to this client; states go as the connection takes them");
    }
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    const int saved_errno = errno;
    auto* self = static_cast<Session*>(obj);
    if (self->saying_goodbye_ || self->state_ == State::kIdle) return;
    self->Lost(rc == 0 ? std::string("the broker closed the connection")
                       : ErrorText(self->mq_, rc, saved_errno));
  }

  // Gives the attempt or connection up on this side: a DISCONNECT goes to
  // the node if its socket takes it at once, so that a node that was only
  // slow does not later publish the will, `online` false, over the
  // connection made to the next one.
  void Abandon(const std::string& why) {
    if (state_ == State::kConnecting && mq_.mosquitto_socket(mosq_) >= 0) {
      saying_goodbye_ = true;  // the disconnect callback is this one's doing
      mq_.mosquitto_disconnect(mosq_);
      mq_.mosquitto_loop_write(mosq_, 1);
      saying_goodbye_ = false;
    }
    Lost(why);
  }

  // The connection is gone or an attempt failed: says so and plans the
  // next attempt, on the next node: at once while the round has nodes left
  // to try, else after the pause. The client stays until the next attempt
  // replaces it (this may run inside one of its callbacks), and nothing
  // polls its socket meanwhile.
  void Lost(const std::string& why) {
    if (state_ == State::kIdle) return;
    const bool was_connected = state_ == State::kConnected;
    state_ = State::kIdle;
    CloseProbe();
    due_.reset();
    echo_.reset();
    echo_paced_ = false;
    echoes_missed_ = 0;
    last_body_.clear();
    const std::string& here = nodes_[node_].text;
    next_node_ = (node_ + 1) % nodes_.size();
    std::string next;
    if (++failed_in_round_ >= nodes_.size()) {
      failed_in_round_ = 0;
      const milliseconds pause = pause_;
      pause_ = std::min(pause_ * 2, kLongestPause);
      next_attempt_ = Clock::now() + pause;
      next = "next attempt in " + PauseText(pause);
    } else {
      next_attempt_ = Clock::now();
      next = "next attempt now";
    }
    if (nodes_.size() > 1) next += ", to " + nodes_[next_node_].text;
    if (was_connected) {
      Report(PublishDiagnosticsSink::Level::kInfo, "lost " + here + ": " + why + "; " + next);
    } else {
      // A broker that stays away is reported once, then quietly retried.
      Report(failures_ == 0 ? PublishDiagnosticsSink::Level::kInfo
                            : PublishDiagnosticsSink::Level::kDebug,
             "cannot connect to " + here + ": " + why + "; " + next);
      ++failures_;
    }
  }

  // `online` false, then the disconnect, given at most the goodbye limit;
  // after that the socket is closed whatever became of them, and the broker
  // publishes the will.
  void Goodbye() {
    saying_goodbye_ = true;
    if (state_ != State::kConnected) return;
    static constexpr char kFalse[] = "false";
    mq_.mosquitto_publish(mosq_, nullptr, online_topic_.c_str(), sizeof kFalse - 1, kFalse, 0,
                          true);
    mq_.mosquitto_disconnect(mosq_);
    const Clock::time_point deadline = Clock::now() + kGoodbyeLimit;
    for (;;) {
      const int sock = mq_.mosquitto_socket(mosq_);
      if (sock < 0 || !mq_.mosquitto_want_write(mosq_)) break;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      pollfd fd = {sock, POLLOUT, 0};
      poll(&fd, 1, RemainingMillis(now, deadline));
      if (mq_.mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }

  void Report(PublishDiagnosticsSink::Level level, const std::string& line) {
    if (owner_.diagnostics_ != nullptr) owner_.diagnostics_->Write(level, line);
  }

  struct Address {
    sockaddr_storage storage;
    socklen_t length;
  };

  Publisher& owner_;
  const MosquittoLibrary& mq_;
  const std::string state_topic_;
  const std::string online_topic_;
  std::vector<Node> nodes_;
  std::string client_id_;
  mosquitto* mosq_ = nullptr;  // the current attempt's or connection's client
  State state_ = State::kIdle;
  bool saying_goodbye_ = false;
  bool given_up_ = false;  // no client can be made: the session ends
  size_t node_ = 0;        // the node of the current attempt or connection
  size_t next_node_ = 0;
  size_t failed_in_round_ = 0;  // failures since the last connection or pause
  int failures_ = 0;            // failed attempts since the last connection
  milliseconds pause_ = kFirstPause;
  std::vector<Address> addresses_;  // the node's, for this thread's own connection
  size_t next_address_ = 0;
  int probe_fd_ = -1;
  int probe_errno_ = 0;
  Clock::time_point next_attempt_;
  Clock::time_point attempt_started_;
  Clock::time_point last_sent_;           // when the last state went out
  std::optional<Clock::time_point> due_;  // when the waiting change goes out
  struct Echo {
    uint64_t seq;
    Clock::time_point limit;  // given up waiting after this
  };
  std::optional<Echo> echo_;  // the state whose echo is awaited
  // States wait for their echo: the broker granted the state topic, and
  // echoes have not stayed away too often in a row on this connection.
  bool echo_paced_ = false;
  int echoes_missed_ = 0;  // states in a row whose echo did not come in time
  std::string last_body_;  // the last state published, but its seq
};

Publisher::Publisher(PublishSettings settings, StateSource source,
                     PublishDiagnosticsSink* diagnostics)
    : settings_(std::move(settings)),
      source_(std::move(source)),
      diagnostics_(diagnostics),
      // Made here, not in Start(): other threads may mark changes before the
      // start, and they read it without a lock.
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Publisher::~Publisher() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Publisher::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void Publisher::Run() {
  // Loaded here, on the first start, not before: a program that never
  // publishes never maps the library. The game goes on without it.
  const MosquittoLoad& load = TheMosquittoLibrary();
  if (!load.library) {
    if (diagnostics_ != nullptr) {
      diagnostics_->Write(PublishDiagnosticsSink::Level::kWarning, load.error + "; not publishing");
    }
    return;
  }
  const MosquittoLibrary& mq = *load.library;
  mq.mosquitto_lib_init();
  {
    Session session(*this, mq);
    session.Run();
  }
  mq.mosquitto_lib_cleanup();
}

void Publisher::MarkChanged() {
  if (Stopping()) return;
  // Sequentially consistent, these two and the publisher's pair (lowering
  // the flag, then taking the change): either this change is taken or the
  // flag is found down, and the publisher woken.
  changed_.store(true);
  if (wake_fd_ >= 0 && !wake_pending_.exchange(true)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

bool Publisher::TakeChange() { return changed_.exchange(false); }

void Publisher::Stop() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace paddleball
