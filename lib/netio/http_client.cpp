/*
 * Sends HTTP requests over pooled HTTP/1.1 connections or shared HTTP/2 sessions and returns
 * responses whose bodies are read as they arrive. Client::Do applies the overall timeout and
 * follows redirects; each hop goes through Transport::RoundTrip, which picks the protocol. Bodies
 * are stacked: the wire body, then gzip decoding, then the byte cap, then the call's timeout.
 * Connections, sessions and known HTTP/1.1 hosts sit in a Pool behind one mutex, held by
 * shared_ptr so that a body can give its connection back later. A body has to be read to its end
 * or closed, since until then it holds a connection or stream.
 */
#include "lib/netio/http_client.h"

#include <zlib.h>

#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "lib/netio/beast_stream.h"
#include "lib/netio/context_watch.h"
#include "lib/netio/socket.h"

namespace netio {

const base::Error ErrUseLastResponse = base::Error::New("http: use last response");
const base::Error ErrResponseHeaderTimeout =
    base::Error::New("http: timeout awaiting response headers");

using namespace beastio;

namespace {

// A method is a token: at least one character, and no space, line break or separator. It goes into
// the request line as it is, where a space would change what the line says.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool tchar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// Statuses whose responses never carry a body (RFC 9110, 6.4.1), whatever
// length their header names.
bool noBodyStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// Tells roundTripH1 whether it may send a request again when a reused connection ended without an
// answer. The server may have acted on the first copy, which repeats harmlessly for these methods
// but not for a POST.
bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Hop-by-hop and framing fields the transport writes itself.
bool transportOwned(std::string_view name) {
  static constexpr std::string_view owned[] = {
      "host", "content-length", "transfer-encoding", "connection", "keep-alive", "te", "upgrade"};
  for (auto o : owned) {
    if (name.size() != o.size()) continue;
    bool same = true;
    for (size_t i = 0; i < o.size(); i++) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != o[i]) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

// Idle connections by "scheme|host:port", newest last.
struct Transport::Pool {
  struct Idle {
    ConnPtr conn;
    base::Time since;
  };
  std::mutex mu;  // guards idle and count
  std::map<std::string, std::deque<Idle>> idle;
  size_t count = 0;
  // HTTP/2 sessions by key, and the hosts that answered with HTTP/1.1.
  std::map<std::string, std::vector<std::shared_ptr<H2Session>>> h2;
  // mu covers h2, this set and gates as well. A host listed here goes straight to HTTP/1.1 until
  // PutH2 takes it off.
  std::set<std::string> h1only;
  // One TLS dial at a time per key until the host's protocol is known, so
  // that concurrent first requests share one HTTP/2 connection.
  std::map<std::string, std::shared_ptr<std::mutex>> gates;
  TransportOptions opts;
  base::Clock* clock;

  // Files a free connection as the newest of its key. At either cap, per host or overall, the new
  // connection is closed and the older ones stay. The caller must have read the previous response
  // fully and cleared the deadline.
  void Put(const std::string& key, ConnPtr c) {
    std::lock_guard lk(mu);
    auto& q = idle[key];
    if (q.size() >= opts.max_idle_conns_per_host || count >= opts.max_idle_conns) {
      c->Close();
      return;
    }
    q.push_back({std::move(c), clock->Now()});
    count++;
  }

  // Takes the newest connection first, as the server is least likely to have closed it. If that
  // one is past the idle timeout the older ones are too, and the loop closes them in turn. Returns
  // null when none is left.
  ConnPtr Get(const std::string& key) {
    for (;;) {
      ConnPtr c;
      {
        std::lock_guard lk(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        Idle e = std::move(it->second.back());
        it->second.pop_back();
        count--;
        if (clock->Now() - e.since > opts.idle_conn_timeout) {
          e.conn->Close();
          continue;
        }
        c = std::move(e.conn);
      }
      // Tested after the lock is released, because alive() reads from the socket and would hold up
      // other threads.
      if (alive(*c)) return c;
      c->Close();
    }
  }

  // A kept-alive connection that the server closed meanwhile reads its end
  // at once; a live one has nothing to read and times out.
  static bool alive(Conn& c) {
    // One tick after zero is long past, so the read returns at once; the zero time set below means
    // no deadline. Only a timeout counts as alive: an end, another error or a stray byte rejects
    // the connection.
    c.SetReadDeadline(base::Time(base::Duration(1)));
    uint8_t b[1];
    auto n = c.Read(b);
    c.SetReadDeadline(base::Time{});
    return !n && base::Is(n.error(), ErrTimeout);
  }

  // Returns the first session that can take another stream and closes ended and long idle ones on
  // the way. The session stays in the list, since requests share it, and the scan goes on after a
  // match to clear up the rest. Null makes the caller dial, so a key can have several sessions
  // when the first is full.
  std::shared_ptr<H2Session> GetH2(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = h2.find(key);
    if (it == h2.end()) return nullptr;
    auto& v = it->second;
    std::shared_ptr<H2Session> found;
    for (auto s = v.begin(); s != v.end();) {
      bool stale = (*s)->ActiveStreams() == 0 &&
                   clock->Now() - (*s)->IdleSince() > opts.idle_conn_timeout;
      if ((*s)->Ended() || stale) {
        (*s)->Close();
        s = v.erase(s);
        continue;
      }
      if (!found && (*s)->CanTakeNewStream()) found = *s;
      ++s;
    }
    return found;
  }

  void PutH2(const std::string& key, std::shared_ptr<H2Session> s) {
    std::lock_guard lk(mu);
    h2[key].push_back(std::move(s));
    h1only.erase(key);
  }

  bool KnownH1(const std::string& key) {
    std::lock_guard lk(mu);
    return h1only.contains(key);
  }
  void MarkH1(const std::string& key) {
    std::lock_guard lk(mu);
    h1only.insert(key);
  }
  // Returned as a shared_ptr so that the caller can lock it after mu is released: a dial takes
  // long, and holding mu for it would stop requests to other hosts.
  std::shared_ptr<std::mutex> Gate(const std::string& key) {
    std::lock_guard lk(mu);
    auto& g = gates[key];
    if (!g) g = std::make_shared<std::mutex>();
    return g;
  }

  size_t IdleH2() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [k, v] : h2)
      for (auto& s : v)
        if (!s->Ended() && s->ActiveStreams() == 0) n++;
    return n;
  }

  // Idle connections close now; HTTP/2 sessions that still carry streams get
  // a GOAWAY and close after their last stream.
  void CloseAll() {
    std::lock_guard lk(mu);
    for (auto& [k, q] : idle) {
      for (auto& e : q) e.conn->Close();
    }
    idle.clear();
    count = 0;
    for (auto& [k, v] : h2) {
      for (auto& s : v) {
        if (s->ActiveStreams() == 0) {
          s->Close();
        } else {
          s->Shutdown();
        }
      }
    }
    h2.clear();
  }
};

namespace {

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// The body of a response read straight from its connection. At a clean end
// the connection goes back to the pool.
class ConnBody final : public Body {
 public:
  ConnBody(std::shared_ptr<Transport::Pool> pool, std::string key, ConnPtr conn,
           std::unique_ptr<beast::flat_buffer> buf, std::unique_ptr<Parser> parser,
           std::unique_ptr<ContextWatch> watch, bool reuse)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        stream_(*conn_),
        buf_(std::move(buf)),
        parser_(std::move(parser)),
        watch_(std::move(watch)),
        reuse_(reuse) {}
  ~ConnBody() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!conn_) return done_ ? base::Result<size_t>(0) : base::Fail(ErrClosed);
    if (out.empty()) return size_t{0};
    // b.size comes back as the room left: 4096 offered and 1000 left means 3096 bytes read. A pass
    // may yield no body bytes, for example when it takes in just a chunk header; the loop then
    // goes on, since returning 0 would mean the end.
    while (!parser_->is_done()) {
      auto& b = parser_->get().body();
      b.data = out.data();
      b.size = out.size();
      beast::error_code ec;
      bhttp::read_some(stream_, *buf_, *parser_, ec);
      size_t n = out.size() - b.size;
      // Beast reports a full output buffer this way; the parser keeps its place for the next Read.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // The stream's own error is preferred; if it has none, the bytes themselves did not parse.
        // Explain comes before drop(), which stops the watch.
        base::Error err = stream_.TakeError();
        if (!err) err = base::Errorf("http: malformed response body: {}", ec.message());
        err = watch_->Explain(err);
        drop();
        return base::Fail(err);
      }
      if (n > 0) return n;
    }
    finish();
    return size_t{0};
  }

