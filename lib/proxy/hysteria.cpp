// The Hysteria2 outbound: settings, the shared QUIC session and its
// authentication, and the TCP and UDP connections over it.
#include "lib/proxy/hysteria.h"

#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/netio/socket.h"
#include "lib/proxy/handshake.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/quic.h"
#include "lib/proxy/stream.h"

namespace proxy {

namespace {

using json = nlohmann::json;

constexpr uint64_t kAuthFailed = 0x101;  // the application error of a refused session
// Open takes no other status as accepted; even a plain 200 counts as a refusal.
constexpr int kStatusOK = 233;

base::Error hyError(std::string_view what) { return base::Errorf("proxy: hysteria: {}", what); }

// ParseHysteria fills this in and checks it; the builder it returns copies it into each Hysteria
// it makes, so nothing here changes once dialing starts.
struct HysteriaSettings {
  ServerAddress server;
  std::string auth;
  QuicOptions quic;
  uint64_t rxRate = 0;  // bytes/s announced as Hysteria-CC-RX
  // Empty means one socket to server.port. Otherwise the hopping socket picks the port and
  // server.port is not used.
  std::vector<uint16_t> hopPorts;
  // In seconds.
  Int32Range hopInterval{30, 30};
  StreamConfig stream;
};

// The length comes from two random bytes read as a 16-bit number, modulo the width of the range,
// so both ends can occur. For 256..2047 the width is 1792: the bytes 08 00 give 2048, 2048 % 1792
// = 256, and the text is 512 long. max must not be below min, and a range wider than 65536 would
// never reach its upper end.
std::string randomText(size_t min, size_t max) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t r[2];
  RAND_bytes(r, 2);
  size_t n = min + (static_cast<size_t>(r[0]) << 8 | r[1]) % (max - min + 1);
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  std::string out(n, 'a');
  // 62 is the number of letters and digits in kAlphabet; the modulo also keeps the index off its
  // terminating NUL.
  for (size_t i = 0; i < n; i++) out[i] = kAlphabet[b[i] % 62];
  return out;
}

// Both ends are included, drawn as in randomText: for 64..511 the width is 448, so 447 gives 511
// and 448 wraps round to 64.
size_t randomBetween(size_t min, size_t max) {
  uint8_t r[2];
  RAND_bytes(r, 2);
  return min + (static_cast<size_t>(r[0]) << 8 | r[1]) % (max - min + 1);
}

// --- the session ----------------------------------------------------------------------

class UdpSession;

// The UDP associations of a session by id, fed from the QUIC reader. Apart
// from the session so that the reader never holds (and so never ends) it.
class UdpTable {
 public:
  uint32_t Register(std::shared_ptr<UdpSession> u);
  void Unregister(uint32_t id);
  // Runs on the QUIC reader with the QUIC lock held, so nothing called from here may call back
  // into the QUIC client.
  void OnDatagram(std::span<const uint8_t> d);

 private:
  std::mutex mu_;  // guards what follows; taken inside the QUIC lock
  // Weak, because the queue belongs to its HysteriaUDPConn: an entry here must not keep a dropped
  // association alive.
  std::map<uint32_t, std::weak_ptr<UdpSession>> sessions_;
  uint32_t nextId_ = 1;
  HysteriaReassembler reassembler_;
};

// One authenticated QUIC connection and the UDP associations on it.
class Session {
 public:
  // Returns a session only once the server has accepted the authentication. On failure the
  // half-built session is dropped, and its destructor closes whatever was opened.
  static base::Result<std::shared_ptr<Session>> Open(const base::Context& ctx,
                                                     const HysteriaSettings& s,
                                                     const netio::Dialer& dial,
                                                     base::Clock& clock);
  ~Session() { Close(); }

  void Close() {
    // quic_ is still null when Open fails before the QUIC handshake is done, and the destructor
    // comes through here then too.
    if (quic_) quic_->Close();
  }
  // Takes the QUIC lock, so it must not be called with a UdpTable or UdpSession lock held. It
  // needs quic_ to be set, which holds for each session that Open returned.
  bool Alive() { return !quic_->Closed(); }
  QuicClient& Quic() { return *quic_; }
  bool Udp() const { return udp_; }
  UdpTable& Table() { return *table_; }

