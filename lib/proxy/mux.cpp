/*
 * Multiplexes TCP and UDP streams over shared carrier connections. Dial puts a new stream on a
 * live session that has room, or dials a carrier through the inner outbound and starts a reading
 * task for it. Outgoing data passes from MuxStream through WriteFrame, which builds a frame and
 * sends it under the write lock. Incoming frames are read by runReader and sorted by stream id
 * into the inboxes that Read drains. An inbox, with its own lock, is shared by one stream and the
 * session's reader. A session ends with its last stream or its carrier, and then takes no new
 * ones.
 */
#include "lib/proxy/mux.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>

#include "lib/base/task.h"
#include "lib/proxy/protocol_util.h"

namespace proxy {

namespace {

enum Status : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
constexpr uint8_t kOptionData = 0x01, kOptionError = 0x02;
constexpr uint8_t kNetTCP = 1, kNetUDP = 2;
constexpr size_t kMaxFrameData = 16 * 1024;

// What the reading task hands to one stream.
struct Inbox {
  explicit Inbox(bool udp) : udp(udp) {}
  const bool udp;
  std::mutex mu;  // guards everything below
  // Wakes the stream's reader when data or the end comes, and the session's
  // reader when the stream made room or closed.
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> chunks;
  // For a 10-byte chunk read with a 4-byte buffer this becomes 4, and the next read goes on from
  // there; it returns to 0 when the chunk is popped.
  size_t offset = 0;    // into chunks.front(), for streams
  size_t buffered = 0;  // bytes in chunks not read yet
  bool full = false;    // the session's reader waits for room
  bool ended = false;
  // Read reports this only once the queued chunks are used up, so data that came before the
  // failure is still delivered.
  base::Error err;
  // The zero time means no deadline.
  base::Time deadline{};
  bool closed = false;
};

}  // namespace

// One carrier connection and the streams on it. The reading task holds a
// reference until the carrier ends.
class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  explicit MuxSession(netio::ConnPtr carrier) : carrier_(std::move(carrier)) {}

  // False when the outbound is going away.
  bool Start(base::TaskGroup& readers) {
    // The task's own reference keeps the session alive while it reads, even after the streams have
    // let go of it.
    auto self = shared_from_this();
    return readers.Go([self] { self->runReader(); });
  }

  // Ends the session: the carrier closes, and a reader waiting for a
  // stream to make room stops waiting.
  void Shutdown() {
    // Set before the notifications below: a reader waiting for room tests this flag when woken,
    // and would go back to waiting if it were still false.
    stopping_ = true;
    (void)carrier_->Close();
    std::map<uint16_t, std::shared_ptr<Inbox>> streams;
    {
      // The map is copied so that the session lock is not held while each inbox lock is taken.
      std::lock_guard lk(mu_);
      streams = streams_;
    }
    for (auto& [id, in] : streams) {
      std::lock_guard lk(in->mu);
      in->cv.notify_all();
    }
  }

  // Reserves a stream id; false when the session is full or ended.
  std::optional<uint16_t> Reserve(int limit, std::shared_ptr<Inbox> inbox) {
    std::lock_guard lk(mu_);
    // The limit counts TCP and UDP streams together, though callers pass different ones: with
    // limits of 8 and 16, a session holding 8 streams refuses TCP but still takes UDP. Ids run
    // from 1 to 0xfffe and are not reused, so a late frame for a closed stream cannot reach a
    // newer one.
    if (ended_ || static_cast<int>(streams_.size()) >= limit || nextId_ == 0xffff)
      return std::nullopt;
    uint16_t id = nextId_++;
    streams_[id] = std::move(inbox);
    return id;
  }