  // A message already parsed to its end can still give its connection back. Otherwise the rest of
  // this body would be taken for the start of the next response, so the connection is closed.
  void Close() override {
    if (!conn_) return;
    if (parser_->is_done()) {
      finish();
    } else {
      drop();
    }
  }

 private:
  void finish() {
    if (!conn_) return;
    done_ = true;
    // The watch stops before the connection goes to the pool, or a later cancel of this request
    // could hit whoever uses it next. If it has already fired, the connection is closed instead.
    bool fired = watch_->Stop();
    // Leftover bytes past the message would belong to no request.
    if (reuse_ && !fired && buf_->size() == 0) {
      conn_->SetDeadline(base::Time{});
      pool_->Put(key_, std::move(conn_));
    } else {
      conn_->Close();
    }
    conn_.reset();
  }
  // Leaves done_ false, so a later Read reports ErrClosed and not a clean end.
  void drop() {
    watch_->Stop();
    conn_->Close();
    conn_.reset();
  }

  std::shared_ptr<Transport::Pool> pool_;
  std::string key_;
  ConnPtr conn_;
  ConnStream stream_;
  std::unique_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<ContextWatch> watch_;
  bool reuse_;
  bool done_ = false;
};

// Decodes a gzip stream from the body below.
class GzipBody final : public Body {
 public:
  explicit GzipBody(BodyPtr in) : in_(std::move(in)) {
    zs_ = {};
    // Adding 16 to MAX_WBITS makes zlib expect the gzip header and checksum.
    inflateInit2(&zs_, 16 + MAX_WBITS);
  }
  ~GzipBody() override { inflateEnd(&zs_); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty() || ended_) return size_t{0};
    // Feeds inflate until it yields output, ends or fails. A pass may take input and give nothing,
    // as with the gzip header, and returning 0 then would look like the end. Z_BUF_ERROR only says
    // that no progress was possible; if the input has ended too, the data was cut short.
    for (;;) {
      if (zs_.avail_in == 0 && !in_eof_) {
        ASSIGN_OR_RETURN(size_t n, in_->Read(inbuf_));
        if (n == 0) in_eof_ = true;
        zs_.next_in = inbuf_;
        zs_.avail_in = static_cast<uInt>(n);
      }
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // Read the transport body to its end so its connection is reused.
        uint8_t sink[512];
        while (true) {
          auto n = in_->Read(sink);
          if (!n || *n == 0) break;
        }
        return got;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(base::Errorf("http: gzip: {}", zs_.msg ? zs_.msg : "corrupt data"));
      }
      if (got > 0) return got;
      if (in_eof_ && zs_.avail_in == 0) {
        return base::Fail(base::Errorf("http: gzip: unexpected end of data"));
      }
    }
  }
  void Close() override { in_->Close(); }

 private:
  BodyPtr in_;
  z_stream zs_;
  uint8_t inbuf_[16384];
  bool in_eof_ = false;
  bool ended_ = false;
};