 private:
  std::unique_ptr<QuicClient> quic_;
  bool udp_ = false;
  // Shared with the datagram callback, which may still use the table while the session is being
  // taken down.
  std::shared_ptr<UdpTable> table_ = std::make_shared<UdpTable>();
};

// Datagrams of one association, waiting to be read.
class UdpSession {
 public:
  // Called by UdpTable::OnDatagram under the table's lock, so the order is QUIC lock, table lock,
  // then this one. It must not block.
  void Push(HysteriaUDPMessage m) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A slow reader loses the oldest datagrams, not the newest: with 512 waiting, the next one
    // pushes out the first. This bounds the memory an unread association can take.
    if (queue_.size() >= 512) queue_.pop_front();
    queue_.push_back(std::move(m.data));
    cv_.notify_all();
  }
  // Waits for one datagram and returns it. The wait ends with an error when the association is
  // closed, the session has died or the read deadline has passed.
  base::Result<size_t> Pop(std::span<uint8_t> buf, const std::shared_ptr<Session>& session) {
    std::unique_lock lk(mu_);
    // The queue is looked at before anything else, so datagrams that already arrived are still
    // handed out after Close, after the session's end or past the deadline.
    while (queue_.empty()) {
      if (closed_) return base::Fail(netio::ErrClosed);
      // The QUIC lock is taken before ours when datagrams arrive: never
      // the other way round.
      lk.unlock();
      bool alive = session->Alive();
      lk.lock();
      // A datagram may have been pushed while the lock was released; it is delivered even if the
      // session turned out to be dead.
      if (!queue_.empty()) break;
      if (!alive) {
        lk.unlock();
        return base::Fail(session->Quic().Err());
      }
      // The end of the QUIC session does not signal cv_, so the wait is cut into slices of at most
      // 500 ms, and Alive is asked again after each. A dead session is thus noticed within about
      // half a second.
      auto limit = std::chrono::system_clock::now() + std::chrono::milliseconds(500);
      // The zero time means no deadline. One that is 200 ms away shortens this slice to 200 ms;
      // one that is 10 s away leaves it at 500 ms.
      if (deadline_ != base::Time{}) {
        if (base::RealClock().Now() >= deadline_) return base::Fail(netio::ErrTimeout);
        limit = std::min(limit,
                         std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline_));
      }
      cv_.wait_until(lk, limit);
    }
    auto d = std::move(queue_.front());
    queue_.pop_front();
    // One call consumes one datagram. What does not fit is lost, as with a UDP socket: 1200 bytes
    // read into a buffer of 1000 return 1000, and the other 200 are gone.
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }
  void SetDeadline(base::Time t) {
    std::lock_guard lk(mu_);
    deadline_ = t;
    // Wakes a waiting reader, so that it works out its wait again with the new deadline instead of
    // sleeping out the old one.
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  base::Time deadline_{};
  bool closed_ = false;
};

// Ids are handed out in sequence from 1 and are not reused on Unregister, so a late datagram for a
// closed association does not land in the next one.
uint32_t UdpTable::Register(std::shared_ptr<UdpSession> u) {
  std::lock_guard lk(mu_);
  uint32_t id = nextId_++;
  sessions_[id] = u;
  return id;
}

void UdpTable::Unregister(uint32_t id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
  // Done under the same lock as the erase: OnDatagram looks the id up before it feeds the
  // reassembler, so no fragment of this association can be added afterwards.
  reassembler_.Forget(id);
}

void UdpTable::OnDatagram(std::span<const uint8_t> d) {
  // A malformed datagram is dropped, as UDP would drop it.
  auto m = HysteriaUDPMessage::Parse(d);
  if (!m) return;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(m->session);
  // Checked before the reassembler sees the message, so that fragments for ids nobody registered
  // do not pile up there.
  if (it == sessions_.end()) return;
  auto whole = reassembler_.Feed(std::move(*m));
  // More fragments of this message are still to come.
  if (!whole) return;
  // The lock fails when the connection has gone but its entry has not been erased yet; the message
  // is dropped then.
  if (auto u = it->second.lock()) u->Push(std::move(*whole));
}

