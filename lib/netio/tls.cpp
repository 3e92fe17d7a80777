#include "lib/netio/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/netio/context_watch.h"
#include "lib/netio/socket.h"

namespace netio {

const base::Error ErrCertificate = base::Error::New("tls: failed to verify certificate");

namespace {

// Pooled tasks dial through TLS; one left waiting at exit must not hold
// OpenSSL's state for its thread, which OpenSSL's own clean-up cannot free.
[[maybe_unused]] const bool kPooledTasksLetOpenSSLGo =
    (base::SetPooledJobEnd(&OPENSSL_thread_stop), true);

// The OpenSSL error queue as one text (and the queue emptied).
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    // Keep the reason part: "error:0A000086:SSL routines::certificate verify failed".
    std::string_view s(buf);
    size_t p = s.rfind(':');
    out += p == std::string_view::npos ? s : s.substr(p + 1);
  }
  return out.empty() ? "unknown error" : out;
}

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::vector<std::string> nameEntries(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0) {
    out.push_back(asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return out;
}

Certificate fromX509(X509* x) {
  Certificate c;
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n > 0) {
    c.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  auto cn = nameEntries(X509_get_subject_name(x), NID_commonName);
  if (!cn.empty()) c.subject_cn = cn.front();
  c.subject_org = nameEntries(X509_get_subject_name(x), NID_organizationName);
  auto icn = nameEntries(X509_get_issuer_name(x), NID_commonName);
  if (!icn.empty()) c.issuer_cn = icn.front();
  c.issuer_org = nameEntries(X509_get_issuer_name(x), NID_organizationName);
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        c.dns_names.push_back(asn1Text(g->d.dNSName));
      } else if (g->type == GEN_IPADD) {
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
        if (len == 4) inet_ntop(AF_INET, d, buf, sizeof buf);
        if (len == 16) inet_ntop(AF_INET6, d, buf, sizeof buf);
        if (buf[0]) c.ip_addresses.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(sans);
  }
  c.is_ca = X509_check_ca(x) > 0;
  return c;
}

std::vector<Certificate> fromStack(STACK_OF(X509) * sk) {
  std::vector<Certificate> out;
  if (!sk) return out;
  for (int i = 0; i < sk_X509_num(sk); i++) out.push_back(fromX509(sk_X509_value(sk, i)));
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

base::Result<std::vector<X509Ptr>> readPEMCerts(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the last read fails at the end of the text
  if (out.empty()) return base::Fail(base::Errorf("tls: no certificate in PEM data"));
  return out;
}

bool isIP(std::string_view s) {
  std::string h(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Loads a key pair into an SSL_CTX or an SSL.
template <typename T, typename UseCert, typename AddChain, typename UseKey>
base::Status useKeyPair(T* t, const KeyPair& kp, UseCert use_cert, AddChain add_chain,
                        UseKey use_key) {
  ASSIGN_OR_RETURN(auto certs, readPEMCerts(kp.cert_pem));
  if (use_cert(t, certs[0].get()) != 1) {
    return base::Fail(base::Errorf("tls: certificate: {}", sslErrors()));
  }
  for (size_t i = 1; i < certs.size(); i++) {
    if (add_chain(t, certs[i].get()) != 1) {
      return base::Fail(base::Errorf("tls: chain: {}", sslErrors()));
    }
  }
  BioPtr kb(BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) return base::Fail(base::Errorf("tls: private key: {}", sslErrors()));
  int ok = use_key(t, key);
  EVP_PKEY_free(key);
  if (ok != 1) return base::Fail(base::Errorf("tls: private key: {}", sslErrors()));
  return base::Ok();
}

base::Status useKeyPairCtx(SSL_CTX* c, const KeyPair& kp) {
  return useKeyPair(
      c, kp, [](SSL_CTX* c, X509* x) { return SSL_CTX_use_certificate(c, x); },
      [](SSL_CTX* c, X509* x) { return static_cast<int>(SSL_CTX_add1_chain_cert(c, x)); },
      [](SSL_CTX* c, EVP_PKEY* k) { return SSL_CTX_use_PrivateKey(c, k); });
}

base::Status useKeyPairSSL(SSL* s, const KeyPair& kp) {
  return useKeyPair(
      s, kp, [](SSL* s, X509* x) { return SSL_use_certificate(s, x); },
      [](SSL* s, X509* x) { return static_cast<int>(SSL_add1_chain_cert(s, x)); },
      [](SSL* s, EVP_PKEY* k) { return SSL_use_PrivateKey(s, k); });
}

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string w;
  for (auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<char>(p.size()));
    w += p;
  }
  return w;
}

// The certificates a full handshake was shown, kept with its tickets so that
// a resumed connection shows them too.
struct PeerCerts {
  std::vector<Certificate> peer;
  std::vector<std::vector<Certificate>> verified;
};

// The sessions of the servers met through one client context, by server
// name and ALPN list. A TLS 1.3 ticket is handed out once (servers may
// refuse a second use, and a reused ticket links connections); a TLS 1.2
// session may be offered again.
class SessionCache {
 public:
  struct Entry {
    SSL_SESSION* session = nullptr;  // one reference, the holder's
    std::shared_ptr<const PeerCerts> certs;
  };
  ~SessionCache() {
    for (auto& [key, entries] : keys_)
      for (auto& e : entries) SSL_SESSION_free(e.session);
  }
  // Takes the reference to e.session.
  void Put(const std::string& key, Entry e) {
    std::lock_guard lk(mu_);
    auto& entries = touchLocked(key);
    entries.push_front(std::move(e));
    if (entries.size() > kPerKey) {
      SSL_SESSION_free(entries.back().session);
      entries.pop_back();
    }
  }
  // The newest session still good for key; the caller owns one reference.
  std::optional<Entry> Take(const std::string& key, bool verified) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](auto& k) { return k.first == key; });
    if (it == keys_.end()) return std::nullopt;
    auto& entries = it->second;
    time_t now = std::time(nullptr);
    while (!entries.empty()) {
      Entry e = entries.front();
      if (usable(e.session, now, verified)) {
        if (SSL_SESSION_get_protocol_version(e.session) >= TLS1_3_VERSION) {
          entries.pop_front();
        } else {
          SSL_SESSION_up_ref(e.session);
        }
        return e;
      }
      SSL_SESSION_free(e.session);
      entries.pop_front();
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kKeys = 64, kPerKey = 4;
  static bool usable(SSL_SESSION* s, time_t now, bool verified) {
    if (!SSL_SESSION_is_resumable(s)) return false;
    if (SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) return false;
    // The chain was checked when the session began; a leaf that has
    // expired since sends the client back to a full check.
    X509* leaf = SSL_SESSION_get0_peer(s);
    return !verified || (leaf && X509_cmp_time(X509_get0_notAfter(leaf), &now) > 0);
  }
  std::deque<Entry>& touchLocked(const std::string& key) {
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](auto& k) { return k.first == key; });
    if (it != keys_.end()) {
      keys_.splice(keys_.begin(), keys_, it);
    } else {
      if (keys_.size() == kKeys) {
        for (auto& e : keys_.back().second) SSL_SESSION_free(e.session);
        keys_.pop_back();
      }
      keys_.emplace_front(key, std::deque<Entry>());
    }
    return keys_.front().second;
  }
  std::mutex mu_;
  std::list<std::pair<std::string, std::deque<Entry>>> keys_;  // most recently used first
};