// Fails reads past a byte cap.
class LimitBody final : public Body {
 public:
  LimitBody(BodyPtr in, size_t limit) : in_(std::move(in)), left_(limit) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    // Ask for one byte more than allowed so an overrun shows.
    size_t want = std::min(out.size(), left_ + 1);
    // With 10 bytes left and a large buffer, 11 are asked for: 10 pass and 11 fail. Once left_ is
    // 0 the next call asks for 1 byte, which tells a body of exactly the limit from a longer one.
    ASSIGN_OR_RETURN(size_t n, in_->Read(out.subspan(0, want)));
    if (n > left_) {
      in_->Close();
      return base::Fail(ErrBodyTooLarge);
    }
    left_ -= n;
    return n;
  }
  void Close() override { in_->Close(); }

 private:
  BodyPtr in_;
  size_t left_;
};

// Ends the call's context (the client's overall limit) with the body.
class CancelBody final : public Body {
 public:
  CancelBody(BodyPtr in, base::CancelFunc cancel)
      : in_(std::move(in)), cancel_(std::move(cancel)) {}
  ~CancelBody() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> out) override { return in_->Read(out); }
  // Runs again from the destructor, so the exchange makes sure that cancel_ is called once.
  void Close() override {
    in_->Close();
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  BodyPtr in_;
  base::CancelFunc cancel_;
};