  // The caller keeps data within 0xffff bytes, since its length is sent in two bytes. The
  // destination is written only for a kNew frame.
  base::Status WriteFrame(uint16_t id, Status status, const Destination* dest,
                          std::span<const uint8_t> data, bool withData) {
    std::vector<uint8_t> f{0,
                           0,
                           static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(id),
                           status,
                           static_cast<uint8_t>(withData ? kOptionData : 0)};
    if (status == kNew && dest) {
      f.push_back(dest->network == Network::kUDP ? kNetUDP : kNetTCP);
      PutVlessAddress(f, *dest);
    }
    // The length leaves out its own two bytes. An End frame for stream 1 is 00 04 00 01 03 00: six
    // bytes in all, so meta is 4.
    size_t meta = f.size() - 2;
    f[0] = static_cast<uint8_t>(meta >> 8);
    f[1] = static_cast<uint8_t>(meta);
    if (withData) {
      f.push_back(static_cast<uint8_t>(data.size() >> 8));
      f.push_back(static_cast<uint8_t>(data.size()));
      f.insert(f.end(), data.begin(), data.end());
    }
    // The whole frame goes out in one locked write, so frames of different streams cannot
    // interleave on the carrier.
    std::lock_guard lk(wmu_);
    RETURN_IF_ERROR(carrier_->Write(f));
    return base::Ok();
  }

  // A stream is done: End goes out, and the last stream ends the session.
  void Release(uint16_t id, bool sendEnd) {
    if (sendEnd) (void)WriteFrame(id, kEnd, nullptr, {}, false);
    bool last;
    {
      std::lock_guard lk(mu_);
      streams_.erase(id);
      last = streams_.empty();
      // Set under the same lock that Reserve takes, so no new stream can join between finding the
      // session empty and closing its carrier.
      if (last) ended_ = true;
    }
    if (last) (void)carrier_->Close();
  }

  netio::Addr LocalAddr() const { return carrier_->LocalAddr(); }
  netio::Addr RemoteAddr() const { return carrier_->RemoteAddr(); }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  void runReader() {
    base::Error err;
    while (true) {
      uint8_t len[2];
      if (auto r = netio::ReadFull(*carrier_, len); !r) {
        err = r.error();
        break;
      }
      // Metadata longer than four bytes is still read in full, so that the next read starts at the
      // data length; only the id, status and option are used.
      std::vector<uint8_t> meta(static_cast<size_t>(len[0]) << 8 | len[1]);
      if (meta.size() < 4) {
        err = base::Errorf("proxy: mux: a frame's metadata is too short");
        break;
      }
      if (auto r = netio::ReadFull(*carrier_, meta); !r) {
        err = r.error();
        break;
      }
      uint16_t id = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
      uint8_t status = meta[2], option = meta[3];
      std::vector<uint8_t> data;
      // Data is read before the stream is looked up: even for an unknown id it must be taken off
      // the carrier, or its bytes would be parsed as the next frame.
      if (option & kOptionData) {
        uint8_t dl[2];
        if (auto r = netio::ReadFull(*carrier_, dl); !r) {
          err = r.error();
          break;
        }
        data.resize(static_cast<size_t>(dl[0]) << 8 | dl[1]);
        if (auto r = netio::ReadFull(*carrier_, data); !r) {
          err = r.error();
          break;
        }
      }
      std::shared_ptr<Inbox> in;
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(id);
        if (it != streams_.end()) in = it->second;
      }
      if (!in) continue;  // a stream we closed, or a keep-alive
      std::unique_lock lk(in->mu);
      // After its end a stream takes nothing more: nobody would read it.
      if (in->closed || in->ended) continue;
      if (!data.empty()) {
        auto fits = [&] { return in->buffered + data.size() <= kMuxStreamBuffer; };
        // A full stream holds the carrier until its reader makes room; a
        // datagram that does not fit is dropped. A frame always fits an
        // empty stream.
        if (!fits() && !in->udp) {
          in->full = true;
          in->cv.notify_all();
          // The wait releases the inbox lock so Read can drain the queue. Meanwhile no frame is
          // read for the session's other streams either.
          in->cv.wait(lk, [&] { return fits() || in->closed || stopping_; });
          in->full = false;
          if (in->closed || stopping_) continue;
        }
        // Tested again because a datagram skips the wait above and may still not fit.
        if (fits()) {
          in->buffered += data.size();
          in->chunks.push_back(std::move(data));
        }
      }
      // Handled after the data, so an End frame that carries a last chunk delivers it before the
      // end is seen.
      if (status == kEnd) {
        in->ended = true;
        if (option & kOptionError)
          in->err = base::Errorf("proxy: mux: the server ended the stream with an error");
      }
      in->cv.notify_all();
    }
    // The carrier is gone: every stream on it ends with its error.
    std::map<uint16_t, std::shared_ptr<Inbox>> streams;
    {
      std::lock_guard lk(mu_);
      // Set together with the copy: a stream reserved earlier is in the copy and gets the error,
      // and a later Reserve is refused.
      ended_ = true;
      streams = streams_;
    }
    for (auto& [id, in] : streams) {
      std::lock_guard lk(in->mu);
      // A stream the server already ended keeps that result, so a clean end is not turned into an
      // error.
      if (!in->ended && !in->err)
        in->err = base::Errorf("proxy: mux: the shared connection ended").Wrap(err);
      in->cv.notify_all();
    }
    (void)carrier_->Close();
  }

  netio::ConnPtr carrier_;
  std::mutex wmu_;  // orders frames on the carrier
  std::mutex mu_;   // guards everything below
  std::map<uint16_t, std::shared_ptr<Inbox>> streams_;
  uint16_t nextId_ = 1;
  // Atomic because the reader tests it while holding an inbox lock, not mu_.
  std::atomic<bool> stopping_{false};
  bool ended_ = false;
};

