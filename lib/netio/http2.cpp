/*
 * Runs HTTP/2 sessions, client or server, over one Conn, with nghttp2 turning bytes into callbacks
 * and queued frames into bytes. A reader thread feeds it what arrives, and the callbacks update
 * the stream states; a writer thread drains what it wants to send. One mutex per session guards
 * nghttp2 and the states. Stream calls queue work under that mutex, wake the writer with
 * signalWrite, and wait on cv until a callback, a deadline or a cancelled context lets them go on.
 * The first error given to failLocked ends the session and wakes every waiter.
 */
#include "lib/netio/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/text.h"

namespace netio {

const base::Error ErrH2Refused = base::Error::New("http2: the server refused the stream");
const base::Error ErrH2Unusable = base::Error::New("http2: the connection takes no new streams");

// The table is indexed by the protocol's error code, so its order matters: 8 gives "CANCEL". Codes
// past the end print in hex, 14 as "0xe".
std::string H2ErrorName(uint32_t code) {
  static constexpr const char* names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR",   "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",    "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return names[code];
  return fmt::format("{:#x}", code);
}

namespace {

// A byte queue that is appended at the back and taken from the front.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(std::span<const uint8_t> b) {
    // Taken bytes are erased only once they fill about half the buffer, so an erase moves roughly
    // no more than it drops. With 60 of 100 bytes taken, 40 are shifted to the front.
    if (head_ > 0 && head_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  size_t take(uint8_t* out, size_t n) {
    n = std::min(n, size());
    std::copy_n(buf_.data() + head_, n, out);
    head_ += n;
    // A drained buffer is reset here at no cost, which spares the next append the erase.
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    return n;
  }
  void clear() {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

// Only a is folded; b must be lowercase already.
bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Fields that belong to one HTTP/1.1 hop and are forbidden in HTTP/2.
bool connectionSpecific(std::string_view name) {
  // "host" is listed because HTTP/2 carries it as ":authority"; Open reads it for that purpose
  // before the field is skipped.
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
    if (lowerEq(name, n)) return true;
  return false;
}

}  // namespace

// Shared by the H2Stream handle and the session's map, and guarded by the session's mu. It
// outlives its map entry: after nghttp2 closes the stream, the handle can still read what rbuf
// holds.
struct H2Stream::State {
  int32_t id = -1;
  // Receiving.
  H2Head head;
  // Set once the final head is complete. Fields that arrive afterwards are stored as trailers.
  bool head_ready = false;
  Header trailers;
  // Running size of the received fields. It is cleared after an interim answer but not after the
  // final head, so trailers count against the same limit.
  size_t header_bytes = 0;
  ByteQueue rbuf;
  size_t unconsumed = 0;  // received and not yet handed to the window
  bool recv_eof = false;
  // Sending.
  ByteQueue sbuf;
  // True when nghttp2 pulls a body through readBody; without it Write has nowhere to put data.
  bool has_provider = false;
  // Set when readBody had nothing to give. nghttp2 then leaves the stream's body alone until
  // nghttp2_session_resume_data is called, so whoever adds data or ends the body must check this.
  bool deferred = false;
  bool write_closed = false;
  // Set when readBody hands over the end of the body, which comes later than write_closed while
  // sbuf still holds bytes.
  bool eof_sent = false;
  bool trailers_set = false;
  Header trailers_out;
  bool responded = false;
  // Ending.
  // Client: the request's HEADERS went out. A reset asked for before then
  // waits for them (reset_pending), since RST_STREAM on a stream the peer
  // has not seen yet is a connection error there, and nghttp2 may queue it
  // ahead of the HEADERS.
  bool headers_sent = false;
  // Zero means no reset is waiting; the first code asked for is kept.
  uint32_t reset_pending = 0;
  bool closed = false;  // nghttp2 closed the stream
  base::Error err;      // why it failed, when it did
  // The handle was closed. Data that still arrives is no longer stored, and its window is given
  // back at once.
  bool released = false;
  bool watch_fired = false;
  base::Context watch_ctx;
  base::Time read_deadline{};
  base::Time write_deadline{};
};

using StatePtr = std::shared_ptr<H2Stream::State>;

struct H2Session::Impl {
  std::mutex mu;               // guards everything below and every call into ng
  std::condition_variable cv;  // stream state changed
  std::condition_variable wcv;  // the writing task has work
  nghttp2_session* ng = nullptr;
  ConnPtr conn;
  H2Options opts;
  base::Clock* clock = nullptr;
  bool server = false;
  StreamHandler handler;
  // Weak, so that the session's own timers and reader do not keep it alive.
  std::weak_ptr<H2Session> self;
  std::map<int32_t, StatePtr> streams;
  std::vector<StatePtr> accepted;  // server: new requests to hand out after a read
  size_t release_connection = 0;   // window bytes of streams that closed unread
  bool settings_seen = false;
  bool goaway_recv = false;
  bool goaway_sent = false;
  bool ended = false;
  base::Error err;
  std::string fault;       // why we sent a GOAWAY with an error
  std::string last_error;  // nghttp2's last complaint about the peer's bytes
  base::Error bad_data;    // the peer's bytes failed to parse: the writer's last words
  bool want_write = true;
  uint64_t ping_acks = 0;
  bool ping_pending = false;
  base::Time ping_sent{};
  base::Time last_recv{};
  base::Time idle_since{};
  std::shared_ptr<base::Timer> settings_timer;
  std::shared_ptr<base::Timer> ping_timer;
  std::thread reader;
  std::thread writer;

  // Both threads hold a shared_ptr to Impl while they run, so ng is freed only after their loops
  // have returned.
  ~Impl() {
    if (ng) nghttp2_session_del(ng);
  }

  StatePtr find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Call with mu held. The flag matters as much as the notify: the writer may be busy in
  // conn->Write and not waiting, and it then finds want_write set when it comes back.
  void signalWrite() {
    want_write = true;
    wcv.notify_one();
  }

  // Ends the session; mu held.
  void failLocked(base::Error e) {
    // The first cause wins. A Close that follows a lost connection, or the read error that Close
    // itself provokes, does not replace the stored error.
    if (ended) return;
    ended = true;
    err = std::move(e);
    for (auto& [id, st] : streams) {
      // A stream whose two directions are both complete is spared the error, since its exchange
      // succeeded.
      if (!st->err && !(st->recv_eof && st->eof_sent)) st->err = err;
    }
    if (settings_timer) settings_timer->Stop();
    if (ping_timer) ping_timer->Stop();
    (void)conn->Close();
    // Closing the connection wakes a thread blocked in its Read or Write; these calls wake
    // everyone waiting on the session itself.
    cv.notify_all();
    wcv.notify_all();
  }

  // The stream's own error comes before the session's, as it is the more specific one.
  base::Error streamError(const H2Stream::State& st) const {
    if (st.err) return st.err;
    if (ended) return err;
    return base::Error();
  }

  // A chain of one-shot timers: each tick decides what is due and arms the next. With idle_ping at
  // 30 s and the last bytes received 12 s ago, the next tick comes in 18 s; at 30 s or more a PING
  // goes out and the tick after that checks for its answer.
  void pingTick() {  // mu held
    if (ended) return;
    base::Time now = clock->Now();
    auto arm = [&](base::Duration d) {
      std::weak_ptr<H2Session> w = self;
      ping_timer = clock->AfterFunc(d, [w] {
        // The lock is declared after s and so is released first. That order is needed: dropping s
        // may destroy the session, whose destructor takes mu.
        if (auto s = w.lock()) {
          std::lock_guard lk(s->impl().mu);
          s->impl().pingTick();
        }
      });
    };
    // The wait is measured from ping_sent, and a tick that comes early sleeps for the remainder.
    // An acknowledgement of any PING, including one sent by Ping, clears ping_pending.
    if (ping_pending) {
      if (now - ping_sent >= opts.ping_timeout) {
        failLocked(base::Errorf("http2: no answer to PING within {}", base::FormatDuration(opts.ping_timeout)));
        return;
      }
      arm(ping_sent + opts.ping_timeout - now);
      return;
    }
    if (streams.empty() && !opts.ping_without_streams) {
      arm(opts.idle_ping);
      return;
    }
    base::Duration idle = now - last_recv;
    if (idle >= opts.idle_ping) {
      nghttp2_submit_ping(ng, NGHTTP2_FLAG_NONE, nullptr);
      ping_pending = true;
      ping_sent = now;
      signalWrite();
      arm(opts.ping_timeout);
    } else {
      arm(opts.idle_ping - idle);
    }
  }

  // Resets a stream now, or once its request has gone out; mu held.
  void resetLocked(H2Stream::State& st, uint32_t code) {
    if (st.closed || ended || st.id <= 0) return;
    // Only a client has to wait: a server's stream exists because the peer's HEADERS arrived.
    if (!server && !st.headers_sent) {
      if (!st.reset_pending) st.reset_pending = code;
      return;
    }
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, code);
    signalWrite();
  }

  // Callbacks, all called with mu held.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    // A server creates the state when a request's header block begins. Trailers come under another
    // category and so do not replace it, and a client registers its streams in Open.
    auto* im = static_cast<Impl*>(ud);
    if (im->server && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<H2Stream::State>();
      st->id = f->hd.stream_id;
      im->streams[st->id] = st;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    StatePtr st = im->find(f->hd.stream_id);
    if (!st) return 0;
    // Each field costs 32 bytes on top of its name and value, the way HTTP/2 counts a header list:
    // ":method" with "GET" adds 7 + 3 + 32 = 42.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > im->opts.max_header_list_size) {
      if (!st->err)
        st->err = base::Errorf("http2: the header block is over the limit of {} bytes",
                               im->opts.max_header_list_size);
      // This code makes nghttp2 reset the one stream and carry on with the connection. The error
      // stored just before survives, because onStreamClose fills err only when it is empty.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (st->head_ready) {
      st->trailers.Add(n, v);
      return 0;
    }
    H2Head& h = st->head;
    if (n == ":status") {
      h.status = 0;
      // Builds the number digit by digit: "204" goes 2, 20, 204.
      for (char c : v) h.status = h.status * 10 + (c - '0');
    } else if (n == ":method") {
      h.method = v;
    } else if (n == ":scheme") {
      h.scheme = v;
    } else if (n == ":authority") {
      h.authority = v;
    } else if (n == ":path") {
      h.path = v;
    } else if (!n.starts_with(":")) {
      h.header.Add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    switch (f->hd.type) {
      case NGHTTP2_HEADERS: {
        StatePtr st = im->find(f->hd.stream_id);
        if (!st) break;
        if (!st->head_ready) {
          if (!im->server && st->head.status >= 100 && st->head.status < 200) {
            st->head = H2Head{};  // interim answer: the real one follows
            st->header_bytes = 0;
          } else {
            st->head_ready = true;
            // Only queued here, because mu is held; readLoop calls the handler after releasing it.
            if (im->server) im->accepted.push_back(st);
          }
        }
        // The flag on HEADERS means either a message without a body or trailers that end one.
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->recv_eof = true;
        im->cv.notify_all();
        break;
      }
      case NGHTTP2_DATA:
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (StatePtr st = im->find(f->hd.stream_id)) {
            st->recv_eof = true;
            im->cv.notify_all();
          }
        }
        break;
      case NGHTTP2_SETTINGS:
        // Only the peer's own SETTINGS count. An acknowledgement of ours does not stop the timer.
        if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) {
          im->settings_seen = true;
          if (im->settings_timer) im->settings_timer->Stop();
          im->cv.notify_all();
        }
        break;
      case NGHTTP2_PING:
        if (f->hd.flags & NGHTTP2_FLAG_ACK) {
          im->ping_acks++;
          im->ping_pending = false;
          im->cv.notify_all();
        }
        break;
      case NGHTTP2_GOAWAY:
        im->goaway_recv = true;
        im->cv.notify_all();
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud) {
    auto* im = static_cast<Impl*>(ud);
    StatePtr st = im->find(id);
    if (!st || st->released) {
      // Nobody will read it: give the window back at once.
      im->release_connection += len;
      // Only the stream's share is returned here; the connection's share is added up and returned
      // by readLoop once nghttp2 has processed the whole read.
      if (st) nghttp2_session_consume_stream(im->ng, id, len);
      return 0;
    }
    st->rbuf.append(std::span(data, len));
    // The window stays used until Read takes these bytes, so a slow reader holds the peer back
    // instead of letting rbuf grow without bound.
    st->unconsumed += len;
    im->cv.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    auto it = im->streams.find(id);
    if (it == im->streams.end()) return 0;
    StatePtr st = it->second;
    im->streams.erase(it);
    st->closed = true;
    // All streams share the connection window, so bytes left unread here must be credited or the
    // other streams would slowly run out of it. The bytes themselves stay in rbuf, and Read skips
    // the credit once closed is set.
    im->release_connection += st->unconsumed;
    st->unconsumed = 0;
    if (!st->err) {
      // A refused stream gets its own sentinel because the protocol promises that the request was
      // not processed, which lets a caller decide to try it again.
      if (code == NGHTTP2_REFUSED_STREAM) {
        st->err = ErrH2Refused;
      } else if (code != NGHTTP2_NO_ERROR || !st->recv_eof) {
        if (!(code == NGHTTP2_NO_ERROR && st->recv_eof))
          st->err = base::Errorf("http2: the peer reset the stream ({})", H2ErrorName(code));
      }
    }
    if (im->streams.empty()) im->idle_since = im->clock->Now();
    im->cv.notify_all();
    return 0;
  }