// The body of an HTTP/2 response: its stream, and the task that still sends
// a large request body while the answer streams in.
class H2Body final : public Body {
 public:
  H2Body(H2StreamPtr st, std::thread sender) : st_(std::move(st)), sender_(std::move(sender)) {}
  ~H2Body() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!st_) return base::Fail(ErrClosed);
    if (out.empty()) return size_t{0};
    return st_->Read(out);
  }
  // The order matters: closing the stream is what frees a sender waiting in Write, so that the
  // join can finish. The sender uses the raw stream pointer, so st_ may go only after the join.
  void Close() override {
    if (!st_) return;
    (void)st_->Close();
    if (sender_.joinable()) sender_.join();
    st_.reset();
  }

 private:
  H2StreamPtr st_;
  std::thread sender_;
};

// Request bodies up to this size are queued at once; larger ones are sent
// by a task of their own, so that a server that answers while it reads
// (an echo) never waits on us.
constexpr size_t kInlineBody = 64 << 10;

}  // namespace

base::Result<Request> Request::New(const base::Context& ctx, std::string method,
                                   std::string_view url, std::string body) {
  ASSIGN_OR_RETURN(URL u, URL::Parse(url));
  Request r;
  r.method = std::move(method);
  r.url = std::move(u);
  r.body = std::move(body);
  r.ctx = ctx;
  return r;
}

// Closes the body on failure too, so an answer over the limit does not keep its connection or
// stream.
base::Result<std::string> Response::ReadBody(size_t limit) {
  auto r = ReadAll(*body, limit);
  body->Close();
  return r;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  // Defaults go in before the pool copies the options, so the two hold the same values.
  if (!opts_.dial) opts_.dial = SystemDialer();
  if (!opts_.clock) opts_.clock = &base::RealClock();
  pool_ = std::make_shared<Pool>();
  pool_->opts = opts_;
  pool_->clock = opts_.clock;
}

Transport::~Transport() { pool_->CloseAll(); }

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

size_t Transport::IdleConnections() const {
  // IdleH2 locks mu itself, so it has to run before the lock below or it would deadlock. The sum
  // joins two moments and is not an exact snapshot.
  size_t h2 = pool_->IdleH2();
  std::lock_guard lk(pool_->mu);
  return pool_->count + h2;
}

base::Result<ConnPtr> Transport::dialConn(const Request& req, bool offer_h2) {
  ASSIGN_OR_RETURN(ConnPtr conn, opts_.dial(req.ctx, "tcp", req.url.HostPort()));
  if (req.url.scheme == "https") {
    // A copy, so the defaults filled in for this host do not stick to the transport. The server
    // name comes from the URL, not from a Host override, and HTTP/2 is offered only if no ALPN
    // list was set.
    TLSConfig tc = opts_.tls;
    if (tc.server_name.empty()) tc.server_name = req.url.host;
    if (tc.handshake_timeout == base::Duration::zero()) {
      tc.handshake_timeout = opts_.tls_handshake_timeout;
    }
    if (offer_h2 && tc.alpn.empty()) tc.alpn = {"h2", "http/1.1"};
    ASSIGN_OR_RETURN(TLSConnPtr t, TLSClient(req.ctx, std::move(conn), tc));
    conn = std::move(t);
  }
  return conn;
}

