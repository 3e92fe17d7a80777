// Read first: RFC 9000 (QUIC), RFC 9001 (QUIC over TLS), RFC 9221
// (datagrams), RFC 9114 (HTTP/3), and ngtcp2's and nghttp3's own headers:
// both libraries keep pointers to the stream data they are given until the
// peer acknowledges it, so every stream here holds its unacknowledged bytes.
#include "lib/proxy/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "lib/base/base64.h"
#include "lib/netio/socket.h"
#include "lib/proxy/address.h"

namespace proxy {

namespace {

// Bytes a stream may hold written but not yet acknowledged before Write waits.
constexpr uint64_t kSendBuffer = 4 << 20;
// Room that wakes a waiting writer.
constexpr uint64_t kWriteWake = kSendBuffer / 4;
// Packets written in one go before the timer task takes over the rest.
constexpr int kBurst = 64;
// Datagrams taken from the socket in one read, and the room for each: the
// server is told to send none larger, with room left for the masks beneath.
constexpr size_t kReadBatch = 32;
constexpr size_t kDatagramRoom = 4096;
// 4096 - 256 = 3840 bytes, announced to the server in Connect as max_udp_payload_size. Raising it
// without raising kDatagramRoom would eat into the room kept for the layers below.
constexpr size_t kMaxReceivedPayload = kDatagramRoom - 256;

// Steady-clock nanoseconds, the unit ngtcp2 counts in. Every timestamp handed to ngtcp2 here comes
// from this function, and the expiry it returns is compared with it, so another clock must not be
// mixed in. Stream deadlines are separate: they are wall-clock times checked in waitLocked.
ngtcp2_tstamp monoNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

base::Error quicError(std::string_view what) { return base::Errorf("proxy: quic: {}", what); }

// Bytes in arrival order, taken from the front.
class ByteQueue {
 public:
  // Copies the bytes, so the caller's buffer may go away afterwards. Empty input adds no chunk,
  // which covers a stream frame that carries nothing but FIN.
  void Push(std::span<const uint8_t> b) {
    if (b.empty()) return;
    chunks_.emplace_back(b.begin(), b.end());
    size_ += b.size();
  }
  // Fills out across chunk borders and returns how much it took, 0 when the queue is empty. With
  // chunks of 5 and 3 bytes and room for 6, it takes the 5 and drops that chunk, takes 1 from the
  // next and leaves head_ at 1 and size_ at 2.
  size_t Take(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      auto& c = chunks_.front();
      size_t k = std::min(out.size() - n, c.size() - head_);
      std::copy_n(c.begin() + static_cast<ptrdiff_t>(head_), k, out.begin() + static_cast<ptrdiff_t>(n));
      n += k;
      head_ += k;
      if (head_ == c.size()) {
        chunks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  size_t size() const { return size_; }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  // Bytes of the front chunk already taken. It refers to the front chunk alone, so it goes back to
  // 0 when that chunk is popped.
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

// One raw bidirectional stream. Guarded by Impl::mu.
struct QuicStream {
  int64_t id = -1;
  // Send side: chunks_ hold [base, end); [base, handed) went to ngtcp2 and
  // waits for acknowledgement.
  std::deque<std::vector<uint8_t>> chunks;
  // Absolute stream offsets with base <= handed <= end. base moves by whole chunks as they are
  // acknowledged, handed as ngtcp2 accepts bytes, and end as Write appends.
  uint64_t base = 0, handed = 0, end = 0;
  // finQueued is the wish to end the stream, set by CloseWrite or Close, and refuses later writes.
  // finSent follows once ngtcp2 has taken the last byte together with the FIN, so that the FIN is
  // not offered again.
  bool finQueued = false, finSent = false;
  bool blocked = false;       // flow control; lifted by the peer's MAX_STREAM_DATA
  bool writeStopped = false;  // the peer sent STOP_SENDING, or the stream is gone
  // Receive side.
  ByteQueue in;
  // The end of the data has arrived, but in may still hold unread bytes; Read hands those out
  // before it reports the end.
  bool finReceived = false;
  bool reset = false;
  bool gone = false;         // ngtcp2 closed it
  bool localClosed = false;  // Close was called
  bool readWake = false;     // its reader is woken once the reader task's batch is in
  base::Time readDeadline{}, writeDeadline{};
  // Its reader waits for data, its writer for room: each is woken alone.
  std::condition_variable readCv, writeCv;
  uint64_t writeWant = 0;  // the room the waiting writer needs

  void WakeAll() {
    readCv.notify_all();
    writeCv.notify_all();
  }

  // Does not underflow, because Write appends at most Room() bytes. A chunk that is partly
  // acknowledged still counts in full, since base moves by whole chunks.
  uint64_t Room() const { return kSendBuffer - (end - base); }

  // A FIN with no bytes left (handed == end) also counts as something to send; otherwise a
  // CloseWrite after the last data has gone out would not reach the server.
  bool HasSendable() const {
    return !blocked && !writeStopped && !gone && (handed < end || (finQueued && !finSent));
  }
};

// Shared by the waiting Request call and the HTTP/3 callbacks, which find it by stream id in
// Impl::requests. The wait ends when either done or err is set.
struct H3Request {
  QuicResponse resp;
  bool done = false;
  std::optional<base::Error> err;
};

// The state behind a client, its two tasks and its stream objects. The stream objects hold a
// shared reference, so the library handles outlive the client while a stream object exists; the
// tasks hold a bare pointer and must be joined first. It must stay at one address, because path,
// connRef and the library callbacks point into it.
struct QuicClient::Impl {
  QuicOptions opts;
  netio::PacketConnPtr pc;
  netio::Addr remote;
  sockaddr_storage localSa{}, remoteSa{};
  // Points into localSa and remoteSa above. The same path goes with each received packet, so
  // ngtcp2 sees no change of address.
  ngtcp2_path path{};
  ngtcp2_crypto_conn_ref connRef{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;

  std::mutex mu;  // guards everything below and every library call
  std::condition_variable cv;       // any change a caller may wait for
  std::condition_variable timerCv;  // the timers may have moved
  // When the sleeping timer task wakes by itself; 0 while it runs or has
  // been woken. A flush wakes it only for an earlier expiry.
  ngtcp2_tstamp timerWake = 0;
  bool handshakeDone = false;
  bool closed = false;
  bool more = false;  // a burst ended with packets still to send
  std::optional<base::Error> err;
  // Set by verifyPeer in the middle of a handshake call and read by libError once that call has
  // failed. The library's return code alone cannot carry the reason.
  std::string tlsError;  // why the certificate check refused
  std::map<int64_t, std::shared_ptr<QuicStream>> streams;
  std::set<int64_t> h3Streams;  // bidirectional streams that belong to HTTP/3
  std::map<int64_t, std::shared_ptr<H3Request>> requests;
  // Waiting to go out, oldest first; SendDatagram keeps it to 1024 entries.
  std::deque<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> sendBuf;
  // A burst's packets, sent in one batch at its end.
  std::vector<uint8_t> burstBuf;
  std::vector<netio::Datagram> burst;
  uint64_t nextStream = 0;  // round robin among the streams with data
  // Streams that took data in the current batch: their readers are woken
  // once at its end, not mid-batch to wait for the lock.
  std::vector<std::shared_ptr<QuicStream>> readWakes;

  std::thread reader, timer;
  std::atomic<bool> joined{false};

  // Connect can fail halfway, hence the null checks. The order follows the references: the QUIC
  // connection uses the TLS session, and the session uses the credentials, so each user goes
  // before what it uses.
  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // --- state ---------------------------------------------------------------

  void failLocked(base::Error e) {
    // The first reason wins. Later failures are often mere consequences, such as the reader
    // finding its socket closed, and must not replace the error that callers see.
    if (closed) return;
    closed = true;
    err = std::move(e);
    for (auto& [id, r] : requests)
      if (!r->done) r->err = *err;
    // Sleepers of each kind are woken: callers on cv, both sides of each raw stream, and the timer
    // task. The reader sleeps in ReadBatch and not on a condition variable, so for it the socket
    // is closed below.
    cv.notify_all();
    for (auto& [id, st] : streams) st->WakeAll();
    timerCv.notify_all();
    (void)pc->Close();
  }

  // Why the connection ended, from what the library knows.
  base::Error libError(int rv) {
    // The certificate check's own words are more exact than the TLS alert, and the alert more
    // exact than the library's general text, so they are tried in that order. With neither, the
    // code falls through to ngtcp2_strerror at the end.
    if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
      if (!tlsError.empty()) return quicError(fmt::format("tls: {}", tlsError));
      if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn); alert != 0)
        return quicError(
            fmt::format("tls: handshake failed: {}",
                        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))));
    }
    // The peer ended the connection, so its code and reason are quoted. An application close with
    // code 256 and the reason "bye" reads "(application error 0x100: bye)"; with no reason the
    // colon is left out too.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      return quicError(fmt::format("the server closed the connection ({} error 0x{:x}{}{})",
                                   app ? "application" : "transport", cc.error_code,
                                   reason.empty() ? "" : ": ", reason));
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return quicError("the connection timed out (idle)");
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      return quicError("the server did not complete the handshake in time");
    return quicError(ngtcp2_strerror(rv));
  }

  // --- sending ---------------------------------------------------------------

  // Where the burst's next packet is written.
  uint8_t* burstSlot() { return burstBuf.data() + burst.size() * opts.maxPacketSize; }

  // Must follow the write into burstSlot(), because pushing the entry moves the slot on. Slots
  // have a fixed stride whatever the packet's length: with a maxPacketSize of 1200, the third
  // packet starts at byte 2400 even if the second was 50 bytes long.
  void addPacket(size_t n) { burst.push_back({std::span(burstSlot(), n), n}); }

  void sendBurstLocked() {
    if (burst.empty()) return;
    auto w = pc->WriteBatch(burst, remote);
    burst.clear();
    // A lost datagram is QUIC's to repair; only a closed socket ends us.
    if (!w && base::Is(w.error(), netio::ErrClosed)) failLocked(quicError("the socket closed"));
  }

  QuicStream* nextSendableLocked() {
    if (streams.empty()) return nullptr;
    // The search starts just past the stream served last, so that one is looked at last. With
    // streams 0, 4 and 8 and nextStream at 4, the order is 8, 0, 4. One busy stream therefore
    // cannot starve the others.
    auto it = streams.upper_bound(static_cast<int64_t>(nextStream));
    for (size_t i = 0; i < streams.size(); i++, ++it) {
      if (it == streams.end()) it = streams.begin();
      if (it->second->HasSendable()) {
        nextStream = static_cast<uint64_t>(it->first);
        return it->second.get();
      }
    }
    return nullptr;
  }

  // Writes what the connection has to send now: HTTP/3's streams first,
  // then datagrams, then the raw streams in turn, then acknowledgements and
  // control frames. Stops when congestion control or pacing says so.
  void flushLocked() {
    if (closed || !conn) return;
    // Sized for a full burst before the first packet is written. The entries in burst are views
    // into this buffer, so a resize inside the loop would leave them dangling.
    burstBuf.resize(kBurst * opts.maxPacketSize);
    burst.clear();
    // One timestamp serves the whole burst, and the same value goes to
    // ngtcp2_conn_update_pkt_tx_time at the end, which paces the next burst from it.
    ngtcp2_tstamp ts = monoNow();
    ngtcp2_pkt_info pi{};
    int packets = 0;
    more = false;
    while (!closed) {
      if (packets == kBurst) {
        more = true;
        break;
      }
      // A stream id of -1 tells ngtcp2 that no stream data is offered. If neither HTTP/3 nor a raw
      // stream fills it in, the write below still carries acknowledgements and control frames.
      int64_t sid = -1;
      int fin = 0;
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      bool isH3 = false;
      QuicStream* st = nullptr;
      if (h3) {
        nghttp3_vec hv[16];
        nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &sid, &fin, hv, 16);
        if (n < 0) {
          failLocked(quicError(fmt::format("http/3: {}", nghttp3_strerror(static_cast<int>(n)))));
          return;
        }
        // nghttp3 leaves the id at -1 when it has nothing to send. It can also name a stream with
        // n at 0, when just the FIN is left, so the test is on the id and not on n.
        if (sid != -1) {
          isH3 = true;
          for (nghttp3_ssize i = 0; i < n; i++) vec[nvec++] = {hv[i].base, hv[i].len};
        }
      }
      if (sid == -1 && !datagrams.empty()) {
        auto& d = datagrams.front();
        ngtcp2_vec dv{d.data(), d.size()};
        int accepted = 0;
        ngtcp2_ssize nw = ngtcp2_conn_writev_datagram(
            conn, nullptr, &pi, burstSlot(), opts.maxPacketSize, &accepted,
            NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
        if (nw < 0) {
          if (ngtcp2_err_is_fatal(static_cast<int>(nw))) {
            failLocked(libError(static_cast<int>(nw)));
            return;
          }
          datagrams.pop_front();  // too large for any packet: dropped
          continue;
        }
        // ngtcp2 may fill a packet with other frames and leave the datagram out; it then stays at
        // the front for the next round. A result of 0 means nothing may be sent now, and the raw
        // streams wait as well.
        if (accepted) datagrams.pop_front();
        if (nw == 0) break;
        addPacket(static_cast<size_t>(nw));
        packets++;
        continue;
      }
      if (sid == -1 && (st = nextSendableLocked())) {
        sid = st->id;
        // Gathers the bytes not yet handed over, in up to 16 pieces. With base 1000, chunks of 500
        // and 300 bytes and handed at 1200, the first chunk gives its last 300 bytes (skip 200)
        // and the second all 300. The pieces point into the chunks, which is why those stay until
        // acknowledged.
        uint64_t off = st->base;
        for (auto& c : st->chunks) {
          uint64_t cend = off + c.size();
          if (cend > st->handed && nvec < 16) {
            size_t skip = st->handed > off ? static_cast<size_t>(st->handed - off) : 0;
            vec[nvec++] = {c.data() + skip, c.size() - skip};
          }
          off = cend;
        }
        // The FIN goes along when the gathered pieces reach the end of what was written: 1200 +
        // 600 == 1800 in the case above. If more than 16 chunks are waiting, the sum falls short
        // and the FIN is left for a later round.
        fin = st->finQueued && st->handed + [&] {
          size_t s = 0;
          for (size_t i = 0; i < nvec; i++) s += vec[i].len;
          return s;
        }() == st->end;
      }
      ngtcp2_ssize datalen = -1;
      uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize nw = ngtcp2_conn_writev_stream(conn, nullptr, &pi, burstSlot(),
                                                  opts.maxPacketSize, &datalen, flags, sid,
                                                  nvec ? vec : nullptr, nvec, ts);
      if (nw < 0) {
        int rv = static_cast<int>(nw);
        // Taking the stream out of the choice is what lets the loop go on to others; without the
        // mark the same stream would be picked again for ever. onExtendStreamData lifts it.
        if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (isH3) {
            nghttp3_conn_block_stream(h3, sid);
          } else if (st) {
            st->blocked = true;
          }
          continue;
        }
        // The sending half is gone, so the stream is no longer chosen, and a writer waiting for
        // room is woken to fail instead of waiting for acknowledgements that will not come.
        if (rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (isH3) {
            nghttp3_conn_shutdown_stream_write(h3, sid);
          } else if (st) {
            st->writeStopped = true;
            st->writeCv.notify_all();
          }
          continue;
        }
        failLocked(libError(rv));
        return;
      }
      // -1 means that the packet holds no data of this stream, while 0 is a real result: a FIN
      // without bytes. The FIN counts as sent when all remaining bytes went with it; if the packet
      // took part of them, the rest and the FIN are offered again.
      if (datalen >= 0) {
        if (isH3) {
          if (int rv = nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(datalen));
              rv != 0) {
            failLocked(quicError(fmt::format("http/3: {}", nghttp3_strerror(rv))));
            return;
          }
        } else if (st) {
          st->handed += static_cast<uint64_t>(datalen);
          if (fin && st->handed == st->end) st->finSent = true;
        }
      }
      // The usual way out of the loop: nothing is left to send, or congestion control or pacing
      // holds the rest back.
      if (nw == 0) break;
      addPacket(static_cast<size_t>(nw));
      packets++;
    }
    sendBurstLocked();
    // Sending the burst can itself end the connection when the socket turns out to be closed.
    // Otherwise the transmit time is recorded first, since it can move the expiry that
    // wakeTimerLocked then reads.
    if (closed) return;
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    wakeTimerLocked();
  }

  // Unfinished bursts count as expiry 0, which is earlier than any sleep. If the timer task sleeps
  // until 900 and the new expiry is 300, it is woken; if it is 950, the task sleeps on and
  // computes the time again at 900. Clearing timerWake keeps further flushes from notifying a task
  // that is already waking.
  void wakeTimerLocked() {
    if (timerWake == 0) return;
    ngtcp2_tstamp exp = more ? 0 : ngtcp2_conn_get_expiry(conn);
    if (exp >= timerWake) return;
    timerWake = 0;
    timerCv.notify_one();
  }

  // --- tasks ---------------------------------------------------------------------

  // Takes what the socket has in batches; the answers to a whole batch go
  // out in one burst.
  void runReader() {
    std::vector<uint8_t> bufs(kReadBatch * kDatagramRoom);
    netio::Datagram msgs[kReadBatch];
    while (true) {
      for (size_t i = 0; i < kReadBatch; i++)
        msgs[i] = {std::span(bufs).subspan(i * kDatagramRoom, kDatagramRoom)};
      auto r = pc->ReadBatch(msgs);
      // Taken after the read, so that writers and the timer work while the socket is quiet. The
      // connection may have ended in the meantime, which is checked before the read's result so
      // that a deliberate close is not reported as a socket failure.
      std::lock_guard lk(mu);
      if (closed) return;
      if (!r) {
        failLocked(quicError("the socket failed").Wrap(r.error()));
        return;
      }
      for (size_t i = 0; i < *r; i++)
        if (!readPacketLocked(msgs[i])) {
          wakeReadersLocked();
          return;
        }
      flushLocked();
      wakeReadersLocked();
    }
  }

  void wakeReadersLocked() {
    // The list holds shared references, so a stream that onStreamClose removed from the map during
    // the batch is still valid here. Clearing readWake lets the next batch list the stream again.
    for (auto& st : readWakes) {
      st->readWake = false;
      st->readCv.notify_one();
    }
    readWakes.clear();
  }

  // Feeds one datagram to the connection; false once it has ended.
  bool readPacketLocked(const netio::Datagram& d) {
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.buf.data(), d.size, monoNow());
    // Undecodable packets (junk, another key) are dropped inside.
    if (rv == 0 || !(rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING ||
                     ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_CRYPTO ||
                     rv == NGTCP2_ERR_CALLBACK_FAILURE || rv == NGTCP2_ERR_DROP_CONN))
      return true;
    // When the peer has closed, or ngtcp2 asks for the connection to be dropped, no closing packet
    // is sent. In the other cases it must go out before failLocked, which closes the socket.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING && rv != NGTCP2_ERR_DROP_CONN)
      closeWithError(rv);
    failLocked(libError(rv));
    return false;
  }

  // Tells the server why we stop after a local failure.
  void closeWithError(int liberr) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    // A TLS failure is reported as its alert, which QUIC carries as 0x100 plus the alert number:
    // bad_certificate, 42, becomes 0x12a. Other failures get the transport error code that ngtcp2
    // derives from its own.
    if (rvIsTls(liberr)) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    }
    writeClose(cc);
  }
  static bool rvIsTls(int rv) { return rv == NGTCP2_ERR_CRYPTO; }

  // Sends one closing packet as a best effort: nothing is repeated if it is lost, and nothing is
  // sent when ngtcp2 has no packet to give. The caller still has to call failLocked to end the
  // connection on this side.
  void writeClose(const ngtcp2_connection_close_error& cc) {
    sendBuf.resize(opts.maxPacketSize);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nw = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, sendBuf.data(),
                                                         sendBuf.size(), &cc, monoNow());
    if (nw > 0) (void)pc->WriteTo(std::span(sendBuf.data(), static_cast<size_t>(nw)), remote);
  }

  // Holds mu throughout, except while it sleeps in wait_for. It drives loss recovery, keep-alives,
  // pacing and the idle timeout, and also the rest of a burst, since more makes the expiry count
  // as reached.
  void runTimer() {
    std::unique_lock lk(mu);
    while (!closed) {
      ngtcp2_tstamp now = monoNow();
      ngtcp2_tstamp exp = more ? now : ngtcp2_conn_get_expiry(conn);
      if (exp <= now) {
        // ngtcp2 only updates its state here; what the expiry calls for, such as a retransmission,
        // is written by the flush that must follow.
        if (int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) {
          failLocked(libError(rv));
          return;
        }
        flushLocked();
        continue;
      }
      // exp is past now at this point, so the unsigned difference does not wrap. With no timer set
      // ngtcp2 returns the largest value, and the cap of one second keeps the wait in range. An
      // expiry 5 s away is reached in several sleeps, each computed afresh.
      auto wait = std::chrono::nanoseconds(std::min<uint64_t>(exp - now, 1'000'000'000));
      timerWake = now + static_cast<ngtcp2_tstamp>(wait.count());
      timerCv.wait_for(lk, wait);
      timerWake = 0;
    }
  }

  void join() {
    // The first caller does the joining and later ones return at once, which covers an explicit
    // Close followed by the destructor. The threads may not be joinable if Connect failed before
    // it started them. mu must not be held, because both tasks need it to notice the end.
    if (joined.exchange(true)) return;
    if (reader.joinable()) reader.join();
    if (timer.joinable()) timer.join();
  }

  // Waits on cv until pred, the connection's end, ctx's end (when given) or
  // deadline (when set). The context's hook runs without our lock (it may run
  // inside OnDone itself), so the waits are bounded to catch a lost wake-up.
  template <typename Pred>
  base::Status waitLocked(std::unique_lock<std::mutex>& lk, const base::Context* ctx,
                          base::Time deadline, Pred pred) {
    return waitLocked(lk, cv, ctx, deadline, pred);
  }
  template <typename Pred>
  base::Status waitLocked(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          const base::Context* ctx, base::Time deadline, Pred pred) {
    // The hook takes no lock: its removal below runs with lk held.
    std::optional<uint64_t> hook;
    if (ctx) hook = ctx->OnDone([&cv] { cv.notify_all(); });
    // Removes the hook on each way out of the function. The hook refers to cv, which may belong to
    // a stream, and must not stay registered with a context that outlives the wait.
    struct Unhook {
      const base::Context* c;
      std::optional<uint64_t> id;
      ~Unhook() {
        if (id) c->RemoveOnDone(*id);
      }
    } unhook{ctx, hook};
    // The condition is tested before the connection's end, the context and the deadline, so a
    // result that is already there is delivered even if one of those has also come about.
    while (!pred()) {
      if (closed) return base::Fail(err ? *err : quicError("closed"));
      if (ctx && ctx->Done()) return base::Fail(ctx->Err());
      auto limit = std::chrono::system_clock::now() + std::chrono::milliseconds(ctx ? 200 : 1000);
      if (deadline != base::Time{}) {
        // A default base::Time means no deadline. Otherwise the wait is cut to end at the
        // deadline, and the next pass, if the condition still fails, returns the timeout from
        // here.
        if (base::RealClock().Now() >= deadline) return base::Fail(netio::ErrTimeout);
        limit = std::min(limit, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                    deadline));
      }
      cv.wait_until(lk, limit);
    }
    return base::Ok();
  }

  // --- HTTP/3 ------------------------------------------------------------------

  bool isH3Stream(int64_t id) const {
    if (!h3) return false;
    // Bit 0x2 of a QUIC stream id marks a unidirectional stream. The raw streams are
    // bidirectional, so unidirectional ones such as 2, 3 or 6 go to HTTP/3 at once. Ids 0, 4 and 8
    // are bidirectional and need the set to tell a request from a raw stream.
    return (id & 0x2) != 0 || h3Streams.contains(id);
  }

  // Runs after the handshake, because opening streams needs the limits the server grants in it.
  // HTTP/3 needs three one-way streams from this side: one for control and two for QPACK, the
  // header compression. Nothing is sent until the caller flushes.
  base::Status setupH3Locked() {
    nghttp3_callbacks cb{};
    // Requests are submitted without a body, so there is no application data to release on
    // acknowledgement.
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    cb.stream_close = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      // A stream that closes after its answer is complete is the normal course and changes
      // nothing; before that, the waiting Request gets an error.
      if (auto it = self->requests.find(id); it != self->requests.end() && !it->second->done) {
        it->second->err =
            quicError(fmt::format("http/3: the server closed the request (error 0x{:x})", code));
        self->cv.notify_all();
      }
      return 0;
    };
    // Returns the flow-control credit for bytes that nghttp3 had to hold back and has now
    // processed. They were not in the count nghttp3_conn_read_stream returned, so without this the
    // window would slowly shrink.
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, n);
      ngtcp2_conn_extend_max_offset(self->conn, n);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t*, size_t n, void* u, void*) {
      // Bodies are not kept; their credit goes straight back.
      auto* self = static_cast<Impl*>(u);
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, n);
      ngtcp2_conn_extend_max_offset(self->conn, n);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      auto it = self->requests.find(id);
      if (it == self->requests.end()) return 0;
      nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
      std::string k(reinterpret_cast<const char*>(n.base), n.len);
      std::string val(reinterpret_cast<const char*>(v.base), v.len);
      std::transform(k.begin(), k.end(), k.begin(), ::tolower);
      if (k == ":status") {
        int s = 0;
        // Digits build the number from the left, "200" going 2, 20, 200, and other characters are
        // skipped.
        for (char c : val) s = c >= '0' && c <= '9' ? s * 10 + (c - '0') : s;
        // Interim answers (1xx) are passed over.
        if (s >= 200) it->second->resp.status = s;
      } else {
        it->second->resp.headers.emplace_back(std::move(k), std::move(val));
      }
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t id, int, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      auto it = self->requests.find(id);
      // The request is complete when its final headers are in, without waiting for the body. The
      // end of an interim answer's headers leaves it waiting.
      if (it != self->requests.end() && it->second->resp.status >= 200) {
        it->second->done = true;
        self->cv.notify_all();
      }
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      ngtcp2_conn_shutdown_stream_write(self->conn, id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
      auto* self = static_cast<Impl*>(u);
      ngtcp2_conn_shutdown_stream_write(self->conn, id, code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (int rv = nghttp3_conn_client_new(&h3, &cb, &settings, nullptr, this); rv != 0)
      return base::Fail(quicError(fmt::format("http/3: {}", nghttp3_strerror(rv))));
    int64_t ctrl = 0, enc = 0, dec = 0;
    if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
      return base::Fail(quicError("http/3: the server allows too few streams"));
    if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
      return base::Fail(quicError("http/3: cannot set up its streams"));
    return base::Ok();
  }

  // --- ngtcp2 callbacks ------------------------------------------------------------

  static Impl* of(void* u) { return static_cast<Impl*>(u); }

  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* u, void*) {
    // Runs inside ngtcp2_conn_read_pkt, with mu held by the reader task. ngtcp2 does not allow
    // packets to be written from a callback, so what has to be sent is left to the flush after the
    // batch.
    Impl* self = of(u);
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (self->isH3Stream(id)) {
      nghttp3_ssize n = nghttp3_conn_read_stream(self->h3, id, data, len, fin);
      if (n < 0) {
        // The reason is recorded before returning, since the caller gets nothing but a general
        // callback failure, and failLocked keeps the first error it is given.
        self->tlsError.clear();
        self->failLocked(quicError(fmt::format("http/3: {}", nghttp3_strerror(static_cast<int>(n)))));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // n leaves out body bytes, which recv_data credits by itself, so no byte is credited twice.
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(self->conn, static_cast<uint64_t>(n));
      return 0;
    }
    auto it = self->streams.find(id);
    if (it == self->streams.end()) {
      // Not ours (the server opened it, or we forgot it): credit it back.
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, len);
      ngtcp2_conn_extend_max_offset(self->conn, len);
      return 0;
    }
    QuicStream& st = *it->second;
    if (st.localClosed) {
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, len);
      ngtcp2_conn_extend_max_offset(self->conn, len);
    } else {
      // No credit is given back at this point. Read does that as the bytes are taken, so a slow
      // reader holds the server to the window instead of letting the queue grow without limit.
      st.in.Push(std::span(data, len));
    }
    if (fin) st.finReceived = true;
    // The flag lists a stream once per batch, however many frames it received.
    if (!st.readWake) {
      st.readWake = true;
      self->readWakes.push_back(it->second);
    }
    return 0;
  }

  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u, void*) {
    Impl* self = of(u);
    if (self->isH3Stream(id)) {
      int rv = nghttp3_conn_add_ack_offset(self->h3, id, len);
      return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    QuicStream& st = *it->second;
    // Chunks are freed whole, because ngtcp2 may still point into one that is partly acknowledged.
    // With base 0, chunks of 1000 and 500 bytes and acked at 1200, the first goes and base becomes
    // 1000; the second stays until 1500 is reached.
    uint64_t acked = offset + len;
    while (!st.chunks.empty() && st.base + st.chunks.front().size() <= acked) {
      st.base += st.chunks.front().size();
      st.chunks.pop_front();
    }
    // writeWant is 0 when no writer waits. Clearing it with the wake-up stops the following
    // acknowledgements from notifying the same writer again.
    if (st.writeWant != 0 && st.Room() >= st.writeWant) {
      st.writeWant = 0;
      st.writeCv.notify_one();
    }
    return 0;
  }

  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u,
                           void*) {
    Impl* self = of(u);
    if (self->isH3Stream(id)) {
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      int rv = nghttp3_conn_close_stream(self->h3, id, code);
      self->h3Streams.erase(id);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    }
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    // The stream object may outlive the map entry, as its QuicStreamConn shares it, and bytes that
    // arrived can still be read. A close without a FIN is marked as a reset, so that the reader
    // does not take the data for complete. The entry is erased last, because the lines before it
    // go through the iterator.
    it->second->gone = true;
    it->second->writeStopped = true;
    if (!it->second->finReceived) it->second->reset = true;
    it->second->WakeAll();
    self->streams.erase(it);
    return 0;
  }

  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*) {
    Impl* self = of(u);
    if (self->isH3Stream(id)) {
      nghttp3_conn_shutdown_stream_read(self->h3, id);
      return 0;
    }
    if (auto it = self->streams.find(id); it != self->streams.end()) {
      // Bytes queued before the reset are still handed out, since Read looks at the queue first.
      it->second->reset = true;
      it->second->readCv.notify_all();
    }
    return 0;
  }

  static int onStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    Impl* self = of(u);
    if (self->isH3Stream(id)) {
      nghttp3_conn_shutdown_stream_read(self->h3, id);
      return 0;
    }
    if (auto it = self->streams.find(id); it != self->streams.end()) {
      it->second->writeStopped = true;
      it->second->writeCv.notify_all();
    }
    return 0;
  }

  static int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    Impl* self = of(u);
    if (self->isH3Stream(id)) {
      nghttp3_conn_unblock_stream(self->h3, id);
      return 0;
    }
    // Nothing is sent from here; the stream becomes eligible again for the flush at the end of the
    // reader's batch.
    if (auto it = self->streams.find(id); it != self->streams.end()) it->second->blocked = false;
    return 0;
  }

  static int onExtendStreams(ngtcp2_conn*, uint64_t, void* u) {
    // Wakes OpenStream, which waits on cv for the server to permit more bidirectional streams.
    of(u)->cv.notify_all();
    return 0;
  }

  static int onHandshakeCompleted(ngtcp2_conn*, void* u) {
    Impl* self = of(u);
    self->handshakeDone = true;
    self->cv.notify_all();
    return 0;
  }

  static int onDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
    Impl* self = of(u);
    // Called on the reader task with mu held. The handler must not call this client's methods that
    // lock mu, SendDatagram and Close among them, since the mutex is not recursive. The bytes
    // belong to ngtcp2 and have to be copied if they are needed after the call.
    if (self->opts.onDatagram) self->opts.onDatagram(std::span(data, len));
    return 0;
  }

  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    RAND_bytes(dest, static_cast<int>(len));
  }

  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                               void*) {
    RAND_bytes(cid->data, static_cast<int>(len));
    cid->datalen = len;
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // --- TLS -----------------------------------------------------------------------

  static int verifyPeer(gnutls_session_t s) {
    // The session's pointer is the connRef from setupTLS and not the Impl, because ngtcp2's GnuTLS
    // helper expects that type there. The Impl is reached through its user_data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    Impl* self = of(ref->user_data);
    std::string why = self->checkCertificate(s);
    if (why.empty()) return 0;
    self->tlsError = why;
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }

  // Returns the reason for a refusal, or an empty string to accept. Pins, when given, decide
  // alone; next, insecure ends the check; otherwise the chain is verified first and then the name.
  std::string checkCertificate(gnutls_session_t s) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return "the server sent no certificate";
    if (!opts.pins.empty()) {
      for (unsigned i = 0; i < n; i++) {
        uint8_t md[32];
        unsigned len = 0;
        EVP_Digest(certs[i].data, certs[i].size, md, &len, EVP_sha256(), nullptr);
        std::string hex = base::HexEncode(std::span<const uint8_t>(md, len));
        if (std::find(opts.pins.begin(), opts.pins.end(), hex) != opts.pins.end()) return "";
      }
      return "the server's certificate is not the pinned one";
    }
    if (opts.insecure) return "";
    unsigned status = 0;
    // Two results count: the return value tells whether the check could run, and status what it
    // found. The text that GnuTLS prints is allocated by it and freed with gnutls_free.
    if (gnutls_certificate_verify_peers2(s, &status) != 0 || status != 0) {
      gnutls_datum_t out{};
      std::string text = "the server's certificate is not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += fmt::format(" ({})", std::string(reinterpret_cast<char*>(out.data), out.size));
        gnutls_free(out.data);
      }
      return text;
    }
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) != 0) return "cannot read the server's certificate";
    std::string why;
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) != 0) {
      why = "cannot read the server's certificate";
    } else {
      // The chain check does not look at the host name, so that is done here on the first
      // certificate, the server's own. One matching name is enough. With neither verifyNames nor
      // serverName set, a remote of "example.com:443" is checked as "example.com".
      std::vector<std::string> names = opts.verifyNames;
      if (names.empty()) names.push_back(opts.serverName.empty() ? hostOf(remote.address)
                                                                 : opts.serverName);
      bool ok = false;
      for (const auto& name : names) ok = ok || gnutls_x509_crt_check_hostname(crt, name.c_str());
      if (!ok)
        why = fmt::format("the server's certificate is not for {}", Quoted(names.front()));
    }
    gnutls_x509_crt_deinit(crt);
    return why;
  }

  // Gives "example.com" for "example.com:443"; text that does not split is returned whole.
  static std::string hostOf(const std::string& hostport) {
    auto hp = netio::SplitHostPort(hostport);
    return hp ? hp->first : hostport;
  }

  base::Status setupTLS() {
    if (gnutls_certificate_allocate_credentials(&cred) != 0)
      return base::Fail(quicError("tls: out of memory"));
    gnutls_certificate_set_x509_system_trust(cred);
    // Adds to the system's trusted certificates and does not replace them. The call returns the
    // number of certificates read, so only a negative result is a failure.
    if (!opts.trustPEM.empty()) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(opts.trustPEM.data()),
                       static_cast<unsigned>(opts.trustPEM.size())};
      if (gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_PEM) < 0)
        return base::Fail(quicError("tls: the trusted certificates do not parse"));
    }
    gnutls_certificate_set_verify_function(cred, &Impl::verifyPeer);
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA |
                                  GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return base::Fail(quicError("tls: cannot start a session"));
    if (gnutls_priority_set_direct(
            session,
            "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
            "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
            "+GROUP-SECP384R1",
            nullptr) != 0)
      return base::Fail(quicError("tls: the priority string is refused"));
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
      return base::Fail(quicError("tls: cannot set up QUIC on the session"));
    connRef.get_conn = [](ngtcp2_crypto_conn_ref* r) { return of(r->user_data)->conn; };
    connRef.user_data = this;
    // Must be set before the handshake starts: ngtcp2's helper finds the connection through this
    // pointer, and so does verifyPeer.
    gnutls_session_set_ptr(session, &connRef);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    std::string sni = opts.serverName.empty() ? hostOf(remote.address) : opts.serverName;
    // The server name extension carries DNS names and not IP addresses, so it is left out when the
    // name parses as an address.
    if (!IP::Parse(sni)) gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
    std::vector<gnutls_datum_t> protos;
    for (auto& a : opts.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    // GNUTLS_ALPN_MANDATORY makes the handshake fail if the server shares none of the offered
    // protocols, instead of going on without one.
    if (!protos.empty())
      gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                GNUTLS_ALPN_MANDATORY);
    return base::Ok();
  }
};