base::Result<std::shared_ptr<Session>> Session::Open(const base::Context& ctx,
                                                     const HysteriaSettings& s,
                                                     const netio::Dialer& dial,
                                                     base::Clock& clock) {
  auto session = std::make_shared<Session>();
  QuicOptions q = s.quic;
  // Captures the table and not the session: the session owns the QUIC client, which holds this
  // callback, so a captured session would keep itself alive for good.
  q.onDatagram = [table = session->table_](std::span<const uint8_t> d) { table->OnDatagram(d); };
  size_t overhead = 0;
  for (const auto& m : s.stream.finalmask.udp) overhead += m.overhead;
  // Leaves room for what the masks add to each packet: masks adding 40 bytes in all give 1412. The
  // deduction stops at 200, so the size never falls below 1252.
  q.maxPacketSize = 1452 - std::min<size_t>(overhead, 200);

  // The whole dial of a new session, QUIC handshake and authentication, has
  // the handshake limit.
  auto [dctx, cancel] = HandshakeContext(ctx, clock);
  // Cancels dctx on each way out, which also stops the limit's timer. Nothing that must outlive
  // this call may depend on dctx.
  base::ScopedCancel guard(cancel);
  // Each socket gets its own masks, nearest the wire.
  const FinalMaskConfig& masks = s.stream.finalmask;
  // Captures by reference, which is fine because it is only called before Open returns. The
  // hopping function below outlives the call and so copies the dialer and the masks.
  auto open = [&dial, &clock, &masks, host = s.server.host](
                  const base::Context& c, uint16_t port) -> base::Result<netio::PacketConnPtr> {
    ASSIGN_OR_RETURN(netio::ConnPtr udp, dial(c, "udp", JoinHostPort(host, port)));
    return masks.WrapUdp(PacketConnOver(std::move(udp)), clock);
  };
  netio::PacketConnPtr pc;
  uint16_t port = s.server.port;
  if (!s.hopPorts.empty()) {
    // Later hops run on the timer task, long after this dial returned.
    auto hop = HopPacketConn::New(
        [dial, &clock, masks, host = s.server.host](
            uint16_t p) -> base::Result<netio::PacketConnPtr> {
          // Not dctx: that one is cancelled as soon as Open returns, and each later hop would fail
          // with it.
          ASSIGN_OR_RETURN(netio::ConnPtr udp,
                           dial(base::Context::Background(), "udp", JoinHostPort(host, p)));
          return masks.WrapUdp(PacketConnOver(std::move(udp)), clock);
        },
        s.hopPorts, s.hopInterval, clock);
    if (!hop) return base::Fail(hop.error());
    // The port the hopping socket started on, so that the remote address and the error messages
    // name the one really in use.
    port = (*hop)->Port();
    pc = std::move(*hop);
  } else {
    ASSIGN_OR_RETURN(pc, open(dctx, port));
  }
  netio::Addr remote{"udp", JoinHostPort(s.server.host, port)};
  // Connect takes over the socket, so this stage can run only once. If the limit cuts it off, the
  // error becomes ErrHandshakeTimeout under the name of this stage.
  ASSIGN_OR_RETURN(session->quic_, RunStage("quic handshake", remote.address, dctx, [&] {
                     return QuicClient::Connect(dctx, std::move(pc), remote, q);
                   }));

  // Authentication is an HTTP request on the new connection. hysteria-cc-rx carries 0 when no
  // brutalDown was set, and the padding of 256 to 2047 characters makes the request's length vary
  // between sessions.
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "hysteria"},
      {":path", "/auth"},
      {"hysteria-auth", s.auth},
      {"hysteria-cc-rx", std::to_string(s.rxRate)},
      {"hysteria-padding", randomText(256, 2047)},
  };
  auto resp = session->quic_->Request(dctx, headers);
  if (!resp) {
    session->quic_->Close();
    // dctx is done both when the limit fired and when the caller gave up; StageError tells the two
    // apart. With dctx still running, the connection or the request failed by itself, and that
    // cause is kept.
    if (dctx.Done())
      return base::Fail(StageError("hysteria authentication", remote.address, dctx, resp.error()));
    return base::Fail(hyError("authentication failed").Wrap(resp.error()));
  }
  if (resp->status != kStatusOK) {
    // Closes with the application error, so that the server is told why the connection ends.
    session->quic_->Close(kAuthFailed);
    return base::Fail(hyError(fmt::format(
        "authentication failed: the server answered with HTTP status {} (a wrong password, or "
        "not a Hysteria2 server)",
        resp->status)));
  }
  // Anything but exactly "true" leaves UDP off, and Hysteria::Dial then refuses UDP destinations
  // on this session.
  session->udp_ = resp->Header("hysteria-udp") == "true";
  return session;
}

