#include "lib/proxy/xhttp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/proxy/address.h"
#include "lib/proxy/h2_transport.h"
#include "lib/proxy/stream.h"

namespace proxy {

namespace {

// Download bytes held for the reader before the download is left to wait.
constexpr size_t kDownloadBuffer = 1 << 20;
constexpr size_t kReadChunk = 64 << 10;
// Of an answer's body (which should be empty or padding), what is read to
// free its connection.
constexpr size_t kAnswerLimit = 64 << 10;

// Where the requests of one proxied connection go.
struct Target {
  std::string host;  // dialled
  uint16_t port = 0;
  std::string server;     // host:port, the key of shared connections
  std::string authority;  // Host or :authority
};

// A response body read from an HTTP/2 stream.
class StreamBody final : public netio::Body {
 public:
  explicit StreamBody(netio::H2StreamPtr st) : st_(std::move(st)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return st_->Read(buf); }
  void Close() override { (void)st_->Close(); }

 private:
  netio::H2StreamPtr st_;
};

// stream-one: the one stream carries both ways.
class StreamOneConn final : public ForwardingConn {
 public:
  explicit StreamOneConn(netio::ConnPtr st) : ForwardingConn(std::move(st)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (!n && !base::Is(n.error(), netio::ErrTimeout) && !base::Is(n.error(), netio::ErrClosed))
      return base::Fail(base::Errorf("proxy: xhttp: the download broke off").Wrap(n.error()));
    return n;
  }
};

}  // namespace

std::string XHTTPMode(const StreamConfig& cfg) {
  if (cfg.xhttp.mode != "auto") return cfg.xhttp.mode;
  return cfg.security == "reality" ? "stream-one" : "packet-up";
}

bool XHTTPOverHTTP2(const StreamConfig& cfg) {
  if (cfg.security == "reality") return true;
  if (cfg.security != "tls") return false;
  return cfg.tls.alpn != std::vector<std::string>{"http/1.1"};
}

std::string XHTTPRequestTarget(const XHTTPConfig& cfg, std::string_view sid,
                               std::optional<uint64_t> seq, size_t padding) {
  std::string t = cfg.path;
  if (!sid.empty()) {
    t += sid;
    if (seq) t += "/" + std::to_string(*seq);
  }
  // The padding goes in the request's own query, where servers old and new
  // look for it when no Referer is sent.
  t += '?';
  if (!cfg.query.empty()) t += cfg.query + "&";
  t += "x_padding=";
  t.append(padding, 'X');
  return t;
}

std::string NewSessionID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(std::span<const uint8_t>(b, sizeof b));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

struct XHTTPCarrier::Impl {
  StreamConfig cfg;
  DialFn dial;
  base::Clock* clock = nullptr;
  bool h2 = false;
  std::string mode;
  H2Carrier h2carrier;                   // HTTP/2
  std::unique_ptr<netio::Transport> h1;  // HTTP/1.1

  size_t padding() const { return static_cast<size_t>(cfg.xhttp.xPaddingBytes.Draw()); }

  Target target(const std::string& host, uint16_t port) const {
    Target t{host, port, JoinHostPort(host, port), cfg.xhttp.host};
    if (t.authority.empty() && cfg.security == "tls") t.authority = cfg.tls.serverName;
    if (t.authority.empty() && cfg.security == "reality") t.authority = cfg.reality.serverName;
    if (t.authority.empty()) {
      netio::URL u{.scheme = cfg.security == "none" ? "http" : "https", .host = host};
      if (port != (cfg.security == "none" ? 80 : 443)) u.port = std::to_string(port);
      t.authority = u.HostHeader();
    }
    return t;
  }

  // A browser's fields, then the configured ones.
  netio::Header header(bool streaming) const {
    netio::Header h;
    h.Set("user-agent", GRPCUserAgent("chrome"));
    h.Set("accept", "*/*");
    h.Set("sec-fetch-mode", "cors");
    h.Set("sec-fetch-dest", "empty");
    h.Set("sec-fetch-site", "same-origin");
    h.Set("priority", "u=1, i");
    h.Set("cache-control", "no-cache");
    h.Set("pragma", "no-cache");
    if (streaming && !cfg.xhttp.noGRPCHeader) h.Set("content-type", "application/grpc");
    for (const auto& [k, v] : cfg.xhttp.headers) h.Set(base::ToLowerASCII(k), v);
    return h;
  }