  static ssize_t readBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    // A plain pointer, valid because the session's map holds the state until onStreamClose.
    auto* st = static_cast<H2Stream::State*>(src->ptr);
    size_t n = st->sbuf.take(buf, length);
    if (n > 0) im->cv.notify_all();  // room for the writer
    // The last bytes and the end can go together: n may be above zero here, and the flag then
    // marks the same DATA frame as final.
    if (st->sbuf.empty() && st->write_closed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->eof_sent = true;
      if (st->trailers_set) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // Holds the lowercased names HTTP/2 requires. nva points into these strings, so kept must
        // be complete before nva is built and must live until the submit call has copied them. The
        // trailers then end the stream, which is why the DATA frame was told not to.
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto& [k, v] : st->trailers_out.Items()) kept.emplace_back(base::ToLowerASCII(k), v);
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : kept)
          nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(),
                         NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_trailer(ng, id, nva.data(), nva.size());
      }
      return static_cast<ssize_t>(n);
    }
    // Nothing is queued but the body is still open. Write or CloseWrite resumes the stream.
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  base::Status init(bool as_server) {
    server = as_server;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_callbacks_set_error_callback2(cb, onError);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Windows are credited by hand as data is consumed. With automatic updates the peer would get
    // its window back on arrival, whether or not anyone reads.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    // Field values with blanks around them are taken as they are (and
    // trimmed by whoever reads them), as Go's peers and HTTP/1.1 take them.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    int rv = as_server ? nghttp2_session_server_new2(&ng, cb, this, opt)
                       : nghttp2_session_client_new2(&ng, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return base::Fail(base::Errorf("http2: {}", nghttp2_strerror(rv)));
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts.max_header_list_size},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams},
    };
    if (as_server) iv.erase(iv.begin());  // ENABLE_PUSH is the client's to send
    // Queued before anything else, since SETTINGS must be the first frame each side sends.
    rv = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // SETTINGS changes only the windows of streams. The connection's window is stream 0 here and
    // has to be raised separately.
    if (rv == 0)
      rv = nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<int32_t>(opts.connection_window));
    if (rv != 0) return base::Fail(base::Errorf("http2: {}", nghttp2_strerror(rv)));
    last_recv = idle_since = clock->Now();
    return base::Ok();
  }

  void readLoop() {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      // Read without mu, so that streams and the writer go on while this blocks. failLocked closes
      // the connection, which ends the wait.
      auto n = conn->Read(buf);
      std::vector<StatePtr> fresh;
      {
        std::lock_guard lk(mu);
        // Checked before n, so that a read failing because the session was closed is not reported
        // as a lost connection.
        if (ended) break;
        if (!n) {
          failLocked(base::Errorf("http2: connection lost").Wrap(n.error()));
          break;
        }
        if (*n == 0) {
          failLocked(base::Errorf("http2: the peer closed the connection"));
          break;
        }
        last_recv = clock->Now();
        // Runs the receive callbacks inside this call, which is why they can rely on mu being
        // held.
        ssize_t rv = nghttp2_session_mem_recv(ng, buf.data(), *n);
        if (release_connection > 0) {
          nghttp2_session_consume_connection(ng, release_connection);
          release_connection = 0;
        }
        if (rv < 0) {
          // A GOAWAY naming the fault may be queued: the writing task sends
          // it on a best effort, after whatever frame it is in the middle
          // of, and then ends the session. The deadline bounds both writes.
          bad_data = base::Errorf("http2: bad data from the peer: {}",
                                  nghttp2_strerror(static_cast<int>(rv)));
          (void)conn->SetWriteDeadline(clock->Now() + std::chrono::seconds(1));
          signalWrite();
          break;
        }
        fresh.swap(accepted);
        // The bytes just handled may have queued replies, such as acknowledgements or window
        // updates.
        signalWrite();
      }
      if (!fresh.empty()) {
        auto s = self.lock();
        for (auto& st : fresh) {
          if (!s || !handler) break;
          H2Head h = st->head;
          // Called with mu released, so the handler may use the stream at once. It runs on the
          // reader thread, so while it blocks, no stream of this session receives anything.
          handler(std::make_unique<H2Stream>(s, st), std::move(h));
        }
      }
    }
  }

  // Neither side has anything more to say (after a GOAWAY); mu held.
  bool finished() { return !nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng); }

  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* ud) {
    static_cast<Impl*>(ud)->last_error.assign(msg, len);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS && !im->server) {
      auto it = im->streams.find(f->hd.stream_id);
      if (it != im->streams.end() && !it->second->headers_sent) {
        it->second->headers_sent = true;
        if (uint32_t code = it->second->reset_pending)
          nghttp2_submit_rst_stream(im->ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, code);
      }
    }
    // nghttp2 queues a GOAWAY by itself when the peer breaks the protocol. The reason of the first
    // one is kept, in nghttp2's words if it gave any, for writeLoop to report at the end.
    if (f->hd.type == NGHTTP2_GOAWAY && f->goaway.error_code != NGHTTP2_NO_ERROR &&
        im->fault.empty())
      im->fault = im->last_error.empty() ? H2ErrorName(f->goaway.error_code) : im->last_error;
    return 0;
  }

  void writeLoop() {
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(mu);
        wcv.wait(lk, [&] { return want_write || ended || finished(); });
        if (ended) break;
        if (bad_data) {
          std::string last;
          const uint8_t* p;
          for (ssize_t k; (k = nghttp2_session_mem_send(ng, &p)) > 0;)
            last.append(reinterpret_cast<const char*>(p), static_cast<size_t>(k));
          if (!last.empty()) {
            // mu is not held across the write, which the reader's one-second deadline bounds. If
            // the session ends meanwhile, the failLocked below does nothing.
            lk.unlock();
            (void)conn->Write(last);
            lk.lock();
          }
          failLocked(bad_data);
          return;
        }
        // Cleared before the queue is drained, so a signal that comes during the later unlocked
        // write sets it again and is not lost.
        want_write = false;
        out.clear();
        const uint8_t* p;
        for (;;) {
          ssize_t k = nghttp2_session_mem_send(ng, &p);
          if (k < 0) {
            failLocked(base::Errorf("http2: {}", nghttp2_strerror(static_cast<int>(k))));
            return;
          }
          if (k == 0) break;
          // Copied because nghttp2's pointer is good only until the next call; it also joins small
          // frames into one write.
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(k));
          // Stops collecting at 1 MiB (1,048,576 bytes) to bound the buffer, and leaves want_write
          // set so the next round takes the rest.
          if (out.size() >= (1 << 20)) {
            want_write = true;
            break;
          }
        }
        // Ending waits for an empty round, so the GOAWAY and any frames before it have already
        // been written.
        if (out.empty() && finished()) {
          if (!fault.empty()) {
            failLocked(base::Errorf("http2: bad data from the peer: {}", fault));
          } else {
            failLocked(goaway_recv || goaway_sent ? ErrH2Unusable
                                                  : base::Errorf("http2: the session ended"));
          }
          return;
        }
      }
      if (!out.empty()) {
        auto w = conn->Write(out);
        if (!w) {
          std::lock_guard lk(mu);
          // The short deadline set after bad data can itself make this write fail, so the parse
          // error is reported in preference.
          failLocked(bad_data ? bad_data : base::Errorf("http2: connection lost").Wrap(w.error()));
          return;
        }
      }
    }
  }
};

