/*
 * Carries a proxied stream inside an outer TLS connection, framing and padding its first part,
 * then goes on without frames. Writes are split, shown to a detector that looks for an inner TLS
 * handshake, and framed until the last frame names the next mode: plain inside the outer TLS, or
 * direct on the socket beneath it. Reads strip the response header and the peer's frames and
 * follow the peer's commands, so each direction switches by itself. The detector is shared by both
 * directions, and the request header must leave before or with the first frame.
 */
#include "lib/proxy/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/base/text.h"

namespace proxy::vision {

const base::Error ErrNotVision = base::Errorf(
    "proxy: vless: the server does not speak the xtls-rprx-vision flow (its answer carries no "
    "padding frames; a server without the flow passes ours on to the destination)");

namespace {

constexpr uint8_t kAppData[3] = {0x17, 0x03, 0x03};
constexpr uint8_t kTLS13Version[6] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
// The first read that holds the header, and a frame's worth of slack.
constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(500);

bool startsAppData(std::span<const uint8_t> b) {
  return b.size() >= 3 && std::equal(kAppData, kAppData + 3, b.begin());
}

}  // namespace

// Returns a value from 0 to n - 1. For n = 10 the limit is 4294967290, a multiple of 10, so each
// remainder is equally likely; the six values from the limit upwards are drawn again.
uint32_t CryptoRand(uint32_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps it uniform.
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v;
    RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    if (v < limit) return v % n;
  }
}

size_t PaddingLength(size_t content, bool long_padding, const Seed& seed, const Rand& rand) {
  size_t p;
  if (long_padding && content < seed.a)
  {
    size_t total = size_t{rand(seed.b)} + seed.c;
    p = total > content ? total - content : 0;
  }
  else
    p = rand(seed.d);
  // 21 is the UUID's 16 bytes and the frame header's 5. They are reserved in every frame, with or
  // without a UUID, so the padding never pushes a frame past kMaxFrame.
  size_t room = kMaxFrame - 21 > content ? kMaxFrame - 21 - content : 0;
  return std::min(p, room);
}

// Both lengths are 16 bits, high byte first: 300 bytes of content are written as 01 2C. The caller
// must keep content and padding below 65536, since higher bits would be lost.
void AppendFrame(std::vector<uint8_t>& out, const UUID* uuid, Command cmd,
                 std::span<const uint8_t> content, size_t padding) {
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(cmd);
  out.push_back(static_cast<uint8_t>(content.size() >> 8));
  out.push_back(static_cast<uint8_t>(content.size()));
  out.push_back(static_cast<uint8_t>(padding >> 8));
  out.push_back(static_cast<uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

// True only when the data is one or more whole records with nothing left over. 17 03 03 00 02 and
// two more bytes pass; with a third byte the remainder is too short for a header and the whole is
// refused.
bool IsCompleteApplicationData(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  while (!data.empty()) {
    if (data.size() < 5 || !startsAppData(data)) return false;
    size_t len = size_t{data[3]} << 8 | data[4];
    if (data.size() < 5 + len) return false;
    data = data.subspan(5 + len);
  }
  return true;
}

// The pieces are views into data, in order and without gaps, so data must outlive them. A block
// above kMaxContent is cut in two to leave room for the frame around each part.
std::vector<std::span<const uint8_t>> SplitWrite(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> out;
  while (!data.empty()) {
    // The buffers a reader of the proxied side holds: 8 KiB each.
    auto b = data.first(std::min(data.size(), kMaxFrame));
    data = data.subspan(b.size());
    if (b.size() <= kMaxContent) {
      out.push_back(b);
      continue;
    }
    size_t cut = kMaxFrame / 2;
    // Searches backwards for the last record start, so that the second piece begins with a record
    // and can be recognised as one.
    for (size_t i = b.size() - 3; i-- > 0;) {
      if (std::equal(kAppData, kAppData + 3, b.begin() + static_cast<std::ptrdiff_t>(i))) {
        // The bounds leave both pieces at most kMaxFrame - 21 bytes. If the last record start lies
        // outside them, the cut stays in the middle; earlier ones are not tried.
        if (i >= 21 && i <= kMaxFrame - 21) cut = i;
        break;
      }
    }
    out.push_back(b.first(cut));
    out.push_back(b.subspan(cut));
  }
  return out;
}

// The budget counts calls, not bytes, and both directions draw on it. Once it is spent, the
// findings no longer change.
void Detector::Feed(std::span<const uint8_t> b) {
  if (budget_ <= 0) return;
  budget_--;
  if (b.size() >= 6) {
    if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
      is_tls_ = saw_server_hello_ = true;
      // The record's length field leaves out its own 5 byte header: a length of 122 gives 127
      // bytes to look through, over several calls if need be.
      hello_left_ = (size_t{b[3]} << 8 | b[4]) + 5;
      if (b.size() >= 79 && hello_left_ >= 79) {
        // The session id's length is at byte 43, after 5 bytes of record header, 4 of handshake
        // header, 2 of version and 32 of random. With a 32 byte id the cipher suite is at bytes 76
        // and 77; the check below covers longer ids.
        size_t sid = b[43];
        if (46 + sid <= b.size()) cipher_ = static_cast<uint16_t>(b[44 + sid] << 8 | b[45 + sid]);
      }
    } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) {
      is_tls_ = true;
    }
  }
  if (hello_left_ > 0) {
    size_t end = std::min(hello_left_, b.size());
    hello_left_ -= end;
    auto head = b.first(end);
    // Looks for the supported_versions extension that selects TLS 1.3. The search stops at the
    // hello's end, so later bytes cannot be taken for it.
    if (std::search(head.begin(), head.end(), kTLS13Version, kTLS13Version + 6) != head.end()) {
      tls13_ = true;
      // TLS 1.3 alone does not allow the direct mode; the suite must also be one of these four.
      direct_ok_ = cipher_ >= 0x1301 && cipher_ <= 0x1304;
      hello_left_ = 0;
      budget_ = 0;
    } else if (hello_left_ == 0) {
      budget_ = 0;  // TLS 1.2 or older
    }
  }
}

