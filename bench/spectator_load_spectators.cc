/*
 * Drives a set of non-blocking connections to local MQTT brokers from one epoll loop and records
 * when each published state reached them. Received bytes go from OnReadable through Unframe, for
 * WebSocket only, to ReadPackets, which advances the handshake or hands a state to OnState;
 * outgoing bytes queue in the spectator and leave through Flush. Failures end in Fail, and the
 * callers then check for kGone before touching the connection again. The atomic counters can be
 * read while Run works; the other state is unlocked, so Add belongs before Run and Merge after it.
 */
#include "bench/spectator_load_spectators.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace paddleball::bench::spectators {

namespace {

// The biggest MQTT packet or WebSocket frame a spectator takes; a state is
// a few hundred bytes.
constexpr size_t kMaxPacket = 64 * 1024;

}  // namespace

// Moves are 1-based, so each list has moves + 1 slots and slot 0 stays unused. The clock's epoch
// serves as "no time yet".
void Sightings::Size(int moves) {
  for (int p = 0; p < 2; ++p) {
    seen_by[p].assign(moves + 1, 0);
    last_seen[p].assign(moves + 1, Clock::time_point());
  }
  red_move.assign(kSeqWindow, -1);
  green_move.assign(kSeqWindow, -1);
  first_got.assign(kSeqWindow, Clock::time_point());
}

// Both sides must have been sized for the same number of moves. Counts can be added because a
// spectator belongs to one loop only; in the maxima, -1 and the epoch give way to real values.
void Sightings::Merge(const Sightings& other) {
  for (int p = 0; p < 2; ++p) {
    for (size_t k = 1; k < seen_by[p].size(); ++k) {
      seen_by[p][k] += other.seen_by[p][k];
      last_seen[p][k] = std::max(last_seen[p][k], other.last_seen[p][k]);
    }
  }
  for (int64_t i = 0; i < kSeqWindow; ++i) {
    red_move[i] = std::max(red_move[i], other.red_move[i]);
    green_move[i] = std::max(green_move[i], other.green_move[i]);
    const Clock::time_point theirs = other.first_got[i];
    // The epoch is earlier than real times, so a plain minimum would let "nobody got it" win over
    // a real arrival.
    if (theirs != Clock::time_point() &&
        (first_got[i] == Clock::time_point() || theirs < first_got[i])) {
      first_got[i] = theirs;
    }
  }
}

// With a longest gap of 40 ms and the newest state 200 ms before `end`, the result is 200 ms.
// After the last moves were seen, or without a counted state, the tail is left out.
Clock::duration Spectator::LongestGap(Clock::time_point end) const {
  if (saw_all || last_state_at == Clock::time_point()) return longest_gap;
  return std::max(longest_gap, end - last_state_at);
}

// The sightings are sized from moves->count here, so the count must be final before the loop is
// built.
SpectatorLoop::SpectatorLoop(const Moves* moves, std::atomic<int64_t>* origin, std::string topic,
                             int id)
    : moves_(moves), origin_(origin), topic_(std::move(topic)), random_(id * 7919 + 17) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  sightings_.Size(moves->count);
}

SpectatorLoop::~SpectatorLoop() {
  for (auto& s : spectators_) {
    if (s->fd >= 0) close(s->fd);
  }
  close(epoll_);
}

// The index is the position in both spectators_ and ids_, so the two must grow together. `got`
// takes 16384 / 64 = 256 words.
void SpectatorLoop::Add(uint16_t port, bool websocket, std::string client_id) {
  auto s = std::make_unique<Spectator>();
  s->port = port;
  s->websocket = websocket;
  s->index = static_cast<uint32_t>(spectators_.size());
  s->got.assign(kSeqWindow / 64, 0);
  ids_.push_back(std::move(client_id));
  spectators_.push_back(std::move(s));
}