// The SSL's ex_data slot that points at its connection.
int connIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class TLSConnImpl final : public TLSConn {
 public:
  TLSConnImpl(ConnPtr raw, SSL_CTX* ctx, SSL* ssl) : raw_(std::move(raw)), ctx_(ctx), ssl_(ssl) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
  }
  ~TLSConnImpl() override {
    if (raw_) raw_->Close();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (pending_session_) SSL_SESSION_free(pending_session_);
  }

  // Offers a kept session of key and keeps the server's new ones under it.
  void ResumeThrough(std::shared_ptr<SessionCache> sessions, std::string key, bool verified) {
    sessions_ = std::move(sessions);
    session_key_ = std::move(key);
    SSL_set_ex_data(ssl_, connIndex(), this);
    if (auto e = sessions_->Take(session_key_, verified)) {
      SSL_set_session(ssl_, e->session);
      SSL_SESSION_free(e->session);
      offered_certs_ = std::move(e->certs);
    }
  }

  // From OpenSSL, for each session the server gives. The copy kept is our
  // own: OpenSSL marks the connection's session unusable when it ends
  // without close_notify, which a ticket of TLS 1.3 has no need of.
  // Under ssl_mu_, or on the handshake's task before any other call.
  int KeepSession(SSL_SESSION* s) {
    if (!sessions_) return 0;
    SSL_SESSION* own = SSL_SESSION_dup(s);
    if (!own) return 0;
    if (!certs_) {
      // TLS 1.2 hands its session over inside the handshake; it is kept
      // once the certificates are known.
      if (pending_session_) SSL_SESSION_free(pending_session_);
      pending_session_ = own;
      return 0;
    }
    sessions_->Put(session_key_, {own, certs_});
    return 0;
  }

  // A client made before its connection below gets it here, before Handshake.
  void Attach(ConnPtr raw) { raw_ = std::move(raw); }

  // Builds the client's first flight into the write buffer, which the
  // handshake sends; before Attach, on one task at a time.
  void Start() {
    if (started_) return;
    started_ = true;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) start_error_ = sslErrors();
  }

  // Runs the handshake on this task alone (no other call is possible yet).
  base::Status Handshake(const base::Context& ctx, const TLSConfig& cfg) {
    if (!start_error_.empty()) return base::Fail(base::Errorf("tls: handshake: {}", start_error_));
    ContextWatch watch(ctx, *raw_);
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string errs = e == SSL_ERROR_SSL ? sslErrors() : "";
      if (r == 1 && cfg.hold_last_flight && !SSL_is_server(ssl_)) {
        held_flight_ = BIO_ctrl_pending(wbio_) > 0;
        break;
      }
      if (auto s = flushHandshake(); !s) return base::Fail(watch.Explain(s.error()));
      if (r == 1) break;
      if (e == SSL_ERROR_WANT_READ) {
        uint8_t buf[16384];
        auto n = raw_->Read(buf);
        if (!n) return base::Fail(watch.Explain(n.error()));
        if (*n == 0) return base::Fail(base::Errorf("tls: handshake: connection closed by peer"));
        BIO_write(rbio_, buf, static_cast<int>(*n));
        continue;
      }
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        return base::Fail(
            ErrCertificate.Wrap(base::Errorf("x509: {}", X509_verify_cert_error_string(v))));
      }
      if (errs.empty()) errs = sslErrors();
      base::Error err = base::Errorf("tls: handshake: {}", errs);
      if (errs.find("wrong version number") != std::string::npos)
        err = err.WithDetail(RecordHeaderError{});
      return base::Fail(err);
    }
    if (watch.Stop()) return base::Fail(ctx.Err());
    // Back to no deadlines, as the caller handed the connection over.
    raw_->SetDeadline(base::Time{});
    fillState(cfg);
    if (cfg.verify_connection) RETURN_IF_ERROR(cfg.verify_connection(state_));
    return base::Ok();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    // Room for several whole records (a full one is 16 KiB and its framing)
    // per read of the socket: a bulk download then takes a read per few
    // records, not two per record.
    uint8_t tmp[kMaxRawRead];
    {
      std::lock_guard lk(ssl_mu_);
      if (read_error_) return base::Fail(*std::exchange(read_error_, std::nullopt));
    }
    for (;;) {
      int r, e;
      size_t pending, want;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        int ask = static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX));
        r = SSL_read(ssl_, buf.data(), ask);
        if (r > 0) {
          noteRecordLocked(r, ask);
          return readMoreLocked(buf, static_cast<size_t>(r));
        }
        e = SSL_get_error(ssl_, r);
        pending = BIO_ctrl_pending(wbio_);
        want = rawReadSizeLocked();
      }
      // Post-handshake messages (tickets, key updates) may want an answer.
      if (pending) RETURN_IF_ERROR(flush());
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e != SSL_ERROR_WANT_READ) {
        return base::Fail(base::Errorf("tls: read: {}", sslErrors()));
      }
      if (raw_eof_) return size_t{0};
      auto n = raw_->Read(std::span<uint8_t>(tmp, want));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        // A peer that ends the stream without close_notify: the framing
        // above (HTTP lengths) tells truncation.
        raw_eof_ = true;
        continue;
      }
      std::lock_guard lk(ssl_mu_);
      BIO_write(rbio_, tmp, static_cast<int>(*n));
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard wl(write_mu_);
    std::string out;
    {
      std::lock_guard lk(ssl_mu_);
      if (writes_abandoned_) return base::Fail(ErrClosed);
      size_t done = 0;
      while (done < buf.size()) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 20));
        int r = SSL_write(ssl_, buf.data() + done, chunk);
        if (r <= 0) return base::Fail(base::Errorf("tls: write: {}", sslErrors()));
        done += static_cast<size_t>(r);
      }
      drainLocked(&out);
    }
    if (!out.empty()) RETURN_IF_ERROR(raw_->Write(out));
    return buf.size();
  }

  base::Status Close() override { return raw_->Close(); }

  base::Status CloseWrite() override {
    {
      std::lock_guard wl(write_mu_);
      std::string out;
      {
        std::lock_guard lk(ssl_mu_);
        if (!writes_abandoned_) SSL_shutdown(ssl_);
        drainLocked(&out);
      }
      if (!out.empty()) RETURN_IF_ERROR(raw_->Write(out));
    }
    return raw_->CloseWrite();
  }

  base::Status SetReadDeadline(base::Time t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return raw_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  const ConnectionState& State() const override {
    if (lazy_certs_) std::call_once(certs_once_, [this] { fillCerts(); });
    return state_;
  }
  Conn& Underlying() override { return *raw_; }

  base::Result<TLSBuffered> TakeBuffered() override {
    std::lock_guard lk(ssl_mu_);
    TLSBuffered b;
    // Only what is left of the record already opened: another SSL_read
    // would open the raw bytes that follow it.
    while (SSL_pending(ssl_) > 0) {
      uint8_t tmp[16384];
      int r = SSL_read(ssl_, tmp, sizeof tmp);
      if (r <= 0) break;
      b.plaintext.insert(b.plaintext.end(), tmp, tmp + r);
    }
    uint8_t tmp[16384];
    int n;
    while ((n = BIO_read(rbio_, tmp, sizeof tmp)) > 0)
      b.records.insert(b.records.end(), tmp, tmp + n);
    return b;
  }

  void ReadOneRecordAtATime() override {
    std::lock_guard lk(ssl_mu_);
    one_record_ = true;
  }

  base::Status AbandonWrites() override {
    std::lock_guard wl(write_mu_);
    std::string held;
    {
      std::lock_guard lk(ssl_mu_);
      // A held last flight still goes: without it the handshake never ends.
      if (held_flight_) drainLocked(&held);
    }
    if (!held.empty()) RETURN_IF_ERROR(raw_->Write(held));
    std::lock_guard lk(ssl_mu_);
    writes_abandoned_ = true;
    std::string gone;
    drainLocked(&gone);
    return base::Ok();
  }

 private:
  // After an SSL_read that put got bytes in buf: the records already read
  // from the socket that are whole, while buf has room. A server that sends
  // small records then costs the relay above no read and no write each. An
  // error in a later record is kept for the next Read. Under ssl_mu_.
  size_t readMoreLocked(std::span<uint8_t> buf, size_t got) {
    if (one_record_) return got;
    while (got < buf.size() && (SSL_pending(ssl_) > 0 || wholeRecordLocked())) {
      ERR_clear_error();
      int ask = static_cast<int>(std::min<size_t>(buf.size() - got, INT32_MAX));
      int r = SSL_read(ssl_, buf.data() + got, ask);
      if (r > 0) {
        noteRecordLocked(r, ask);
        got += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN)
        read_error_ = base::Errorf("tls: read: {}", sslErrors());
      break;
    }
    return got;
  }

  // Whether the socket's bytes not yet given to OpenSSL start with a whole
  // record. Without read-ahead OpenSSL takes a record's bytes from the BIO
  // only as the record needs them, so after a record that SSL_read
  // returned the BIO starts at a record's header.
  bool wholeRecordLocked() {
    char* p = nullptr;
    long n = BIO_get_mem_data(rbio_, &p);
    if (n < 5) return false;
    size_t len = size_t(uint8_t(p[3])) << 8 | uint8_t(p[4]);
    return size_t(n) >= 5 + len;
  }

  // How much of the socket the next read takes: about four records of the
  // size the peer sends. A read that empties the socket while a stream
  // flows has the kernel acknowledge at once, and a sender of small records
  // then sends each record as a segment of its own: against v2ray's 2 KiB
  // records, 2.2 times the segments per MiB and a quarter more of the
  // server's time than reads of a few records, which leave the rest queued.
  size_t rawReadSizeLocked() const {
    return std::clamp<size_t>(4 * last_record_, kMinRawRead, kMaxRawRead);
  }
  // An SSL_read returns one record's data at most; one that filled what it
  // was asked for may have left the rest of a larger record.
  void noteRecordLocked(int got, int asked) {
    size_t wire = static_cast<size_t>(got) + kRecordFraming;
    last_record_ = got < asked ? wire : std::max(last_record_, wire);
  }

  // Output after AbandonWrites is dropped here, never sent.
  void drainLocked(std::string* out) {
    held_flight_ = false;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    if (writes_abandoned_) out->clear();
  }
  base::Status flush() {
    std::lock_guard wl(write_mu_);
    std::string out;
    {
      std::lock_guard lk(ssl_mu_);
      drainLocked(&out);
    }
    if (!out.empty()) RETURN_IF_ERROR(raw_->Write(out));
    return base::Ok();
  }
  base::Status flushHandshake() {
    std::string out;
    drainLocked(&out);
    if (!out.empty()) RETURN_IF_ERROR(raw_->Write(out));
    return base::Ok();
  }
  // The certificates in their parsed form, which most connections never
  // look at: made at once only for the verify hook and the session cache,
  // else by the first State().
  void fillState(const TLSConfig& cfg) {
    state_.resumed = SSL_session_reused(ssl_) == 1;
    show_verified_ = !SSL_is_server(ssl_) && !cfg.insecure_skip_verify &&
                     SSL_get_verify_result(ssl_) == X509_V_OK;
    if (state_.resumed && offered_certs_) {
      certs_ = std::move(offered_certs_);
      state_.peer_certificates = certs_->peer;
      state_.verified_chains = certs_->verified;
    } else if (cfg.verify_connection || sessions_) {
      fillCerts();
    } else {
      lazy_certs_ = true;
    }
    offered_certs_.reset();
    if (pending_session_) {
      sessions_->Put(session_key_, {std::exchange(pending_session_, nullptr), certs_});
    }
    const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    state_.server_name = sn ? sn : cfg.server_name;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (proto) state_.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), len);
    state_.version = SSL_get_version(ssl_);
    state_.cipher = SSL_get_cipher_name(ssl_);
  }
  // Before the handshake returns, or once under certs_once_.
  void fillCerts() const {
    std::lock_guard lk(ssl_mu_);  // a Read may be replacing the session
    auto certs = std::make_shared<PeerCerts>();
    certs->peer = fromStack(SSL_get_peer_cert_chain(ssl_));
    if (show_verified_) {
      auto chain = fromStack(SSL_get0_verified_chain(ssl_));
      if (!chain.empty()) certs->verified.push_back(std::move(chain));
    }
    state_.peer_certificates = certs->peer;
    state_.verified_chains = certs->verified;
    certs_ = std::move(certs);
  }

  ConnPtr raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  static constexpr size_t kMinRawRead = 8 << 10, kMaxRawRead = 64 << 10;
  static constexpr size_t kRecordFraming = 22;  // TLS 1.3's header, type and tag

  std::mutex write_mu_;                    // orders records on the wire; taken before ssl_mu_
  mutable std::mutex ssl_mu_;              // guards ssl_, both BIOs and read_error_
  std::optional<base::Error> read_error_;  // to return from the next Read
  bool one_record_ = false;                // see ReadOneRecordAtATime
  bool raw_eof_ = false;                   // only the reading task touches it
  size_t last_record_ = 0;                 // the latest record's size on the wire; under ssl_mu_
  bool writes_abandoned_ = false;          // under ssl_mu_
  bool held_flight_ = false;               // hold_last_flight kept one; under ssl_mu_
  bool started_ = false;
  std::string start_error_;  // building the first flight failed
  mutable ConnectionState state_;
  bool show_verified_ = false;  // the chain was verified against roots
  bool lazy_certs_ = false;     // set by the handshake
  mutable std::once_flag certs_once_;
  // Session resumption (clients that ask for it).
  std::shared_ptr<SessionCache> sessions_;
  std::string session_key_;
  std::shared_ptr<const PeerCerts> offered_certs_;  // of the session offered
  mutable std::shared_ptr<const PeerCerts> certs_;  // set by the handshake, or lazily
  SSL_SESSION* pending_session_ = nullptr;
};