// --- TCP --------------------------------------------------------------------------------

// A proxied TCP connection: the request goes out with the first write (or
// the first read, when the caller reads first); the server's answer is
// taken from the front of what the stream returns.
class HysteriaTCPConn : public ForwardingConn {
 public:
  // Sends nothing: the request is kept until the first Write, Read or CloseWrite, whichever comes
  // first.
  HysteriaTCPConn(netio::ConnPtr stream, std::vector<uint8_t> request, std::string dest,
                  std::shared_ptr<Session> session)
      : ForwardingConn(std::move(stream)),
        request_(std::move(request)),
        dest_(std::move(dest)),
        session_(std::move(session)) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard lk(wmu_);
      if (!sent_) {
        // The request and the first payload go out in a single write, which spares a separate
        // packet for the request. Other writers wait on wmu_ meanwhile, so none of their bytes can
        // get ahead of it.
        std::vector<uint8_t> out = std::move(request_);
        out.insert(out.end(), buf.begin(), buf.end());
        // Set before the write, so that a failed request is not sent a second time; request_ has
        // been moved from by now.
        sent_ = true;
        RETURN_IF_ERROR(inner_->Write(out));
        // Counts only the caller's bytes, not those of the request in front of them.
        return buf.size();
      }
    }
    return inner_->Write(buf);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A quick look without the lock, which is why sent_ is atomic; it is checked again once the
    // lock is held.
    if (!sent_) {
      // Only tried: if a writer holds the lock, it is sending the request itself, and the reader
      // can go straight on to wait for the answer.
      std::unique_lock lk(wmu_, std::try_to_lock);
      if (lk.owns_lock() && !sent_) {
        sent_ = true;
        RETURN_IF_ERROR(inner_->Write(request_));
      }
    }
    if (!answered_) RETURN_IF_ERROR(readAnswer());
    // Payload that arrived together with the answer goes out before the stream is read again, or
    // the bytes would be out of order. With 3996 bytes left and a buffer of 1000, four reads
    // return 1000, 1000, 1000 and 996.
    if (!rest_.empty()) {
      size_t n = std::min(buf.size(), rest_.size() - restAt_);
      std::copy_n(rest_.begin() + static_cast<ptrdiff_t>(restAt_), n, buf.begin());
      restAt_ += n;
      if (restAt_ == rest_.size()) {
        rest_.clear();
        restAt_ = 0;
      }
      return n;
    }
    return inner_->Read(buf);
  }

  base::Status CloseWrite() override {
    {
      std::lock_guard lk(wmu_);
      // A caller that closes without having written still needs the request sent first: after the
      // write side ends, the server could no longer learn the destination.
      if (!sent_) {
        sent_ = true;
        RETURN_IF_ERROR(inner_->Write(request_));
      }
    }
    return inner_->CloseWrite();
  }

 private:
  // Collects bytes until the parser finds a complete answer, starting over from the first byte
  // each time, so an answer may be split at any point.
  base::Status readAnswer() {
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (true) {
      auto parsed = ParseHysteriaTCPResponse(got);
      if (!parsed) return base::Fail(parsed.error());
      // An empty result without an error means the answer is still incomplete, as on the first
      // round, when nothing has been read yet.
      if (*parsed) {
        auto& [resp, used] = **parsed;
        // Dial does not wait for the answer, so a destination the server could not reach shows up
        // here, in the caller's first Read.
        if (!resp.ok)
          return base::Fail(hyError(fmt::format("the server could not connect to {}: {}", dest_,
                                                resp.message.empty() ? "no reason given"
                                                                     : resp.message)));
        // used is the length of the answer; what follows it is already payload.
        rest_.assign(got.begin() + static_cast<ptrdiff_t>(used), got.end());
        answered_ = true;
        return base::Ok();
      }
      auto n = inner_->Read(buf);
      if (!n) return base::Fail(n.error());
      // Zero bytes mean the end of the stream; without this check the loop would spin.
      if (*n == 0)
        return base::Fail(hyError(fmt::format("the server closed the stream to {} without an answer",
                                              dest_)));
      got.insert(got.end(), buf, buf + *n);
    }
  }

  std::vector<uint8_t> request_;
  std::string dest_;
  std::shared_ptr<Session> session_;  // keeps the connection while the stream lives
  std::mutex wmu_;
  std::atomic<bool> sent_{false};
  bool answered_ = false;  // read side only
  std::vector<uint8_t> rest_;
  size_t restAt_ = 0;
};

