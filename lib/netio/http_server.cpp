#include "lib/netio/http_server.h"

#include "lib/netio/http2.h"
#include "lib/netio/socket_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>

#include <openssl/crypto.h>

#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/netio/beast_stream.h"
#include "lib/netio/context_watch.h"
#include "lib/netio/http2.h"

namespace netio {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

using namespace beastio;

void ServeMux::Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void ServeMux::HandleFallback(Handler h) { fallback_ = std::move(h); }

void ServeMux::Serve(ResponseWriter& w, const ServerRequest& r) const {
  if (auto it = routes_.find(r.path); it != routes_.end()) return it->second(w, r);
  if (fallback_) return fallback_(w, r);
  NotFound(w);
}

void NotFound(ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, const ServerRequest& r) { Serve(w, r); };
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

class Pool;

struct Server::State {
  ServerOptions opts;
  base::Clock* clock = nullptr;
  std::unique_ptr<Listener> listener;
  base::Context root;  // ends every handler's context when cancelled
  base::CancelFunc cancel_root;

  struct Entry {
    Conn* conn = nullptr;
    bool idle = true;
    base::CancelFunc cancel_idle;
  };
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  // Set under mu; a request's path reads it without the lock, which every
  // handler's task would otherwise take twice a request.
  std::atomic<bool> closing{false};
  std::map<uint64_t, Entry> conns;
  uint64_t next_id = 0;
  int tasks = 0;
  // Pooled serving: made by Serve, stopped by Close.
  std::shared_ptr<Pool> pool;
};

namespace {

using State = Server::State;

bool bodyless(int status, std::string_view method) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

class Writer final : public ResponseWriter {
 public:
  Writer(Conn& c, std::string_view method, int version, bool keep_alive)
      : conn_(c), stream_(c), method_(method), version_(version), keep_alive_(keep_alive) {}

  Header& header() override { return hdr_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = (status < 100 || status > 999) ? 500 : status;
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return base::Fail(failed_);
    if (bodyless(status_, method_)) return base::Ok();
    buf_.append(data);
    if (buf_.size() >= (1 << 20)) return Flush();
    return base::Ok();
  }
  base::Status Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return base::Fail(failed_);
    if (!sent_) {
      // HTTP/1.0 has no chunks: the body runs to the connection's end.
      chunked_ = version_ == 11 && !bodyless(status_, method_);
      if (!chunked_) keep_alive_ = false;
      RETURN_IF_ERROR(sendHeader(std::nullopt));
    }
    if (buf_.empty()) return base::Ok();
    std::string out = chunked_ ? fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_) : buf_;
    buf_.clear();
    return writeRaw(out);
  }
  // Completes the response; false when the connection cannot carry another.
  bool Finish() {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!sent_) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), version_};
      for (auto& [k, v] : hdr_.Items()) {
        if (!base::EqualFoldASCII(k, "Content-Length") &&
            !base::EqualFoldASCII(k, "Transfer-Encoding") &&
            !base::EqualFoldASCII(k, "Connection")) {
          res.insert(k, v);
        }
      }
      if (!bodyless(status_, method_)) {
        res.body() = std::move(buf_);
        res.prepare_payload();
      } else if (method_ == "HEAD" && hdr_.Has("Content-Length")) {
        res.set(bhttp::field::content_length, hdr_.Get("Content-Length"));
      }
      res.keep_alive(keep_alive_);
      beast::error_code ec;
      bhttp::write(stream_, res, ec);
      sent_ = true;
      if (ec) return false;
      return keep_alive_;
    }
    if (!Flush()) return false;
    if (chunked_ && !writeRaw("0\r\n\r\n")) return false;
    return keep_alive_;
  }
  void SetKeepAlive(bool k) { keep_alive_ = keep_alive_ && k; }

 private:
  base::Status sendHeader(std::optional<size_t>) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_), version_};
    for (auto& [k, v] : hdr_.Items()) {
      if (!base::EqualFoldASCII(k, "Content-Length") &&
          !base::EqualFoldASCII(k, "Transfer-Encoding") && !base::EqualFoldASCII(k, "Connection")) {
        res.insert(k, v);
      }
    }
    if (chunked_) res.chunked(true);
    res.keep_alive(keep_alive_);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    sent_ = true;
    if (ec) {
      failed_ = stream_.TakeError();
      if (!failed_) failed_ = base::Errorf("http: write response: {}", ec.message());
      return base::Fail(failed_);
    }
    return base::Ok();
  }
  base::Status writeRaw(std::string_view s) {
    auto n = conn_.Write(s);
    if (!n) {
      failed_ = n.error();
      return base::Fail(failed_);
    }
    return base::Ok();
  }

  Conn& conn_;
  ConnStream stream_;
  std::string method_;
  int version_;
  bool keep_alive_;
  Header hdr_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  std::string buf_;
  base::Error failed_;
};

// A bare reply for requests that never reach a handler; the connection then closes.
void replyAndClose(Conn& c, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  c.SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(5));
  (void)c.Write(msg);
}

// Ends a connection whose client may still be sending a body we did not
// read: closing with unread bytes would reset the connection and could
// destroy the reply in flight, so the sending side closes first and what
// arrives meanwhile is drained, for a short while and up to a cap.
constexpr base::Duration kDrainFor = std::chrono::milliseconds(500);
constexpr size_t kDrainBytes = 4 << 20;