int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* conn = static_cast<TLSConnImpl*>(SSL_get_ex_data(ssl, connIndex()));
  return conn ? conn->KeepSession(s) : 0;
}

int onServerName(SSL* ssl, int*, void* arg) {
  auto* cfg = static_cast<const TLSConfig*>(arg);
  if (!cfg->get_certificate) return SSL_TLSEXT_ERR_OK;
  const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto kp = cfg->get_certificate(sn ? sn : "");
  if (!kp) return SSL_TLSEXT_ERR_ALERT_FATAL;
  if (!useKeyPairSSL(ssl, *kp)) return SSL_TLSEXT_ERR_ALERT_FATAL;
  return SSL_TLSEXT_ERR_OK;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void* arg) {
  auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL 3.0 turns each certificate's public key into a key by gathering
// every decoder its providers offer, well over a hundred in the default
// provider, and chaining them, and walks every algorithm the library context
// has fetched to find the kinds of key, anew for each certificate: that
// costs a client more than checking the server's signature. Clients
// therefore run in a library context of their own whose one provider is the
// default provider itself with only the decoders a certificate's key needs
// (DER SubjectPublicKeyInfo, of every key type) and only the ciphers TLS has
// suites for (CBC, GCM, CCM, ChaCha20-Poly1305), not the hundred others.
// Every algorithm a handshake uses is the default provider's, so a
// handshake, and what it offers, is unchanged. When the process's OpenSSL is
// set up with anything but the default provider alone (other providers,
// FIPS), clients use that setup as it is.
class ClientLibrary {
 public:
  // Null: the default library context.
  static OSSL_LIB_CTX* Get() {
    static ClientLibrary* lib = new ClientLibrary();  // lives as long as the process
    return lib->ctx_;
  }

 private:
  ClientLibrary() {
    OPENSSL_init_ssl(0, nullptr);  // the configuration, with its providers
    if (!defaultProviderAlone()) return;
    base_ = OSSL_PROVIDER_load(nullptr, "default");
    if (!base_) return;
    if (!narrow(OSSL_OP_DECODER, forCertificateKeys, &decoders_) ||
        !narrow(OSSL_OP_CIPHER, forTLS, &ciphers_))
      return;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    self_ = this;
    if (OSSL_PROVIDER_add_builtin(ctx, kName, init) != 1 || !OSSL_PROVIDER_load(ctx, kName)) {
      OSSL_LIB_CTX_free(ctx);
      ERR_clear_error();
      return;
    }
    ctx_ = ctx;
  }

  static bool defaultProviderAlone() {
    struct Seen {
      int count = 0;
      bool deflt = false;
    } seen;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* p, void* arg) {
          auto* s = static_cast<Seen*>(arg);
          s->count++;
          s->deflt = s->deflt || std::string_view(OSSL_PROVIDER_get0_name(p)) == "default";
          return 1;
        },
        &seen);
    return seen.count == 1 && seen.deflt && !EVP_default_properties_is_fips_enabled(nullptr);
  }

  // The default provider's algorithms of op that keep says to keep, and an
  // empty entry after them; false when none is kept.
  bool narrow(int op, bool (*keep)(const OSSL_ALGORITHM&), std::vector<OSSL_ALGORITHM>* out) {
    int no_cache = 0;
    for (const OSSL_ALGORITHM* a = OSSL_PROVIDER_query_operation(base_, op, &no_cache);
         a && a->algorithm_names; a++) {
      if (keep(*a)) out->push_back(*a);
    }
    if (out->empty()) return false;
    out->push_back({});
    return true;
  }

  // Whether a decoder's properties say "input=der" and
  // "structure=SubjectPublicKeyInfo".
  static bool forCertificateKeys(const OSSL_ALGORITHM& a) {
    const char* props = a.property_definition;
    bool der = false, spki = false;
    std::string_view rest = props ? props : "";
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view p = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      der = der || base::EqualFoldASCII(p, "input=der");
      spki = spki || base::EqualFoldASCII(p, "structure=SubjectPublicKeyInfo");
    }
    return der && spki;
  }

  // Whether a cipher's mode is one a TLS suite uses.
  static bool forTLS(const OSSL_ALGORITHM& a) {
    std::string_view name = a.algorithm_names;
    name = name.substr(0, name.find(':'));
    if (base::EqualFoldASCII(name, "ChaCha20-Poly1305")) return true;
    for (std::string_view mode : {"-CBC", "-GCM", "-CCM", "-CBC-HMAC-SHA1", "-CBC-HMAC-SHA256"}) {
      if (name.size() > mode.size() &&
          base::EqualFoldASCII(name.substr(name.size() - mode.size()), mode))
        return true;
    }
    return false;
  }

  // The provider's own functions; its algorithms get the default
  // provider's context, as they would there.
  static int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provctx) {
    static const OSSL_DISPATCH dispatch[] = {
        {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query)},
        {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<void (*)()>(unquery)},
        {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)()>(capabilities)},
        {0, nullptr},
    };
    *out = dispatch;
    *provctx = OSSL_PROVIDER_get0_provider_ctx(self_->base_);
    return 1;
  }
  static const OSSL_ALGORITHM* query(void*, int op, int* no_cache) {
    if (op == OSSL_OP_DECODER || op == OSSL_OP_CIPHER) {
      *no_cache = 0;
      return (op == OSSL_OP_DECODER ? self_->decoders_ : self_->ciphers_).data();
    }
    return OSSL_PROVIDER_query_operation(self_->base_, op, no_cache);
  }
  static void unquery(void*, int op, const OSSL_ALGORITHM* algs) {
    if (op != OSSL_OP_DECODER && op != OSSL_OP_CIPHER)
      OSSL_PROVIDER_unquery_operation(self_->base_, op, algs);
  }
  // The groups a ClientHello offers come from here.
  static int capabilities(void*, const char* name, OSSL_CALLBACK* cb, void* arg) {
    return OSSL_PROVIDER_get_capabilities(self_->base_, name, cb, arg);
  }

  static constexpr const char* kName = "netio-client";
  static inline ClientLibrary* self_ = nullptr;
  OSSL_PROVIDER* base_ = nullptr;
  std::vector<OSSL_ALGORITHM> decoders_, ciphers_;  // each ends with an empty entry
  OSSL_LIB_CTX* ctx_ = nullptr;
};