base::Result<Response> Transport::RoundTrip(const Request& req) {
  if (!validMethod(req.method))
    return base::Fail(base::Errorf("http: invalid method {:?}", req.method));
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return base::Fail(base::Errorf("http: unsupported protocol scheme {:?}", req.url.scheme));
  }
  if (req.ctx.Done()) return base::Fail(req.ctx.Err());
  const std::string key = req.url.scheme + "|" + req.url.HostPort();
  if (!opts_.attempt_http2 || req.url.scheme != "https" || pool_->KnownH1(key)) {
    return roundTripH1(req, key, nullptr);
  }
  for (int attempt = 0;; attempt++) {
    std::shared_ptr<H2Session> s = pool_->GetH2(key);
    ConnPtr fresh;
    if (!s) {
      auto gate = pool_->Gate(key);
      std::unique_lock g(*gate);
      // Looked up again under the gate, as another thread may have finished its dial while this
      // one waited. The same goes for KnownH1 below, where the gate opens before the request so
      // that waiting threads do not go one at a time.
      s = pool_->GetH2(key);
      if (!s) {
        if (pool_->KnownH1(key)) {
          g.unlock();
          return roundTripH1(req, key, nullptr);
        }
        ASSIGN_OR_RETURN(fresh, dialConn(req, true));
        auto* t = dynamic_cast<TLSConn*>(fresh.get());
        if (t && t->State().negotiated_protocol == "h2") {
          H2Options ho = opts_.http2;
          if (!ho.clock) ho.clock = opts_.clock;
          ASSIGN_OR_RETURN(s, H2Session::Client(std::move(fresh), ho));
          pool_->PutH2(key, s);
        } else {
          pool_->MarkH1(key);
        }
      }
    }
    // No session means HTTP/1.1 was chosen; the connection just dialled is passed on for this
    // request. The gate was already released at the end of the block above.
    if (!s) return roundTripH1(req, key, std::move(fresh));
    auto resp = roundTripH2(*s, req);
    // A stream the server never took may go again on another connection.
    if (!resp && attempt < 2 && !req.ctx.Done() &&
        (base::Is(resp.error(), ErrH2Refused) || base::Is(resp.error(), ErrH2Unusable))) {
      // Passes 0 and 1 may go round again, so a request is tried three times at most.
      continue;
    }
    return resp;
  }
}