  base::Error answered(int status, std::string_view method, const Target& t,
                       const std::string& path) const {
    std::string shown = path.substr(0, path.find('?'));
    return base::Errorf("the server answered {} to {} {}", status, method,
                        Quoted(t.authority + shown));
  }

  // HTTP/1.1 carries packet-up only, whose requests do not stream.
  netio::Request h1Request(std::string method, const Target& t, const std::string& path,
                           const base::Context& ctx) const {
    netio::Request r;
    r.method = std::move(method);
    size_t q = path.find('?');
    r.url = netio::URL{.scheme = "http",
                       .host = t.host,
                       .port = std::to_string(t.port),
                       .path = path.substr(0, q),
                       .raw_query = q == std::string::npos ? "" : path.substr(q + 1)};
    r.host = t.authority;
    r.header = header(false);
    r.ctx = ctx;
    return r;
  }

  base::Result<netio::H2StreamPtr> h2Open(const base::Context& ctx, std::string method,
                                          const Target& t, const std::string& path, netio::Header h,
                                          bool endStream) {
    netio::H2Head head;
    head.method = std::move(method);
    head.scheme = cfg.security == "none" ? "http" : "https";
    head.authority = t.authority;
    head.path = path;
    head.header = std::move(h);
    netio::H2Options o;
    o.clock = clock;
    H2Carrier::DialFn d = [this, t](const base::Context& c) { return dial(c, t.host, t.port); };
    ASSIGN_OR_RETURN(netio::H2StreamPtr st, h2carrier.Open(ctx, t.server, d, head, o, endStream));
    st->Watch(ctx);
    return st;
  }

  // The download: a GET answered 200, its body to be read.
  base::Result<netio::BodyPtr> get(const base::Context& ctx, const Target& t,
                                   const std::string& path) {
    if (!h2) {
      auto resp = h1->RoundTrip(h1Request("GET", t, path, ctx));
      if (!resp) return base::Fail(base::Errorf("proxy: xhttp").Wrap(resp.error()));
      if (resp->status != 200) {
        resp->body->Close();
        return base::Fail(
            base::Errorf("proxy: xhttp").Wrap(answered(resp->status, "GET", t, path)));
      }
      return std::move(resp->body);
    }
    auto st = h2Open(ctx, "GET", t, path, header(false), true);
    if (!st) return base::Fail(base::Errorf("proxy: xhttp").Wrap(st.error()));
    auto head = (*st)->AwaitResponse(ctx);
    if (!head) return base::Fail(base::Errorf("proxy: xhttp").Wrap(head.error()));
    if (head->status != 200)
      return base::Fail(base::Errorf("proxy: xhttp").Wrap(answered(head->status, "GET", t, path)));
    return netio::BodyPtr(std::make_unique<StreamBody>(std::move(*st)));
  }