// --- the stream as a Conn ----------------------------------------------------------

namespace {

// Adapts a QuicStream to netio::Conn. It keeps no state of its own: the methods work on the shared
// stream under Impl::mu and call flushLocked themselves to get their effects onto the wire.
// Holding the Impl as well keeps ngtcp2's handle valid even after the client object is gone.
class QuicStreamConn : public netio::Conn {
 public:
  QuicStreamConn(std::shared_ptr<QuicClient::Impl> impl, std::shared_ptr<QuicStream> st)
      : impl_(std::move(impl)), st_(std::move(st)) {}
  ~QuicStreamConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(impl_->mu);
    QuicStream& st = *st_;
    // The result is looked at last, on purpose: bytes that arrived before the connection failed or
    // the deadline passed are still delivered. If none of the stream's own conditions hold, the
    // wait itself failed, and its error is what the final line returns.
    auto s = impl_->waitLocked(lk, st.readCv, nullptr, st.readDeadline, [&] {
      return st.in.size() > 0 || st.finReceived || st.reset || st.localClosed;
    });
    if (st.localClosed) return base::Fail(netio::ErrClosed);
    if (st.in.size() > 0) {
      size_t n = st.in.Take(buf);
      // Gives the server credit for n more bytes on the stream and on the connection, and flushes
      // so that the update goes out. Once the stream or the connection has ended there is nobody
      // left to credit.
      if (!st.gone && !impl_->closed) {
        ngtcp2_conn_extend_max_stream_offset(impl_->conn, st.id, n);
        ngtcp2_conn_extend_max_offset(impl_->conn, n);
        impl_->flushLocked();
      }
      return n;
    }
    if (st.finReceived) return size_t{0};
    if (st.reset) return base::Fail(quicError("the server reset the stream"));
    return base::Fail(s.error());
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(impl_->mu);
    QuicStream& st = *st_;
    size_t done = 0;
    while (done < buf.size()) {
      // Goes on while the buffer has room for it; once it must wait, it is
      // woken when a good share of the buffer is free, however little it
      // writes, not per acknowledgement.
      size_t want = std::min<size_t>(buf.size() - done, kWriteWake);
      RETURN_IF_ERROR(impl_->waitLocked(lk, st.writeCv, nullptr, st.writeDeadline, [&] {
        bool ready = st.localClosed || st.writeStopped || st.finQueued || st.Room() >= want;
        if (!ready) want = kWriteWake;
        st.writeWant = ready ? 0 : want;
        return ready;
      }));
      if (st.localClosed || st.finQueued) return base::Fail(netio::ErrClosed);
      if (st.writeStopped) return base::Fail(quicError("the server stopped reading the stream"));
      size_t k = static_cast<size_t>(std::min<uint64_t>(st.Room(), buf.size() - done));
      // The bytes are copied, since the caller may reuse buf on return while ngtcp2 needs them
      // until they are acknowledged.
      st.chunks.emplace_back(buf.begin() + static_cast<ptrdiff_t>(done),
                             buf.begin() + static_cast<ptrdiff_t>(done + k));
      st.end += k;
      done += k;
      impl_->flushLocked();
    }
    return done;
  }