// --- UDP --------------------------------------------------------------------------------

class HysteriaUDPConn : public netio::Conn {
 public:
  // One UDP association to a single destination. Its datagrams travel from the QUIC reader through
  // the table into queue_, where Read waits for them.
  HysteriaUDPConn(std::shared_ptr<Session> session, std::string dest)
      : session_(std::move(session)), dest_(std::move(dest)), queue_(std::make_shared<UdpSession>()) {
    id_ = session_->Table().Register(queue_);
  }
  ~HysteriaUDPConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return queue_->Pop(buf, session_); }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return base::Fail(netio::ErrClosed);
    // A limit of 0 can mean that the server takes no datagrams or that the connection is gone;
    // Alive decides which error is reported.
    size_t max = session_->Quic().MaxDatagramPayload();
    if (max == 0) return base::Fail(session_->Alive() ? hyError("the server takes no datagrams")
                                                      : session_->Quic().Err());
    // A payload too large for one QUIC datagram is split into several, all under this id.
    ASSIGN_OR_RETURN(auto datagrams, HysteriaUDPDatagrams(id_, dest_, buf, max));
    // If one fails, those before it are already out, so an error does not mean that nothing was
    // sent.
    for (const auto& d : datagrams) RETURN_IF_ERROR(session_->Quic().SendDatagram(d));
    return buf.size();
  }

  base::Status Close() override {
    // The exchange lets just one caller through, so an explicit Close followed by the destructor
    // unregisters once.
    if (closed_.exchange(true)) return base::Ok();
    // Out of the table first, so that no more datagrams are looked up for it, then the queue is
    // closed to wake a waiting Read. The session stays open for its other connections.
    session_->Table().Unregister(id_);
    queue_->Close();
    return base::Ok();
  }
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override {
    queue_->SetDeadline(t);
    return base::Ok();
  }
  // Accepted but without effect: Write does not look at any deadline.
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"udp", "0.0.0.0:0"}; }
  // The destination behind the proxy, not the Hysteria server.
  netio::Addr RemoteAddr() const override { return {"udp", dest_}; }

 private:
  std::shared_ptr<Session> session_;
  std::string dest_;
  std::shared_ptr<UdpSession> queue_;
  uint32_t id_ = 0;
  std::atomic<bool> closed_{false};
};

// --- the outbound ---------------------------------------------------------------------

class Hysteria : public Outbound {
 public:
  // Opens nothing; the first Dial brings the session up.
  Hysteria(HysteriaSettings s, netio::Dialer dial, base::Clock& clock)
      : s_(std::move(s)), dial_(std::move(dial)), clock_(clock) {}
  ~Hysteria() override {
    std::lock_guard lk(mu_);
    // Connections still holding the session keep the object alive, but its QUIC connection ends
    // here for all of them.
    if (session_) session_->Close();
  }

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    // Both networks share the one session, so only the first dial, or the first after the session
    // died, pays for the QUIC handshake and authentication.
    ASSIGN_OR_RETURN(std::shared_ptr<Session> session, current(ctx));
    std::string address = JoinHostPort(dest.host, dest.port);
    if (dest.network == Network::kUDP) {
      if (!session->Udp()) return base::Fail(hyError("the server does not relay UDP"));
      return netio::ConnPtr(std::make_unique<HysteriaUDPConn>(session, address));
    }
    ASSIGN_OR_RETURN(netio::ConnPtr stream, session->Quic().OpenStream(ctx));
    // The second argument is a random padding length from 64 to 511.
    auto request = HysteriaTCPRequest(address, randomBetween(64, 511));
    return netio::ConnPtr(std::make_unique<HysteriaTCPConn>(std::move(stream), std::move(request),
                                                            address, session));
  }

 private:
  // The live session, or a new one; one dial at a time opens it.
  base::Result<std::shared_ptr<Session>> current(const base::Context& ctx) {
    // Held while a session is being opened: dials that arrive meanwhile wait, then find the new
    // session alive and use it rather than opening their own.
    std::lock_guard lk(mu_);
    if (session_ && session_->Alive()) return session_;
    if (session_) session_->Close();
    // Cleared before opening, so that after a failure the next dial starts afresh instead of
    // finding the dead session.
    session_.reset();
    ASSIGN_OR_RETURN(session_, Session::Open(ctx, s_, dial_, clock_));
    return session_;
  }

  HysteriaSettings s_;
  netio::Dialer dial_;
  base::Clock& clock_;
  std::mutex mu_;  // guards session_ and serialises opening it
  std::shared_ptr<Session> session_;
};