void lingerClose(Conn& c) {
  if (!c.CloseWrite()) return;
  base::Time until = base::RealClock().Now() + kDrainFor;
  c.SetReadDeadline(until);
  uint8_t buf[16384];
  for (size_t total = 0; total < kDrainBytes;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
}

// Watches a connection while a handler runs: the client's end of stream or
// a reset cancels the handler's context.
class GoneWatch {
 public:
  virtual ~GoneWatch() = default;
  virtual void Arm(base::CancelFunc cancel) = 0;
  // Stops watching; the bytes of a next request read meanwhile.
  virtual std::string Disarm() = 0;
  virtual bool Gone() = 0;
};

// A GoneWatch on a task of its own. Bytes of a pipelined next request are
// kept. One task per connection, armed for each request, so a request costs
// two wake-ups rather than a new thread.
class GoneWatcher final : public GoneWatch {
 public:
  explicit GoneWatcher(Conn& c) : c_(c) {
    t_ = std::thread([this] { run(); });
  }
  ~GoneWatcher() {
    {
      std::lock_guard lk(mu_);
      exit_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void Arm(base::CancelFunc cancel) override {
    std::lock_guard lk(mu_);
    cancel_ = std::move(cancel);
    armed_ = true;
    done_ = false;
    stop_ = false;
    gone_ = false;
    cv_.notify_all();
  }
  // Stops watching; the bytes read meanwhile.
  std::string Disarm() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    c_.SetReadDeadline(base::Time(base::Duration(1)));
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    lk.unlock();
    c_.SetReadDeadline(base::Time{});
    return std::move(kept_);
  }
  bool Gone() override {
    std::lock_guard lk(mu_);
    return gone_;
  }

 private:
  void run() {
    for (;;) {
      base::CancelFunc cancel;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return armed_ || exit_; });
        if (exit_) return;
        armed_ = false;
        cancel = cancel_;
      }
      auto n = c_.Read(buf_);
      std::unique_lock lk(mu_);
      if (n && *n > 0) {
        kept_.assign(reinterpret_cast<char*>(buf_), *n);
      } else if (!stop_) {
        gone_ = true;
        lk.unlock();
        cancel();
        lk.lock();
      }
      // After a pipelined read or the end, wait for Disarm.
      cv_.wait(lk, [&] { return stop_ || exit_; });
      done_ = true;
      cv_.notify_all();
    }
  }

  Conn& c_;
  std::thread t_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool armed_ = false, stop_ = false, done_ = false, gone_ = false, exit_ = false;
  base::CancelFunc cancel_;
  uint8_t buf_[4096];
  std::string kept_;
};

// An HTTP/2 response: buffered until the handler returns or flushes.
class H2Writer final : public ResponseWriter {
 public:
  H2Writer(H2Stream& st, std::string method) : st_(st), method_(std::move(method)) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (bodyless(status_, method_)) return base::Ok();
    if (sent_) {
      RETURN_IF_ERROR(st_.Write(data));
      return base::Ok();
    }
    buf_ += data;
    return base::Ok();
  }
  base::Status Flush() override {
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      RETURN_IF_ERROR(st_.Respond(status_, header_));
      sent_ = true;
    }
    if (!buf_.empty()) RETURN_IF_ERROR(st_.Write(std::exchange(buf_, {})));
    return base::Ok();
  }
  void Finish() {
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      if (!buf_.empty() && !header_.Has("Content-Length"))
        header_.Set("content-length", std::to_string(buf_.size()));
      if (!st_.Respond(status_, header_, buf_.empty())) return;
      sent_ = true;
    }
    if (!buf_.empty() && !st_.Write(std::exchange(buf_, {}))) return;
    (void)st_.CloseWrite();
  }

 private:
  H2Stream& st_;
  std::string method_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  std::string buf_;
};

// One HTTP/2 request on a task of its own.
void serveH2Stream(std::shared_ptr<State> s, H2Stream& st, const H2Head& head,
                   const Handler& handler) {
  const ServerOptions& o = s->opts;
  ServerRequest req;
  req.method = head.method;
  req.target = head.path;
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.version = 20;
  req.header = head.header;
  req.host = head.authority;
  if (!req.header.Has("Host") && !req.host.empty()) req.header.Set("Host", req.host);
  req.remote_addr = st.RemoteAddr();
  req.local_addr = st.LocalAddr();
  auto [rctx, rcancel] = base::WithCancel(s->root);
  base::ScopedCancel rg(rcancel);
  req.ctx = rctx;
  H2Writer w(st, req.method);
  // The body is read whole within the cap, as over HTTP/1.1.
  std::string cl = req.header.Get("Content-Length");
  if (!cl.empty() && cl.size() < 20 && std::stoull("0" + cl) > o.max_body_bytes) {
    WriteError(w, 413, "413 Request Entity Too Large");
    w.Finish();
    return;
  }
  (void)st.SetReadDeadline(o.read_body_timeout > base::Duration::zero()
                               ? base::RealClock().Now() + o.read_body_timeout
                               : base::Time{});
  auto body = [&]() -> base::Result<std::string> {
    std::string out;
    uint8_t buf[16384];
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, st.Read(buf));
      if (n == 0) return out;
      if (out.size() + n > o.max_body_bytes) return base::Fail(ErrBodyTooLarge);
      out.append(reinterpret_cast<char*>(buf), n);
    }
  }();
  (void)st.SetReadDeadline(base::Time{});
  if (!body) {
    if (base::Is(body.error(), ErrBodyTooLarge)) {
      WriteError(w, 413, "413 Request Entity Too Large");
      w.Finish();
    }
    return;
  }
  req.body = std::move(*body);
  st.Watch(rctx);
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    base::Logf("http: handler for {} failed: {}", req.path, e.what());
    WriteError(w, 500, "500 Internal Server Error");
  }
  w.Finish();
}

// The tasks of an HTTP/2 connection's streams. The session's reader may
// still be handing over a stream as the session ends and this call
// returns, so the list is shared with it, and once closed takes no more.
struct H2Tasks {
  std::mutex mu;  // guards everything below
  std::vector<std::thread> running;
  bool closed = false;
};

