// Hysteria2's frames and datagrams, the port-hopping socket and the
// Salamander mask. See protocols/proxy-protocols-2.md, section 6.
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "lib/base/rand.h"
#include "lib/proxy/address.h"
#include "lib/proxy/hysteria.h"

namespace proxy {

namespace {

base::Error wireError(std::string_view what) { return base::Errorf("proxy: hysteria: {}", what); }

}  // namespace

// --- varints ------------------------------------------------------------------------

void PutQuicVarint(std::vector<uint8_t>& out, uint64_t v) {
  // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes, and the shortest form
  // that fits is chosen. 300 is 0x12c, so it goes out as 0x41 0x2c: 0x40 marks two bytes and 0x01
  // is the high part.
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int s = 24; s >= 0; s -= 8)
      out.push_back(static_cast<uint8_t>((s == 24 ? 0x80 : 0) | (v >> s & 0xff)));
  } else {
    // Nothing checks the upper end. A value of 2^62 or more would run into the two length bits, so
    // callers must stay below that.
    for (int s = 56; s >= 0; s -= 8)
      out.push_back(static_cast<uint8_t>((s == 56 ? 0xc0 : 0) | (v >> s & 0xff)));
  }
}

// Gives the value and the bytes it took, or nullopt when b ends too early, so a stream reader can
// ask again with more. A longer form than the value needs is accepted too.
std::optional<std::pair<uint64_t, size_t>> ReadQuicVarint(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // Shifting 1 by the top two bits gives 1, 2, 4 or 8. For 0x41 0x2c that is n = 2; the mask
  // leaves 1, and 1 << 8 | 0x2c is 300.
  size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; i++) v = v << 8 | b[i];
  return std::pair{v, n};
}

// --- TCP ------------------------------------------------------------------------------

std::vector<uint8_t> HysteriaTCPRequest(std::string_view address, size_t padding) {
  // The layout is the request id, the address length, the address, the padding length and the
  // padding. All three numbers are varints, so the fields have no fixed offsets.
  std::vector<uint8_t> out;
  PutQuicVarint(out, kHysteriaTCPRequest);
  PutQuicVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  PutQuicVarint(out, padding);
  size_t at = out.size();
  // The padding is random bytes written straight into the grown tail. Its length must be the one
  // announced just before, or the receiver would take the rest as stream data.
  out.resize(at + padding);
  RAND_bytes(out.data() + at, static_cast<int>(padding));
  return out;
}

// Has three outcomes: an error for an answer that more bytes cannot mend, an empty optional for
// one that is still incomplete, and the answer with its length. It keeps no state, so after an
// empty optional the caller passes the same bytes again with more behind them. The length tells
// where the stream's own data begins. For 00 02 'o' 'k' 01 xx it returns ok, the message "ok" and
// 6.
base::Result<std::optional<std::pair<HysteriaTCPResponse, size_t>>> ParseHysteriaTCPResponse(
    std::span<const uint8_t> b) {
  using Out = std::optional<std::pair<HysteriaTCPResponse, size_t>>;
  if (b.empty()) return Out{};
  HysteriaTCPResponse r;
  if (b[0] > 1) return base::Fail(wireError(fmt::format("unknown status {} in the answer", b[0])));
  r.ok = b[0] == 0;
  size_t at = 1;
  auto msgLen = ReadQuicVarint(b.subspan(at));
  if (!msgLen) return Out{};
  // The limit is checked before the wait for the body, so an oversized length fails at once
  // instead of making the caller buffer towards it.
  if (msgLen->first > kHysteriaMaxMessage)
    return base::Fail(wireError(fmt::format("a message of {} bytes in the answer", msgLen->first)));
  at += msgLen->second;
  // The subtraction cannot wrap: the varint was read from inside b, so at is at most b.size().
  if (b.size() - at < msgLen->first) return Out{};
  r.message.assign(reinterpret_cast<const char*>(b.data() + at), msgLen->first);
  at += msgLen->first;
  auto padLen = ReadQuicVarint(b.subspan(at));
  if (!padLen) return Out{};
  if (padLen->first > kHysteriaMaxPadding)
    return base::Fail(wireError(fmt::format("padding of {} bytes in the answer", padLen->first)));
  at += padLen->second;
  // The padding has to be here in full before the answer counts as complete. Its contents are
  // skipped, but its bytes are part of the length returned.
  if (b.size() - at < padLen->first) return Out{};
  at += padLen->first;
  return Out{std::pair{std::move(r), at}};
}