// --- settings ---------------------------------------------------------------------------

base::Result<int64_t> intIn(const json& obj, std::string_view k, std::string_view where,
                            int64_t def, int64_t min, int64_t max) {
  const json* v = SettingMember(obj, k);
  if (!v) return def;
  std::string w = fmt::format("{}.{}", where, k);
  if (!v->is_number_integer()) return base::Fail(SettingError(w, "must be a whole number"));
  int64_t n = v->get<int64_t>();
  // 0 counts as not set, even where the range excludes it: a udpIdleTimeout of 0 becomes 60, while
  // 1 is refused.
  if (n == 0) return def;
  if (n < min || n > max)
    return base::Fail(SettingError(w, fmt::format("{} is out of range {}..{}", n, min, max)));
  return n;
}

}  // namespace

// "100 mbps", "20m", "1000000" (bits per second, k = 1024) as bytes per second.
base::Result<uint64_t> ParseHysteriaRate(const json& v, std::string_view where) {
  // A result of 0 stands for no rate given.
  if (v.is_null()) return uint64_t{0};
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return base::Fail(SettingError(where, "must not be negative"));
    // A bare number is in bits per second: 1000000 gives 125000 bytes/s. The smallest rate
    // accepted is 524288, which gives exactly 65536; 500000 gives 62500 and is refused.
    uint64_t n = v.get<uint64_t>() / 8;
    if (n != 0 && n < 65536)
      return base::Fail(SettingError(where, "must be at least 65536 bytes/s"));
    return n;
  }
  if (!v.is_string()) return base::Fail(SettingError(where, "must be a rate such as \"100 mbps\""));
  std::string s = v.get<std::string>();
  std::string t;
  // Spaces are dropped wherever they stand and letters lowered, so "100 Mbps" and "100mbps" read
  // the same.
  for (char c : s)
    if (c != ' ') t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t.empty() || t == "0") return uint64_t{0};
  size_t i = 0;
  uint64_t n = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    // Checked before the step, so that n * 10 + 9 still fits whatever the next digit is.
    if (n > (UINT64_MAX - 9) / 10) return base::Fail(SettingError(where, "is too large"));
    n = n * 10 + static_cast<uint64_t>(t[i++] - '0');
  }
  if (i == 0) return base::Fail(SettingError(where, fmt::format("{} is not a rate", Quoted(s))));
  // All that follows the leading digits must be a known unit. There are no fractions: "1.5m"
  // leaves ".5m", which matches none.
  std::string unit = t.substr(i);
  uint64_t mul = 0;
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"", 1},          {"b", 1},           {"bps", 1},
      {"k", 1ull << 10}, {"kb", 1ull << 10}, {"kbps", 1ull << 10},
      {"m", 1ull << 20}, {"mb", 1ull << 20}, {"mbps", 1ull << 20},
      {"g", 1ull << 30}, {"gb", 1ull << 30}, {"gbps", 1ull << 30},
      {"t", 1ull << 40}, {"tb", 1ull << 40}, {"tbps", 1ull << 40},
  };
  for (const auto& [u, m] : kUnits)
    if (unit == u) mul = m;
  if (mul == 0) return base::Fail(SettingError(where, fmt::format("{} is not a rate", Quoted(s))));
  // Checked by division, because the product itself would wrap round.
  if (n > UINT64_MAX / mul) return base::Fail(SettingError(where, "is too large"));
  // "100 mbps" is 100 * 1048576 / 8 = 13107200 bytes/s. "512k" gives just 65536 and passes; "500k"
  // gives 64000 and is refused below.
  uint64_t bytes = n * mul / 8;
  if (bytes != 0 && bytes < 65536)
    return base::Fail(SettingError(where, fmt::format("{} is below 65536 bytes/s", Quoted(s))));
  return bytes;
}