// Works as a state machine that may stop at any byte: a partial UUID or header waits in hdr_, and
// what is left of content and padding is counted down. Header bytes 00 02 00 03 after the command
// mean that 2 bytes are copied to out and 3 dropped. Calls must therefore bring the stream in
// order.
base::Status Unpadder::Feed(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  while (!data.empty()) {
    switch (state_) {
      case State::kPlain:
      case State::kDirect:
        // After the last frame the rest of the data belongs to the stream and is passed on whole.
        out.insert(out.end(), data.begin(), data.end());
        return base::Ok();
      case State::kUUID:
      case State::kHeader: {
        size_t need = state_ == State::kUUID ? 16 : kFrameHeader;
        size_t n = std::min(need - got_, data.size());
        std::memcpy(hdr_ + got_, data.data(), n);
        got_ += n;
        data = data.subspan(n);
        if (got_ < need) return base::Ok();
        got_ = 0;
        if (state_ == State::kUUID) {
          // The UUID comes once, before the first frame; a peer that does not repeat ours is not
          // framing its answer.
          if (!std::equal(uuid_.begin(), uuid_.end(), hdr_)) return base::Fail(ErrNotVision);
          state_ = State::kHeader;
          break;
        }
        cmd_ = hdr_[0];
        if (cmd_ > kDirect)
          return base::Fail(
              base::Errorf("proxy: vless: the server sent a padding frame with the unknown "
                           "command {}",
                           cmd_));
        content_ = size_t{hdr_[1]} << 8 | hdr_[2];
        padding_ = size_t{hdr_[3]} << 8 | hdr_[4];
        state_ = State::kContent;
        break;
      }
      case State::kContent: {
        size_t n = std::min(content_, data.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        content_ -= n;
        data = data.subspan(n);
        if (content_ == 0) state_ = State::kPadding;
        break;
      }
      case State::kPadding: {
        size_t n = std::min(padding_, data.size());
        padding_ -= n;
        data = data.subspan(n);
        if (padding_ == 0)
          state_ = cmd_ == kContinue ? State::kHeader : cmd_ == kEnd ? State::kPlain : State::kDirect;
        break;
      }
    }
    // A frame with nothing left to read ends here, even at the end of data.
    if (state_ == State::kContent && content_ == 0) state_ = State::kPadding;
    if (state_ == State::kPadding && padding_ == 0)
      state_ = cmd_ == kContinue ? State::kHeader : cmd_ == kEnd ? State::kPlain : State::kDirect;
  }
  return base::Ok();
}

namespace {

// Each direction pads, then carries on inside the outer TLS (after an end
// frame) or on the socket beneath it (after a direct frame).
enum class Mode { kPadding, kPlain, kDirect };

// One task may read while others write. Writers are ordered by wmu_, and dmu_ is taken inside it,
// never the other way round; the read state has no lock, so two reads must not overlap.
class VisionConn final : public netio::Conn {
 public:
  // The initialisers read outer_ and o_ after the moves, so those members must stay declared
  // before raw_ and unpad_.
  VisionConn(std::unique_ptr<netio::TLSConn> outer, std::vector<uint8_t> header, Options o)
      : outer_(std::move(outer)),
        raw_(&outer_->Underlying()),
        header_(std::move(header)),
        o_(std::move(o)),
        unpad_(o_.uuid) {
    if (!o_.rand) o_.rand = CryptoRand;
    if (!o_.clock) o_.clock = &base::RealClock();
    // The records after a direct frame are the socket's, not the outer TLS's.
    outer_->ReadOneRecordAtATime();
  }
  ~VisionConn() override { (void)Close(); }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // An empty write sends nothing, not even the request header.
    if (buf.empty()) return size_t{0};
    std::lock_guard lk(wmu_);
    if (wmode_ == Mode::kDirect) {
      RETURN_IF_ERROR(raw_->Write(buf));
      return buf.size();
    }
    if (wmode_ == Mode::kPlain) return outer_->Write(buf);
    RETURN_IF_ERROR(writeFrames(buf));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (!answered_) {
      RETURN_IF_ERROR(sendFirstIfIdle());
      RETURN_IF_ERROR(readAnswer());
      // Set only when both steps succeeded; a read after a failure goes through them again.
      answered_ = true;
    }
    // Bytes already unpadded go out before the mode is looked at, because rmode_ may have switched
    // while they were waiting and what follows must not overtake them.
    while (pending_off_ >= pending_.size()) {
      if (rmode_ == Mode::kDirect) return raw_->Read(buf);
      if (rmode_ == Mode::kPlain) return outer_->Read(buf);
      pending_.clear();
      pending_off_ = 0;
      // Bytes that arrived behind the response header are the start of the framed stream, so they
      // are unpadded before more is read.
      if (!carry_.empty()) {
        std::vector<uint8_t> c = std::move(carry_);
        carry_.clear();
        RETURN_IF_ERROR(unpadded(c));
        continue;
      }
      uint8_t tmp[kReadChunk];
      ASSIGN_OR_RETURN(size_t n, outer_->Read(tmp));
      if (n == 0) {
        // The stream may end between frames or while the UUID is still awaited. Elsewhere the end
        // cuts a frame short and is told as an error, not as a normal end.
        if (unpad_.AtBoundary() || unpad_.state() == Unpadder::State::kUUID) return size_t{0};
        return base::Fail(base::Errorf(
            "proxy: vless: the server's stream ended inside a padding frame"));
      }
      RETURN_IF_ERROR(unpadded(std::span(tmp, n)));
    }
    size_t n = std::min(buf.size(), pending_.size() - pending_off_);
    std::memcpy(buf.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    return n;
  }

  base::Status Close() override {
    {
      // Close does not take wmu_, so a blocked write cannot hold it up. The flag wakes a first
      // read that is still waiting for the request to go out.
      std::lock_guard lk(wait_->mu);
      wait_->closed = true;
      wait_->cv.notify_all();
    }
    return outer_->Close();
  }

  base::Status CloseWrite() override {
    std::lock_guard lk(wmu_);
    // A client that ends before it writes still names its destination.
    if (!sent_) RETURN_IF_ERROR(sendHeaderLocked());
    // After a direct frame the peer reads inner records off the socket: a
    // close_notify of the outer session would land in the middle of them.
    if (wmode_ == Mode::kDirect) return raw_->CloseWrite();
    return outer_->CloseWrite();
  }

  base::Status SetReadDeadline(base::Time t) override { return outer_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return outer_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return outer_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return outer_->RemoteAddr(); }
  using netio::Conn::Write;

 private:
  // Under wmu_.
  base::Status writeFrames(std::span<const uint8_t> buf) {
    // Chooses a command for each piece, sends the frames and only then switches the mode. The
    // whole write is fed to the detector first, so its own bytes count in the decision.
    auto bufs = SplitWrite(buf);
    bool complete, tls, early_end, direct;
    {
      std::lock_guard lk(dmu_);
      for (auto b : bufs) det_.Feed(b);
      tls = det_.IsTLS();
      complete = tls && IsCompleteApplicationData(buf);
      // Padding is given up when the detector's budget is nearly spent and no ServerHello was
      // seen: the stream is then not worth waiting on any longer.
      early_end = !complete && !det_.SawServerHello() && det_.Budget() <= 1;
      direct = det_.DirectAllowed();
    }
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint8_t> first;
    bool coalesce = !sent_;
    // The first write joins the request header and all its frames into one outer write.
    if (coalesce) first = header_;
    Mode next = Mode::kPadding;
    for (size_t i = 0; i < bufs.size(); i++) {
      auto b = bufs[i];
      Command cmd = kContinue;
      bool long_padding = tls;
      if (complete) {
        long_padding = startsAppData(b);
        // Only the last piece ends the padding. A write of three pieces goes out as continue,
        // continue, then direct or end.
        if (i + 1 == bufs.size()) {
          cmd = direct ? kDirect : kEnd;
          next = direct ? Mode::kDirect : Mode::kPlain;
        }
      } else if (early_end) {
        cmd = kEnd;
        next = Mode::kPlain;
      }
      std::vector<uint8_t> f;
      AppendFrame(f, uuid_sent_ ? nullptr : &o_.uuid, cmd, b,
                  PaddingLength(b.size(), long_padding, o_.seed, o_.rand));
      uuid_sent_ = true;
      if (early_end) {
        // The rest of this write follows unframed, for older readers.
        for (size_t j = i + 1; j < bufs.size(); j++) f.insert(f.end(), bufs[j].begin(), bufs[j].end());
        pieces.push_back(std::move(f));
        break;
      }
      pieces.push_back(std::move(f));
    }
    if (coalesce) {
      for (auto& p : pieces) first.insert(first.end(), p.begin(), p.end());
      pieces.assign(1, std::move(first));
    }
    for (auto& p : pieces) RETURN_IF_ERROR(outer_->Write(p));
    markSent();
    // The direct frame itself still has to pass through the outer TLS, so its write side is given
    // up only after all pieces are written. The caller holds wmu_, so no other write comes between
    // this and the new mode.
    if (next == Mode::kDirect) RETURN_IF_ERROR(outer_->AbandonWrites());
    wmode_ = next;
    return base::Ok();
  }

  void markSent() {
    if (sent_) return;
    // The flag changes under the waiter's mutex; otherwise the waiter could test it, miss the
    // notification and sleep on until the timer.
    std::lock_guard lk(wait_->mu);
    sent_ = true;
    wait_->cv.notify_all();
  }

  // A protocol whose server speaks first: the request still has to go, with
  // an empty frame, once the proxied side has had time to write.
  base::Status sendFirstIfIdle() {
    if (sent_) return base::Ok();
    {
      std::unique_lock lk(wait_->mu);
      bool waited = false;
      // The timer holds the state it touches, should it fire late.
      auto timer = o_.clock->AfterFunc(kFirstPayloadWait, [w = wait_] {
        std::lock_guard l(w->mu);
        w->idle = true;
        w->cv.notify_all();
      });
      // Ends with the first of three events: a write sent the request, 500 ms passed, or the
      // connection was closed.
      wait_->cv.wait(lk, [&] { return sent_ || wait_->idle || wait_->closed; });
      waited = wait_->idle;
      timer->Stop();
      if (wait_->closed) return base::Fail(netio::ErrClosed);
      if (!waited) return base::Ok();
    }
    // A write under way sends the request itself; waiting for it here could
    // wait for this very read on a carrier with bounded buffers.
    std::unique_lock wl(wmu_, std::try_to_lock);
    // A write may have finished between the wait and this lock, so sent_ is tested again; without
    // that the header could go out twice.
    if (!wl.owns_lock() || sent_) return base::Ok();
    return sendHeaderLocked();
  }

  // Under wmu_, before anything was sent: the request with an empty frame.
  base::Status sendHeaderLocked() {
    std::vector<uint8_t> out = header_;
    // The frame has no content, so long padding makes up its whole size. It uses up the UUID, and
    // the next write's frames go without one.
    AppendFrame(out, &o_.uuid, kContinue, {}, PaddingLength(0, true, o_.seed, o_.rand));
    uuid_sent_ = true;
    RETURN_IF_ERROR(outer_->Write(out));
    markSent();
    return base::Ok();
  }

  base::Status readAnswer() {
    // The response is a zero version byte, a length byte and that many further bytes, which are
    // skipped. For 00 02 AA BB followed by data, 4 bytes are needed and carry_ starts at the
    // fifth.
    std::vector<uint8_t> got;
    uint8_t tmp[kReadChunk];
    auto need = [&](size_t n) -> base::Status {
      while (got.size() < n) {
        auto r = outer_->Read(tmp);
        if (!r || *r == 0) {
          base::Error e = base::Errorf(
              "proxy: vless: the server closed the connection before answering (the flow or the "
              "user refused, a wrong id, or the destination failed)");
          // A plain end of stream gives this error alone; a failed read is wrapped in it, so the
          // cause can still be tested for.
          return base::Fail(r ? e : e.Wrap(r.error()));
        }
        got.insert(got.end(), tmp, tmp + *r);
      }
      return base::Ok();
    };
    RETURN_IF_ERROR(need(2));
    if (got[0] != 0) {
      std::string head;
      for (size_t i = 0; i < std::min<size_t>(got.size(), 12); i++)
        head.push_back(got[i] >= 0x20 && got[i] < 0x7f ? static_cast<char>(got[i]) : '.');
      return base::Fail(base::Errorf(
          "proxy: vless: the server did not answer as VLESS (an unexpected response version; "
          "its answer starts {})",
          base::Quote(head)));
    }
    RETURN_IF_ERROR(need(2 + size_t{got[1]}));
    carry_.assign(got.begin() + 2 + got[1], got.end());
    return base::Ok();
  }

  // Unpads what the outer TLS gave; at a direct frame, takes over what it
  // still holds and reads the socket from then on.
  base::Status unpadded(std::span<const uint8_t> data) {
    // Read has emptied pending_ before each call, so what the detector gets below is only the
    // newly unpadded bytes.
    RETURN_IF_ERROR(unpad_.Feed(data, pending_));
    if (!pending_.empty()) {
      std::lock_guard lk(dmu_);
      det_.Feed(pending_);
    }
    if (unpad_.state() == Unpadder::State::kPlain) rmode_ = Mode::kPlain;
    if (unpad_.state() == Unpadder::State::kDirect) {
      ASSIGN_OR_RETURN(netio::TLSBuffered left, outer_->TakeBuffered());
      // The order matters: the decrypted text came before the records that were read from the
      // socket but not opened, and those are passed on as they are.
      pending_.insert(pending_.end(), left.plaintext.begin(), left.plaintext.end());
      pending_.insert(pending_.end(), left.records.begin(), left.records.end());
      rmode_ = Mode::kDirect;
    }
    return base::Ok();
  }

  std::unique_ptr<netio::TLSConn> outer_;
  // Borrowed from outer_, which must live as long as it is used.
  netio::Conn* raw_;
  std::vector<uint8_t> header_;
  Options o_;

  std::mutex dmu_;  // one detector for both directions
  Detector det_;

  // Write side, under wmu_.
  std::mutex wmu_;
  Mode wmode_ = Mode::kPadding;
  bool uuid_sent_ = false;

  // Whether the request went out; the first read waits on it.
  struct FirstWait {
    std::mutex mu;
    std::condition_variable cv;
    bool idle = false, closed = false;
  };
  std::shared_ptr<FirstWait> wait_ = std::make_shared<FirstWait>();
  std::atomic<bool> sent_{false};

  // Read side, owned by the reading task.
  bool answered_ = false;
  Mode rmode_ = Mode::kPadding;
  Unpadder unpad_;
  std::vector<uint8_t> carry_;  // what followed the answer's header
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
};

}  // namespace

// Takes over outer in either case: on a version other than TLS 1.3 it is closed here and the
// caller gets only the error. Nothing is sent yet; the header waits for the first write, read or
// CloseWrite.
base::Result<netio::ConnPtr> Client(std::unique_ptr<netio::TLSConn> outer,
                                    std::vector<uint8_t> header, Options opts) {
  const std::string& v = outer->State().version;
  if (v != "TLSv1.3") {
    (void)outer->Close();
    return base::Fail(base::Errorf(
        "proxy: vless: the xtls-rprx-vision flow needs TLS 1.3 to the server, which chose {}",
        v.empty() ? std::string("an older version") : v));
  }
  return netio::ConnPtr(std::make_unique<VisionConn>(std::move(outer), std::move(header),
                                                     std::move(opts)));
}

}  // namespace proxy::vision