// --- UDP ------------------------------------------------------------------------------

size_t HysteriaUDPMessage::HeaderSize() const {
  // The length of the address is a varint itself, so it is encoded once to measure it. A 15-byte
  // address gives 8 + 1 + 15 = 24, while one of 64 bytes already needs two length bytes, 8 + 2 +
  // 64 = 74. This must agree with what AppendTo writes, since HysteriaUDPDatagrams sizes its
  // fragments by it.
  std::vector<uint8_t> v;
  PutQuicVarint(v, address.size());
  return 8 + v.size() + address.size();
}

void HysteriaUDPMessage::AppendTo(std::vector<uint8_t>& out) const {
  // The fixed part is 8 bytes, big-endian: four of session, two of packet id, one of fragment
  // index and one of fragment count. The data carries no length, as it runs to the end of the
  // datagram.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(session >> s));
  out.push_back(static_cast<uint8_t>(packetId >> 8));
  out.push_back(static_cast<uint8_t>(packetId));
  out.push_back(fragId);
  out.push_back(fragCount);
  PutQuicVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), data.begin(), data.end());
}

base::Result<HysteriaUDPMessage> HysteriaUDPMessage::Parse(std::span<const uint8_t> b) {
  // The least is 9 bytes: the 8 fixed ones and the first byte of the address length.
  if (b.size() < 9) return base::Fail(wireError(fmt::format("a datagram of {} bytes", b.size())));
  HysteriaUDPMessage m;
  m.session = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
              static_cast<uint32_t>(b[2]) << 8 | b[3];
  m.packetId = static_cast<uint16_t>(b[4] << 8 | b[5]);
  m.fragId = b[6];
  m.fragCount = b[7];
  // A count of zero or an index past the count is refused here, so a parsed message has an index
  // that fits its own count.
  if (m.fragCount == 0 || m.fragId >= m.fragCount)
    return base::Fail(wireError(
        fmt::format("a datagram's fragment {} of {}", m.fragId, m.fragCount)));
  auto len = ReadQuicVarint(b.subspan(8));
  if (!len) return base::Fail(wireError("a datagram cut inside its address length"));
  // An empty address is refused as well as one that is too long.
  if (len->first == 0 || len->first > kHysteriaMaxAddress)
    return base::Fail(wireError(fmt::format("a datagram's address of {} bytes", len->first)));
  size_t at = 8 + len->second;
  if (b.size() - at < len->first) return base::Fail(wireError("a datagram cut inside its address"));
  m.address.assign(reinterpret_cast<const char*>(b.data() + at), len->first);
  at += len->first;
  // What follows the address is payload, and it may be empty.
  m.data.assign(b.begin() + static_cast<ptrdiff_t>(at), b.end());
  return m;
}