  base::Status CloseWrite() override {
    std::lock_guard lk(impl_->mu);
    if (st_->localClosed) return base::Fail(netio::ErrClosed);
    // Bytes already queued go out first; flushLocked adds the FIN when it reaches their end.
    // Reading goes on as before.
    st_->finQueued = true;
    impl_->flushLocked();
    return base::Ok();
  }

  base::Status Close() override {
    std::lock_guard lk(impl_->mu);
    QuicStream& st = *st_;
    if (st.localClosed) return base::Ok();
    st.localClosed = true;
    // A Read or Write blocked in another task wakes, sees localClosed and returns ErrClosed.
    st.WakeAll();
    if (st.gone || impl_->closed) return base::Ok();
    // What was written still goes out, then FIN; what comes is refused.
    st.finQueued = true;
    if (!st.finReceived) {
      // Unread bytes are thrown away, but they still count against the window shared by the whole
      // connection. With 5000 bytes unread, 5000 are credited back; otherwise each stream closed
      // early would leave less for the others. The stream's own window needs nothing, as its
      // reading side is shut down next.
      size_t unread = st.in.size();
      std::vector<uint8_t> drop(unread);
      st.in.Take(drop);
      ngtcp2_conn_extend_max_offset(impl_->conn, unread);
      ngtcp2_conn_shutdown_stream_read(impl_->conn, st.id, 0);
    }
    impl_->flushLocked();
    return base::Ok();
  }

