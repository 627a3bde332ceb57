// The spectators' load tool of `make bench`: thousands of MQTT subscribers
// of the published game states, and the two players whose moves they watch,
// all in one process so that one clock times a move from its command line to
// the last spectator that sees it. Figures go out as "key value" lines on
// standard output, notes to standard error. Every mode is bounded in time.
//
//   spectator_load ports N
//       prints "ports P1 P2 ... PN": N loopback ports that were free a moment
//       ago (for the brokers' listeners).
//   spectator_load wait --ports A,B [--timeout S]
//       waits until every port accepts a connection; exits 1 on time-out.
//   spectator_load brokers --ports A,B [--timeout S]
//       waits until an MQTT broker on every port accepts a session (CONNECT
//       answered by a CONNACK that accepts it); exits 1 on time-out.
//   spectator_load stream-leader --ports A,B [--stream $MQTT_rmsgs] [--timeout S]
//       prints "leader NAME": the server that leads the JetStream stream, as
//       the first nats-server monitoring port (/jsz) that knows it says;
//       exits 1 on time-out.
//   spectator_load run --player-port P [--topic paddleball]
//                      [--mqtt-ports A,B] [--ws-ports C,D] [--spectators N]
//                      [--ws-spectators W] [--moves-per-s 60] [--seconds 20]
//                      [--threads 2] [--connect-timeout 240] [--server-pid PID]
//                      [--viewers V --viewer-port Q] [--tail 1] [--tail-max 20]
//                      [--broker-pids A,B,C]
//       connects N spectators, each its own connection, taking the ports of
//       the lists in turn (the first W of them over WebSocket, path /mqtt,
//       subprotocol "mqtt", the rest over TCP); each subscribes to
//       "<topic>/state" and reads the retained state. Then two players send
//       their moves for --seconds (red and green, each --moves-per-s a
//       second, each move a position no state showed before); the spectators
//       read on for --tail seconds, and until each saw both last moves (at
//       most --tail-max seconds: tail_s tells how long).
//       Figures: spectators (subscribed), ws_spectators, states_published
//       (from the first state that shows a move to the first that shows both
//       last moves), delivered_share (states the spectators got / states
//       published times spectators), delivered_min_share (the worst
//       spectator), delivered_missing (the states they missed together),
//       moves, moves_seen_by_all, spectators_failed (at the start or later), latency_p50_ms and
//       latency_p99_ms (a move's command line sent -> the last spectator
//       sees that position or a later one; left out when that rank is a move
//       some spectator never saw), connect_s; with --server-pid
//       server_cpu_per_s (its utime + stime per second of the moves), with
//       --broker-pids broker_cpu_per_s (theirs together), and this tool's
//       own as load_cpu_per_s; with
//       V viewers of the ball's position stream reading flat out meanwhile,
//       viewer_lines_per_s.
//
// The spectators are driven by --threads epoll loops, each owning its share
// of the connections. A spectator speaks just enough MQTT 3.1.1 for this:
// CONNECT with a clean session, SUBSCRIBE at QoS 0, PUBLISH read, PINGREQ;
// over WebSocket its packets travel in masked binary frames.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/arguments.h"
#include "bench/bench_socket.h"
#include "bench/figure_lines.h"
#include "bench/proc_figures.h"