  // One upload of packet-up, answered 200.
  base::Status post(const base::Context& ctx, const Target& t, const std::string& path,
                    std::string chunk) {
    if (!h2) {
      netio::Request r = h1Request("POST", t, path, ctx);
      r.body = std::move(chunk);
      ASSIGN_OR_RETURN(netio::Response resp, h1->RoundTrip(r));
      (void)resp.ReadBody(kAnswerLimit);
      if (resp.status != 200) return base::Fail(answered(resp.status, "POST", t, path));
      return base::Ok();
    }
    netio::Header h = header(false);
    h.Set("content-length", std::to_string(chunk.size()));
    ASSIGN_OR_RETURN(netio::H2StreamPtr st, h2Open(ctx, "POST", t, path, h, chunk.empty()));
    if (!chunk.empty()) {
      RETURN_IF_ERROR(st->Write(chunk));
      RETURN_IF_ERROR(st->CloseWrite());
    }
    ASSIGN_OR_RETURN(netio::H2Head head, st->AwaitResponse(ctx));
    uint8_t drop[4096];
    for (size_t seen = 0; seen < kAnswerLimit;) {
      auto n = st->Read(drop);
      if (!n || *n == 0) break;
      seen += *n;
    }
    if (head.status != 200) return base::Fail(answered(head.status, "POST", t, path));
    return base::Ok();
  }
};

namespace {

// packet-up and stream-up: the download's body is pumped into a buffer by a
// task of its own, so that reads keep deadlines and Close wakes them. In
// packet-up, writes gather in a buffer of one POST's size that a poster task
// sends as numbered POSTs, paced and with a bounded number in flight, each
// on a worker task (started as needed); in stream-up they go to the one
// streaming POST, whose answer a task reads and drops.
class XHTTPConn final : public netio::Conn {
 public:
  XHTTPConn(std::shared_ptr<XHTTPCarrier> keep, XHTTPCarrier::Impl& im, Target t, std::string sid,
            base::Context life, base::CancelFunc cancel, netio::BodyPtr down, netio::H2StreamPtr up)
      : keep_(std::move(keep)),
        im_(im),
        t_(std::move(t)),
        sid_(std::move(sid)),
        life_(std::move(life)),
        cancel_(std::move(cancel)),
        down_(std::move(down)),
        up_(std::move(up)) {
    const XHTTPConfig& x = im_.cfg.xhttp;
    maxPost_ = static_cast<size_t>(std::max(1, x.scMaxEachPostBytes.Draw()));
    interval_ = base::milliseconds(x.scMinPostsIntervalMs.Draw());
    maxInflight_ = static_cast<size_t>(std::max(1, x.scMaxConcurrentPosts.Draw()));
    pump_ = std::thread([this] { runPump(); });
    if (up_) {
      poster_ = std::thread([this] { runUploadAnswer(); });
    } else {
      poster_ = std::thread([this] { runPoster(); });
    }
  }
  ~XHTTPConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lk(mu_);
    for (;;) {
      if (inPos_ < in_.size()) {
        size_t n = std::min(buf.size(), in_.size() - inPos_);
        std::copy_n(in_.data() + inPos_, n, buf.data());
        inPos_ += n;
        cv_.notify_all();
        return n;
      }
      if (err_) return base::Fail(err_);
      if (closed_) return base::Fail(netio::ErrClosed);
      // The end counts once the uploads under way are answered: one the
      // server refused means bytes were lost.
      if (downEnded_ && inflight_ == 0) return size_t{0};
      if (!waitUntil(lk, readDeadline_)) return base::Fail(netio::ErrTimeout);
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (up_) {
      auto n = up_->Write(buf);
      if (n) return n;
      std::lock_guard lk(mu_);
      if (err_) return base::Fail(err_);
      if (closed_) return base::Fail(netio::ErrClosed);
      return base::Fail(base::Errorf("proxy: xhttp: the upload stream").Wrap(n.error()));
    }
    std::unique_lock lk(mu_);
    size_t done = 0;
    while (done < buf.size()) {
      if (err_) return base::Fail(err_);
      if (closed_) return base::Fail(netio::ErrClosed);
      if (writeClosed_) return base::Fail(base::Errorf("proxy: xhttp: write after the end"));
      if (downEnded_) return base::Fail(base::Errorf("proxy: xhttp: the server ended the session"));
      if (out_.size() < maxPost_) {
        size_t n = std::min(buf.size() - done, maxPost_ - out_.size());
        out_.append(reinterpret_cast<const char*>(buf.data() + done), n);
        done += n;
        cv_.notify_all();
        continue;
      }
      if (!waitUntil(lk, writeDeadline_)) return base::Fail(netio::ErrTimeout);
    }
    return done;
  }

  // packet-up: what was written still goes, then nothing more; the server
  // learns of the end with the connection's.
  base::Status CloseWrite() override {
    if (up_) return up_->CloseWrite();
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return base::Ok();
  }

  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      stopLocked();
    }
    cancel_();
    if (up_) (void)up_->Close();
    if (pump_.joinable()) pump_.join();
    if (poster_.joinable()) poster_.join();
    for (auto& w : workers_) w.join();
    down_->Close();
    return base::Ok();
  }

  base::Status SetReadDeadline(base::Time t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    if (up_) return up_->SetWriteDeadline(t);
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
    cv_.notify_all();
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return {"tcp", ""}; }
  netio::Addr RemoteAddr() const override { return {"tcp", t_.server}; }
  using netio::Conn::Write;

 private:
  // Waits for a change; false once the deadline has passed.
  bool waitUntil(std::unique_lock<std::mutex>& lk, base::Time deadline) {
    if (deadline == base::Time{}) {
      cv_.wait(lk);
      return true;
    }
    if (std::chrono::system_clock::now() >= deadline) return false;
    cv_.wait_until(lk, deadline);
    return true;
  }

  // The first failure ends the connection: every wait wakes, every request
  // in flight is cancelled.
  void failLocked(base::Error e) {
    if (err_ || closed_) return;
    err_ = std::move(e);
    stopLocked();
    cancel_();
  }

  // Wakes every wait, the poster's pause included.
  void stopLocked() {
    cv_.notify_all();
    if (pause_) pause_->Fire();
  }