base::Result<Response> Transport::roundTripH2(H2Session& s, const Request& req) {
  H2Head head;
  head.method = req.method;
  head.scheme = req.url.scheme;
  head.authority = req.host.empty() ? req.url.HostHeader() : req.host;
  head.path = req.url.RequestURI();
  for (auto& [k, v] : req.header.Items()) {
    if (!transportOwned(k)) head.header.Add(k, v);
  }
  bool want_gzip = !opts_.disable_compression && !req.header.Has("Accept-Encoding") &&
                   !req.header.Has("Range") && req.method != "HEAD";
  if (want_gzip) head.header.Set("accept-encoding", "gzip");
  bool end = req.body.empty();
  // POST, PUT and PATCH state a length of 0 for an empty body; other methods then send no such
  // field.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    head.header.Set("content-length", std::to_string(req.body.size()));
  ASSIGN_OR_RETURN(H2StreamPtr st, s.Open(head, end));
  st->Watch(req.ctx);
  std::thread sender;
  if (!end) {
    // A view is enough, as this runs before the function returns. CloseWrite is skipped after a
    // failed Write, so that a cut body does not look complete.
    auto send = [body = std::string_view(req.body), stp = st.get()] {
      if (stp->Write(body)) (void)stp->CloseWrite();
    };
    if (req.body.size() <= kInlineBody) {
      send();
    } else {
      // The request outlives this call only as far as the body's task: the
      // task owns a copy.
      sender = std::thread([body = req.body, stp = st.get()] {
        if (stp->Write(body)) (void)stp->CloseWrite();
      });
    }
  }
  // The header limit is a child of the caller's context and covers only the wait for the headers,
  // not the body read later.
  base::Context hctx = req.ctx;
  base::CancelFunc hcancel;
  if (opts_.response_header_timeout > base::Duration::zero()) {
    std::tie(hctx, hcancel) =
        base::WithTimeout(req.ctx, opts_.response_header_timeout, *opts_.clock);
  }
  base::ScopedCancel hguard(hcancel);
  auto got = st->AwaitResponse(hctx);
  // The stream is closed before the join, or a sender waiting in Write could keep this call here.
  // The caller's context is asked first: hctx ends along with it, so the other order would report
  // a cancel as a header timeout.
  if (!got) {
    (void)st->Close();
    if (sender.joinable()) sender.join();
    if (req.ctx.Done()) return base::Fail(req.ctx.Err());
    if (hctx.Done()) return base::Fail(ErrResponseHeaderTimeout);
    return base::Fail(got.error());
  }
  Response resp;
  resp.status = got->status;
  resp.reason = std::string(StatusText(got->status));
  resp.url = req.url;
  resp.header = std::move(got->header);
  // The length counts only if the whole field is a number: "12" sets 12, while "12x" leaves
  // content_length alone.
  if (std::string cl = resp.header.Get("content-length"); !cl.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size()) resp.content_length = n;
  }
  if (noBodyStatus(resp.status)) resp.content_length = 0;
  if (req.method == "HEAD") resp.content_length = -1;
  BodyPtr body = std::make_unique<H2Body>(std::move(st), std::move(sender));
  // Decodes only if the transport asked for gzip itself; a caller that set Accept-Encoding gets
  // the bytes as sent. Both fields go because they describe the packed form, and -1 marks the
  // length as unknown.
  if (want_gzip && resp.header.Get("Content-Encoding") == "gzip") {
    resp.header.Del("Content-Encoding");
    resp.header.Del("Content-Length");
    resp.content_length = -1;
    resp.uncompressed = true;
    body = std::make_unique<GzipBody>(std::move(body));
  }
  // The cap sits on top of gzip, so it counts decoded bytes and also stops a small response that
  // unpacks to a huge one.
  if (req.response_body_limit > 0) {
    body = std::make_unique<LimitBody>(std::move(body), req.response_body_limit);
  }
  resp.body = std::move(body);
  return resp;
}