namespace {

using paddleball::bench::CloseSocket;
using paddleball::bench::ConnectLoopback;
using paddleball::bench::EmitFigure;
using paddleball::bench::ListenLoopback;
using paddleball::bench::ReadProcFigures;
using paddleball::bench::Seconds;
using paddleball::bench::SendAll;
using Clock = std::chrono::steady_clock;

// States a spectator can count in one run: 60 a second for far longer than
// a run lasts.
constexpr int64_t kSeqWindow = 16384;
// The biggest MQTT packet or WebSocket frame a spectator takes; a state is
// a few hundred bytes.
constexpr size_t kMaxPacket = 64 * 1024;
constexpr int kKeepAliveSeconds = 60;

// ---- arguments ------------------------------------------------------------

using paddleball::bench::Arguments;
using paddleball::bench::Flag;
using paddleball::bench::Number;
using paddleball::bench::ParseArguments;
using paddleball::bench::Ports;
using paddleball::bench::Text;

void Note(const std::string& text) { std::cerr << "spectator_load: " << text << '\n'; }

std::string Decimal(int64_t value) {
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// ---- MQTT 3.1.1 and WebSocket framing -------------------------------------

void PutRemainingLength(std::string& out, size_t length) {
  do {
    uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void PutString(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
}

std::string Packet(uint8_t first_byte, const std::string& body) {
  std::string out(1, static_cast<char>(first_byte));
  PutRemainingLength(out, body.size());
  return out + body;
}

std::string ConnectPacket(std::string_view client_id) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session, no will, no user
  body.push_back(0);
  body.push_back(kKeepAliveSeconds);
  PutString(body, client_id);
  return Packet(0x10, body);
}

std::string SubscribePacket(std::string_view topic) {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet identifier 1
  PutString(body, topic);
  body.push_back(0);  // QoS 0
  return Packet(0x82, body);
}

// One client-to-server WebSocket frame: FIN, `opcode` (binary unless told),
// masked.
std::string WsFrame(std::string_view payload, std::mt19937& random, uint8_t opcode = 0x2) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const uint32_t mask = random();
  char key[4];
  std::memcpy(key, &mask, 4);
  out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

std::string WsUpgrade(uint16_t port, std::mt19937& random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key;  // 16 random bytes in base64: 21 letters and "A==" will do
  for (int i = 0; i < 21; ++i) key.push_back(kAlphabet[random() % 64]);
  key += "A==";
  return "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:" + Decimal(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

// The integer part of the number after `name` in a JSON state (`name`
// includes its quotes and colon), or `fallback` when it is not there.
int64_t FieldAfter(std::string_view json, std::string_view name, size_t from, size_t* at,
                   int64_t fallback) {
  const size_t found = json.find(name, from);
  if (found == std::string_view::npos) return fallback;
  *at = found + name.size();
  // The server writes a coordinate as its shortest text, which for a big
  // whole number can be "1.3e+07": read it as a number of any form.
  double value = 0;
  const auto read = std::from_chars(json.data() + *at, json.data() + json.size(), value);
  if (read.ec != std::errc() || !(std::abs(value) < 1e15)) return fallback;
  return static_cast<int64_t>(std::floor(value));
}

struct StateFields {
  int64_t seq = -1;
  int64_t red_x = std::numeric_limits<int64_t>::min();
  int64_t green_x = std::numeric_limits<int64_t>::min();
};

StateFields ReadState(std::string_view json) {
  StateFields state;
  size_t at = 0;
  state.seq = FieldAfter(json, "\"seq\":", 0, &at, -1);
  size_t red = 0;
  size_t green = 0;
  if (json.find("\"red\":", 0) != std::string_view::npos) {
    state.red_x = FieldAfter(json, "\"x\":", json.find("\"red\":"), &red, state.red_x);
  }
  if (json.find("\"green\":", 0) != std::string_view::npos) {
    state.green_x = FieldAfter(json, "\"x\":", json.find("\"green\":"), &green, state.green_x);
  }
  return state;
}

// ---- what the spectators saw ----------------------------------------------

// The moves of a run: move k of a player (1-based) puts its paddle at X
// base + k, so a state whose X for that paddle is base + k or more shows
// move k. Sent times are written by the players' thread before the moves'
// end and read by the others only after it.
struct Moves {
  int64_t base = 0;
  int count = 0;  // per player
  std::vector<Clock::time_point> sent[2];
};

// What one loop's spectators saw, merged after the run.
struct Sightings {
  std::vector<int> seen_by[2];                  // per move: spectators that saw it
  std::vector<Clock::time_point> last_seen[2];  // per move: the latest first sight
  // per state (seq - origin): the moves it shows, -1 where none was read
  std::vector<int> red_move;
  std::vector<int> green_move;

  void Size(int moves) {
    for (int p = 0; p < 2; ++p) {
      seen_by[p].assign(moves + 1, 0);
      last_seen[p].assign(moves + 1, Clock::time_point());
    }
    red_move.assign(kSeqWindow, -1);
    green_move.assign(kSeqWindow, -1);
  }
};

enum class Phase { kConnecting, kUpgrading, kConnAck, kSubAck, kWatching, kGone };

struct Spectator {
  uint32_t index = 0;  // in its loop, carried by its epoll events
  int fd = -1;
  uint16_t port = 0;
  bool websocket = false;
  Phase phase = Phase::kConnecting;
  std::string out;   // bytes not yet sent
  std::string in;    // raw bytes received, not yet used
  std::string mqtt;  // MQTT bytes (the frames' payloads over WebSocket)
  int moves_seen[2] = {0, 0};
  int64_t last_seq = -1;
  std::vector<uint64_t> got;  // a bit per state of the run (seq - origin)
  bool subscribed = false;
  bool saw_all = false;  // both players' last moves
};

// ---- the spectators' loops -------------------------------------------------

class SpectatorLoop {
 public:
  SpectatorLoop(const Moves* moves, std::atomic<int64_t>* origin, std::string topic, int id)
      : moves_(moves), origin_(origin), topic_(std::move(topic)), random_(id * 7919 + 17) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    sightings_.Size(moves->count);
  }
  ~SpectatorLoop() {
    for (auto& s : spectators_) {
      if (s->fd >= 0) close(s->fd);
    }
    close(epoll_);
  }

  void Add(uint16_t port, bool websocket, std::string client_id) {
    auto s = std::make_unique<Spectator>();
    s->port = port;
    s->websocket = websocket;
    s->index = static_cast<uint32_t>(spectators_.size());
    s->got.assign(kSeqWindow / 64, 0);
    ids_.push_back(std::move(client_id));
    spectators_.push_back(std::move(s));
  }

  // Runs until `stop` is set: opens the connections at most `in_flight` at a
  // time, then reads what comes.
  void Run(const std::atomic<bool>& stop, int in_flight) {
    size_t next = 0;
    auto last_ping = Clock::now();
    epoll_event events[256];
    while (!stop.load(std::memory_order_relaxed)) {
      while (next < spectators_.size() && pending_ < in_flight) Open(next++);
      const int n = epoll_wait(epoll_, events, 256, 50);
      now_ = Clock::now();
      for (int i = 0; i < n; ++i) {
        Spectator& s = *spectators_[events[i].data.u32];
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          if (s.phase == Phase::kConnecting) {
            Fail(s, "connect failed");
          } else {
            OnReadable(s);
            if (s.phase != Phase::kGone) Fail(s, "connection closed");
          }
          continue;
        }
        if (events[i].events & EPOLLOUT) OnWritable(s);
        if (events[i].events & EPOLLIN) OnReadable(s);
      }
      if (now_ - last_ping > std::chrono::seconds(kKeepAliveSeconds / 2)) {
        last_ping = now_;
        for (auto& s : spectators_) {
          if (s->phase == Phase::kWatching) SendMqtt(*s, std::string("\xc0\x00", 2));
        }
      }
    }
  }

  int subscribed() const { return subscribed_.load(); }
  // Spectators that saw both players' last moves.
  int saw_all() const { return saw_all_.load(std::memory_order_relaxed); }
  int64_t newest_seq() const { return newest_seq_.load(std::memory_order_relaxed); }
  int failed() const { return failed_.load(); }
  const Sightings& sightings() const { return sightings_; }
  const std::vector<std::unique_ptr<Spectator>>& spectators() const { return spectators_; }

 private:
  void Open(size_t index) {
    Spectator& s = *spectators_[index];
    ++pending_;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      Fail(s, std::string("socket: ") + std::strerror(errno));
      return;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      Fail(s, std::string("connect: ") + std::strerror(errno));
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
  }

  void Fail(Spectator& s, const std::string& why) {
    if (s.phase == Phase::kGone) return;
    if (s.phase != Phase::kWatching) --pending_;
    if (failed_.fetch_add(1) < 5) Note("spectator on port " + Decimal(s.port) + ": " + why);
    if (s.subscribed) subscribed_.fetch_sub(1);
    s.phase = Phase::kGone;
    if (s.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
      close(s.fd);
      s.fd = -1;
    }
  }

  // Sends MQTT bytes, framed when the spectator speaks WebSocket.
  void SendMqtt(Spectator& s, const std::string& packet) {
    Send(s, s.websocket ? WsFrame(packet, random_) : packet);
  }

  void Send(Spectator& s, const std::string& bytes) {
    s.out += bytes;
    Flush(s);
  }

  void Flush(Spectator& s) {
    while (!s.out.empty()) {
      const ssize_t sent = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) break;
      if (sent < 0) {
        Fail(s, std::string("send: ") + std::strerror(errno));
        return;
      }
      s.out.erase(0, static_cast<size_t>(sent));
    }
    epoll_event event{};
    event.events = EPOLLIN | (s.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    event.data.u32 = s.index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &event);
  }

  void OnWritable(Spectator& s) {
    if (s.phase == Phase::kConnecting) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        Fail(s, std::string("connect: ") + std::strerror(error));
        return;
      }
      if (s.websocket) {
        s.phase = Phase::kUpgrading;
        Send(s, WsUpgrade(s.port, random_));
      } else {
        s.phase = Phase::kConnAck;
        SendMqtt(s, ConnectPacket(ids_[s.index]));
      }
      return;
    }
    Flush(s);
  }