SSL_CTX* newContext(bool server) {
  SSL_CTX* sctx = server ? SSL_CTX_new(TLS_server_method())
                         : SSL_CTX_new_ex(ClientLibrary::Get(), nullptr, TLS_client_method());
  if (!sctx) return nullptr;
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_options(sctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return sctx;
}

// A client context, shared by the connections of one trust (the roots, or
// none): building one costs more than a handshake's own crypto on a near
// peer. Everything a connection sets of its own goes on its SSL. An entry
// holds its root store, so a store's address names one store while cached;
// its sessions were all verified against that store (or all not verified).
struct ClientContext {
  SSL_CTX* ctx = nullptr;  // one reference, the caller's
  std::shared_ptr<SessionCache> sessions;
};

ClientContext clientContext(const TLSConfig& cfg) {
  X509_STORE* store = nullptr;
  if (!cfg.insecure_skip_verify) {
    auto pool = cfg.roots ? cfg.roots : CertPool::System();
    store = static_cast<X509_STORE*>(pool->native());
  }
  struct Entry {
    X509_STORE* store;
    ClientContext c;
  };
  static constexpr size_t kEntries = 8;
  static std::mutex mu;
  static auto* cache = new std::vector<Entry>();  // lives as long as the process
  std::lock_guard lk(mu);
  for (auto& e : *cache)
    if (e.store == store) {
      SSL_CTX_up_ref(e.c.ctx);
      return e.c;
    }
  SSL_CTX* sctx = newContext(false);
  if (!sctx) return {};
  if (!store) {
    SSL_CTX_set_verify(sctx, SSL_VERIFY_NONE, nullptr);
    // OpenSSL checks the chain even when told not to, only to ignore the
    // outcome: skip that work (and a failure it would otherwise record).
    SSL_CTX_set_cert_verify_callback(
        sctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  } else {
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_cert_store(sctx, store);
  }
  // Sessions are kept by the connections in SessionCache, not by OpenSSL.
  SSL_CTX_set_session_cache_mode(sctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(sctx, onNewSession);
  if (cache->size() == kEntries) {
    SSL_CTX_free(cache->front().c.ctx);
    cache->erase(cache->begin());
  }
  cache->push_back({store, {sctx, std::make_shared<SessionCache>()}});
  SSL_CTX_up_ref(sctx);
  return cache->back().c;
}

// A client with its settings, before any connection below.
base::Result<std::unique_ptr<TLSConnImpl>> newClient(const TLSConfig& cfg) {
  ClientContext client = clientContext(cfg);
  if (!client.ctx) return base::Fail(base::Errorf("tls: {}", sslErrors()));
  SSL* ssl = SSL_new(client.ctx);
  if (!ssl) {
    SSL_CTX_free(client.ctx);
    return base::Fail(base::Errorf("tls: {}", sslErrors()));
  }
  SSL_set_connect_state(ssl);
  if (!cfg.server_name.empty()) {
    if (isIP(cfg.server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
      SSL_set1_host(ssl, cfg.server_name.c_str());
    }
  }
  std::string alpn = alpnWire(cfg.alpn);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  auto conn = std::make_unique<TLSConnImpl>(nullptr, client.ctx, ssl);
  // Without a name the key would say nothing of the server.
  if (cfg.resume_sessions && !cfg.server_name.empty()) {
    conn->ResumeThrough(client.sessions, cfg.server_name + '\0' + alpn, !cfg.insecure_skip_verify);
  }
  return conn;
}

// Runs conn's handshake over raw; on failure raw is closed (with conn).
base::Result<TLSConnPtr> runHandshake(const base::Context& parent,
                                      std::unique_ptr<TLSConnImpl> conn, ConnPtr raw,
                                      const TLSConfig& cfg) {
  conn->Attach(std::move(raw));
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (cfg.handshake_timeout > base::Duration::zero()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, cfg.handshake_timeout);
  }
  base::ScopedCancel guard(cancel);
  if (auto s = conn->Handshake(ctx, cfg); !s) return base::Fail(s.error());
  return TLSConnPtr(std::move(conn));
}

base::Result<TLSConnPtr> serverHandshake(const base::Context& ctx, ConnPtr raw,
                                         const TLSConfig& cfg) {
  auto fail = [&](base::Error e) {
    raw->Close();
    return base::Fail(std::move(e));
  };
  SSL_CTX* sctx = newContext(true);
  if (!sctx) return fail(base::Errorf("tls: {}", sslErrors()));
  // The ALPN callback reads this during the handshake only.
  auto alpn = std::make_shared<std::string>(alpnWire(cfg.alpn));
  if (!cfg.certificate.cert_pem.empty()) {
    if (auto s = useKeyPairCtx(sctx, cfg.certificate); !s) {
      SSL_CTX_free(sctx);
      return fail(s.error());
    }
  }
  if (cfg.get_certificate) {
    SSL_CTX_set_tlsext_servername_callback(sctx, onServerName);
    SSL_CTX_set_tlsext_servername_arg(sctx, const_cast<TLSConfig*>(&cfg));
  }
  if (!alpn->empty()) SSL_CTX_set_alpn_select_cb(sctx, onALPN, alpn.get());
  SSL* ssl = SSL_new(sctx);
  if (!ssl) {
    SSL_CTX_free(sctx);
    return fail(base::Errorf("tls: {}", sslErrors()));
  }
  SSL_set_accept_state(ssl);
  auto conn = std::make_unique<TLSConnImpl>(nullptr, sctx, ssl);
  ASSIGN_OR_RETURN(TLSConnPtr t, runHandshake(ctx, std::move(conn), std::move(raw), cfg));
  // The callbacks point at cfg and alpn, which do not outlive this call.
  SSL_CTX_set_alpn_select_cb(sctx, nullptr, nullptr);
  SSL_CTX_set_tlsext_servername_callback(sctx, nullptr);
  return t;
}

}  // namespace

CertPool::~CertPool() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

std::shared_ptr<const CertPool> CertPool::System() {
  // Lives as long as the process: a task still making a connection as the
  // process exits takes it after the static objects have gone.
  static const auto* pool = new std::shared_ptr<const CertPool>([] {
    X509_STORE* st = X509_STORE_new();
    X509_STORE_set_default_paths(st);
    ERR_clear_error();
    return std::shared_ptr<const CertPool>(new CertPool(st));
  }());
  return *pool;
}

base::Result<std::shared_ptr<const CertPool>> CertPool::FromPEM(std::string_view pem) {
  ASSIGN_OR_RETURN(auto certs, readPEMCerts(pem));
  X509_STORE* st = X509_STORE_new();
  for (auto& c : certs) X509_STORE_add_cert(st, c.get());
  return std::shared_ptr<const CertPool>(new CertPool(st));
}

base::Result<Certificate> Certificate::FromDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail(base::Errorf("tls: bad certificate: {}", sslErrors()));
  return fromX509(x.get());
}

base::Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  ASSIGN_OR_RETURN(auto certs, readPEMCerts(pem));
  std::vector<Certificate> out;
  for (auto& c : certs) out.push_back(fromX509(c.get()));
  return out;
}