namespace {

base::Result<std::shared_ptr<H2Session>> start(std::shared_ptr<H2Session> s,
                                               H2Session::Impl& im, ConnPtr conn, H2Options opts,
                                               bool server) {
  im.conn = std::move(conn);
  im.opts = opts;
  im.clock = opts.clock ? opts.clock : &base::RealClock();
  im.self = s;
  if (auto st = im.init(server); !st) {
    (void)im.conn->Close();
    return base::Fail(st.error());
  }
  {
    // The timers are stored under mu because their callbacks take it, so even one that fires at
    // once sees the fields set.
    std::lock_guard lk(im.mu);
    std::weak_ptr<H2Session> w = s;
    if (opts.settings_timeout > base::Duration::zero()) {
      im.settings_timer = im.clock->AfterFunc(opts.settings_timeout, [w, t = opts.settings_timeout] {
        if (auto s = w.lock()) {
          std::lock_guard lk(s->impl().mu);
          if (!s->impl().settings_seen)
            s->impl().failLocked(base::Errorf("http2: the peer sent no SETTINGS within {}",
                                              base::FormatDuration(t)));
        }
      });
    }
    if (opts.idle_ping > base::Duration::zero()) im.pingTick();
  }
  // The threads own Impl and not the session. A shared_ptr to H2Session here would keep its
  // destructor from running, and that destructor is what stops them.
  std::shared_ptr<H2Session::Impl> keep = s->implPtr();
  im.reader = std::thread([keep] { keep->readLoop(); });
  im.writer = std::thread([keep] { keep->writeLoop(); });
  return s;
}

}  // namespace