  void OnReadable(Spectator& s) {
    char buffer[65536];
    for (;;) {
      if (s.phase == Phase::kGone) return;
      const ssize_t got = recv(s.fd, buffer, sizeof buffer, 0);
      now_ = Clock::now();
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        Fail(s, got == 0 ? "the broker closed the connection" : std::strerror(errno));
        return;
      }
      if (s.websocket) {
        s.in.append(buffer, static_cast<size_t>(got));
        if (!Unframe(s)) return;
      } else {
        s.mqtt.append(buffer, static_cast<size_t>(got));
      }
      if (!ReadPackets(s)) return;
      if (static_cast<size_t>(got) < sizeof buffer) return;
    }
  }

  // Moves the WebSocket layer's bytes to the MQTT stream: the upgrade's
  // answer first, then the frames' payloads. False when the spectator failed.
  bool Unframe(Spectator& s) {
    if (s.phase == Phase::kUpgrading) {
      const size_t end = s.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (s.in.size() > 8192) Fail(s, "no end to the upgrade's answer");
        return s.phase != Phase::kGone;
      }
      if (s.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        Fail(s, "upgrade refused: " + s.in.substr(0, s.in.find('\r')));
        return false;
      }
      s.in.erase(0, end + 4);
      s.phase = Phase::kConnAck;
      SendMqtt(s, ConnectPacket(ids_[s.index]));
      if (s.phase == Phase::kGone) return false;
    }
    size_t at = 0;
    for (;;) {
      if (s.in.size() - at < 2) break;
      const auto* b = reinterpret_cast<const uint8_t*>(s.in.data() + at);
      const int opcode = b[0] & 0x0f;
      const bool masked = (b[1] & 0x80) != 0;
      uint64_t length = b[1] & 0x7f;
      size_t header = 2;
      if (length == 126) {
        if (s.in.size() - at < 4) break;
        length = (uint64_t{b[2]} << 8) | b[3];
        header = 4;
      } else if (length == 127) {
        if (s.in.size() - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
        header = 10;
      }
      if (masked) header += 4;
      if (length > kMaxPacket) {
        Fail(s, "frame too big");
        return false;
      }
      if (s.in.size() - at < header + length) break;
      std::string_view payload(s.in.data() + at + header, length);
      std::string unmasked;
      if (masked) {
        unmasked.assign(payload);
        for (size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= s.in[at + header - 4 + i % 4];
        payload = unmasked;
      }
      if (opcode == 0x8) {
        Fail(s, "the broker closed the WebSocket");
        return false;
      }
      if (opcode == 0x9) {  // ping: the pong carries its payload back
        Send(s, WsFrame(payload, random_, 0xa));
        if (s.phase == Phase::kGone) return false;
      } else if (opcode <= 0x2) {
        s.mqtt.append(payload);
      }
      at += header + length;
    }
    s.in.erase(0, at);
    return true;
  }

  // Reads the complete MQTT packets of the stream. False when the spectator
  // failed.
  bool ReadPackets(Spectator& s) {
    size_t at = 0;
    for (;;) {
      if (s.mqtt.size() - at < 2) break;
      size_t length = 0;
      size_t header = 1;
      int shift = 0;
      bool complete = false;
      while (header < s.mqtt.size() - at && header <= 4) {
        const auto byte = static_cast<uint8_t>(s.mqtt[at + header]);
        length |= static_cast<size_t>(byte & 0x7f) << shift;
        shift += 7;
        ++header;
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (header > 4) {
          Fail(s, "bad remaining length");
          return false;
        }
        break;
      }
      if (length > kMaxPacket) {
        Fail(s, "packet too big");
        return false;
      }
      if (s.mqtt.size() - at < header + length) break;
      const auto type = static_cast<uint8_t>(s.mqtt[at]) >> 4;
      const std::string_view body(s.mqtt.data() + at + header, length);
      at += header + length;
      if (type == 2) {  // CONNACK
        if (s.phase != Phase::kConnAck || body.size() < 2 || body[1] != 0) {
          Fail(s, "connection refused");
          return false;
        }
        s.phase = Phase::kSubAck;
        SendMqtt(s, SubscribePacket(topic_ + "/state"));
        if (s.phase == Phase::kGone) return false;
      } else if (type == 9) {  // SUBACK
        if (body.size() < 3 || static_cast<uint8_t>(body[2]) == 0x80) {
          Fail(s, "subscription refused");
          return false;
        }
        s.phase = Phase::kWatching;
        s.subscribed = true;
        --pending_;
        subscribed_.fetch_add(1);
      } else if (type == 3) {  // PUBLISH
        const int qos = (static_cast<uint8_t>(s.mqtt[at - header - length]) >> 1) & 3;
        if (body.size() < 2) continue;
        const size_t topic_size =
            (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
        size_t payload_at = 2 + topic_size + (qos > 0 ? 2 : 0);
        if (payload_at > body.size()) continue;
        OnState(s, body.substr(payload_at));
      }
    }
    s.mqtt.erase(0, at);
    return true;
  }

  void OnState(Spectator& s, std::string_view json) {
    const StateFields state = ReadState(json);
    if (state.seq <= s.last_seq) return;  // a state seen already, or none
    s.last_seq = state.seq;
    if (state.seq > newest_seq_.load(std::memory_order_relaxed)) {
      newest_seq_.store(state.seq, std::memory_order_relaxed);
    }
    const int64_t origin = origin_->load(std::memory_order_acquire);
    if (state.seq < origin || state.seq - origin >= kSeqWindow) return;
    const auto index = static_cast<size_t>(state.seq - origin);
    s.got[index / 64] |= uint64_t{1} << (index % 64);
    const int64_t xs[2] = {state.red_x, state.green_x};
    std::vector<int>* shown[2] = {&sightings_.red_move, &sightings_.green_move};
    for (int p = 0; p < 2; ++p) {
      const int64_t move = std::clamp<int64_t>(xs[p] - moves_->base, 0, moves_->count);
      (*shown[p])[index] = static_cast<int>(move);
      for (int k = s.moves_seen[p] + 1; k <= move; ++k) {
        ++sightings_.seen_by[p][k];
        if (sightings_.last_seen[p][k] < now_) sightings_.last_seen[p][k] = now_;
      }
      s.moves_seen[p] = std::max<int>(s.moves_seen[p], static_cast<int>(move));
    }
    if (!s.saw_all && moves_->count > 0 && s.moves_seen[0] == moves_->count &&
        s.moves_seen[1] == moves_->count) {
      s.saw_all = true;
      saw_all_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const Moves* moves_;
  std::atomic<int64_t>* origin_;
  std::string topic_;
  std::mt19937 random_;
  int epoll_ = -1;
  int pending_ = 0;  // connections not yet subscribed
  Clock::time_point now_;
  std::vector<std::unique_ptr<Spectator>> spectators_;
  std::vector<std::string> ids_;
  std::atomic<int> subscribed_{0};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> newest_seq_{-1};
  std::atomic<int> saw_all_{0};
  Sightings sightings_;
};

// ---- players and viewers --------------------------------------------------

// Reads up to and including the next LF; false at the end of the stream.
bool ReadReply(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t got = recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
  }
}

// Both players in turn, move k of each at start + k / rate, each command
// line answered before the next is sent. False when a connection failed.
bool Play(uint16_t port, Moves* moves, double rate, Clock::time_point start) {
  const int fds[2] = {ConnectLoopback(port), ConnectLoopback(port)};
  bool ok = fds[0] >= 0 && fds[1] >= 0;
  if (!ok) Note("cannot connect the players to port " + Decimal(port));
  static constexpr int kY[2] = {100, 300};
  for (int k = 1; ok && k <= moves->count; ++k) {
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

// Viewers of the ball's position stream, a thread each, reading flat out.
class Viewers {
 public:
  ~Viewers() { End(); }
  bool Start(uint16_t port, int count) {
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
  long lines() const { return lines_.load(); }
  void End() {
    for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (const int fd : fds_) close(fd);
    fds_.clear();
    threads_.clear();
  }

 private:
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<long> lines_{0};
};

// ---- modes ------------------------------------------------------------------

double Percentile(std::vector<double>& sorted, double share) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * share))];
}

int Run(const Arguments& args) {
  const std::vector<uint16_t> mqtt_ports = Ports(args, "mqtt-ports");
  const std::vector<uint16_t> ws_ports = Ports(args, "ws-ports");
  const auto player_port = static_cast<uint16_t>(Number(args, "player-port", 0));
  const std::string topic = Text(args, "topic", "paddleball");
  const int count = static_cast<int>(Number(args, "spectators", 0));
  const int ws_count = std::min(count, static_cast<int>(Number(args, "ws-spectators", 0)));
  const double rate = Number(args, "moves-per-s", 60);
  const double seconds = Number(args, "seconds", 20);
  const int thread_count = std::max(1, static_cast<int>(Number(args, "threads", 2)));
  const double connect_timeout = Number(args, "connect-timeout", 240);
  const auto server_pid = static_cast<pid_t>(Number(args, "server-pid", 0));
  const double tail = Number(args, "tail", 1);
  const double tail_max = std::max(tail, Number(args, "tail-max", 20));
  if (player_port == 0 || (count - ws_count > 0 && mqtt_ports.empty()) ||
      (ws_count > 0 && ws_ports.empty())) {
    Note("run needs --player-port, and --mqtt-ports / --ws-ports for its spectators");
    return 2;
  }

  Moves moves;
  moves.count = static_cast<int>(rate * seconds);
  for (auto& sent : moves.sent) sent.assign(moves.count + 1, Clock::time_point());
  // Each run's moves start far from where any paddle was: at 1,000,000 and
  // 12,000 more for each second of the clock (at most 12,000 moves a player),
  // so the retained state of a run started a second or more before shows
  // none of them; every X stays a whole number that a float holds exactly.
  const auto clock_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  moves.base = 1000000 + static_cast<int64_t>(clock_seconds % 1000) * 12000;
  if (moves.count > 12000) {
    Note("at most 12000 moves a player");
    return 2;
  }
  std::atomic<int64_t> origin{std::numeric_limits<int64_t>::max()};
  std::vector<std::unique_ptr<SpectatorLoop>> loops;
  for (int t = 0; t < thread_count; ++t) {
    loops.push_back(std::make_unique<SpectatorLoop>(&moves, &origin, topic, t));
  }
  const std::string id_prefix = "pb-watch-" + Decimal(getpid()) + "-";
  for (int i = 0; i < count; ++i) {
    const bool ws = i < ws_count;
    const std::vector<uint16_t>& ports = ws ? ws_ports : mqtt_ports;
    loops[i % thread_count]->Add(ports[i % ports.size()], ws, id_prefix + Decimal(i));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto connect_start = Clock::now();
  for (auto& loop : loops) {
    threads.emplace_back([&stop, &loop, thread_count] { loop->Run(stop, 64 / thread_count); });
  }
  auto subscribed = [&] {
    int n = 0;
    for (auto& loop : loops) n += loop->subscribed() + loop->failed();
    return n;
  };
  while (subscribed() < count &&
         Clock::now() - connect_start < std::chrono::duration<double>(connect_timeout)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int ready = 0;
  int failed = 0;
  for (auto& loop : loops) {
    ready += loop->subscribed();
    failed += loop->failed();
  }
  const double connect_s = Seconds(Clock::now() - connect_start);
  Note(Decimal(ready) + " of " + Decimal(count) + " spectators subscribed in " +
       Decimal(static_cast<int64_t>(connect_s * 1000)) + " ms, " + Decimal(failed) + " failed");

  // Every state from now on counts. No move was sent yet, so the states the
  // spectators read so far (the retained one, a tick's) show none: the
  // newest of them, once the retained state had time to arrive, is before
  // the origin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t newest = -1;
  for (auto& loop : loops) newest = std::max(newest, loop->newest_seq());
  origin.store(newest + 1, std::memory_order_release);

  Viewers viewers;
  const int viewer_count = static_cast<int>(Number(args, "viewers", 0));
  if (viewer_count > 0 &&
      !viewers.Start(static_cast<uint16_t>(Number(args, "viewer-port", 0)), viewer_count)) {
    stop = true;
    for (auto& t : threads) t.join();
    return 1;
  }

  std::vector<pid_t> broker_pids;
  {
    const std::string text = Text(args, "broker-pids", "");
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find(',', at), text.size());
      pid_t pid = 0;
      if (std::from_chars(text.data() + at, text.data() + end, pid).ec == std::errc()) {
        broker_pids.push_back(pid);
      }
      at = end + 1;
    }
  }
  auto broker_cpu = [&broker_pids] {
    double total = 0;
    for (const pid_t pid : broker_pids) total += ReadProcFigures(pid).cpu_seconds;
    return total;
  };
  const double broker_before = broker_cpu();
  const double own_before = ReadProcFigures(getpid()).cpu_seconds;
  const auto before =
      server_pid > 0 ? ReadProcFigures(server_pid) : paddleball::bench::ProcFigures{};
  const long lines_before = viewers.lines();
  const auto play_start = Clock::now();
  const bool played = Play(player_port, &moves, rate, play_start);
  const auto play_end = Clock::now();
  const auto after =
      server_pid > 0 ? ReadProcFigures(server_pid) : paddleball::bench::ProcFigures{};
  const long lines_after = viewers.lines();
  const double broker_after = broker_cpu();
  const double own_after = ReadProcFigures(getpid()).cpu_seconds;
  viewers.End();
  // The spectators read on for --tail seconds, and on until each that is
  // still connected saw both last moves, for --tail-max seconds at most.
  const auto tail_end =
      play_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tail));
  const auto tail_limit = play_end + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(tail_max));
  for (;;) {
    int done = 0;
    for (auto& loop : loops) done += loop->saw_all() + loop->failed();
    const auto now = Clock::now();
    if (now >= tail_limit || (now >= tail_end && done >= count)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EmitFigure("tail_s", Seconds(Clock::now() - play_end), 1);
  stop = true;
  for (auto& t : threads) t.join();

  EmitFigure("spectators", ready);
  EmitFigure("ws_spectators", ws_count);
  EmitFigure("connect_s", connect_s, 1);
  EmitFigure("moves", moves.count * 2);
  int lost = 0;
  for (auto& loop : loops) lost += loop->failed();
  EmitFigure("spectators_failed", lost);
  if (server_pid > 0 && before.ok && after.ok) {
    EmitFigure("server_cpu_per_s",
               (after.cpu_seconds - before.cpu_seconds) / Seconds(play_end - play_start), 3);
  }
  EmitFigure("load_cpu_per_s", (own_after - own_before) / Seconds(play_end - play_start), 3);
  if (!broker_pids.empty()) {
    EmitFigure("broker_cpu_per_s", (broker_after - broker_before) / Seconds(play_end - play_start),
               3);
  }
  if (viewer_count > 0) {
    EmitFigure("viewer_lines_per_s",
               static_cast<double>(lines_after - lines_before) / Seconds(play_end - play_start));
  }
  if (!played) return 1;
  if (count == 0) return 0;

  // Merge what the loops saw.
  Sightings all;
  all.Size(moves.count);
  for (auto& loop : loops) {
    const Sightings& s = loop->sightings();
    for (int p = 0; p < 2; ++p) {
      for (int k = 1; k <= moves.count; ++k) {
        all.seen_by[p][k] += s.seen_by[p][k];
        all.last_seen[p][k] = std::max(all.last_seen[p][k], s.last_seen[p][k]);
      }
    }
    for (int64_t i = 0; i < kSeqWindow; ++i) {
      all.red_move[i] = std::max(all.red_move[i], s.red_move[i]);
      all.green_move[i] = std::max(all.green_move[i], s.green_move[i]);
    }
  }
  int64_t first = -1;
  int64_t last = -1;
  for (int64_t i = 0; i < kSeqWindow; ++i) {
    if (first < 0 && (all.red_move[i] > 0 || all.green_move[i] > 0)) first = i;
    if (all.red_move[i] == moves.count && all.green_move[i] == moves.count) {
      last = i;
      break;
    }
  }
  if (first < 0) {
    Note("no spectator saw any move");
    return 1;
  }
  const bool last_seen = last >= 0;
  if (!last_seen) {
    // Count up to the newest state any spectator got; the moves it missed
    // rank last below.
    for (int64_t i = kSeqWindow - 1; i >= first && last < 0; --i) {
      if (all.red_move[i] >= 0) last = i;
    }
    Note("no spectator saw both last moves: states counted up to the newest one seen, " +
         Decimal(all.red_move[last]) + " and " + Decimal(all.green_move[last]) + " moves of " +
         Decimal(moves.count));
  }
  const int64_t published = last - first + 1;
  double got_total = 0;
  double worst = 1;
  for (auto& loop : loops) {
    for (auto& s : loop->spectators()) {
      int64_t got = 0;
      for (int64_t i = first; i <= last; ++i) got += (s->got[i / 64] >> (i % 64)) & 1;
      got_total += static_cast<double>(got);
      worst = std::min(worst, static_cast<double>(got) / static_cast<double>(published));
    }
  }
  EmitFigure("states_published", static_cast<double>(published));
  EmitFigure("states_per_s", static_cast<double>(published) / Seconds(play_end - play_start), 1);
  EmitFigure("delivered_share", got_total / (static_cast<double>(published) * count), 4);
  EmitFigure("delivered_min_share", worst, 4);
  EmitFigure("delivered_missing", static_cast<double>(published) * count - got_total);

  // Latency: a move some spectator never saw ranks above every seen one.
  std::vector<double> latencies;
  int seen_by_all = 0;
  for (int p = 0; p < 2; ++p) {
    for (int k = 1; k <= moves.count; ++k) {
      if (all.seen_by[p][k] >= count) {
        ++seen_by_all;
        latencies.push_back(
            std::max(0.0, Seconds(all.last_seen[p][k] - moves.sent[p][k]) * 1000.0));
      } else {
        latencies.push_back(std::numeric_limits<double>::infinity());
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  EmitFigure("moves_seen_by_all", seen_by_all);
  const double p50 = Percentile(latencies, 0.5);
  const double p99 = Percentile(latencies, 0.99);
  if (p50 != std::numeric_limits<double>::infinity()) EmitFigure("latency_p50_ms", p50, 1);
  if (p99 != std::numeric_limits<double>::infinity()) EmitFigure("latency_p99_ms", p99, 1);
  return ready == count ? 0 : 1;
}

int FreePorts(const Arguments& args) {
  const int count = args.words.empty() ? 0 : std::stoi(args.words[0]);
  std::vector<int> fds;
  std::string line = "ports";
  for (int i = 0; i < count; ++i) {
    uint16_t port = 0;
    const int fd = ListenLoopback(0, 1, &port);
    if (fd < 0) return 1;
    fds.push_back(fd);
    line.push_back(' ');
    line.append(Decimal(port));
  }
  for (const int fd : fds) close(fd);
  std::cout << line << std::endl;
  return 0;
}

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

// Now plus the --timeout option's seconds (`fallback` without it).
Clock::time_point Deadline(const Arguments& args, double fallback) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(Number(args, "timeout", fallback)));
}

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

int WaitForPorts(const Arguments& args) {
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

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = ParseArguments(argc, argv);
  if (args.mode == "ports") return FreePorts(args);
  if (args.mode == "wait") return WaitForPorts(args);
  if (args.mode == "brokers") return WaitForBrokers(args);
  if (args.mode == "run") return Run(args);
  if (args.mode == "stream-leader") return PrintStreamLeader(args);
  std::cerr << "usage: spectator_load ports|wait|brokers|stream-leader|run [options]\n";
  return 2;
}