// Splits one UDP packet into datagrams of at most max bytes each, header included. Each fragment
// repeats the session, the packet id and the address, so the room for data is the same in all of
// them. With max 1200, a header of 24 and 3000 bytes of data, room is 1176 and count is 3, with
// pieces of 1176, 1176 and 648 bytes.
base::Result<std::vector<std::vector<uint8_t>>> HysteriaUDPDatagrams(
    uint32_t session, std::string_view address, std::span<const uint8_t> data, size_t max) {
  HysteriaUDPMessage m;
  m.session = session;
  m.address = std::string(address);
  size_t header = m.HeaderSize();
  std::vector<std::vector<uint8_t>> out;
  if (header + data.size() <= max) {
    m.data.assign(data.begin(), data.end());
    m.AppendTo(out.emplace_back());
    return out;
  }
  // This keeps room at 1 or more, so the subtraction cannot wrap and the division below has no
  // zero divisor.
  if (header >= max)
    return base::Fail(wireError(fmt::format("no room for a datagram to {} ({} bytes at most)",
                                            Quoted(address), max)));
  size_t room = max - header;
  // Rounds up, so a remainder gets a fragment of its own.
  size_t count = (data.size() + room - 1) / room;
  // The fragment count travels in one byte, which caps it at 255.
  if (count > 255)
    return base::Fail(wireError(fmt::format("a UDP packet of {} bytes is too large to send",
                                            data.size())));
  // One random, nonzero id is drawn for the whole packet. The receiver uses it to tell this
  // packet's fragments from those of another in the same session.
  uint16_t id = 0;
  while (id == 0) RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
  m.packetId = id;
  m.fragCount = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; i++) {
    m.fragId = static_cast<uint8_t>(i);
    auto piece = data.subspan(i * room, std::min(room, data.size() - i * room));
    m.data.assign(piece.begin(), piece.end());
    m.AppendTo(out.emplace_back());
  }
  return out;
}

// Returns a whole packet as soon as its last missing fragment arrives, in whatever order they
// came, and nullopt until then. One packet per session is held at a time: a fragment with another
// id or count throws away what was gathered and starts afresh.
std::optional<HysteriaUDPMessage> HysteriaReassembler::Feed(HysteriaUDPMessage m) {
  if (m.fragCount <= 1) return m;
  Partial& p = partial_[m.session];
  if (p.packetId != m.packetId || p.parts.size() != m.fragCount) {
    p = Partial{};
    p.packetId = m.packetId;
    p.parts.resize(m.fragCount);
  }
  // A repeat is dropped before got is raised; counting it twice would make the packet look
  // complete with a hole in it. The index is checked here too, because a message need not have
  // come through Parse.
  if (m.fragId >= p.parts.size() || p.parts[m.fragId]) return std::nullopt;
  p.parts[m.fragId] = std::move(m.data);
  // got counts filled slots rather than bytes, so an empty fragment counts as well.
  if (++p.got < p.parts.size()) return std::nullopt;
  // The fragment that completes the packet lends its session, id and address to the result. Its
  // data was moved into parts above, so the payload is rebuilt from there in index order.
  HysteriaUDPMessage whole = std::move(m);
  whole.data.clear();
  for (auto& part : p.parts) whole.data.insert(whole.data.end(), part->begin(), part->end());
  whole.fragId = 0;
  whole.fragCount = 1;
  // p refers into partial_, so the entry may go only after its parts have been copied out.
  partial_.erase(whole.session);
  return whole;
}

// --- port lists -----------------------------------------------------------------------

base::Result<std::vector<uint16_t>> ParsePortList(std::string_view s, std::string_view where) {
  std::vector<uint16_t> out;
  auto bad = [&](std::string_view part) {
    return base::Fail(base::Errorf("proxy: {}: {} is not a port or a range of ports", where,
                                   Quoted(part)));
  };
  // The whole trimmed text must be a number from 1 to 65535. from_chars stops at the first
  // character that is no digit, so the end pointer is compared to refuse "80x".
  auto num = [](std::string_view t, uint32_t& v) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size() && v >= 1 && v <= 65535;
  };
  size_t start = 0;
  // With <= an empty last part is looked at too, so "" and "443," fail instead of being quietly
  // accepted. With no comma left, comma is s.size() and the next start goes past the end, which
  // stops the loop.
  while (start <= s.size()) {
    size_t comma = std::min(s.find(',', start), s.size());
    std::string_view part = s.substr(start, comma - start);
    uint32_t a = 0, b = 0;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (!num(part, a)) return bad(part);
      b = a;
    } else if (!num(part.substr(0, dash), a) || !num(part.substr(dash + 1), b)) {
      return bad(part);
    }
    // A range may be written backwards: 5002-5000 means the same as 5000-5002.
    if (a > b) std::swap(a, b);
    // p is 32 bits wide on purpose. A uint16_t would wrap from 65535 to 0, and a range ending
    // there would not finish.
    for (uint32_t p = a; p <= b; p++) out.push_back(static_cast<uint16_t>(p));
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  // Overlapping ranges leave repeats, which sorting has put side by side. drawPort counts on
  // distinct ports.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- the hopping socket --------------------------------------------------------------