base::Result<Response> Transport::roundTripH1(const Request& req, const std::string& key,
                                              ConnPtr fresh) {

  // The request message, built once and written again on a retry.
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(req.url.RequestURI());
  msg.set(bhttp::field::host, req.host.empty() ? req.url.HostHeader() : req.host);
  for (auto& [k, v] : req.header.Items()) {
    if (!transportOwned(k)) msg.insert(k, v);
  }
  bool want_gzip = !opts_.disable_compression && !req.header.Has("Accept-Encoding") &&
                   !req.header.Has("Range") && req.method != "HEAD";
  if (want_gzip) msg.set(bhttp::field::accept_encoding, "gzip");
  if (opts_.disable_keep_alives) msg.set(bhttp::field::connection, "close");
  msg.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.prepare_payload();
  }

  // Two passes at most. The server may have closed a pooled connection while it lay idle, which
  // shows only on use, so its first failure can lead to another try. A failure on a new connection
  // is reported.
  for (int attempt = 0;; attempt++) {
    // A connection dialled for us (offered HTTP/2, answered HTTP/1.1) is new.
    ConnPtr conn = std::move(fresh);
    bool reused = false;
    if (!conn && !opts_.disable_keep_alives) {
      conn = pool_->Get(key);
      reused = conn != nullptr;
    }
    if (!conn) {
      ASSIGN_OR_RETURN(conn, dialConn(req, false));
    }
    bool may_retry = reused && attempt == 0;
    ConnStream stream(*conn);

    // Write the request under the caller's context.
    {
      ContextWatch w(req.ctx, *conn);
      beast::error_code ec;
      bhttp::write(stream, msg, ec);
      if (ec) {
        base::Error err = w.Explain(stream.TakeError());
        conn->Close();
        if (may_retry && !w.Fired()) continue;
        return base::Fail(err ? err : base::Errorf("http: write request: {}", ec.message()));
      }
    }

    // Read the headers under the header limit as well.
    auto buf = std::make_unique<beast::flat_buffer>();
    auto parser = std::make_unique<Parser>();
    {
      base::Context hctx = req.ctx;
      base::CancelFunc hcancel;
      if (opts_.response_header_timeout > base::Duration::zero()) {
        std::tie(hctx, hcancel) =
            base::WithTimeout(req.ctx, opts_.response_header_timeout, *opts_.clock);
      }
      base::ScopedCancel hguard(hcancel);
      ContextWatch w(hctx, *conn);
      beast::error_code ec;
      // One pass for each response head. A parser serves one message and starts with default
      // settings, so the limits and the HEAD flag are set inside the loop. buf is kept, because it
      // may already hold the start of the real answer. A 101 ends the loop like a final status.
      for (;;) {
        parser->body_limit(
            std::numeric_limits<std::uint64_t>::max());  // boost::none misbehaves in 1.74
        parser->header_limit(1 << 20);
        // A HEAD answer can name a length and send no body; without this the parser would wait for
        // one.
        if (req.method == "HEAD") parser->skip(true);
        bhttp::read_header(stream, *buf, *parser, ec);
        if (ec) break;
        int st = parser->get().result_int();
        if (st < 100 || st >= 200 || st == 101) break;
        parser = std::make_unique<Parser>();  // an interim 1xx: the real answer follows
      }
      if (ec) {
        base::Error err = stream.TakeError();
        // True when the connection ended with no byte of an answer in the buffer, the usual sign
        // that the server closed a reused connection as the request went out.
        bool nothing = buf->size() == 0 &&
                       (ec == asio::error::eof || ec == bhttp::error::end_of_stream || err);
        conn->Close();
        if (w.Fired()) {
          if (!req.ctx.Done()) return base::Fail(ErrResponseHeaderTimeout);
          return base::Fail(req.ctx.Err());
        }
        if (may_retry && nothing && idempotent(req.method)) continue;
        if (err) return base::Fail(err);
        if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
          return base::Fail(base::Errorf("http: server closed the connection before answering"));
        }
        return base::Fail(base::Errorf("http: malformed response: {}", ec.message()));
      }
      // The limit can pass just as the last header byte arrives, so the connection is given up
      // although the headers were read.
      if (w.Stop()) {
        conn->Close();
        if (!req.ctx.Done()) return base::Fail(ErrResponseHeaderTimeout);
        return base::Fail(req.ctx.Err());
      }
    }

    auto& h = parser->get();
    Response resp;
    resp.status = h.result_int();
    resp.reason = std::string(h.reason());
    resp.url = req.url;
    for (auto& f : h) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser->content_length()) resp.content_length = static_cast<int64_t>(*cl);
    if (noBodyStatus(resp.status)) resp.content_length = 0;
    bool reuse = !opts_.disable_keep_alives && h.keep_alive();
    if (req.method == "HEAD") resp.content_length = -1;

    BodyPtr body;
    if (parser->is_done()) {
      // No body (HEAD, 204, 304, an empty length): the connection is free now.
      if (reuse && buf->size() == 0) {
        conn->SetDeadline(base::Time{});
        pool_->Put(key, std::move(conn));
      } else {
        conn->Close();
      }
      body = StringBody("");
      if (req.method == "HEAD" && h.has_content_length()) resp.content_length = -1;
    } else {
      // Follows the caller's context and not hctx, so the header limit does not cut off a long
      // body.
      auto watch = std::make_unique<ContextWatch>(req.ctx, *conn);
      body = std::make_unique<ConnBody>(pool_, key, std::move(conn), std::move(buf),
                                        std::move(parser), std::move(watch), reuse);
    }
    if (want_gzip && resp.header.Get("Content-Encoding") == "gzip") {
      resp.header.Del("Content-Encoding");
      resp.header.Del("Content-Length");
      resp.content_length = -1;
      resp.uncompressed = true;
      body = std::make_unique<GzipBody>(std::move(body));
    }
    if (req.response_body_limit > 0) {
      body = std::make_unique<LimitBody>(std::move(body), req.response_body_limit);
    }
    resp.body = std::move(body);
    return resp;
  }
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.transport) opts_.transport = std::make_shared<Transport>();
  if (!opts_.clock) opts_.clock = &base::RealClock();
}

