#include "publish/publisher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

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
// A connection not accepted by then is given up and tried again.
constexpr milliseconds kConnectLimit{5000};
// The longest sleep: the library's keep-alive is looked after at least this
// often.
constexpr milliseconds kLongestSleep{250};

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
        url_text_(RedactedUrl(owner.settings_.url)),
        state_topic_(owner.settings_.topic_prefix + "/state"),
        online_topic_(owner.settings_.topic_prefix + "/online") {}

  ~Session() {
    if (mosq_ != nullptr) mq_.mosquitto_destroy(mosq_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Until the owner stops; then says goodbye within the limit.
  void Run() {
    if (!SetUp()) return;
    Report(PublishDiagnosticsSink::Level::kInfo,
           "publishing to " + url_text_ + " on " + state_topic_ + " and " + online_topic_);
    next_attempt_ = Clock::now();
    while (!owner_.Stopping()) {
      Clock::time_point now = Clock::now();
      if (state_ == State::kIdle && now >= next_attempt_) Connect(now);
      if (state_ == State::kConnecting && now - attempt_started_ >= kConnectLimit) {
        Lost("no answer from the broker within " + PauseText(kConnectLimit));
      }
      if (state_ == State::kConnected) MaybePublish(now, false);
      Wait(now);
      Service();
    }
    Goodbye();
  }

 private:
  enum class State { kIdle, kConnecting, kConnected };

  bool SetUp() {
    // Unique per run: a second server on the same broker must not take this
    // one's session over.
    const std::string id =
        "paddleball-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device()());
    mosq_ = mq_.mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) {
      Report(PublishDiagnosticsSink::Level::kWarning,
             "cannot make an MQTT client: " + std::system_category().message(errno));
      return false;
    }
    mq_.mosquitto_connect_callback_set(mosq_, &Session::OnConnect);
    mq_.mosquitto_disconnect_callback_set(mosq_, &Session::OnDisconnect);
    const MqttUrl& url = owner_.settings_.url;
    if (!url.user.empty()) {
      mq_.mosquitto_username_pw_set(mosq_, url.user.c_str(),
                                    url.password ? url.password->c_str() : nullptr);
    }
    static constexpr char kFalse[] = "false";
    mq_.mosquitto_will_set(mosq_, online_topic_.c_str(), sizeof kFalse - 1, kFalse, 0, true);
    if (url.tls) {
      const std::string& cafile = owner_.settings_.cafile;
      int rc;
      if (cafile.empty()) {
        mq_.mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mq_.mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
      } else {
        rc = mq_.mosquitto_tls_set(mosq_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        Report(PublishDiagnosticsSink::Level::kWarning,
               "cannot set up TLS for " + url_text_ + ": " + ErrorText(mq_, rc, errno));
        return false;
      }
    }
    return true;
  }

  void Connect(Clock::time_point now) {
    const MqttUrl& url = owner_.settings_.url;
    const int rc = attempted_ ? mq_.mosquitto_reconnect_async(mosq_)
                              : mq_.mosquitto_connect_async(mosq_, url.host.c_str(), url.port,
                                                            kKeepAliveSeconds);
    attempted_ = true;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
      state_ = State::kConnecting;  // so that Lost() reports a failed attempt
      Lost(ErrorText(mq_, rc, errno));
      return;
    }
    state_ = State::kConnecting;
    attempt_started_ = now;
  }

  // Sleeps until the socket or the owner needs the thread, or the next
  // state, attempt or check is due.
  void Wait(Clock::time_point now) {
    Clock::time_point until = now + kLongestSleep;
    if (state_ == State::kIdle) until = std::min(until, next_attempt_);
    if (state_ == State::kConnecting) until = std::min(until, attempt_started_ + kConnectLimit);
    if (state_ == State::kConnected && due_ && !mq_.mosquitto_want_write(mosq_)) {
      until = std::min(until, *due_);
    }
    pollfd fds[2] = {{owner_.wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    const int sock = state_ == State::kIdle ? -1 : mq_.mosquitto_socket(mosq_);
    if (sock >= 0) {
      fds[1] = {sock, static_cast<short>(POLLIN | (mq_.mosquitto_want_write(mosq_) ? POLLOUT : 0)),
                0};
      count = 2;
    }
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
  }

  // Lets the library read, write and keep the connection alive, without
  // waiting; what it finds comes back through the callbacks.
  void Service() {
    if (state_ == State::kIdle) return;
    const int rc = mq_.mosquitto_loop(mosq_, 0, 1);
    const int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS && state_ != State::kIdle) Lost(ErrorText(mq_, rc, saved_errno));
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
    if (now < *due_ || mq_.mosquitto_want_write(mosq_)) return;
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
    self->failures_ = 0;
    self->Report(PublishDiagnosticsSink::Level::kInfo, "connected to " + self->url_text_);
    static constexpr char kTrue[] = "true";
    self->mq_.mosquitto_publish(self->mosq_, nullptr, self->online_topic_.c_str(), sizeof kTrue - 1,
                                kTrue, 0, true);
    self->MaybePublish(Clock::now(), true);
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    const int saved_errno = errno;
    auto* self = static_cast<Session*>(obj);
    if (self->saying_goodbye_ || self->state_ == State::kIdle) return;
    self->Lost(rc == 0 ? std::string("the broker closed the connection")
                       : ErrorText(self->mq_, rc, saved_errno));
  }

  // The connection is gone or an attempt failed: says so and plans the next.
  void Lost(const std::string& why) {
    if (state_ == State::kIdle) return;
    const bool was_connected = state_ == State::kConnected;
    state_ = State::kIdle;
    due_.reset();
    last_body_.clear();
    const milliseconds pause = pause_;
    next_attempt_ = Clock::now() + pause;
    pause_ = std::min(pause_ * 2, kLongestPause);
    if (was_connected) {
      Report(PublishDiagnosticsSink::Level::kInfo,
             "lost " + url_text_ + ": " + why + "; next attempt in " + PauseText(pause));
    } else {
      // A broker that stays away is reported once, then quietly retried.
      Report(
          failures_ == 0 ? PublishDiagnosticsSink::Level::kInfo
                         : PublishDiagnosticsSink::Level::kDebug,
          "cannot connect to " + url_text_ + ": " + why + "; next attempt in " + PauseText(pause));
      ++failures_;
    }
    // The dead socket stays with the library until the next attempt,
    // which closes it first; nothing polls it meanwhile.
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

  Publisher& owner_;
  const MosquittoLibrary& mq_;
  const std::string url_text_;
  const std::string state_topic_;
  const std::string online_topic_;
  mosquitto* mosq_ = nullptr;
  State state_ = State::kIdle;
  bool attempted_ = false;
  bool saying_goodbye_ = false;
  int failures_ = 0;  // failed attempts since the last connection
  milliseconds pause_ = kFirstPause;
  Clock::time_point next_attempt_;
  Clock::time_point attempt_started_;
  Clock::time_point last_sent_;           // when the last state went out
  std::optional<Clock::time_point> due_;  // when the waiting change goes out
  std::string last_body_;                 // the last state published, but its seq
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