// Serves an HTTP/2 connection until it ends; each stream runs on its own task.
void serveH2(std::shared_ptr<State> s, ConnPtr conn, const Handler& handler) {
  const ServerOptions& o = s->opts;
  Conn* raw = conn.get();
  auto tasks = std::make_shared<H2Tasks>();
  H2Options ho;
  ho.clock = s->clock;
  ho.max_header_list_size = static_cast<uint32_t>(o.max_header_bytes);
  auto session = H2Session::Server(
      std::move(conn),
      [s, tasks, h = &handler](H2StreamPtr st, H2Head head) {
        std::lock_guard lk(tasks->mu);
        if (tasks->closed) return;  // the session is over: the stream goes unserved
        tasks->running.emplace_back([s, h, st = std::shared_ptr<H2Stream>(std::move(st)),
                                     head = std::move(head)] { serveH2Stream(s, *st, head, *h); });
      },
      ho);
  if (!session) return;
  uint64_t id;
  {
    std::lock_guard lk(s->mu);
    id = s->next_id++;
    // A shutdown sends GOAWAY: running streams finish, then the session ends.
    std::weak_ptr<H2Session> w = *session;
    s->conns[id] = {raw, true, [w] {
                      if (auto ss = w.lock()) ss->Shutdown();
                    }};
    if (s->closing) (*session)->Shutdown();
  }
  (void)(*session)->Wait();
  (*session)->Close();
  std::vector<std::thread> done;
  {
    std::lock_guard lk(tasks->mu);
    tasks->closed = true;
    done.swap(tasks->running);
  }
  for (auto& t : done) t.join();
  std::lock_guard lk(s->mu);
  s->conns.erase(id);
}

// Reads the rest of a request's body into the parser, within the body's
// time limit. gone: the client left or was too slow.
struct BodyRead {
  bool gone = false;
  beast::error_code ec;
};

BodyRead readBody(State& s, Conn& conn, ConnStream& stream, beast::flat_buffer& buf,
                  bhttp::request_parser<bhttp::string_body>& parser) {
  const ServerOptions& o = s.opts;
  auto& hdr = parser.get();
  if (base::EqualFoldASCII(std::string(hdr[bhttp::field::expect]), "100-continue") &&
      hdr.version() == 11) {
    if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return {true, {}};
  }
  base::Context bctx = s.root;
  base::CancelFunc bcancel;
  if (o.read_body_timeout > base::Duration::zero()) {
    std::tie(bctx, bcancel) = base::WithTimeout(s.root, o.read_body_timeout, *s.clock);
  }
  base::ScopedCancel g(bcancel);
  ContextWatch w(bctx, conn);
  BodyRead out;
  bhttp::read(stream, buf, parser, out.ec);
  if (w.Stop() || stream.TakeError()) out.gone = true;
  return out;
}

// What a connection is good for after one request. kDrain: it closes, but
// its client may still be sending a body that was not read.
enum class After { kKeep, kClose, kDrain };

// Serves one request whose first bytes are in buf; hctx bounds the reading
// of its header. took, when given, gets how many bytes of buffers it used.
After serveRequest(State& s, Conn& conn, ConnStream& stream, beast::flat_buffer& buf,
                   const base::Context& hctx, const base::Context& parent, GoneWatch& watch,
                   const Handler& handler, size_t* took = nullptr) {
  const ServerOptions& o = s.opts;
  size_t taken = 0;  // the body's buffer
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  // Handed-over oversize requests are measured below, after the header.
  if (o.oversize_to_handler)
    parser.body_limit(std::numeric_limits<uint64_t>::max());
  else
    parser.body_limit(o.max_body_bytes);
  {
    ContextWatch w(hctx, conn);
    beast::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (w.Stop() || stream.TakeError()) return After::kClose;  // too slow, or the client left
    if (ec == bhttp::error::header_limit) {
      replyAndClose(conn, 431, "431 Request Header Fields Too Large");
      return After::kClose;
    }
    if (ec == bhttp::error::body_limit) {  // a declared length over the cap
      replyAndClose(conn, 413, "413 Request Entity Too Large");
      return After::kClose;
    }
    if (ec) {
      replyAndClose(conn, 400, "400 Bad Request");
      return After::kClose;
    }
  }
  auto& hdr = parser.get();
  // A body whose last coding is not chunked has no length we could find:
  // reading it as none would serve the rest as a request of its own.
  if (hdr.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    replyAndClose(conn, 400, "400 Bad Request: unsupported transfer encoding");
    return After::kDrain;
  }
  if (hdr.version() != 11 && hdr.version() != 10) {
    replyAndClose(conn, 505, "505 HTTP Version Not Supported");
    return After::kClose;
  }
  if (hdr.version() == 11 && hdr.count(bhttp::field::host) == 0) {
    replyAndClose(conn, 400, "400 Bad Request: missing required Host header");
    return After::kClose;
  }
  if (hdr.count(bhttp::field::host) > 1) {
    replyAndClose(conn, 400, "400 Bad Request: too many Host headers");
    return After::kClose;
  }
  std::optional<uint64_t> declared;
  if (auto cl = parser.content_length()) declared = *cl;
  base::Error body_error;
  if (declared && *declared > o.max_body_bytes) {
    if (!o.oversize_to_handler) {
      replyAndClose(conn, 413, "413 Request Entity Too Large");
      return After::kClose;
    }
    body_error = ErrBodyTooLarge;  // left unread
  }
  parser.body_limit(o.max_body_bytes);
  // Bytes of the body may still be on their way: read later, on the
  // handler's word, or now.
  const bool pending = !body_error && !parser.is_done();
  const bool deferred = pending && o.defer_body;
  if (pending && !deferred) {
    BodyRead br = readBody(s, conn, stream, buf, parser);
    if (br.gone) return After::kClose;
    if (br.ec == bhttp::error::body_limit && o.oversize_to_handler) {
      body_error = ErrBodyTooLarge;
    } else if (br.ec == bhttp::error::body_limit) {
      replyAndClose(conn, 413, "413 Request Entity Too Large");
      return After::kClose;
    } else if (br.ec) {
      replyAndClose(conn, 400, "400 Bad Request");
      return After::kClose;
    }
  }

  auto& msg = parser.get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.version = static_cast<int>(msg.version());
  for (auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.host = req.header.Get("Host");
  if (!deferred) {
    taken = msg.body().capacity();
    req.body = std::move(msg.body());
  }
  req.content_length = declared;
  req.body_error = body_error;
  req.remote_addr = conn.RemoteAddr();
  req.local_addr = conn.LocalAddr();
  auto [rctx, rcancel] = base::WithCancel(parent);
  base::ScopedCancel rg(rcancel);
  req.ctx = rctx;

  Writer w(conn, req.method, req.version, msg.keep_alive());
  // The watcher reads the connection: it starts once the body is in.
  bool armed = false;
  auto arm = [&] {
    watch.Arm(rcancel);
    armed = true;
  };
  // Whether the whole body was taken off the connection.
  bool body_in = !deferred;
  // Lives as long as the request: read_body runs after the block that sets it.
  bool asked = false;
  if (o.defer_body) {
    req.read_body = [&]() -> base::Result<std::string> {
      if (asked) return base::Fail(base::Errorf("http: body already read"));
      asked = true;
      if (body_error) return base::Fail(body_error);
      if (!body_in) {
        BodyRead br = readBody(s, conn, stream, buf, parser);
        if (br.ec == bhttp::error::body_limit) return base::Fail(ErrBodyTooLarge);
        if (br.gone) return base::Fail(base::Errorf("http: read body: connection lost"));
        if (br.ec) return base::Fail(base::Errorf("http: read body: {}", br.ec.message()));
        body_in = true;
        arm();
      }
      taken = parser.get().body().capacity();
      return std::move(parser.get().body());
    };
  }
  if (body_in) arm();
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    // A handler's library threw: answer 500 rather than end the process.
    base::Logf("http: handler for {} failed: {}", req.path, e.what());
    w.header().Set("Connection", "close");
    WriteError(w, 500, "500 Internal Server Error");
    w.SetKeepAlive(false);
  }
  req.read_body = nullptr;
  if (armed) {
    std::string kept = watch.Disarm();
    if (watch.Gone()) return After::kClose;
    if (!kept.empty()) {
      auto mb = buf.prepare(kept.size());
      std::memcpy(mb.data(), kept.data(), kept.size());
      buf.commit(kept.size());
    }
  }
  if (s.closing) w.SetKeepAlive(false);
  // The rest of a body left unread is never read: the connection ends here.
  const bool unread = body_error || !body_in;
  if (unread) w.SetKeepAlive(false);
  if (took) *took = taken + buf.capacity();
  if (!w.Finish()) return unread ? After::kDrain : After::kClose;
  return After::kKeep;
}