struct HopPacketConn::State : std::enable_shared_from_this<State> {
  // One open socket with the thread that reads it. It has to go through retire before its last
  // reference drops, since destroying a std::thread that is still joinable ends the process.
  struct Sock {
    netio::PacketConnPtr pc;
    uint16_t port = 0;
    std::thread reader;
  };

  Opener open;
  std::vector<uint16_t> ports;
  Int32Range interval;
  base::Clock& clock;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  // Writes go out on cur. prev is the socket before it, left open for one more hop so that answers
  // still on their way to it are read.
  std::shared_ptr<Sock> cur, prev;
  std::deque<std::vector<uint8_t>> queue;  // datagrams read from either socket
  base::Time readDeadline{};
  bool closed = false;
  int hops = 0;
  std::shared_ptr<base::Timer> timer;

  State(Opener o, std::vector<uint16_t> p, Int32Range i, base::Clock& c)
      : open(std::move(o)), ports(std::move(p)), interval(i), clock(c) {}

  // Picks at random and draws again while it hits avoid, so a hop really changes port. The ports
  // must be distinct: a list holding one port twice would loop here for good. An avoid of 0
  // excludes nothing, as ParsePortList yields no port 0.
  uint16_t drawPort(uint16_t avoid) {
    if (ports.size() == 1) return ports[0];
    auto& rng = base::ThreadRandom();
    while (true) {
      uint16_t p = ports[std::uniform_int_distribution<size_t>(0, ports.size() - 1)(rng)];
      if (p != avoid) return p;
    }
  }

  base::Result<std::shared_ptr<Sock>> openSock(uint16_t port) {
    ASSIGN_OR_RETURN(netio::PacketConnPtr pc, open(port));
    auto sock = std::make_shared<Sock>();
    sock->pc = std::move(pc);
    sock->port = port;
    // The thread gets a bare pointer, as a shared one to its own Sock would form a cycle. The
    // pointer stays good because retire joins the thread before the socket is let go. The thread
    // does hold the State, so the State lives until its readers have ended.
    netio::PacketConn* raw = sock->pc.get();
    sock->reader = std::thread([self = shared_from_this(), raw] {
      constexpr size_t kBatch = 32, kSize = 4096;
      std::vector<uint8_t> bufs(kBatch * kSize);
      netio::Datagram msgs[kBatch];
      while (true) {
        // The spans are set anew each round, so each read starts with the full 4096 bytes per
        // slot.
        for (size_t i = 0; i < kBatch; i++) msgs[i] = {std::span(bufs).subspan(i * kSize, kSize)};
        auto r = raw->ReadBatch(msgs);
        // Closing the socket makes the read fail, and this return is what lets retire join the
        // thread.
        if (!r) return;
        std::lock_guard lk(self->mu);
        for (size_t i = 0; i < *r; i++) {
          // At 4096 waiting datagrams the oldest is dropped, so a slow reader costs packets and
          // not memory without bound.
          if (self->queue.size() >= 4096) self->queue.pop_front();
          self->queue.emplace_back(msgs[i].buf.begin(),
                                   msgs[i].buf.begin() + static_cast<ptrdiff_t>(msgs[i].size));
        }
        self->cv.notify_all();
      }
    });
    return sock;
  }

  // Must be called without mu held: the reader takes mu to queue what it read, so joining it under
  // the lock could wait forever.
  static void retire(const std::shared_ptr<Sock>& s) {
    if (!s) return;
    (void)s->pc->Close();
    if (s->reader.joinable()) s->reader.join();
  }