std::string Certificate::PEM() const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<TLSConnPtr> TLSClient(const base::Context& ctx, ConnPtr raw, const TLSConfig& cfg) {
  auto conn = newClient(cfg);
  if (!conn) {
    raw->Close();
    return base::Fail(conn.error());
  }
  return runHandshake(ctx, std::move(*conn), std::move(raw), cfg);
}

base::Result<TLSConnPtr> TLSServer(const base::Context& ctx, ConnPtr raw, const TLSConfig& cfg) {
  return serverHandshake(ctx, std::move(raw), cfg);
}

struct PreparedTLSClient::State {
  std::mutex mu;
  const TLSConfig cfg;
  std::unique_ptr<TLSConnImpl> conn;  // made and started by Prepare
  base::Error err;                    // Prepare could not make it
  bool finished = false;

  explicit State(TLSConfig c) : cfg(std::move(c)) {}

  void Prepare() {
    std::lock_guard lk(mu);
    if (finished || conn || err) return;
    auto c = newClient(cfg);
    if (!c) {
      err = c.error();
      return;
    }
    (*c)->Start();
    conn = std::move(*c);
  }
};

PreparedTLSClient::PreparedTLSClient(TLSConfig cfg) : s_(std::make_shared<State>(std::move(cfg))) {}