namespace {

base::Status defaultRedirectPolicy(const Request&, const std::vector<Request>& via) {
  // via holds the requests already sent. After the first request and nine redirects it has 10
  // entries, so the tenth redirect is refused.
  if (via.size() >= 10) return base::Fail(base::Errorf("stopped after 10 redirects"));
  return base::Ok();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One timeout covers all hops and the reading of the last body. req is taken by value because it
// becomes the next hop's request, while errors keep the method and URL of the first one, with the
// cause wrapped inside.
base::Result<Response> Client::Do(Request req) {
  const std::string what = fmt::format("{} \"{}\"", req.method, req.url.String());
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("{}", what).Wrap(e)); };
  base::CancelFunc cancel;
  if (opts_.timeout > base::Duration::zero()) {
    std::tie(req.ctx, cancel) = base::WithTimeout(req.ctx, opts_.timeout, *opts_.clock);
  }
  // Cancels on error returns. A returned response takes the cancel into its CancelBody and leaves
  // null here, as cancelling now would stop the caller from reading the body.
  base::ScopedCancel guard_on_error([&] {
    if (cancel) cancel();
  });
  std::vector<Request> via;
  for (;;) {
    auto resp = opts_.transport->RoundTrip(req);
    if (!resp) return fail(resp.error());
    std::string loc = resp->header.Get("Location");
    if (!isRedirect(resp->status) || loc.empty()) {
      if (cancel)
        resp->body =
            std::make_unique<CancelBody>(std::move(resp->body), std::exchange(cancel, nullptr));
      return resp;
    }
    auto target = req.url.Resolve(loc);
    if (!target) {
      resp->body->Close();
      return fail(base::Errorf("failed to follow redirect").Wrap(target.error()));
    }
    Request next = req;
    next.url = *target;
    if (next.url.host != req.url.host) {
      next.host.clear();
      next.header.Del("Authorization");
      next.header.Del("Cookie");
    }
    // A POST that gets a 302 becomes a GET without a body, while HEAD stays HEAD. 307 and 308 skip
    // this and repeat method and body.
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (req.method != "GET" && req.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.header.Del("Content-Type");
    }
    via.push_back(req);
    // The policy sees the request about to go out and those already sent, oldest first.
    // ErrUseLastResponse is no failure: the redirect itself is returned with its body still open.
    auto policy =
        opts_.check_redirect ? opts_.check_redirect(next, via) : defaultRedirectPolicy(next, via);
    if (!policy) {
      if (base::Is(policy.error(), ErrUseLastResponse)) {
        if (cancel)
          resp->body =
              std::make_unique<CancelBody>(std::move(resp->body), std::exchange(cancel, nullptr));
        return resp;
      }
      resp->body->Close();
      return fail(policy.error());
    }
    // Drain a short redirect body so the connection is reused.
    (void)ReadAll(*resp->body, 4 << 10);
    // A body longer than 4 KiB has not been read to its end, so over HTTP/1.1 this drops the
    // connection and the next hop uses another.
    resp->body->Close();
    req = std::move(next);
  }
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url) {
  ASSIGN_OR_RETURN(Request r, Request::New(ctx, "GET", url));
  return Do(std::move(r));
}

base::Result<Response> Client::Post(const base::Context& ctx, std::string_view url,
                                    std::string_view content_type, std::string body) {
  ASSIGN_OR_RETURN(Request r, Request::New(ctx, "POST", url, std::move(body)));
  r.header.Set("Content-Type", content_type);
  return Do(std::move(r));
}

}  // namespace netio