  // Opens a socket on another port, makes it current and retires the one from two hops ago. If the
  // open fails, the sockets in use stay as they are.
  base::Status hop() {
    uint16_t avoid;
    {
      std::lock_guard lk(mu);
      if (closed) return base::Fail(netio::ErrClosed);
      avoid = cur ? cur->port : 0;
    }
    // Opening is done outside the lock, so reads and writes go on meanwhile.
    ASSIGN_OR_RETURN(auto sock, openSock(drawPort(avoid)));
    std::shared_ptr<Sock> old;
    {
      std::lock_guard lk(mu);
      // Close may have run while the socket was being opened. It has not seen the new one, so the
      // new one is retired here.
      if (closed) {
        old = sock;
      } else {
        old = std::move(prev);
        prev = std::move(cur);
        cur = std::move(sock);
        hops++;
      }
    }
    retire(old);
    return base::Ok();
  }

  // Schedules one hop; the callback arms the next, so each wait is drawn afresh from interval and
  // is at least a second. A failed hop is ignored, which leaves the old port in use until the next
  // try.
  void arm() {
    std::lock_guard lk(mu);
    if (closed) return;
    auto d = base::seconds(std::max(interval.Draw(), 1));
    // The weak pointer keeps a pending timer from holding the State alive.
    timer = clock.AfterFunc(d, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      (void)self->hop();
      self->arm();
    });
  }
};

base::Result<std::unique_ptr<HopPacketConn>> HopPacketConn::New(Opener open,
                                                                std::vector<uint16_t> ports,
                                                                Int32Range intervalSeconds,
                                                                base::Clock& clock) {
  if (ports.empty()) return base::Fail(wireError("no ports to hop among"));
  // The State must be owned by a shared_ptr before openSock and arm run, since they use
  // shared_from_this and weak_from_this. That is why its constructor does neither.
  auto s = std::make_shared<State>(std::move(open), std::move(ports), intervalSeconds, clock);
  ASSIGN_OR_RETURN(s->cur, s->openSock(s->drawPort(0)));
  s->arm();
  return std::unique_ptr<HopPacketConn>(new HopPacketConn(std::move(s)));
}

HopPacketConn::~HopPacketConn() { (void)Close(); }

base::Result<std::pair<size_t, netio::Addr>> HopPacketConn::ReadFrom(std::span<uint8_t> buf) {
  std::unique_lock lk(s_->mu);
  // The queue is looked at before closed and the deadline, so datagrams already read are still
  // delivered after Close or a timeout. The loop checks all three again after each wake, spurious
  // ones included.
  while (s_->queue.empty()) {
    if (s_->closed) return base::Fail(netio::ErrClosed);
    if (s_->readDeadline != base::Time{}) {
      if (base::RealClock().Now() >= s_->readDeadline) return base::Fail(netio::ErrTimeout);
      s_->cv.wait_until(lk, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                s_->readDeadline));
    } else {
      s_->cv.wait(lk);
    }
  }
  auto d = std::move(s_->queue.front());
  s_->queue.pop_front();
  // A datagram longer than buf is cut, and the rest of it is lost.
  size_t n = std::min(d.size(), buf.size());
  std::copy_n(d.begin(), n, buf.begin());
  return std::pair{n, netio::Addr{"udp", s_->cur ? s_->cur->pc->LocalAddr().address : ""}};
}

base::Result<size_t> HopPacketConn::WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) {
  std::shared_ptr<State::Sock> cur;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return base::Fail(netio::ErrClosed);
    // The copy keeps the Sock object alive if a hop replaces it during the write, and the write
    // itself runs without the lock.
    cur = s_->cur;
  }
  // The socket is aimed at its port; the address is passed on for masks
  // that keep per-destination state.
  return cur->pc->WriteTo(buf, to);
}