  base::Status SetReadDeadline(base::Time t) override {
    std::lock_guard lk(impl_->mu);
    st_->readDeadline = t;
    st_->readCv.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    std::lock_guard lk(impl_->mu);
    st_->writeDeadline = t;
    st_->writeCv.notify_all();
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return impl_->pc->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return impl_->remote; }

 private:
  std::shared_ptr<QuicClient::Impl> impl_;
  std::shared_ptr<QuicStream> st_;
};

// A fixed stand-in for the socket's addresses: the packet I/O lives below
// ngtcp2 and may change sockets (port hopping) without QUIC seeing a new path.
void fakeAddress(sockaddr_storage& ss, const std::string& hostport) {
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  if (auto hp = SplitHostPort(hostport)) {
    sin->sin_port = htons(hp->second);
    if (auto ip = IP::Parse(hp->first); ip && ip->v4)
      std::copy_n(ip->bytes.begin(), 4, reinterpret_cast<uint8_t*>(&sin->sin_addr));
  }
}

}  // namespace

// --- QuicClient --------------------------------------------------------------------

std::string QuicResponse::Header(std::string_view name) const {
  // recv_header stores names in lower case, so they must be asked for in lower case. The first
  // match wins, and a missing header cannot be told from an empty one.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

QuicClient::QuicClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The tasks use a bare Impl pointer, so they have to be joined before impl_ is released.
QuicClient::~QuicClient() { Close(); }

// Blocks until the handshake is complete and HTTP/3 is set up, or until ctx ends. It takes over
// the socket. The steps depend on each other: the TLS session comes before the connection that
// uses it, the first packets before the tasks, and HTTP/3 after the handshake.
base::Result<std::unique_ptr<QuicClient>> QuicClient::Connect(const base::Context& ctx,
                                                              netio::PacketConnPtr pc,
                                                              netio::Addr remote,
                                                              QuicOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->pc = std::move(pc);
  impl->remote = std::move(remote);
  // Made before anything can fail, so that its destructor closes the socket and joins the tasks on
  // each early return.
  std::unique_ptr<QuicClient> client(new QuicClient(impl));
  Impl& c = *impl;
  fakeAddress(c.localSa, "127.0.0.1:1");
  fakeAddress(c.remoteSa, c.remote.address);
  c.path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c.localSa), sizeof(sockaddr_in)};
  c.path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c.remoteSa), sizeof(sockaddr_in)};
  RETURN_IF_ERROR(c.setupTLS());

  ngtcp2_callbacks cb{};
  // The crypto callbacks come from ngtcp2's helper library, which works through the TLS session;
  // the ones after them keep this client's own state and receive the Impl as user data.
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &Impl::onHandshakeCompleted;
  cb.recv_stream_data = &Impl::onRecvStreamData;
  cb.acked_stream_data_offset = &Impl::onAcked;
  cb.stream_close = &Impl::onStreamClose;
  cb.stream_reset = &Impl::onStreamReset;
  cb.stream_stop_sending = &Impl::onStopSending;
  cb.extend_max_stream_data = &Impl::onExtendStreamData;
  cb.extend_max_local_streams_bidi = &Impl::onExtendStreams;
  cb.recv_datagram = &Impl::onDatagram;
  cb.rand = &Impl::onRand;
  cb.get_new_connection_id = &Impl::onNewConnectionId;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = monoNow();
  settings.max_tx_udp_payload_size = c.opts.maxPacketSize;
  settings.no_pmtud = c.opts.disablePathMTUDiscovery ? 1 : 0;
  // Upper limits up to which ngtcp2 may enlarge the receive windows by itself. The sizes they
  // start with are in the transport parameters below.
  settings.max_window = c.opts.maxConnWindow;
  settings.max_stream_window = c.opts.maxStreamWindow;
  settings.handshake_timeout = UINT64_MAX;  // the caller's context limits the handshake
  switch (c.opts.congestion) {
    case QuicOptions::Congestion::kBBR: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case QuicOptions::Congestion::kCubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case QuicOptions::Congestion::kReno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" means streams opened by the side that sends these parameters, here the client, so this
  // is the limit that governs the raw streams and requests.
  params.initial_max_stream_data_bidi_local = c.opts.streamWindow;
  params.initial_max_stream_data_bidi_remote = c.opts.streamWindow;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = c.opts.connWindow;
  // The server may open no bidirectional streams. It does need unidirectional ones, for HTTP/3's
  // control and header compression streams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(c.opts.idleTimeout.count());
  // Servers send datagrams only to a client that takes them.
  params.max_datagram_frame_size = 1200;
  params.max_udp_payload_size = kMaxReceivedPayload;

  ngtcp2_cid dcid, scid;
  // QUIC wants the client's first destination id to be unpredictable and at least 8 bytes long;
  // the server replaces it with an id of its own choosing.
  dcid.datalen = 18;
  scid.datalen = 17;
  RAND_bytes(dcid.data, static_cast<int>(dcid.datalen));
  RAND_bytes(scid.data, static_cast<int>(scid.datalen));
  if (int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &c.path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, impl.get());
      rv != 0)
    return base::Fail(quicError(ngtcp2_strerror(rv)));
  // Must precede the first flush, which starts the TLS handshake and needs the session for it.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  if (c.opts.keepAlive > base::Duration::zero())
    ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(c.opts.keepAlive.count()));

  Impl* self = impl.get();
  {
    // Sends the first handshake packet, without which the server would have nothing to answer.
    std::lock_guard lk(c.mu);
    c.flushLocked();
  }
  c.reader = std::thread([self] { self->runReader(); });
  c.timer = std::thread([self] { self->runTimer(); });
  std::unique_lock lk(c.mu);
  auto s = c.waitLocked(lk, &ctx, base::Time{}, [&] { return c.handshakeDone; });
  if (!s) {
    base::Error e = s.error();
    // A handshake that nobody answers ends with the context, so its bare error is wrapped in a
    // hint at the likely causes. A failure that the connection itself found keeps its own, more
    // exact reason.
    if (ctx.Done())
      e = quicError(fmt::format("no QUIC handshake with {} (no answer: no server there, a "
                                "blocked port, or other obfuscation)",
                                c.remote.address))
              .Wrap(ctx.Err());
    // Close locks mu and then joins tasks that need it, so the lock must be given up first.
    lk.unlock();
    client->Close();
    return base::Fail(e);
  }
  if (auto st = c.setupH3Locked(); !st) {
    lk.unlock();
    client->Close();
    return base::Fail(st.error());
  }
  c.flushLocked();
  return client;
}