base::Result<std::shared_ptr<H2Session>> H2Session::Client(ConnPtr conn, H2Options opts) {
  std::shared_ptr<H2Session> s(new H2Session());
  s->impl_ = std::make_shared<Impl>();
  return start(s, *s->impl_, std::move(conn), opts, false);
}

base::Result<std::shared_ptr<H2Session>> H2Session::Server(ConnPtr conn, StreamHandler handler,
                                                           H2Options opts) {
  std::shared_ptr<H2Session> s(new H2Session());
  s->impl_ = std::make_shared<Impl>();
  s->impl_->handler = std::move(handler);
  return start(s, *s->impl_, std::move(conn), opts, true);
}

H2Session::~H2Session() {
  if (!impl_) return;
  // Must come before the joins: it closes the connection and wakes both threads.
  Close();
  for (std::thread* t : {&impl_->reader, &impl_->writer}) {
    if (!t->joinable()) continue;
    // The last owner may be one of the session's own tasks.
    if (t->get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Its own reference to Impl keeps the state alive until the
      // loop returns.
      t->detach();
    } else {
      t->join();
    }
  }
}

void H2Session::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->failLocked(ErrClosed);
}

void H2Session::Shutdown() {
  std::lock_guard lk(impl_->mu);
  auto& im = *impl_;
  if (im.ended || im.goaway_sent) return;
  // No stream can be opened from here on, while those already open go on. The writer ends the
  // session once nghttp2 has nothing left to read or write.
  im.goaway_sent = true;
  nghttp2_submit_goaway(im.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(im.ng),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  im.signalWrite();
}

base::Error H2Session::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->ended; });
  return impl_->err;
}