namespace {

class MuxStream : public netio::Conn {
 public:
  MuxStream(std::shared_ptr<MuxSession> s, uint16_t id, std::shared_ptr<Inbox> in, bool udp)
      : s_(std::move(s)), id_(id), in_(std::move(in)), udp_(udp) {}
  ~MuxStream() override { (void)Close(); }

  // Queued data comes before a close, an error, the end or the deadline. Returning 0 from the
  // empty queue marks the server's clean end.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(in_->mu);
    // Each wake-up tests the state afresh, since the condition variable is also notified for other
    // reasons and a changed deadline must take effect.
    while (in_->chunks.empty()) {
      if (in_->closed) return base::Fail(netio::ErrClosed);
      if (in_->err) return base::Fail(in_->err);
      if (in_->ended) return size_t{0};
      if (in_->deadline != base::Time{}) {
        if (base::RealClock().Now() >= in_->deadline) return base::Fail(netio::ErrTimeout);
        in_->cv.wait_until(lk, std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       in_->deadline.time_since_epoch())));
      } else {
        in_->cv.wait(lk);
      }
    }
    auto& front = in_->chunks.front();
    size_t n = std::min(buf.size(), front.size() - in_->offset);
    std::copy_n(front.begin() + static_cast<long>(in_->offset), n, buf.begin());
    // A datagram is read whole or cut; a stream chunk may be read in parts.
    size_t taken = udp_ ? front.size() : n;
    in_->offset += n;
    if (udp_ || in_->offset == front.size()) {
      in_->chunks.pop_front();
      in_->offset = 0;
    }
    in_->buffered -= taken;
    // Only a reader held up by this stream needs waking here; it checks for itself whether its
    // chunk now fits.
    if (in_->full) in_->cv.notify_all();
    return n;
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard lk(in_->mu);
      if (in_->closed) return base::Fail(netio::ErrClosed);
    }
    // A datagram must stay in one frame to keep its boundaries, so it is refused rather than
    // split.
    if (udp_) {
      if (buf.size() > 0xffff) return base::Fail(base::Errorf("proxy: mux: datagram too large"));
      RETURN_IF_ERROR(s_->WriteFrame(id_, kKeep, nullptr, buf, true));
      return buf.size();
    }
    // Smaller frames let other streams take turns on the carrier: 40000 bytes go out as 16384,
    // 16384 and 7232. After an error, earlier pieces may already have been sent.
    for (size_t at = 0; at < buf.size(); at += kMaxFrameData)
      RETURN_IF_ERROR(s_->WriteFrame(
          id_, kKeep, nullptr, buf.subspan(at, std::min(kMaxFrameData, buf.size() - at)), true));
    return buf.size();
  }

  base::Status Close() override {
    {
      std::lock_guard lk(in_->mu);
      // Makes a second call harmless, such as the destructor's after an explicit Close: End is
      // sent and the id released once.
      if (in_->closed) return base::Ok();
      in_->closed = true;
      // Wakes a blocked Read, and the session's reader if it is waiting for room here.
      in_->cv.notify_all();
    }
    s_->Release(id_, true);
    return base::Ok();
  }
  // Mux.Cool has no half-close: End ends both directions.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override {
    std::lock_guard lk(in_->mu);
    in_->deadline = t;
    in_->cv.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return s_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return s_->RemoteAddr(); }

  // Blocks until the session's reader is stuck on this stream, or the stream is over, and returns
  // the unread byte count.
  size_t AwaitStall() {
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return in_->full || in_->ended || in_->err || in_->closed; });
    return in_->buffered;
  }

 private:
  std::shared_ptr<MuxSession> s_;
  uint16_t id_;
  std::shared_ptr<Inbox> in_;
  bool udp_;
};

}  // namespace