// Sends one request without a body and blocks until the final answer's headers are in. The headers
// are passed on as given, in order, so the caller supplies the pseudo-headers such as ":method"
// too.
base::Result<QuicResponse> QuicClient::Request(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& headers) {
  Impl& c = *impl_;
  std::unique_lock lk(c.mu);
  if (c.closed) return base::Fail(c.err ? *c.err : quicError("closed"));
  int64_t sid = 0;
  if (int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr); rv != 0)
    return base::Fail(quicError(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))));
  std::vector<nghttp3_nv> nva;
  // nghttp3 takes non-const pointers but copies the names and values when no flag forbids it, so
  // the cast changes nothing and the caller's strings need to last only for this call.
  for (const auto& [k, v] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  // Both entries must be in place before the flush: the callbacks use the set to send the stream's
  // data to HTTP/3 and the map to find who is waiting.
  c.h3Streams.insert(sid);
  auto req = std::make_shared<H3Request>();
  c.requests[sid] = req;
  if (int rv = nghttp3_conn_submit_request(c.h3, sid, nva.data(), nva.size(), nullptr, nullptr);
      rv != 0) {
    c.requests.erase(sid);
    return base::Fail(quicError(fmt::format("http/3: {}", nghttp3_strerror(rv))));
  }
  c.flushLocked();
  auto s = c.waitLocked(lk, &ctx, base::Time{}, [&] { return req->done || req->err.has_value(); });
  // After a cancelled wait the answer may still arrive; with the entry gone the callbacks ignore
  // it. The request's own error is returned ahead of the wait's, as it says more.
  c.requests.erase(sid);
  if (req->err) return base::Fail(*req->err);
  if (!s) return base::Fail(s.error());
  return req->resp;
}