void SpectatorLoop::Run(const std::atomic<bool>& stop, int in_flight) {
  size_t next = 0;
  auto last_ping = Clock::now();
  epoll_event events[256];
  while (!stop.load(std::memory_order_relaxed)) {
    while (next < spectators_.size() && pending_ < in_flight) Open(next++);
    // The 50 ms limit bounds how long a set `stop` goes unnoticed when no events come.
    const int n = epoll_wait(epoll_, events, 256, 50);
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      Spectator& s = *spectators_[events[i].data.u32];
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        if (s.phase == Phase::kConnecting) {
          Fail(s, "connect failed");
        } else {
          // The peer may have sent data before hanging up, so that is read first; OnReadable often
          // meets the end itself and gives the more exact reason.
          OnReadable(s);
          if (s.phase != Phase::kGone) Fail(s, "connection closed");
        }
        continue;
      }
      if (events[i].events & EPOLLOUT) OnWritable(s);
      // If OnWritable has just failed the spectator, OnReadable sees kGone and returns at once.
      if (events[i].events & EPOLLIN) OnReadable(s);
    }
    // Pinging at half the keep-alive, every 30 s or so, leaves room for delay. The packet is
    // PINGREQ with length zero; the explicit size 2 keeps its NUL byte in the string.
    if (now_ - last_ping > std::chrono::seconds(kKeepAliveSeconds / 2)) {
      last_ping = now_;
      for (auto& s : spectators_) {
        if (s->phase == Phase::kWatching) SendMqtt(*s, std::string("\xc0\x00", 2));
      }
    }
  }
}