bool H2Session::Ended() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ended;
}

// The answer holds only for the moment it is given, so Open may still fail with ErrH2Unusable
// after a true.
bool H2Session::CanTakeNewStream() const {
  std::lock_guard lk(impl_->mu);
  auto& im = *impl_;
  if (im.ended || im.goaway_recv || im.goaway_sent) return false;
  uint32_t max = nghttp2_session_get_remote_settings(im.ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (im.streams.size() >= max) return false;
  // Stream ids have 31 bits. A client's are odd, so 2147483645 is the last one this allows and
  // 2147483647 is left unused.
  return nghttp2_session_get_next_stream_id(im.ng) < (1u << 31) - 2;
}

size_t H2Session::ActiveStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

base::Time H2Session::IdleSince() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle_since;
}

base::Status H2Session::Ping(const base::Context& ctx) {
  auto& im = *impl_;
  // The hook takes mu before notifying, so the wake cannot fall between a waiter's check of ctx
  // and its sleep.
  uint64_t id = ctx.OnDone([&im] {
    std::lock_guard lk(im.mu);
    im.cv.notify_all();
  });
  base::Status out = base::Ok();
  {
    std::unique_lock lk(im.mu);
    if (im.ended) {
      out = base::Fail(im.err);
    } else {
      // A count rather than a flag, so several callers can wait at once, each for an answer later
      // than its own snapshot. An answer is checked for before the session's end, so a PING
      // answered just in time still succeeds.
      uint64_t before = im.ping_acks;
      nghttp2_submit_ping(im.ng, NGHTTP2_FLAG_NONE, nullptr);
      im.signalWrite();
      im.cv.wait(lk, [&] { return im.ping_acks > before || im.ended || ctx.Done(); });
      if (im.ping_acks > before) {
        out = base::Ok();
      } else if (im.ended) {
        out = base::Fail(im.err);
      } else {
        out = base::Fail(ctx.Err());
      }
    }
  }
  // Called with mu released: removal waits for a hook that is already running, and that hook needs
  // mu. It also has to happen before returning, as the hook refers to im.
  ctx.RemoveOnDone(id);
  return out;
}