base::Result<netio::ConnPtr> QuicClient::OpenStream(const base::Context& ctx) {
  Impl& c = *impl_;
  std::unique_lock lk(c.mu);
  int64_t sid = -1;
  // The server limits how many bidirectional streams may be open. At the limit this waits until
  // onExtendStreams reports more, or until ctx ends.
  RETURN_IF_ERROR(c.waitLocked(lk, &ctx, base::Time{}, [&] {
    return c.closed || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0;
  }));
  if (int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr); rv != 0)
    return base::Fail(quicError(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))));
  auto st = std::make_shared<QuicStream>();
  st->id = sid;
  // Registered under the same lock that opened it, so that callbacks can find it. Opening sends
  // nothing: the server first hears of the stream with its first data or FIN.
  c.streams[sid] = st;
  return netio::ConnPtr(std::make_unique<QuicStreamConn>(impl_, std::move(st)));
}

size_t QuicClient::MaxDatagramPayload() {
  Impl& c = *impl_;
  std::lock_guard lk(c.mu);
  if (c.closed || !c.handshakeDone) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn);
  // A limit of 0 is how a peer says that it takes no datagrams; the same 0 is returned to the
  // caller.
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // A short header (1 + connection id up to 20 + packet number up to 4),
  // the AEAD tag (16), the frame's type and length (3).
  size_t room = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), 1200) - 44;
  // The peer's limit covers the whole frame, so type and length come off, with a guard against
  // wrapping below zero. With 1200 byte packets the room is 1200 - 44 = 1156: a peer limit of 1200
  // gives min(1156, 1197) = 1156, and a limit of 1000 gives 997.
  uint64_t frame = p->max_datagram_frame_size > 3 ? p->max_datagram_frame_size - 3 : 0;
  return static_cast<size_t>(std::min<uint64_t>(room, frame));
}