base::Result<size_t> HopPacketConn::ReadBatch(std::span<netio::Datagram> msgs) {
  if (msgs.empty()) return size_t{0};
  // Waits for the first datagram only, then takes what is already queued. The lock is released in
  // between, so another reader may have emptied the queue; the result is then 1.
  ASSIGN_OR_RETURN(auto first, ReadFrom(msgs[0].buf));
  msgs[0].size = first.first;
  size_t n = 1;
  std::lock_guard lk(s_->mu);
  for (; n < msgs.size() && !s_->queue.empty(); n++) {
    auto& d = s_->queue.front();
    msgs[n].size = std::min(d.size(), msgs[n].buf.size());
    std::copy_n(d.begin(), msgs[n].size, msgs[n].buf.begin());
    s_->queue.pop_front();
  }
  return n;
}

base::Result<size_t> HopPacketConn::WriteBatch(std::span<const netio::Datagram> msgs,
                                               const netio::Addr& to) {
  std::shared_ptr<State::Sock> cur;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return base::Fail(netio::ErrClosed);
    cur = s_->cur;
  }
  return cur->pc->WriteBatch(msgs, to);
}

base::Status HopPacketConn::Close() {
  std::shared_ptr<State::Sock> cur, prev;
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return base::Ok();
    s_->closed = true;
    // The sockets and the timer are moved out under the lock and shut down after it, as retire
    // must not run with mu held. Waiting readers are woken to see closed.
    cur = std::move(s_->cur);
    prev = std::move(s_->prev);
    timer = std::move(s_->timer);
    s_->cv.notify_all();
  }
  if (timer) timer->Stop();
  State::retire(cur);
  State::retire(prev);
  return base::Ok();
}

base::Status HopPacketConn::SetReadDeadline(base::Time t) {
  std::lock_guard lk(s_->mu);
  s_->readDeadline = t;
  // A reader already waiting has to wake up to take on the new deadline.
  s_->cv.notify_all();
  return base::Ok();
}

base::Status HopPacketConn::SetWriteDeadline(base::Time) { return base::Ok(); }

netio::Addr HopPacketConn::LocalAddr() const {
  std::lock_guard lk(s_->mu);
  return s_->cur ? s_->cur->pc->LocalAddr() : netio::Addr{"udp", ""};
}

base::Status HopPacketConn::Hop() { return s_->hop(); }

uint16_t HopPacketConn::Port() const {
  std::lock_guard lk(s_->mu);
  return s_->cur ? s_->cur->port : 0;
}

int HopPacketConn::Hops() const {
  std::lock_guard lk(s_->mu);
  // The first socket, opened by New, is not counted.
  return s_->hops;
}

// --- Salamander -----------------------------------------------------------------------

void SalamanderMask(std::string_view password, std::span<const uint8_t, 8> salt,
                    std::span<uint8_t> payload) {
  // The key is an unkeyed 32-byte BLAKE2b hash of the password followed by the salt, repeated over
  // the payload. XOR undoes itself, so the same call masks and unmasks.
  uint8_t key[32];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof key);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(password.data()),
                            password.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key, sizeof key);
  for (size_t i = 0; i < payload.size(); i++) payload[i] ^= key[i % 32];
}

namespace {

// Wraps a packet connection so that each datagram on the wire is an 8-byte random salt followed by
// the masked payload. Reading strips the salt and writing adds it, so callers see plain payloads.
class SalamanderConn : public netio::PacketConn {
 public:
  SalamanderConn(netio::PacketConnPtr inner, std::shared_ptr<const std::string> password)
      : inner_(std::move(inner)), password_(std::move(password)) {}

  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    // Reads into a buffer of its own, large enough for any UDP datagram, because the salt needs 8
    // bytes more than the caller's buf allows for.
    std::vector<uint8_t> in(65536);
    while (true) {
      ASSIGN_OR_RETURN(auto r, inner_->ReadFrom(in));
      // Too short to carry a salt and a byte: not ours.
      if (r.first <= 8) continue;
      auto body = std::span(in.data() + 8, r.first - 8);
      SalamanderMask(*password_, std::span<const uint8_t, 8>(in.data(), 8), body);
      size_t n = std::min(body.size(), buf.size());
      std::copy_n(body.begin(), n, buf.begin());
      return std::pair{n, r.second};
    }
  }