void serveConn(std::shared_ptr<State> s, ConnPtr conn, const Handler& handler) {
  const ServerOptions& o = s->opts;
  // The handshake shares the header limit; a forced close ends it through root.
  if (!o.tls.certificate.cert_pem.empty() || o.tls.get_certificate) {
    auto [hctx, hcancel] = base::WithTimeout(s->root, o.read_header_timeout, *s->clock);
    base::ScopedCancel g(hcancel);
    TLSConfig tc = o.tls;
    if (o.enable_http2 && tc.alpn.empty()) tc.alpn = {"h2", "http/1.1"};
    auto t = TLSServer(hctx, std::move(conn), tc);
    if (!t) return;
    if ((*t)->State().negotiated_protocol == "h2") return serveH2(s, std::move(*t), handler);
    conn = std::move(*t);
  }
  uint64_t id;
  {
    std::lock_guard lk(s->mu);
    id = s->next_id++;
    s->conns[id] = {conn.get(), true, nullptr};
  }
  auto unregister = [&] {
    std::lock_guard lk(s->mu);
    s->conns.erase(id);
  };

  ConnStream stream(*conn);
  beast::flat_buffer buf;
  bool first = true;
  std::unique_ptr<GoneWatcher> watcher;  // made at the first request
  for (;;) {
    // The header limit runs from the connection's start for its first
    // request, and from the first byte for later ones (which may idle longer).
    base::Context hctx;
    base::CancelFunc hcancel;
    if (first)
      std::tie(hctx, hcancel) = base::WithTimeout(s->root, o.read_header_timeout, *s->clock);
    base::ScopedCancel hguard([&] {
      if (hcancel) hcancel();
    });
    // Wait for the first bytes of the next request.
    {
      base::Context ictx = hctx;
      base::CancelFunc icancel = hcancel;
      if (!first) std::tie(ictx, icancel) = base::WithTimeout(s->root, o.idle_timeout, *s->clock);
      base::ScopedCancel g(first ? nullptr : icancel);
      {
        std::lock_guard lk(s->mu);
        if (s->closing) break;
        s->conns[id].idle = true;
        s->conns[id].cancel_idle = icancel;
      }
      if (buf.size() == 0) {
        ContextWatch w(ictx, *conn);
        auto mb = buf.prepare(4096);
        auto n = conn->Read(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()));
        if (!n || *n == 0) break;
        buf.commit(*n);
      }
      std::lock_guard lk(s->mu);
      s->conns[id].idle = false;
      s->conns[id].cancel_idle = nullptr;
      if (s->closing) break;
    }
    if (!first)
      std::tie(hctx, hcancel) = base::WithTimeout(s->root, o.read_header_timeout, *s->clock);
    first = false;
    if (!watcher) watcher = std::make_unique<GoneWatcher>(*conn);
    After a = serveRequest(*s, *conn, stream, buf, hctx, s->root, *watcher, handler);
    if (a == After::kDrain) lingerClose(*conn);
    if (a != After::kKeep) break;
  }
  conn->Close();
  watcher.reset();
  unregister();
}

}  // namespace

// ---- pooled serving ----