  // The poster's pause between uploads, cut short when the connection stops.
  // Shared with the clock's timer, which may fire after the connection is gone.
  struct Pause {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Fire() {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
  };
  void pause(base::Duration d) {
    if (d <= base::Duration::zero()) return;
    auto p = std::make_shared<Pause>();
    {
      std::lock_guard lk(mu_);
      if (stoppedLocked()) return;
      pause_ = p;
    }
    auto t = im_.clock->AfterFunc(d, [p] { p->Fire(); });
    {
      std::unique_lock lk(p->mu);
      p->cv.wait(lk, [&] { return p->done; });
    }
    t->Stop();
    std::lock_guard lk(mu_);
    pause_.reset();
  }

  // No more uploads: closed, failed, or the session is over.
  bool stoppedLocked() const { return closed_ || err_ || downEnded_; }

  void runPump() {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      auto n = down_->Read(buf);
      std::unique_lock lk(mu_);
      if (!n) {
        failLocked(base::Errorf("proxy: xhttp: the download broke off").Wrap(n.error()));
        return;
      }
      if (*n == 0) {
        downEnded_ = true;
        stopLocked();
        return;
      }
      cv_.wait(lk, [&] { return in_.size() - inPos_ < kDownloadBuffer || closed_ || err_; });
      if (closed_ || err_) return;
      if (inPos_ > 0 && inPos_ * 2 >= in_.size()) {
        in_.erase(0, inPos_);
        inPos_ = 0;
      }
      in_.append(reinterpret_cast<const char*>(buf.data()), *n);
      cv_.notify_all();
    }
  }

  void runPoster() {
    base::Clock& clock = *im_.clock;
    std::optional<base::Time> last;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !out_.empty() || writeClosed_ || stoppedLocked(); });
      if (stoppedLocked() || out_.empty()) return;
      if (last) {
        lk.unlock();
        pause(interval_ - (clock.Now() - *last));
        lk.lock();
      }
      cv_.wait(lk, [&] { return inflight_ < maxInflight_ || stoppedLocked(); });
      if (stoppedLocked()) return;
      last = clock.Now();
      jobs_.emplace_back(nextSeq_++, std::move(out_));
      out_.clear();
      inflight_++;
      if (idleWorkers_ == 0 && workers_.size() < maxInflight_)
        workers_.emplace_back([this] { runWorker(); });
      cv_.notify_all();
    }
  }

  void runWorker() {
    std::unique_lock lk(mu_);
    for (;;) {
      idleWorkers_++;
      cv_.wait(lk, [&] { return !jobs_.empty() || stoppedLocked(); });
      idleWorkers_--;
      if (stoppedLocked()) {
        // Uploads not yet sent have nowhere to go.
        inflight_ -= jobs_.size();
        jobs_.clear();
        cv_.notify_all();
        return;
      }
      auto [seq, chunk] = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      std::string path = XHTTPRequestTarget(im_.cfg.xhttp, sid_, seq, im_.padding());
      auto st = im_.post(life_, t_, path, std::move(chunk));
      lk.lock();
      inflight_--;
      if (!st) failLocked(base::Errorf("proxy: xhttp: upload {}", seq).Wrap(st.error()));
      cv_.notify_all();
    }
  }

  // stream-up: the streaming POST's answer, whose body is only padding.
  void runUploadAnswer() {
    auto head = up_->AwaitResponse(life_);
    if (head && head->status == 200) {
      uint8_t drop[4096];
      for (;;) {
        auto n = up_->Read(drop);
        if (!n || *n == 0) return;
      }
    }
    std::lock_guard lk(mu_);
    if (downEnded_) return;  // the session is over anyway
    if (!head) {
      failLocked(base::Errorf("proxy: xhttp: the upload stream").Wrap(head.error()));
    } else {
      failLocked(base::Errorf("proxy: xhttp: the upload stream")
                     .Wrap(im_.answered(head->status, "POST", t_, im_.cfg.xhttp.path + sid_)));
    }
  }

  std::shared_ptr<XHTTPCarrier> keep_;  // the carrier outlives its connections
  XHTTPCarrier::Impl& im_;
  const Target t_;
  const std::string sid_;
  base::Context life_;  // cancelled at Close or failure; every request watches it
  base::CancelFunc cancel_;
  netio::BodyPtr down_;
  netio::H2StreamPtr up_;  // stream-up
  size_t maxPost_ = 0;
  base::Duration interval_{};
  size_t maxInflight_ = 0;
  std::thread pump_, poster_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string in_;  // download bytes from inPos_ on are unread
  size_t inPos_ = 0;
  bool downEnded_ = false;
  base::Error err_;
  bool closed_ = false;
  base::Time readDeadline_{}, writeDeadline_{};
  std::string out_;  // upload bytes not yet posted
  bool writeClosed_ = false;
  uint64_t nextSeq_ = 0;
  size_t inflight_ = 0;  // POSTs queued or on their way
  size_t idleWorkers_ = 0;
  std::deque<std::pair<uint64_t, std::string>> jobs_;
  std::vector<std::thread> workers_;  // added by the poster only
  std::shared_ptr<Pause> pause_;      // while the poster pauses
};

}  // namespace