size_t testing::AwaitMuxStall(netio::Conn& stream) {
  // Throws std::bad_cast if the connection is not a MuxStream, as when Dial went straight to the
  // inner outbound.
  return dynamic_cast<MuxStream&>(stream).AwaitStall();
}

MuxOutbound::MuxOutbound(std::unique_ptr<Outbound> inner, MuxConfig cfg)
    : inner_(std::move(inner)), cfg_(std::move(cfg)) {}

MuxOutbound::~MuxOutbound() {
  std::vector<std::shared_ptr<MuxSession>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& w : sessions_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Comes before stopping the task group, since a reader blocked on its carrier or on a full inbox
  // returns only after Shutdown. It runs outside mu_.
  for (auto& s : live) s->Shutdown();
  readers_.Stop();
}

base::Result<netio::ConnPtr> MuxOutbound::Dial(const base::Context& ctx, const Destination& dest) {
  bool udp = dest.network == Network::kUDP;
  int limit = udp ? cfg_.xudpConcurrency : cfg_.concurrency;
  if (udp && dest.port == 443) {
    if (cfg_.xudpProxyUDP443 == "reject")
      return base::Fail(
          base::Errorf("proxy: mux: UDP to port 443 is refused (xudpProxyUDP443 \"reject\")"));
    // A limit of 0 sends the connection through the inner outbound unmultiplexed, by the test
    // below.
    if (cfg_.xudpProxyUDP443 == "skip") limit = 0;
  }
  if (limit < 1) return inner_->Dial(ctx, dest);

  auto inbox = std::make_shared<Inbox>(udp);
  std::shared_ptr<MuxSession> session;
  std::optional<uint16_t> id;
  {
    std::lock_guard lk(mu_);
    // Drops sessions that are gone or ended, so the list does not grow with each carrier.
    std::erase_if(sessions_, [](const auto& w) {
      auto s = w.lock();
      return !s || s->Ended();
    });
    for (auto& w : sessions_) {
      if (auto s = w.lock(); s && (id = s->Reserve(limit, inbox))) {
        session = s;
        break;
      }
    }
  }
  if (!session) {
    Destination carrier{Network::kTCP, std::string(kMuxHost), kMuxPort};
    // Dialled without holding mu_, so a slow carrier does not block other calls; two calls at once
    // may therefore each open their own.
    ASSIGN_OR_RETURN(netio::ConnPtr c, inner_->Dial(ctx, carrier));
    session = std::make_shared<MuxSession>(std::move(c));
    // Cannot fail on a fresh session, as limit is at least 1. It comes before Start so that a
    // carrier failing at once finds this inbox and reports its error there.
    id = session->Reserve(limit, inbox);
    if (!session->Start(readers_)) {
      session->Shutdown();
      return base::Fail(base::Errorf("proxy: mux: the outbound is closing"));
    }
    std::lock_guard lk(mu_);
    sessions_.push_back(session);
  }
  // Built before the kNew frame is written, so that if the write fails, its destructor releases
  // the id.
  auto stream = std::make_unique<MuxStream>(session, *id, inbox, udp);
  if (auto st = session->WriteFrame(*id, kNew, &dest, {}, false); !st)
    return base::Fail(st.error());
  return netio::ConnPtr(std::move(stream));
}

}  // namespace proxy