base::Result<H2StreamPtr> H2Session::Open(const H2Head& head, bool end_stream) {
  auto& im = *impl_;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string authority = head.authority;
  if (authority.empty()) authority = head.header.Get("Host");
  // The names starting with a colon go first, as HTTP/2 requires them ahead of ordinary fields.
  fields.emplace_back(":method", head.method.empty() ? "GET" : head.method);
  fields.emplace_back(":scheme", head.scheme.empty() ? "https" : head.scheme);
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", head.path.empty() ? "/" : head.path);
  for (auto& [k, v] : head.header.Items()) {
    if (connectionSpecific(k)) continue;
    // "trailers" is the only value HTTP/2 permits for te.
    if (lowerEq(k, "te") && v != "trailers") continue;
    fields.emplace_back(base::ToLowerASCII(k), v);
  }
  // nva points into the strings of fields, so fields must not change from here until nghttp2 has
  // copied them in the submit call.
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});

  auto st = std::make_shared<H2Stream::State>();
  std::lock_guard lk(im.mu);
  if (im.ended) return base::Fail(ErrH2Unusable.Wrap(im.err));
  if (im.goaway_recv || im.goaway_sent) return base::Fail(ErrH2Unusable);
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = Impl::readBody;
  st->has_provider = !end_stream;
  // Without a body the sending side counts as finished from the start, so Close cuts the stream
  // off only if the response is incomplete.
  st->write_closed = end_stream;
  st->eof_sent = end_stream;
  int32_t id = nghttp2_submit_request(im.ng, nullptr, nva.data(), nva.size(),
                                      end_stream ? nullptr : &prd, nullptr);
  if (id < 0) {
    // The ids of this connection are used up; the sentinel tells the caller that a new connection
    // is needed.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) return base::Fail(ErrH2Unusable);
    return base::Fail(base::Errorf("http2: {}", nghttp2_strerror(id)));
  }
  st->id = id;
  // Registered before mu is released, so the callbacks can find the stream when the answer
  // arrives. The request itself is only queued until the writer runs.
  im.streams[id] = st;
  im.signalWrite();
  return std::make_unique<H2Stream>(shared_from_this(), st);
}

// ---- H2Stream ----

H2Stream::H2Stream(std::shared_ptr<H2Session> s, std::shared_ptr<State> st)
    : s_(std::move(s)), st_(std::move(st)) {}

H2Stream::~H2Stream() { (void)Close(); }

int32_t H2Stream::id() const { return st_->id; }

void H2Stream::Watch(const base::Context& ctx) {
  // A stream follows one context at a time. The old hook is removed before mu is taken, since
  // removal may wait for a hook that needs mu.
  if (watch_id_) watched_.RemoveOnDone(std::exchange(watch_id_, 0));
  watched_ = ctx;
  auto* im = &s_->impl();
  std::weak_ptr<State> w = st_;
  auto keep = s_;
  {
    std::lock_guard lk(im->mu);
    st_->watch_fired = false;
    st_->watch_ctx = ctx;
  }
  // The hook holds the session, which keeps im valid, but only a weak reference to the stream's
  // state, so it does nothing once that is gone.
  watch_id_ = ctx.OnDone([im, w, keep] {
    auto st = w.lock();
    if (!st) return;
    std::lock_guard lk(im->mu);
    // Once both bodies are complete there is nothing left to cancel.
    if (st->recv_eof && st->write_closed) return;
    st->watch_fired = true;
    im->resetLocked(*st, NGHTTP2_CANCEL);
    im->cv.notify_all();
  });
}