std::shared_ptr<XHTTPCarrier> XHTTPCarrier::New(const StreamConfig& cfg, DialFn dial,
                                                base::Clock& clock) {
  std::shared_ptr<XHTTPCarrier> c(new XHTTPCarrier());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  im.cfg = cfg;
  im.dial = std::move(dial);
  im.clock = &clock;
  im.h2 = XHTTPOverHTTP2(cfg);
  im.mode = XHTTPMode(cfg);
  if (!im.h2) {
    netio::TransportOptions o;
    // Requests go as plain HTTP over connections the dial has secured.
    o.dial = [d = im.dial](const base::Context& ctx, std::string_view,
                           std::string_view address) -> base::Result<netio::ConnPtr> {
      auto hp = SplitHostPort(address);
      if (!hp) return base::Fail(base::Errorf("proxy: xhttp: bad address {}", Quoted(address)));
      return d(ctx, hp->first, hp->second);
    };
    o.disable_compression = true;
    o.max_idle_conns_per_host = 16;
    o.clock = &clock;
    im.h1 = std::make_unique<netio::Transport>(std::move(o));
  }
  return c;
}

XHTTPCarrier::~XHTTPCarrier() = default;

base::Result<netio::ConnPtr> XHTTPCarrier::Open(const base::Context& ctx, const std::string& host,
                                                uint16_t port) {
  Impl& im = *impl_;
  Target t = im.target(host, port);
  // The connection's requests live until it closes; the dial's context
  // only bounds the dial.
  base::Context life;
  base::CancelFunc cancel;
  std::tie(life, cancel) = base::WithCancel(base::Context::Background());
  uint64_t hook = ctx.OnDone(cancel);
  auto undo = [&] { ctx.RemoveOnDone(hook); };
  auto failed = [&](base::Error e) -> base::Result<netio::ConnPtr> {
    undo();
    cancel();
    return base::Fail(ctx.Err() ? ctx.Err() : e);
  };
  const XHTTPConfig& x = im.cfg.xhttp;
  if (im.mode == "stream-one") {
    std::string path = XHTTPRequestTarget(x, "", std::nullopt, im.padding());
    auto st = im.h2Open(life, "POST", t, path, im.header(true), false);
    if (!st) return failed(base::Errorf("proxy: xhttp").Wrap(st.error()));
    auto head = (*st)->AwaitResponse(life);
    if (!head) return failed(base::Errorf("proxy: xhttp").Wrap(head.error()));
    if (head->status != 200)
      return failed(base::Errorf("proxy: xhttp").Wrap(im.answered(head->status, "POST", t, path)));
    undo();
    (*st)->Watch(base::Context::Background());
    cancel();
    return netio::ConnPtr(std::make_unique<StreamOneConn>(std::move(*st)));
  }
  std::string sid = NewSessionID();
  auto down = im.get(life, t, XHTTPRequestTarget(x, sid, std::nullopt, im.padding()));
  if (!down) return failed(down.error());
  netio::H2StreamPtr up;
  if (im.mode == "stream-up") {
    auto st = im.h2Open(life, "POST", t, XHTTPRequestTarget(x, sid, std::nullopt, im.padding()),
                        im.header(true), false);
    if (!st) {
      (*down)->Close();
      return failed(base::Errorf("proxy: xhttp").Wrap(st.error()));
    }
    up = std::move(*st);
  }
  undo();
  if (ctx.Done()) {
    (*down)->Close();
    return failed(ctx.Err());
  }
  return netio::ConnPtr(std::make_unique<XHTTPConn>(shared_from_this(), im, std::move(t),
                                                    std::move(sid), life, cancel, std::move(*down),
                                                    std::move(up)));
}

}  // namespace proxy