base::Status QuicClient::SendDatagram(std::span<const uint8_t> payload) {
  // Asked before locking, because MaxDatagramPayload takes mu itself. The connection may end in
  // between, so closed is checked again under the lock. Success means queued: delivery is not
  // promised, and an older datagram may be dropped to make room.
  size_t max = MaxDatagramPayload();
  Impl& c = *impl_;
  std::lock_guard lk(c.mu);
  if (c.closed) return base::Fail(c.err ? *c.err : quicError("closed"));
  if (max == 0) return base::Fail(quicError("the server takes no datagrams"));
  if (payload.size() > max)
    return base::Fail(quicError(fmt::format("a datagram of {} bytes is over {}", payload.size(), max)));
  // A queue that does not drain is congestion: the oldest go.
  if (c.datagrams.size() >= 1024) c.datagrams.pop_front();
  c.datagrams.emplace_back(payload.begin(), payload.end());
  c.flushLocked();
  return base::Ok();
}

// Tells the server the code and reason, fails what is still waiting with ErrClosed, and then waits
// for both tasks to end. On a connection that has already ended no packet is sent and the earlier
// error is kept. It must not be called from the client's own tasks, which would then wait for
// themselves.
void QuicClient::Close(uint64_t appError, std::string_view reason) {
  Impl& c = *impl_;
  {
    // Held for this block and no longer: the tasks need mu to see closed, so joining them with it
    // held would not end.
    std::lock_guard lk(c.mu);
    if (!c.closed) {
      if (c.conn) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(
            &cc, appError, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
        c.writeClose(cc);
      }
      c.failLocked(netio::ErrClosed);
    }
  }
  (void)c.pc->Close();
  c.join();
}

bool QuicClient::Closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

// The reason the connection ended: ErrClosed after a local Close, otherwise the first failure.
// While it is still open the text is a placeholder, so callers should ask Closed first.
base::Error QuicClient::Err() {
  std::lock_guard lk(impl_->mu);
  return impl_->err ? *impl_->err : quicError("open");
}

}  // namespace proxy