void SpectatorLoop::Open(size_t index) {
  Spectator& s = *spectators_[index];
  // Counted before anything can go wrong, because Fail takes one off for a spectator that is not
  // yet watching.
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
  // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as a writable
  // or error event.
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

// Repeated calls do nothing, so the counters change once per spectator. Only the loop's first five
// failures are noted, which keeps a mass failure from flooding standard error.
void SpectatorLoop::Fail(Spectator& s, const std::string& why) {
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

void SpectatorLoop::SendMqtt(Spectator& s, const std::string& packet) {
  Send(s, s.websocket ? WsFrame(packet, random_) : packet);
}

void SpectatorLoop::Send(Spectator& s, const std::string& bytes) {
  s.out += bytes;
  Flush(s);
}

// Sends until the queue is empty or the socket is full; a partial send keeps the rest in order for
// the next writable event.
void SpectatorLoop::Flush(Spectator& s) {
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
  // Epoll is level-triggered here: asking for EPOLLOUT with nothing to send would wake the loop
  // constantly.
  event.events = EPOLLIN | (s.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  event.data.u32 = s.index;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &event);
}

void SpectatorLoop::OnWritable(Spectator& s) {
  if (s.phase == Phase::kConnecting) {
    // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      Fail(s, std::string("connect: ") + std::strerror(error));
      return;
    }
    if (s.websocket) {
      // The phase changes before the send, since a failing send sets kGone and a later assignment
      // would overwrite it.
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

void SpectatorLoop::OnReadable(Spectator& s) {
  char buffer[65536];
  for (;;) {
    if (s.phase == Phase::kGone) return;
    const ssize_t got = recv(s.fd, buffer, sizeof buffer, 0);
    // Taken after each recv, so that states are stamped with the time they were read and not with
    // the start of the batch.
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
    // A short read suggests the socket is drained; if more arrives, level-triggered epoll reports
    // it again.
    if (static_cast<size_t>(got) < sizeof buffer) return;
  }
}

bool SpectatorLoop::Unframe(Spectator& s) {
  if (s.phase == Phase::kUpgrading) {
    const size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (s.in.size() > 8192) Fail(s, "no end to the upgrade's answer");
      // An unfinished answer is no failure: ReadPackets then finds an empty stream and waits.
      return s.phase != Phase::kGone;
    }
    if (s.in.compare(0, 12, "HTTP/1.1 101") != 0) {
      Fail(s, "upgrade refused: " + s.in.substr(0, s.in.find('\r')));
      return false;
    }
    // Only the answer's head is dropped, as the first frames may have come in the same read.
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
    // Lengths up to 125 sit in the second byte; 126 announces two more bytes and 127 eight, high
    // byte first. Bytes 82 7e 01 2c give 1 * 256 + 44 = 300 with a 4-byte header.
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
    // Checked before waiting for the payload, so a huge announced length neither fills the buffer
    // nor overflows header + length.
    if (length > kMaxPacket) {
      Fail(s, "frame too big");
      return false;
    }
    if (s.in.size() - at < header + length) break;
    std::string_view payload(s.in.data() + at + header, length);
    std::string unmasked;
    if (masked) {
      unmasked.assign(payload);
      // The four key bytes end the header, hence the offset of header - 4.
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
      // Continuation, text and binary payloads all join one stream, because an MQTT packet may
      // span frames or share one.
      s.mqtt.append(payload);
    }
    at += header + length;
  }
  s.in.erase(0, at);
  return true;
}

bool SpectatorLoop::ReadPackets(Spectator& s) {
  size_t at = 0;
  for (;;) {
    if (s.mqtt.size() - at < 2) break;
    size_t length = 0;
    size_t header = 1;
    int shift = 0;
    bool complete = false;
    // The length comes in up to four bytes of seven bits, lowest first, with the top bit meaning
    // more follow. Bytes ac 02 give 44 + (2 << 7) = 300, leaving header at 3.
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
      // Past four bytes the length is malformed; otherwise the packet is merely incomplete and its
      // bytes stay for the next read.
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
    // A view into s.mqtt, valid only until the erase after the loop.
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
      // Frees a place under Run's in_flight limit, so the next connection can open.
      --pending_;
      subscribed_.fetch_add(1);
    } else if (type == 3) {  // PUBLISH
      // `at` already points past this packet, so its first byte is found by stepping back. Above
      // QoS 0, a 2-byte packet identifier stands between topic and payload.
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

void SpectatorLoop::OnState(Spectator& s, std::string_view json) {
  const StateFields state = ReadState(json);
  // A state without a seq reads as -1, which is never above last_seq, so it is dropped here too.
  if (state.seq <= s.last_seq) return;  // a state seen already, or none
  s.last_seq = state.seq;
  // Load and store need no atomic exchange, since only this loop's thread writes the value.
  if (state.seq > newest_seq_.load(std::memory_order_relaxed)) {
    newest_seq_.store(state.seq, std::memory_order_relaxed);
  }
  const int64_t origin = origin_->load(std::memory_order_acquire);
  // States outside the window still advance last_seq and newest_seq_, but enter no record.
  if (state.seq < origin || state.seq - origin >= kSeqWindow) return;
  const auto index = static_cast<size_t>(state.seq - origin);
  s.got[index / 64] |= uint64_t{1} << (index % 64);
  Clock::time_point& first = sightings_.first_got[index];
  if (first == Clock::time_point() || now_ < first) first = now_;
  if (!s.saw_all) {
    if (s.last_state_at != Clock::time_point()) {
      s.longest_gap = std::max(s.longest_gap, now_ - s.last_state_at);
    }
    s.last_state_at = now_;
  }
  const int64_t xs[2] = {state.red_x, state.green_x};
  std::vector<int>* shown[2] = {&sightings_.red_move, &sightings_.green_move};
  for (int p = 0; p < 2; ++p) {
    // With base 100 and count 50, X 97 gives move 0, X 103 move 3 and X 170 move 50.
    const int64_t move = std::clamp<int64_t>(xs[p] - moves_->base, 0, moves_->count);
    (*shown[p])[index] = static_cast<int>(move);
    // States can skip moves: going from move 2 to move 5 counts 3, 4 and 5 as seen now. A paddle
    // that goes back counts nothing again.
    for (int k = s.moves_seen[p] + 1; k <= move; ++k) {
      ++sightings_.seen_by[p][k];
      if (sightings_.last_seen[p][k] < now_) sightings_.last_seen[p][k] = now_;
    }
    s.moves_seen[p] = std::max<int>(s.moves_seen[p], static_cast<int>(move));
  }
  // Without the count check, a run of no moves would be complete at its first state.
  if (!s.saw_all && moves_->count > 0 && s.moves_seen[0] == moves_->count &&
      s.moves_seen[1] == moves_->count) {
    s.saw_all = true;
    saw_all_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace paddleball::bench::spectators