namespace {

// The error that stops a blocked read or write now, if any; mu held.
base::Error blocker(H2Stream::State& st, base::Time deadline) {
  if (st.released) return ErrClosed;
  if (st.watch_fired) {
    base::Error e = st.watch_ctx.Err();
    return e ? e : base::ErrCanceled;
  }
  // A zero deadline means none is set.
  if (deadline != base::Time{} && std::chrono::system_clock::now() >= deadline) return ErrTimeout;
  return base::Error();
}

// May return early or without cause; callers loop and check everything again, and an expired
// deadline is then turned into ErrTimeout by blocker.
void waitFor(H2Session::Impl& im, std::unique_lock<std::mutex>& lk, base::Time deadline) {
  if (deadline == base::Time{}) {
    im.cv.wait(lk);
  } else {
    im.cv.wait_until(lk, deadline);
  }
}

}  // namespace

base::Result<H2Head> H2Stream::AwaitResponse(const base::Context& ctx) {
  auto& im = s_->impl();
  uint64_t id = ctx.OnDone([&im] {
    std::lock_guard lk(im.mu);
    im.cv.notify_all();
  });
  base::Result<H2Head> out = base::Fail(ErrClosed);
  {
    std::unique_lock lk(im.mu);
    for (;;) {
      State& st = *st_;
      // Checked first, so a head that has arrived is returned even if the stream or session failed
      // since.
      if (st.head_ready) {
        out = st.head;
        break;
      }
      if (base::Error e = im.streamError(st)) {
        out = base::Fail(e);
        break;
      }
      if (st.closed) {
        out = base::Fail(base::Errorf("http2: the stream ended without a response"));
        break;
      }
      if (base::Error e = blocker(st, st.read_deadline)) {
        out = base::Fail(e);
        break;
      }
      if (ctx.Done()) {
        out = base::Fail(ctx.Err());
        break;
      }
      waitFor(im, lk, st.read_deadline);
    }
  }
  ctx.RemoveOnDone(id);
  return out;
}

base::Status H2Stream::Respond(int status, const Header& header, bool end_stream) {
  auto& im = s_->impl();
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (auto& [k, v] : header.Items())
    if (!connectionSpecific(k)) fields.emplace_back(base::ToLowerASCII(k), v);
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  std::lock_guard lk(im.mu);
  State& st = *st_;
  if (st.responded) return base::Fail(base::Errorf("http2: the response head was sent already"));
  if (base::Error e = im.streamError(st)) return base::Fail(e);
  if (st.closed || st.released) return base::Fail(ErrClosed);
  nghttp2_data_provider prd{};
  prd.source.ptr = st_.get();
  prd.read_callback = H2Session::Impl::readBody;
  // The flags below change only if this succeeds, so a refused head leaves the stream unanswered
  // and Respond can be called again.
  int rv = nghttp2_submit_response(im.ng, st.id, nva.data(), nva.size(),
                                   end_stream ? nullptr : &prd);
  if (rv != 0) return base::Fail(base::Errorf("http2: {}", nghttp2_strerror(rv)));
  st.responded = true;
  st.has_provider = !end_stream;
  if (end_stream) st.write_closed = st.eof_sent = true;
  im.signalWrite();
  return base::Ok();
}

// Call before CloseWrite. readBody looks at the trailers when it reaches the end of the body, and
// trailers set after that, or after a head sent with end_stream, do not go out.
void H2Stream::SetTrailers(Header trailers) {
  std::lock_guard lk(s_->impl().mu);
  st_->trailers_out = std::move(trailers);
  st_->trailers_set = true;
}

// Complete only once Read has returned 0.
Header H2Stream::Trailers() const {
  std::lock_guard lk(s_->impl().mu);
  return st_->trailers;
}

void H2Stream::Reset(uint32_t code) {
  auto& im = s_->impl();
  std::lock_guard lk(im.mu);
  State& st = *st_;
  im.resetLocked(st, code);
  // Set at once, so local calls fail without waiting for nghttp2 to close the stream. An earlier
  // error is kept.
  if (!st.err) st.err = base::Errorf("http2: stream reset ({})", H2ErrorName(code));
  im.cv.notify_all();
}