base::Result<OutboundBuilder> ParseHysteria(const OutboundConfig& config, std::string_view where) {
  std::string w(where);
  HysteriaSettings s;
  s.stream = config.stream;
  // Swaps the last part of the path for error messages: "outbounds[0].settings" becomes
  // "outbounds[0].streamSettings".
  std::string sw = std::string(where.substr(0, where.rfind('.'))) + ".streamSettings";
  const StreamConfig& st = config.stream;
  if (st.network != "hysteria")
    return base::Fail(SettingError(sw + ".network", "Hysteria2 needs the network \"hysteria\""));
  if (st.security != "tls")
    return base::Fail(SettingError(sw + ".security", "Hysteria2 needs \"tls\""));
  ASSIGN_OR_RETURN(s.server, ParseServer(config.settings, w));
  if (const json* v = SettingMember(config.settings, "version"); v && *v != 2)
    return base::Fail(SettingError(w + ".version", "only version 2 is supported"));
  // A missing block reads as an empty object, so the checks below report the missing auth by its
  // path.
  const json& hs = st.hysteria.is_object() ? st.hysteria : json::object();
  std::string hw = sw + ".hysteriaSettings";
  if (const json* v = SettingMember(hs, "version"); v && *v != 2)
    return base::Fail(SettingError(hw + ".version", "only version 2 is supported"));
  if (const json* a = SettingMember(hs, "auth")) {
    if (!a->is_string()) return base::Fail(SettingError(hw + ".auth", "must be a string"));
    s.auth = a->get<std::string>();
  }
  if (s.auth.empty()) return base::Fail(SettingError(hw + ".auth", "is missing"));
  ASSIGN_OR_RETURN(int64_t udpIdle, intIn(hs, "udpIdleTimeout", hw, 60, 2, 600));
  (void)udpIdle;  // the server's to enforce; our associations end with their Close

  QuicOptions& q = s.quic;
  // Without a configured name, the server's own address is used as the TLS name.
  q.serverName = st.tls.serverName.empty() ? s.server.host : st.tls.serverName;
  q.alpn = st.tls.alpn.empty() ? std::vector<std::string>{"h3"} : st.tls.alpn;
  for (const auto& pem : st.tls.trustedCertificates) q.trustPEM += pem;
  q.insecure = st.tls.allowInsecure;
  q.pins = st.tls.pinnedPeerCertSha256;
  q.verifyNames = st.tls.verifyPeerCertByName;
  if (!st.tls.fingerprint.empty())
    return base::Fail(SettingError(sw + ".tlsSettings.fingerprint",
                                   "a browser fingerprint does not apply to QUIC"));

  const json& qp =
      st.finalmask.quicParams.is_object() ? st.finalmask.quicParams : json::object();
  std::string qw = sw + ".finalmask.quicParams";
  if (const json* c = SettingMember(qp, "congestion")) {
    // Anything but a string becomes "?", which matches no known value and so ends in the error
    // that quotes the setting.
    std::string cc = c->is_string() ? c->get<std::string>() : "?";
    // "brutal" is accepted but runs BBR, as does an empty or missing value; only "force-brutal",
    // which insists on a fixed rate, is refused.
    if (cc == "" || cc == "brutal" || cc == "bbr") {
      q.congestion = QuicOptions::Congestion::kBBR;
    } else if (cc == "reno") {
      q.congestion = QuicOptions::Congestion::kReno;
    } else if (cc == "force-brutal") {
      return base::Fail(SettingError(qw + ".congestion",
                                     "\"force-brutal\" is not supported (fixed-rate sending)"));
    } else {
      return base::Fail(
          SettingError(qw + ".congestion", fmt::format("unknown value {}", c->dump())));
    }
  }
  // Checked for a known value only; the choice is not passed on to the QUIC options.
  if (const json* b = SettingMember(qp, "bbrProfile")) {
    std::string p = b->is_string() ? b->get<std::string>() : "?";
    if (p != "" && p != "conservative" && p != "standard" && p != "aggressive")
      return base::Fail(
          SettingError(qw + ".bbrProfile", fmt::format("unknown value {}", b->dump())));
  }
  if (const json* v = SettingMember(qp, "brutalUp")) {
    ASSIGN_OR_RETURN(uint64_t up, ParseHysteriaRate(*v, qw + ".brutalUp"));
    (void)up;  // a fixed sending rate needs Brutal, which this client lacks
  }
  if (const json* v = SettingMember(qp, "brutalDown")) {
    ASSIGN_OR_RETURN(s.rxRate, ParseHysteriaRate(*v, qw + ".brutalDown"));
  }
  ASSIGN_OR_RETURN(int64_t isw, intIn(qp, "initStreamReceiveWindow", qw, 8 << 20, 16384, 1ll << 32));
  ASSIGN_OR_RETURN(int64_t msw, intIn(qp, "maxStreamReceiveWindow", qw, 8 << 20, 16384, 1ll << 32));
  ASSIGN_OR_RETURN(int64_t icw,
                   intIn(qp, "initConnectionReceiveWindow", qw, 20 << 20, 16384, 1ll << 34));
  ASSIGN_OR_RETURN(int64_t mcw,
                   intIn(qp, "maxConnectionReceiveWindow", qw, 20 << 20, 16384, 1ll << 34));
  q.streamWindow = static_cast<uint64_t>(isw);
  // The maximum is never below the initial window: an initial 16 MiB with the maximum left at its
  // default of 8 MiB gives a maximum of 16 MiB.
  q.maxStreamWindow = static_cast<uint64_t>(std::max(isw, msw));
  q.connWindow = static_cast<uint64_t>(icw);
  q.maxConnWindow = static_cast<uint64_t>(std::max(icw, mcw));
  ASSIGN_OR_RETURN(int64_t idle, intIn(qp, "maxIdleTimeout", qw, 30, 4, 120));
  q.idleTimeout = base::seconds(idle);
  // Left out or 0, it stays 0; otherwise 2 to 60 seconds.
  ASSIGN_OR_RETURN(int64_t keep, intIn(qp, "keepAlivePeriod", qw, 0, 2, 60));
  q.keepAlive = base::seconds(keep);
  if (const json* d = SettingMember(qp, "disablePathMTUDiscovery")) {
    if (!d->is_boolean())
      return base::Fail(SettingError(qw + ".disablePathMTUDiscovery", "must be true or false"));
    q.disablePathMTUDiscovery = d->get<bool>();
  }
  if (const json* hop = SettingMember(qp, "udpHop")) {
    std::string uw = qw + ".udpHop";
    if (!hop->is_object()) return base::Fail(SettingError(uw, "must be an object"));
    if (const json* p = SettingMember(*hop, "ports")) {
      // A single port may be written as a bare number: 443 is read as "443". Other types give an
      // empty string and fail below.
      std::string ports = p->is_string() ? p->get<std::string>()
                          : p->is_number_integer() ? std::to_string(p->get<int64_t>())
                                                   : "";
      if (ports.empty()) return base::Fail(SettingError(uw + ".ports", "must be a port list"));
      ASSIGN_OR_RETURN(s.hopPorts, ParsePortList(ports, uw + ".ports"));
    }
    if (const json* i = SettingMember(*hop, "interval")) {
      ASSIGN_OR_RETURN(s.hopInterval, Int32Range::Parse(*i, uw + ".interval"));
      // An interval of 0 means the default, as 0 does for the numbers above. A range such as 0 to
      // 30 is not covered and fails the next check.
      if (s.hopInterval.from == 0 && s.hopInterval.to == 0) s.hopInterval = {30, 30};
      if (s.hopInterval.from < 5)
        return base::Fail(SettingError(uw + ".interval", "must be at least 5 seconds"));
    }
  }
  // The builder owns a copy of the settings, so it may outlive the parsed configuration. Each
  // outbound it makes has its own session, and keeps a reference to env.clock, which must outlive
  // it.
  return OutboundBuilder([s](const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    return std::make_unique<Hysteria>(s, env.dial, env.clock);
  });
}

}  // namespace proxy