PreparedTLSClient::~PreparedTLSClient() = default;

void PreparedTLSClient::Prepare() { s_->Prepare(); }

base::Context PreparedTLSClient::Dialling(const base::Context& ctx) const {
  // The work holds the state: a dial may keep its context past Finish.
  return WithConnectingWork(ctx, [s = s_] { s->Prepare(); });
}

base::Result<TLSConnPtr> PreparedTLSClient::Finish(const base::Context& ctx, ConnPtr raw) {
  std::unique_ptr<TLSConnImpl> conn;
  base::Error err;
  {
    std::lock_guard lk(s_->mu);
    if (s_->finished) err = base::Errorf("tls: the handshake already ran");
    s_->finished = true;
    conn = std::move(s_->conn);
    if (!err) err = s_->err;
  }
  if (err) {
    raw->Close();
    return base::Fail(err);
  }
  if (!conn) {
    auto c = newClient(s_->cfg);
    if (!c) {
      raw->Close();
      return base::Fail(c.error());
    }
    conn = std::move(*c);
  }
  return runHandshake(ctx, std::move(conn), std::move(raw), s_->cfg);
}

Dialer TLSDialer(Dialer dial, TLSConfig cfg) {
  return [dial = std::move(dial), cfg = std::move(cfg)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<ConnPtr> {
    TLSConfig c = cfg;
    if (c.server_name.empty()) {
      ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
      c.server_name = hp.first;
    }
    PreparedTLSClient tls(std::move(c));
    ASSIGN_OR_RETURN(ConnPtr raw, dial(tls.Dialling(ctx), network, address));
    ASSIGN_OR_RETURN(TLSConnPtr t, tls.Finish(ctx, std::move(raw)));
    return ConnPtr(std::move(t));
  };
}

}  // namespace netio