base::Result<size_t> H2Stream::Read(std::span<uint8_t> buf) {
  auto& im = s_->impl();
  std::unique_lock lk(im.mu);
  State& st = *st_;
  for (;;) {
    if (st.released) return base::Fail(ErrClosed);
    // Buffered bytes come before errors and deadlines, so data that arrived ahead of a reset is
    // still delivered.
    if (!st.rbuf.empty()) {
      if (buf.empty()) return size_t{0};
      size_t n = st.rbuf.take(buf.data(), buf.size());
      // Once the stream is closed there is nothing to credit: onStreamClose has returned its
      // unread bytes already.
      if (!st.closed && !im.ended) {
        size_t give = std::min(n, st.unconsumed);
        st.unconsumed -= give;
        nghttp2_session_consume(im.ng, st.id, give);
        im.signalWrite();
      }
      return n;
    }
    // Tested before the errors, so a body received in full ends normally even if the session has
    // failed since.
    if (st.recv_eof) return size_t{0};
    if (base::Error e = blocker(st, st.read_deadline)) return base::Fail(e);
    if (base::Error e = im.streamError(st)) return base::Fail(e);
    if (st.closed) return base::Fail(base::Errorf("http2: the stream ended early"));
    waitFor(im, lk, st.read_deadline);
  }
}

base::Result<size_t> H2Stream::Write(std::span<const uint8_t> buf) {
  auto& im = s_->impl();
  std::unique_lock lk(im.mu);
  State& st = *st_;
  size_t done = 0;
  while (done < buf.size()) {
    if (base::Error e = blocker(st, st.write_deadline)) return base::Fail(e);
    if (base::Error e = im.streamError(st)) return base::Fail(e);
    if (st.write_closed) return base::Fail(base::Errorf("http2: write after the end of the body"));
    if (st.closed) return base::Fail(base::Errorf("http2: the stream is closed"));
    if (!st.has_provider)
      return base::Fail(base::Errorf("http2: the stream has no body to write"));
    // Bounds what one stream queues. With a send_buffer of 65536 and 60000 bytes waiting, 5536
    // more are taken; at 65536 the call waits until readBody makes room. Returning means the data
    // is queued, not that it was sent.
    size_t room = st.sbuf.size() < im.opts.send_buffer ? im.opts.send_buffer - st.sbuf.size() : 0;
    if (room == 0) {
      waitFor(im, lk, st.write_deadline);
      continue;
    }
    size_t n = std::min(room, buf.size() - done);
    st.sbuf.append(buf.subspan(done, n));
    done += n;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(im.ng, st.id);
    }
    im.signalWrite();
  }
  return done;
}

base::Status H2Stream::CloseWrite() {
  auto& im = s_->impl();
  std::lock_guard lk(im.mu);
  State& st = *st_;
  if (st.write_closed) return base::Ok();
  if (base::Error e = im.streamError(st)) return base::Fail(e);
  if (!st.has_provider) {
    if (im.server && !st.responded)
      return base::Fail(base::Errorf("http2: no response head was sent"));
    return base::Ok();
  }
  st.write_closed = true;
  // readBody has to run once more even with nothing queued, because it is what marks the end of
  // the stream.
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(im.ng, st.id);
  }
  im.signalWrite();
  return base::Ok();
}

base::Status H2Stream::Close() {
  if (!s_) return base::Ok();
  // Done before mu is taken, for the same reason as in Watch.
  if (watch_id_) watched_.RemoveOnDone(std::exchange(watch_id_, 0));
  auto& im = s_->impl();
  std::lock_guard lk(im.mu);
  State& st = *st_;
  if (st.released) return base::Ok();
  st.released = true;
  // Both bodies complete: what is queued still goes out, then the stream
  // closes by itself. Otherwise the stream is cut off.
  bool graceful = st.recv_eof && st.write_closed;
  if (!st.closed && !im.ended && st.id > 0) {
    if (!graceful) im.resetLocked(st, NGHTTP2_CANCEL);
    // Unread bytes are credited as if read, or the shared connection window would stay smaller by
    // that amount.
    if (st.unconsumed > 0) {
      nghttp2_session_consume(im.ng, st.id, st.unconsumed);
      st.unconsumed = 0;
    }
    im.signalWrite();
  }
  st.rbuf.clear();
  // After a graceful end sbuf is kept, since readBody may still be sending from it.
  if (!graceful) st.sbuf.clear();
  im.cv.notify_all();
  return base::Ok();
}

base::Status H2Stream::SetReadDeadline(base::Time t) {
  auto& im = s_->impl();
  std::lock_guard lk(im.mu);
  st_->read_deadline = t;
  // A blocked Read sleeps until the deadline it last saw, so it must be woken to take up the new
  // one.
  im.cv.notify_all();
  return base::Ok();
}

base::Status H2Stream::SetWriteDeadline(base::Time t) {
  auto& im = s_->impl();
  std::lock_guard lk(im.mu);
  st_->write_deadline = t;
  im.cv.notify_all();
  return base::Ok();
}

// Read without mu: conn is set in start before the threads run and is not replaced afterwards.
Addr H2Stream::LocalAddr() const { return s_->impl().conn->LocalAddr(); }
Addr H2Stream::RemoteAddr() const { return s_->impl().conn->RemoteAddr(); }

}  // namespace netio