// One connection of a pooled server, owned by the pool's loop while it
// waits and by a worker while one of its requests runs.
struct PooledConn {
  uint64_t id = 0;
  ConnPtr conn;
  // The pool polls and reads fd itself, while the server's Close may close
  // conn from another task: the number stays ours until this goes.
  std::shared_ptr<void> fdHold;
  int fd = -1;
  std::string buf;       // bytes of the next request read so far
  size_t scanned = 0;    // where the search for the header's end goes on
  base::Time deadline;   // closed when it passes while waiting or draining
  bool started = false;  // a byte of the request came: the header limit runs
  size_t drained = 0;    // bytes of an unread body dropped before the close
  // While a handler runs: the watch, under the pool's watchMu_.
  base::CancelFunc cancel;
  bool gone = false;
};

// Connections of a pooled server wait in one epoll loop, with no task each:
// for the first byte of a request (idle limit), then for the rest of its
// header (header limit). A whole header goes to a worker; at most
// max_workers run, and a worker idle for a while leaves. While a handler
// runs the loop also watches its client, to end the handler's context when
// it goes; once a reply that left a body unread is out, the loop drains that
// body until the client ends it, so a client that never does holds no
// worker. max_conns bounds every connection the pool holds, in whatever
// state. Once a burst that took large buffers is over, the heap's free pages
// go back to the system.
class Pool {
 public:
  // s owns the pool; workers hold it alive while they run.
  Pool(State& s, std::weak_ptr<State> self, std::shared_ptr<Handler> h)
      : s_(&s), self_(std::move(self)), handler_(std::move(h)) {
    // Large buffers (bodies, long headers) get mappings of their own, so
    // that freeing one gives it back at once: glibc would otherwise raise
    // its threshold after each large free and keep the next ones in heaps
    // that trimming cannot shrink.
    static std::once_flag fixed;
    std::call_once(fixed, [] { ::mallopt(M_MMAP_THRESHOLD, 256 << 10); });
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = std::make_shared<WakeFd>();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_->fd, &ev);
    loop_ = std::thread([this] { runLoop(); });
  }
  ~Pool() {
    Stop();
    Join();
    ::close(ep_);
  }

  // A new connection: it waits for its first request.
  void Add(ConnPtr c) {
    auto pc = std::make_unique<PooledConn>();
    pc->conn = std::move(c);
    pc->fdHold = HoldFd(*pc->conn);
    pc->fd = socketFd(*pc->conn);
    std::unique_ptr<PooledConn> evicted;
    {
      std::lock_guard lk(s_->mu);
      pc->id = ++s_->next_id;
      s_->conns[pc->id] = {pc->conn.get(), true, nullptr};
      s_->tasks++;
    }
    pc->deadline = s_->clock->Now() + s_->opts.read_header_timeout;
    bool refused = false;
    {
      std::lock_guard lk(mu_);
      open_++;  // closeConn counts it out
      size_t cap = s_->opts.max_conns;
      if (stopped_ || draining_) {
        refused = true;
      } else if (cap && open_ > cap) {
        evicted = evictLocked();
        refused = !evicted;
      }
      if (!refused) parkLocked(std::move(pc), waiting_);
    }
    if (evicted) closeConn(std::move(evicted));
    if (refused) closeConn(std::move(pc));
  }

  // Closes every waiting or draining connection; running requests finish,
  // and their connections close after them.
  void Drain() {
    std::vector<std::unique_ptr<PooledConn>> out;
    {
      std::lock_guard lk(mu_);
      draining_ = true;
      noteLocked();
      for (auto* held : {&waiting_, &closing_}) {
        for (auto& [id, pc] : *held) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, pc->fd, nullptr);
          out.push_back(std::move(pc));
        }
        held->clear();
      }
    }
    for (auto& pc : out) closeConn(std::move(pc));
  }

  // Drains, ends the loop and closes the connections that wait for a
  // worker; running requests go on until their caller ends them.
  void Stop() {
    Drain();
    std::deque<std::unique_ptr<PooledConn>> jobs;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      {
        std::lock_guard wlk(watchMu_);
        watchStopped_ = true;
        for (auto& [id, pc] : watched_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, pc->fd, nullptr);
        watched_.clear();
      }
      jobs.swap(jobs_);
      noteLocked();
      workCv_.notify_all();
    }
    wake_->Signal();
    if (loop_.joinable()) loop_.join();
    if (timer_) timer_->Stop();
    for (auto& pc : jobs) closeConn(std::move(pc));
  }

  // After Stop: waits for the workers to leave.
  void Join() {
    std::unique_lock lk(mu_);
    workCv_.wait(lk, [&] { return workers_ == 0; });
  }

 private:
  using ConnMap = std::map<uint64_t, std::unique_ptr<PooledConn>>;

  struct WakeFd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeFd() { ::close(fd); }
    void Signal() {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };

  // The GoneWatch of a pooled request: the loop peeks at the connection, so
  // the bytes of a next request stay in the socket. Every request arms one,
  // so it keeps off the pool's lock and makes its epoll calls outside its
  // own: the loop looks a connection up in watched_ before it touches it,
  // and leaves one no longer there alone.
  class Watch final : public GoneWatch {
   public:
    Watch(Pool& p, PooledConn& pc) : p_(p), pc_(pc) {}
    void Arm(base::CancelFunc cancel) override {
      {
        std::lock_guard lk(p_.watchMu_);
        pc_.cancel = std::move(cancel);
        pc_.gone = false;
        if (p_.watchStopped_) return;
        p_.watched_[pc_.id] = &pc_;
      }
      armed_ = true;
      p_.arm(pc_, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP);
    }
    std::string Disarm() override {
      {
        std::lock_guard lk(p_.watchMu_);
        p_.watched_.erase(pc_.id);
        pc_.cancel = nullptr;
        gone_ = pc_.gone;
        disarmed_ = true;
      }
      if (armed_) ::epoll_ctl(p_.ep_, EPOLL_CTL_DEL, pc_.fd, nullptr);
      return {};
    }
    bool Gone() override {
      // Once disarmed the loop no longer writes it.
      if (disarmed_) return gone_;
      std::lock_guard lk(p_.watchMu_);
      return pc_.gone;
    }

   private:
    Pool& p_;
    PooledConn& pc_;
    bool armed_ = false, disarmed_ = false, gone_ = false;
  };

  static bool headerEnded(PooledConn& pc) {
    size_t from = pc.scanned > 3 ? pc.scanned - 3 : 0;
    bool done = pc.buf.find("\r\n\r\n", from) != std::string::npos ||
                pc.buf.find("\n\n", from) != std::string::npos;
    pc.scanned = pc.buf.size();
    return done;
  }

  void arm(PooledConn& pc, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = pc.id;
    ::epoll_ctl(ep_, op, pc.fd, &ev);
  }

  // Into the loop's care: into waiting_ until its next header is in, or
  // into closing_ until its client's body is drained.
  void parkLocked(std::unique_ptr<PooledConn> pc, ConnMap& into) {
    PooledConn& ref = *pc;
    into[pc->id] = std::move(pc);
    arm(ref, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP);
    // The loop sees the new connection by itself; it needs waking only to
    // set the timer to a deadline nearer than the one it holds.
    if (!timerAt_ || ref.deadline < *timerAt_ || *timerAt_ <= s_->clock->Now()) wake_->Signal();
  }

  // Past max_conns: a connection whose reply is out makes room first, then
  // the waiting one nearest its limit; none when every one has a request in.
  std::unique_ptr<PooledConn> evictLocked() {
    for (auto* held : {&closing_, &waiting_}) {
      if (held->empty()) continue;
      auto first = held->begin();
      for (auto it = held->begin(); it != held->end(); ++it)
        if (it->second->deadline < first->second->deadline) first = it;
      auto pc = std::move(first->second);
      held->erase(first);
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, pc->fd, nullptr);
      return pc;
    }
    return nullptr;
  }

  void closeConn(std::unique_ptr<PooledConn> pc) {
    pc->conn->Close();
    {
      std::lock_guard lk(mu_);
      open_--;
    }
    std::lock_guard lk(s_->mu);
    s_->conns.erase(pc->id);
    s_->tasks--;
    s_->cv.notify_all();
  }

  // Reads what a waiting connection has; false when its client ended it
  // (what came before stays in buf).
  bool readSome(PooledConn& pc) {
    size_t limit = s_->opts.max_header_bytes + 4096;
    char chunk[16384];
    while (pc.buf.size() <= limit) {
      ssize_t n = ::recv(pc.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (!pc.started) {
          pc.started = true;
          pc.deadline = s_->clock->Now() + s_->opts.read_header_timeout;
        }
        pc.buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  // Drops what the client of a closing connection still sends; false once
  // it is done: the client ended or failed, or sent past the cap.
  bool drainSome(PooledConn& pc) {
    char chunk[16384];
    while (pc.drained < kDrainBytes) {
      ssize_t n = ::recv(pc.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        pc.drained += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
  }

  // A reply is out but the client may still be sending a body nobody
  // reads: the loop drains it, not a worker.
  void startDrain(std::unique_ptr<PooledConn> pc) {
    if (pc->conn->CloseWrite()) {
      std::lock_guard lk(mu_);
      if (!stopped_ && !draining_) {
        pc->deadline = s_->clock->Now() + kDrainFor;
        parkLocked(std::move(pc), closing_);
        return;
      }
    }
    closeConn(std::move(pc));
  }

  void runLoop() {
    epoll_event evs[256];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 256, -1);
      std::vector<std::unique_ptr<PooledConn>> ready, dead;
      std::vector<base::CancelFunc> cancels;
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        for (int i = 0; i < n; i++) {
          uint64_t id = evs[i].data.u64;
          if (id == 0) {
            uint64_t v;
            (void)!::read(wake_->fd, &v, sizeof v);
            continue;
          }
          if (auto it = waiting_.find(id); it != waiting_.end()) {
            PooledConn& pc = *it->second;
            bool alive = readSome(pc);
            // A client may end its side once its request is out: a whole
            // header is served still.
            bool whole = headerEnded(pc) || pc.buf.size() > s_->opts.max_header_bytes;
            if (!alive || whole) {
              ::epoll_ctl(ep_, EPOLL_CTL_DEL, pc.fd, nullptr);
              auto& to = whole ? ready : dead;
              to.push_back(std::move(it->second));
              waiting_.erase(it);
            } else {
              arm(pc, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
            }
            continue;
          }
          if (auto it = closing_.find(id); it != closing_.end()) {
            if (drainSome(*it->second)) {
              arm(*it->second, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
            } else {
              ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
              dead.push_back(std::move(it->second));
              closing_.erase(it);
            }
            continue;
          }
          std::lock_guard wlk(watchMu_);
          if (auto it = watched_.find(id); it != watched_.end()) {
            PooledConn& pc = *it->second;
            char c;
            ssize_t r = ::recv(pc.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r > 0) continue;  // a pipelined request: the worker reads it
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              arm(pc, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
              continue;
            }
            pc.gone = true;
            if (pc.cancel) cancels.push_back(pc.cancel);
          }
        }
        // Deadlines: what waited too long goes; the nearest sets the timer.
        base::Time now = s_->clock->Now();
        std::optional<base::Time> next;
        for (auto* held : {&waiting_, &closing_}) {
          for (auto it = held->begin(); it != held->end();) {
            if (it->second->deadline <= now) {
              ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
              dead.push_back(std::move(it->second));
              it = held->erase(it);
              continue;
            }
            if (!next || it->second->deadline < *next) next = it->second->deadline;
            ++it;
          }
        }
        // A later deadline leaves the timer as it is: it wakes the loop
        // early once, which then sets it anew.
        if (!next) {
          timerAt_.reset();
        } else if (!timerAt_ || *next < *timerAt_ || *timerAt_ <= now) {
          timerAt_ = next;
          auto d = *next - now;
          if (timer_) {
            timer_->Reset(d);
          } else {
            timer_ = s_->clock->AfterFunc(d, [w = wake_] { w->Signal(); });
          }
        }
      }
      for (auto& c : cancels) c();
      for (auto& pc : dead) closeConn(std::move(pc));
      for (auto& pc : ready) submit(std::move(pc));
    }
  }

  void submit(std::unique_ptr<PooledConn> pc) {
    {
      std::lock_guard lk(mu_);
      auto keep = self_.lock();
      if (!stopped_ && keep) {
        jobs_.push_back(std::move(pc));
        // Each idle worker takes one job, the ones already woken for a job
        // included: a job beyond them gets a worker of its own.
        if (jobs_.size() > idle_ && workers_ < std::max<size_t>(1, s_->opts.max_workers)) {
          workers_++;
          idle_++;
          std::thread([this, keep] { runWorker(); }).detach();
        }
        noteLocked();
        workCv_.notify_one();
        return;
      }
    }
    closeConn(std::move(pc));
  }

  // Starts counted in idle_ by submit. Its requests' contexts hang from one
  // of its own, not from the server's root that every worker shares.
  void runWorker() {
    auto [wctx, wcancel] = base::WithCancel(s_->root);
    std::unique_lock lk(mu_);
    for (;;) {
      bool got = workCv_.wait_for(lk, kWorkerIdle, [&] { return !jobs_.empty() || stopped_; });
      idle_--;
      if (!got || stopped_ || jobs_.empty()) break;
      auto pc = std::move(jobs_.front());
      jobs_.pop_front();
      noteLocked();
      busy_++;
      lk.unlock();
      size_t took = serve(std::move(pc), wctx);
      lk.lock();
      busy_--;
      if (took >= kLargeTook) taken_ += took;
      // A burst is over: its buffers' pages go back.
      if (taken_ >= kTrimAfter && busy_ == 0 && jobs_.empty()) {
        taken_ = 0;
        lk.unlock();
        ::malloc_trim(0);
        lk.lock();
      }
      idle_++;
      noteLocked();
    }
    lk.unlock();
    wcancel();
    OPENSSL_thread_stop();
    lk.lock();
    workers_--;
    noteLocked();
    workCv_.notify_all();
  }

  // Serves the requests of one connection that are in; returns the bytes
  // of buffers they took.
  size_t serve(std::unique_ptr<PooledConn> pc, const base::Context& parent) {
    State& s = *s_;
    size_t took = pc->buf.capacity();
    ConnStream stream(*pc->conn);
    beast::flat_buffer buf;
    {
      auto mb = buf.prepare(pc->buf.size());
      std::memcpy(mb.data(), pc->buf.data(), pc->buf.size());
      buf.commit(pc->buf.size());
      std::string().swap(pc->buf);
      pc->scanned = 0;
    }
    {
      std::lock_guard lk(s.mu);
      s.conns[pc->id].idle = false;
    }
    for (;;) {
      auto [hctx, hcancel] = base::WithTimeout(parent, s.opts.read_header_timeout, *s.clock);
      base::ScopedCancel g(hcancel);
      Watch watch(*this, *pc);
      size_t t = 0;
      After a = serveRequest(s, *pc->conn, stream, buf, hctx, parent, watch, *handler_, &t);
      took += t;
      bool closing = s.closing;
      if (a == After::kDrain) {
        startDrain(std::move(pc));
        return took;
      }
      if (a == After::kClose || closing) {
        closeConn(std::move(pc));
        return took;
      }
      // A next request already here whole goes on at once; a part of one,
      // or none, waits in the loop.
      pc->buf.assign(static_cast<const char*>(buf.data().data()), buf.size());
      pc->scanned = 0;
      if (!pc->buf.empty() && headerEnded(*pc)) {
        pc->scanned = 0;
        pc->buf.clear();
        continue;
      }
      pc->started = !pc->buf.empty();
      pc->deadline = s.clock->Now() +
                     (pc->started ? s.opts.read_header_timeout : s.opts.idle_timeout);
      // A client that polls asks again right after its answer: waiting a
      // moment for that here spares its request the trip through the loop
      // and a hand-over to a worker.
      Lingered l = linger(*pc);
      if (l == Lingered::kGone) {
        closeConn(std::move(pc));
        return took;
      }
      if (l == Lingered::kRequest) {
        buf.consume(buf.size());
        auto mb = buf.prepare(pc->buf.size());
        std::memcpy(mb.data(), pc->buf.data(), pc->buf.size());
        buf.commit(pc->buf.size());
        pc->scanned = 0;
        pc->buf.clear();
        continue;
      }
      {
        std::lock_guard lk(s.mu);
        s.conns[pc->id].idle = true;
      }
      {
        std::lock_guard lk(mu_);
        if (!stopped_ && !draining_) {
          parkLocked(std::move(pc), waiting_);
          return took;
        }
      }
      closeConn(std::move(pc));
      return took;
    }
  }

  // After a change to the queue, the workers or the pool's end.
  void noteLocked() {
    starved_.store(jobs_.size() > idle_ && workers_ >= s_->opts.max_workers,
                   std::memory_order_relaxed);
    closed_.store(stopped_ || draining_, std::memory_order_relaxed);
  }

  enum class Lingered { kRequest, kGone, kNone };

  // Waits up to kLinger for the next request of a kept-alive connection,
  // unless a connection already waits for a worker that cannot be had.
  // kRequest: its header is whole in pc.buf.
  Lingered linger(PooledConn& pc) {
    // A hint, read without the pool's lock: a wrong guess costs one wait.
    if (closed_.load(std::memory_order_relaxed) || starved_.load(std::memory_order_relaxed))
      return Lingered::kNone;
    // A moment of real time, whatever clock the server's limits run on.
    base::Time until = base::RealClock().Now() + kLinger;
    for (;;) {
      base::Duration left = until - base::RealClock().Now();
      if (left <= base::Duration::zero()) return Lingered::kNone;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd pfd{pc.fd, POLLIN | POLLRDHUP, 0};
      int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r < 0 && errno != EINTR) return Lingered::kNone;
      if (r <= 0) continue;
      bool alive = readSome(pc);
      if (headerEnded(pc) || pc.buf.size() > s_->opts.max_header_bytes) return Lingered::kRequest;
      if (!alive) return Lingered::kGone;
    }
  }

  static constexpr base::Duration kWorkerIdle = std::chrono::seconds(10);
  static constexpr base::Duration kLinger = std::chrono::milliseconds(5);
  // Requests whose buffers stayed under this reuse what the heap has; only
  // larger ones count towards a trim.
  static constexpr size_t kLargeTook = 64 << 10;
  static constexpr size_t kTrimAfter = 1 << 20;

  State* s_;
  std::weak_ptr<State> self_;
  std::shared_ptr<Handler> handler_;
  int ep_ = -1;
  std::shared_ptr<WakeFd> wake_;
  std::thread loop_;

  // Guards watched_, watchStopped_, and cancel and gone of the watched.
  std::mutex watchMu_;
  std::map<uint64_t, PooledConn*> watched_;  // owned by their workers
  bool watchStopped_ = false;

  std::mutex mu_;  // guards everything below
  std::condition_variable workCv_;
  ConnMap waiting_;  // for a request
  ConnMap closing_;  // draining an unread body
  std::deque<std::unique_ptr<PooledConn>> jobs_;
  size_t open_ = 0;  // every connection held, counted against max_conns
  size_t workers_ = 0, busy_ = 0;
  size_t idle_ = 0;   // workers waiting for a job, or about to
  size_t taken_ = 0;  // bytes of buffers taken since the last trim
  bool draining_ = false, stopped_ = false;
  // What linger asks, kept by noteLocked to be read without the lock.
  std::atomic<bool> starved_{false}, closed_{false};
  std::shared_ptr<base::Timer> timer_;
  std::optional<base::Time> timerAt_;
};

base::Result<std::unique_ptr<Server>> Server::Bind(std::string_view network,
                                                   std::string_view address, ServerOptions opts) {
  ASSIGN_OR_RETURN(auto l, Listen(network, address));
  auto s = std::make_shared<State>();
  s->opts = std::move(opts);
  s->clock = s->opts.clock ? s->opts.clock : &base::RealClock();
  s->listener = std::move(l);
  std::tie(s->root, s->cancel_root) = base::WithCancel(base::Context());
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() { Close(); }

Addr Server::Addr() const { return s_->listener->Addr(); }

base::Status Server::Serve(Handler h) {
  auto handler = std::make_shared<Handler>(std::move(h));
  const ServerOptions& o = s_->opts;
  bool tls = !o.tls.certificate.cert_pem.empty() || o.tls.get_certificate;
  std::shared_ptr<Pool> pool;
  if (o.max_workers > 0 && !tls) {
    std::lock_guard lk(s_->mu);
    if (!s_->closing) s_->pool = std::make_shared<Pool>(*s_, s_, handler);
    pool = s_->pool;
  }
  for (;;) {
    auto c = s_->listener->Accept(s_->root);
    if (!c) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->closing) return base::Fail(ErrServerClosed);
      }
      if (base::Is(c.error(), ErrClosed)) return base::Fail(ErrServerClosed);
      base::Logf("http: accept: {}", c.error());
      continue;
    }
    if (pool && socketFd(**c) >= 0) {
      pool->Add(std::move(*c));
      continue;
    }
    {
      std::lock_guard lk(s_->mu);
      if (s_->closing) {
        (*c)->Close();
        return base::Fail(ErrServerClosed);
      }
      s_->tasks++;
    }
    // The task owns the connection from here.
    Conn* raw = c->release();
    base::Go([s = s_, handler, raw]() mutable {
      serveConn(s, ConnPtr(raw), *handler);
      // What the handler captured goes before the count does: Shutdown and
      // Close return once it is zero, and the caller may then free it.
      handler.reset();
      // So does the TLS library's state of this task: left to the thread's
      // exit, it would race a process that ends once Close has returned.
      OPENSSL_thread_stop();
      std::lock_guard lk(s->mu);
      s->tasks--;
      s->cv.notify_all();
    });
  }
}