  // Unmasked in place: each payload moves down over its salt.
  base::Result<size_t> ReadBatch(std::span<netio::Datagram> msgs) override {
    while (true) {
      ASSIGN_OR_RETURN(size_t n, inner_->ReadBatch(msgs));
      size_t kept = 0;
      for (size_t i = 0; i < n; i++) {
        netio::Datagram& d = msgs[i];
        if (d.size <= 8) continue;  // too short to carry a salt and a byte: not ours
        // The salt is copied out first, since moving the payload down overwrites it. A datagram of
        // 108 bytes ends as 100 at the start of the same buffer.
        uint8_t salt[8];
        std::copy_n(d.buf.data(), 8, salt);
        d.size -= 8;
        std::memmove(d.buf.data(), d.buf.data() + 8, d.size);
        SalamanderMask(*password_, salt, d.buf.first(d.size));
        // The batch stays in order, the dropped left out; the buffers move
        // with their datagrams.
        if (kept != i) std::swap(msgs[kept], msgs[i]);
        kept++;
      }
      // With the whole batch dropped it reads again, rather than return 0 datagrams.
      if (kept > 0) return kept;
    }
  }

  base::Result<size_t> WriteBatch(std::span<const netio::Datagram> msgs,
                                  const netio::Addr& to) override {
    size_t total = 0;
    for (const auto& d : msgs) total += 8 + d.size;
    // One buffer holds all the masked datagrams. It is sized beforehand because masked keeps spans
    // into it, which a reallocation would break.
    std::vector<uint8_t> out(total);
    std::vector<netio::Datagram> masked(msgs.size());
    size_t at = 0;
    for (size_t i = 0; i < msgs.size(); i++) {
      size_t len = msgs[i].size;
      uint8_t* p = out.data() + at;
      RAND_bytes(p, 8);
      std::copy_n(msgs[i].buf.data(), len, p + 8);
      SalamanderMask(*password_, std::span<const uint8_t, 8>(p, 8), std::span(p + 8, len));
      masked[i] = {std::span(p, 8 + len), 8 + len};
      at += 8 + len;
    }
    return inner_->WriteBatch(masked, to);
  }

  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override {
    std::vector<uint8_t> out(8 + buf.size());
    RAND_bytes(out.data(), 8);
    std::copy(buf.begin(), buf.end(), out.begin() + 8);
    SalamanderMask(*password_, std::span<const uint8_t, 8>(out.data(), 8),
                   std::span(out.data() + 8, buf.size()));
    RETURN_IF_ERROR(inner_->WriteTo(out, to));
    // Reports the payload's size, without the 8 bytes of salt the caller knows nothing of.
    return buf.size();
  }

  base::Status Close() override { return inner_->Close(); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  netio::PacketConnPtr inner_;
  std::shared_ptr<const std::string> password_;
};

}  // namespace

base::Result<UdpMask> ParseSalamanderMask(const nlohmann::json& settings, std::string_view where) {
  // An explicit null counts as absent. Any other value is an error, so a setting that would have
  // no effect is not passed over in silence.
  if (auto ps = settings.find("packetSize"); ps != settings.end() && !ps->is_null())
    return base::Fail(base::Errorf("proxy: {}.packetSize: is not supported (Salamander with "
                                   "packet sizes)",
                                   where));
  auto pw = settings.find("password");
  if (pw == settings.end() || !pw->is_string())
    return base::Fail(base::Errorf("proxy: {}.password: is missing", where));
  auto password = std::make_shared<const std::string>(pw->get<std::string>());
  if (password->size() < 4)
    return base::Fail(
        base::Errorf("proxy: {}.password: must be at least 4 bytes long", where));
  // The password is shared by the connections this mask wraps. The overhead of 8 is the salt added
  // to each datagram.
  return UdpMask{.wrap =
                     [password](netio::PacketConnPtr inner, base::Clock&) -> netio::PacketConnPtr {
                       return std::make_unique<SalamanderConn>(std::move(inner), password);
                     },
                 .overhead = 8};
}

}  // namespace proxy