void Server::Start(Handler h) {
  serve_task_ = std::thread([this, h = std::move(h)]() mutable { (void)Serve(std::move(h)); });
}

base::Status Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    for (auto& [id, e] : s_->conns) {
      if (e.idle && e.cancel_idle) e.cancel_idle();
    }
    pool = s_->pool;
  }
  if (pool) pool->Drain();
  s_->listener->Close();
  if (serve_task_.joinable()) serve_task_.join();
  uint64_t wake = ctx.OnDone([s = s_] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  bool forced = false;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->tasks == 0 || ctx.Done(); });
    if (s_->tasks > 0) {
      forced = true;
      for (auto& [id, e] : s_->conns) e.conn->Close();
    }
  }
  ctx.RemoveOnDone(wake);
  if (forced) {
    s_->cancel_root();
    return base::Fail(ctx.Err());
  }
  return base::Ok();
}

void Server::Close() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    pool = s_->pool;
  }
  // The waiting connections close in the pool's own order, before the fds
  // of the rest go.
  if (pool) pool->Stop();
  {
    std::lock_guard lk(s_->mu);
    for (auto& [id, e] : s_->conns) e.conn->Close();
  }
  s_->cancel_root();
  s_->listener->Close();
  if (serve_task_.joinable()) serve_task_.join();
  // Every connection is closed and every handler's context ended: wait for
  // their tasks, so nothing a handler captured is used after Close.
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->tasks == 0; });
  }
  if (pool) pool->Join();
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(s_->mu);
  return s_->conns.size();
}

}  // namespace netio
