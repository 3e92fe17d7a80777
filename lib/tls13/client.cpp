// The client handshake and the connection after it.
//
// Handshake (RFC 8446 section 2, full handshake with optional
// HelloRetryRequest):
//   1. ClientHello (shaped; REALITY seals its session id into it)
//   2. ServerHello or HelloRetryRequest -> second ClientHello -> ServerHello
//   3. handshake keys; EncryptedExtensions, [CertificateRequest],
//      Certificate or CompressedCertificate, CertificateVerify, Finished
//   4. ChangeCipherSpec, [empty Certificate], [ALPS settings], Finished
//   5. application keys
// Locking: the reading task owns the read side (records in, plaintext out);
// write_mu_ orders records on the wire and guards the write cipher.
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/base/text.h"
#include "lib/netio/context_watch.h"
#include "lib/tls13/hello.h"
#include "lib/tls13/reality.h"
#include "lib/tls13/tls13.h"

namespace tls13 {

// Runs the client side of TLS 1.3 over another connection, with REALITY as an option. Client()
// builds a ClientConnImpl, runs its handshake under a context and hands it out only on success.
// readRecord() turns raw bytes into one opened record and feeds both readHandshake() and Read();
// writeRecordLocked() splits, seals and sends for the writing methods. Handshake messages gather
// in transcript_ in wire order, because the keys, the server's signature and both Finished
// messages depend on its hash. Protocol errors found while reading go through fail(), whose fatal
// alert also ends writing.
const base::Error ErrTLS12 =
    base::Error::New("tls13: the server chose TLS 1.2, which this client does not speak");
// Returned only after a complete handshake with a server whose ordinary certificate verified. It
// is a value of its own so that callers can recognise it with base::Is, as Client() does.
const base::Error ErrRealityNotAuthentic =
    base::Error::New("reality: the server is not a REALITY server (the real site answered)");

namespace {

// Record content types.
constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
// Handshake message types.
constexpr uint8_t kServerHello = 2, kNewSessionTicket = 4, kEncryptedExtensions = 8,
                  kCertificate = 11, kCertificateRequest = 13, kCertificateVerify = 15,
                  kFinished = 20, kKeyUpdate = 24, kCompressedCertificate = 25,
                  kClientEncryptedExtensions = 203, kMessageHash = 254;
// Alert descriptions.
constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMAC = 20,
                  kRecordOverflow = 22, kHandshakeFailure = 40, kBadCertificate = 42,
                  kCertificateExpired = 45, kUnknownCA = 48, kIllegalParameter = 47,
                  kDecodeError = 50, kDecryptError = 51, kProtocolVersion = 70, kInternalError = 80,
                  kUnsupportedExtension = 110, kNoApplicationProtocol = 120;

// 16384 bytes, the most content one record may carry.
constexpr size_t kMaxPlaintext = 1 << 14;
// 16640 bytes: a sealed record is longer than its content by the inner type byte, padding and the
// authentication tag.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
// 262144 bytes. The 24-bit length field would allow 16777215, so this bounds how much hs_ gathers
// for one message and how large a certificate message may unpack.
constexpr size_t kMaxHandshakeMessage = 1 << 18;

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr uint8_t kHRRRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Codes without a case keep their number, so alert 200 reads "alert 200" and can still be looked
// up.
std::string alertText(uint8_t d) {
  switch (d) {
    case kCloseNotify:
      return "close notify";
    case kUnexpectedMessage:
      return "unexpected message";
    case kBadRecordMAC:
      return "bad record MAC";
    case kRecordOverflow:
      return "record overflow";
    case kHandshakeFailure:
      return "handshake failure";
    case kBadCertificate:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "certificate revoked";
    case kCertificateExpired:
      return "certificate expired";
    case 46:
      return "certificate unknown";
    case kIllegalParameter:
      return "illegal parameter";
    case kUnknownCA:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case kDecodeError:
      return "error decoding message";
    case kDecryptError:
      return "error decrypting message";
    case kProtocolVersion:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case kInternalError:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case kUnsupportedExtension:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case kNoApplicationProtocol:
      return "no application protocol";
  }
  return fmt::format("alert {}", d);
}

// A failure that tells the server why with an alert.
struct Failure {
  uint8_t alert;
  base::Error err;
};

// A bounds-checked reader of wire structures; a short read marks it bad and
// yields zeros, checked once at the end.
class Reader {
 public:
  // The reader keeps a view and copies nothing, so the bytes must outlive it and every view it
  // returns.
  explicit Reader(ByteView b) : b_(b) {}
  uint32_t u8() { return take(1) ? b_[p_ - 1] : 0; }
  // Network byte order: the bytes 03 04 give 0x0304. take() has already moved p_, hence the
  // indexes behind it.
  uint32_t u16() { return take(2) ? uint32_t{b_[p_ - 2]} << 8 | b_[p_ - 1] : 0; }
  uint32_t u24() {
    return take(3) ? uint32_t{b_[p_ - 3]} << 16 | uint32_t{b_[p_ - 2]} << 8 | b_[p_ - 1] : 0;
  }
  // An empty view means either a length of zero or a failed read; ok() tells them apart.
  ByteView bytes(size_t n) { return take(n) ? b_.subspan(p_ - n, n) : ByteView(); }
  ByteView vec8() { return bytes(u8()); }
  // If the length itself cannot be read, u16() gives 0 and bytes(0) still fails, since take()
  // refuses everything once the reader is bad.
  ByteView vec16() { return bytes(u16()); }
  ByteView vec24() { return bytes(u24()); }
  bool ok() const { return ok_; }
  // Also false when bytes are left over, so checking it at the end refuses trailing data.
  bool done() const { return ok_ && p_ == b_.size(); }
  // A failed read does not move p_, so this can stay false for good. Loops must test ok() as well
  // or they would never end.
  bool empty() const { return p_ >= b_.size(); }

 private:
  bool take(size_t n) {
    // p_ never passes the end, so the subtraction cannot wrap. Adding n to p_ instead could
    // overflow for a large n.
    if (!ok_ || b_.size() - p_ < n) {
      ok_ = false;
      return false;
    }
    p_ += n;
    return true;
  }
  ByteView b_;
  size_t p_ = 0;
  bool ok_ = true;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// verifyChain() needs to know, since an address is matched against a certificate's IP entries and
// a name against its host names.
bool isIP(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Puts the type and a 24-bit length in front: a 32-byte body gets the header {type, 0, 0, 32}. The
// body must be shorter than 1 << 24 bytes, because higher length bits are dropped.
Bytes handshakeMessage(uint8_t type, ByteView body) {
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Usable only after Handshake() has succeeded: until then write_cipher_ may be empty and records
// would go out in the clear. One task reads at a time, while writers may be several and take turns
// on write_mu_. The connection below is owned, and the configuration is a copy.
class ClientConnImpl final : public ClientConn {
 public:
  ClientConnImpl(netio::ConnPtr raw, const Config& cfg) : raw_(std::move(raw)), cfg_(cfg) {}
  // Closes the connection below without a close_notify; a caller who wants the server to see an
  // orderly end calls Close() first.
  ~ClientConnImpl() override { (void)raw_->Close(); }

  base::Status Handshake();

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override;
  base::Status CloseWrite() override;
  base::Status SetReadDeadline(base::Time t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return raw_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  const netio::ConnectionState& State() const override { return state_; }
  netio::Conn& Underlying() override { return *raw_; }
  base::Result<Buffered> TakeBuffered() override;
  base::Status AbandonWrites() override;
  bool RealityAuthenticated() const override { return reality_ok_; }
  using netio::Conn::Write;

 private:
  // The type is the inner one when the record was sealed. The payload is valid only until the next
  // readRecord(), which overwrites rec_.
  struct Record {
    uint8_t type;
    std::span<uint8_t> payload;  // points into rec_
  };
  base::Result<Record> readRecord();
  // The next handshake message during the handshake (CCS skipped, alerts
  // turned into errors).
  base::Result<Bytes> readHandshake();
  // The caller holds write_mu_, since sealing and sending must happen in the same order.
  base::Status writeRecordLocked(uint8_t type, ByteView payload);
  void sendAlert(uint8_t desc);
  // Returns the error unchanged so that it fits into a return statement. sendAlert() takes
  // write_mu_, which is not recursive, so this must not be called with the lock held.
  base::Error fail(uint8_t alert, base::Error e) {
    sendAlert(alert);
    return e;
  }
  base::Status handshake();
  base::Status verifyChain(const std::vector<X509Ptr>& chain, bool for_reality_fallback);
  base::Status postHandshake(ByteView msg);
  // suite_ is null until a ServerHello has been accepted, so neither this nor transcriptHash() may
  // be called earlier.
  const EVP_MD* md() const { return suite_->md(); }
  Bytes transcriptHash() const { return Digest(md(), transcript_); }

  netio::ConnPtr raw_;
  Config cfg_;
  netio::ConnectionState state_;
  const CipherSuite* suite_ = nullptr;
  // Whole messages rather than a running hash, because the hash function is known only once the
  // server has chosen a suite.
  Bytes transcript_;
  bool handshake_done_ = false;
  bool reality_ok_ = false;

  // Read side, owned by the reading task.
  Bytes in_;  // raw bytes from below, not yet consumed
  // Bytes of in_ before this offset are consumed. They are removed only when more input is needed,
  // which saves a move for each record.
  size_t in_off_ = 0;
  Bytes rec_;    // the record being opened
  Bytes hs_;     // handshake bytes not yet a whole message
  Bytes plain_;  // application data not yet read
  size_t plain_off_ = 0;
  std::optional<RecordCipher> read_cipher_;
  // The current application secret, kept after the handshake because each KeyUpdate derives the
  // next one from it.
  Bytes server_secret_;
  // Set by close_notify alone; later reads then return 0 without touching the connection below.
  bool eof_ = false;
  bool seen_ccs_ = false;

  // Write side, guarded by write_mu_.
  std::mutex write_mu_;
  std::optional<RecordCipher> write_cipher_;
  Bytes client_secret_;
  // Content bytes in one record. A record size limit from the server can lower it during the
  // handshake.
  size_t max_write_ = kMaxPlaintext;
  // Once set, Write() fails and no alert goes out. A fatal alert, CloseWrite(), Close() and
  // AbandonWrites() set it.
  bool write_closed_ = false;
};

// One read from below may bring part of a record or several. The header is awaited first, then as
// much as it announces, and whatever follows stays in in_ for the next call.
base::Result<ClientConnImpl::Record> ClientConnImpl::readRecord() {
  // Waits until at least that many unconsumed bytes are there. If the connection below ends first,
  // it is an error even between records: an orderly end is announced by close_notify, and without
  // one the data may have been cut short.
  auto fill = [&](size_t need) -> base::Status {
    while (in_.size() - in_off_ < need) {
      // Moving the rest to the front before growing keeps in_ from gaining length for as long as
      // the connection lives.
      if (in_off_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_off_));
        in_off_ = 0;
      }
      size_t have = in_.size();
      // 16896 bytes of room, more than the largest record with its header, 16645.
      in_.resize(have + 16 * 1024 + 512);
      auto n = raw_->Read(std::span(in_).subspan(have));
      // Cut back to what really arrived, also on failure, so that the filler zeros are never taken
      // for input.
      in_.resize(have + (n ? *n : 0));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(base::Errorf("tls13: connection closed by peer"));
    }
    return base::Ok();
  };
  RETURN_IF_ERROR(fill(5));
  const uint8_t* h = in_.data() + in_off_;
  uint8_t type = h[0];
  size_t len = size_t{h[3]} << 8 | h[4];
  // Only the major version is compared; the minor one varies between records for compatibility.
  if (h[1] != 3 || type < kChangeCipherSpec || type > kApplicationData)
    return base::Fail(fail(kDecodeError, base::Errorf("tls13: the server sent something that is "
                                                      "not a TLS record")));
  // Checked before the body is awaited, so an absurd length is refused at once and never buffered.
  if (len > kMaxCiphertext)
    return base::Fail(fail(kRecordOverflow, base::Errorf("tls13: oversized record")));
  RETURN_IF_ERROR(fill(5 + len));
  // Copied from in_ again and not through h, because the second fill() may have moved or
  // reallocated the buffer.
  uint8_t header[5];
  std::memcpy(header, in_.data() + in_off_, 5);
  // A copy of its own, so that the record can be opened in place and its payload survives later
  // changes to in_.
  rec_.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_off_ + 5),
              in_.begin() + static_cast<std::ptrdiff_t>(in_off_ + 5 + len));
  in_off_ += 5 + len;
  if (in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  }
  // A plaintext change_cipher_spec may come once during the handshake.
  if (type == kChangeCipherSpec) {
    if (handshake_done_ || seen_ccs_ || len != 1 || rec_[0] != 1)
      return base::Fail(
          fail(kUnexpectedMessage, base::Errorf("tls13: unexpected change_cipher_spec")));
    seen_ccs_ = true;
    return Record{type, std::span(rec_)};
  }
  // Records in the clear: everything before the keys, and afterwards only alerts, which a server
  // may send when it could not set up its own keys. Application data before the keys also passes
  // here and is refused by readHandshake().
  if (!read_cipher_ || type != kApplicationData) {
    if (read_cipher_ && type != kAlert)
      return base::Fail(
          fail(kUnexpectedMessage, base::Errorf("tls13: unencrypted record after the keys")));
    if (len > kMaxPlaintext)
      return base::Fail(fail(kRecordOverflow, base::Errorf("tls13: oversized record")));
    return Record{type, std::span(rec_)};
  }
  // The header goes in as well because TLS 1.3 authenticates it along with the content. The result
  // is the length left after opening, still with the inner type and padding.
  auto n = read_cipher_->Open(ByteView(header, 5), std::span(rec_));
  if (!n) return base::Fail(fail(kBadRecordMAC, n.error()));
  // The inner type is the last non-zero byte.
  size_t end = *n;
  while (end > 0 && rec_[end - 1] == 0) end--;
  if (end == 0)
    return base::Fail(fail(kUnexpectedMessage, base::Errorf("tls13: record without a type")));
  // For the content "hi", type 23 and three zeros of padding, n is 6, end stops at 3, the type is
  // rec_[2] and the payload is the first two bytes.
  uint8_t inner = rec_[end - 1];
  if (end - 1 > kMaxPlaintext)
    return base::Fail(fail(kRecordOverflow, base::Errorf("tls13: oversized record")));
  // A change_cipher_spec is valid only outside the encryption, so it is refused as an inner type.
  if (inner != kHandshake && inner != kAlert && inner != kApplicationData)
    return base::Fail(
        fail(kUnexpectedMessage, base::Errorf("tls13: unexpected record type {}", inner)));
  return Record{inner, std::span(rec_).first(end - 1)};
}

// The level byte is ignored: in TLS 1.3 the description decides, and callers that accept
// close_notify have filtered it out already.
base::Error alertError(std::span<const uint8_t> p) {
  if (p.size() != 2) return base::Errorf("tls13: malformed alert");
  return base::Errorf("tls13: remote error: {}", alertText(p[1]));
}

// Messages and records do not line up: one message may span several records, and one record may
// hold several messages. Whole messages are therefore cut from the front of hs_, and a record is
// read only when none is complete. The result includes the 4-byte header, so callers may look at
// its first byte unchecked.
base::Result<Bytes> ClientConnImpl::readHandshake() {
  for (;;) {
    if (hs_.size() >= 4) {
      // The header 0b 00 01 00 announces 256 bytes, so the message is complete at 260.
      size_t len = size_t{hs_[1]} << 16 | size_t{hs_[2]} << 8 | hs_[3];
      if (len > kMaxHandshakeMessage)
        return base::Fail(fail(kDecodeError, base::Errorf("tls13: oversized handshake message")));
      if (hs_.size() >= 4 + len) {
        Bytes m(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        return m;
      }
    }
    ASSIGN_OR_RETURN(Record r, readRecord());
    switch (r.type) {
      case kChangeCipherSpec:
        continue;
      case kAlert:
        // During the handshake even a close_notify is a failure, since nothing usable exists yet.
        return base::Fail(alertError(r.payload));
      case kHandshake:
        // An empty handshake record carries no progress; accepting them would let this loop run on
        // without an end.
        if (r.payload.empty())
          return base::Fail(fail(kUnexpectedMessage, base::Errorf("tls13: empty record")));
        hs_.insert(hs_.end(), r.payload.begin(), r.payload.end());
        continue;
      default:
        return base::Fail(
            fail(kUnexpectedMessage, base::Errorf("tls13: application data during the handshake")));
    }
  }
}

// Builds all records in one buffer and sends them with a single write. The loop tests at its end,
// so an empty payload still makes one record.
base::Status ClientConnImpl::writeRecordLocked(uint8_t type, ByteView payload) {
  Bytes out;
  do {
    // With the default limit 40000 bytes become records of 16384, 16384 and 7232.
    ByteView chunk = payload.first(std::min(payload.size(), max_write_));
    payload = payload.subspan(chunk.size());
    if (write_cipher_) {
      RETURN_IF_ERROR(write_cipher_->Seal(type, chunk, out));
    } else {
      out.insert(out.end(), {type, 3, 3, static_cast<uint8_t>(chunk.size() >> 8),
                             static_cast<uint8_t>(chunk.size())});
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  } while (!payload.empty());
  RETURN_IF_ERROR(raw_->Write(out));
  return base::Ok();
}

// close_notify goes out at warning level, everything else as fatal. A failed send is ignored,
// because the caller is already reporting the error that matters.
void ClientConnImpl::sendAlert(uint8_t desc) {
  std::lock_guard lk(write_mu_);
  if (write_closed_) return;
  uint8_t a[2] = {static_cast<uint8_t>(desc == kCloseNotify ? 1 : 2), desc};
  (void)writeRecordLocked(kAlert, a);
  // Nothing may follow a fatal alert. This also means that a second failure sends no further one.
  if (desc != kCloseNotify) write_closed_ = true;
}

// Builds a path from chain[0], which must exist, through the other certificates to a trusted root.
// The second parameter changes only the error text.
base::Status ClientConnImpl::verifyChain(const std::vector<X509Ptr>& chain, bool reality) {
  // Configured roots replace the system's; they are not added to them.
  auto pool = cfg_.roots ? cfg_.roots : netio::CertPool::System();
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows the certificates. It is later released with sk_X509_free, which leaves
  // them to their owner, the chain.
  for (size_t i = 1; i < chain.size(); i++) sk_X509_push(untrusted, chain[i].get());
  bool ok = sc && X509_STORE_CTX_init(sc, static_cast<X509_STORE*>(pool->native()), chain[0].get(),
                                      untrusted) == 1;
  if (ok) {
    X509_STORE_CTX_set_purpose(sc, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(sc);
    // With an empty server name neither branch runs, and the chain is verified without comparing a
    // name.
    if (isIP(cfg_.server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(p, cfg_.server_name.c_str());
    } else if (!cfg_.server_name.empty()) {
      X509_VERIFY_PARAM_set1_host(p, cfg_.server_name.c_str(), 0);
    }
  }
  int r = ok ? X509_verify_cert(sc) : 0;
  int code = sc ? X509_STORE_CTX_get_error(sc) : X509_V_ERR_UNSPECIFIED;
  if (r == 1) {
    std::vector<netio::Certificate> verified;
    // This chain belongs to the context, so it is copied out as DER before the context is freed
    // below. A certificate that cannot be converted is left out.
    STACK_OF(X509)* vc = X509_STORE_CTX_get0_chain(sc);
    for (int i = 0; vc && i < sk_X509_num(vc); i++) {
      X509* x = sk_X509_value(vc, i);
      unsigned char* der = nullptr;
      int n = i2d_X509(x, &der);
      if (n > 0) {
        if (auto c = netio::Certificate::FromDER(
                std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n))))
          verified.push_back(std::move(*c));
        OPENSSL_free(der);
      }
    }
    state_.verified_chains.push_back(std::move(verified));
  }
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(sc);
  if (r == 1) return base::Ok();
  // Maps the reason to the nearest alert: an expired certificate, no path to a trusted root, and
  // "bad certificate" for all else, a wrong name included.
  uint8_t alert = code == X509_V_ERR_CERT_HAS_EXPIRED ? kCertificateExpired
                  : code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                          code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                          code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
                      ? kUnknownCA
                      : kBadCertificate;
  base::Error e =
      netio::ErrCertificate.Wrap(base::Errorf("x509: {}", X509_verify_cert_error_string(code)));
  // Here the certificate has already failed the REALITY check, so the message says that both
  // explanations were ruled out.
  if (reality)
    e = base::Errorf("reality: the server is neither a REALITY server nor the real site").Wrap(e);
  return base::Fail(fail(alert, e));
}

// Releases the transcript on success and on failure alike. Swapping with an empty vector gives the
// memory back, which clear() would not.
base::Status ClientConnImpl::Handshake() {
  auto s = handshake();
  // Secrets of the handshake are not needed after it.
  Bytes().swap(transcript_);
  return s;
}

// Runs the whole exchange in order. Each message is checked first and appended to transcript_
// afterwards, because the signature and the Finished values cover everything before themselves but
// not themselves. Moving one of these appends changes the hashes and breaks the handshake.
base::Status ClientConnImpl::handshake() {
  ASSIGN_OR_RETURN(Shape shape, ShapeFor(cfg_.fingerprint));
  HelloOptions ho;
  ho.server_name = cfg_.server_name;
  // Without a configured list the shape's own protocols stay in the hello.
  if (!cfg_.alpn.empty()) {
    ho.alpn = cfg_.alpn;
    ho.override_alpn = true;
  }
  if (cfg_.reality) {
    // No ALPN is negotiated with a REALITY server, yet the hello keeps the
    // browser's list so that it looks like the browser's.
    ho.override_alpn = false;
    // A group without a share would let the real site ask for a retry, which
    // a REALITY server cannot follow: offer only the groups with shares.
    std::erase_if(shape.groups, [&](uint16_t g) {
      return std::find(shape.key_shares.begin(), shape.key_shares.end(), g) ==
             shape.key_shares.end();
    });
  }
  ASSIGN_OR_RETURN(Hello hello, Hello::New(std::move(shape), std::move(ho)));

  Bytes auth_key;
  Bytes ch;
  if (cfg_.reality) {
    // The authentication key comes from an X25519 agreement with the server's long-term key. A
    // plain share is preferred; failing that, the X25519 part of the hybrid share serves.
    const KeyShare* k = hello.KeyFor(kGroupX25519);
    if (!k) k = hello.KeyFor(kGroupX25519MLKEM768);
    if (!k)
      return base::Fail(base::Errorf("reality: the fingerprint {} offers no X25519 key share",
                                     base::Quote(cfg_.fingerprint)));
    // The seal is computed over the hello with an empty session id, so the field must be zero when
    // the message is marshalled.
    std::fill(hello.session_id().begin(), hello.session_id().end(), 0);
    ch = hello.Marshal();
    // The private key behind the hello's own share is used a second time, now with the configured
    // public key.
    ASSIGN_OR_RETURN(Bytes shared, k->X25519With(cfg_.reality->public_key));
    auth_key = reality::AuthKey(shared, hello.random());
    Wipe(shared);
    base::Time now = cfg_.reality->clock ? cfg_.reality->clock->Now() : base::RealClock().Now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto plain = reality::SessionIdPlaintext(cfg_.reality->client_version,
                                             static_cast<uint32_t>(secs), cfg_.reality->short_id);
    ASSIGN_OR_RETURN(Bytes sid, reality::SealSessionId(auth_key, hello.random(), plain, ch));
    // Patched into the finished bytes, so everything else stays exactly as it was sealed. The copy
    // into hello below is needed for the echo check and for further marshalling.
    std::copy(sid.begin(), sid.end(), ch.begin() + Hello::kSessionIdOffset);
    std::copy(sid.begin(), sid.end(), hello.session_id().begin());
  } else {
    ch = hello.Marshal();
  }
  {
    // The first hello goes out with record version 1.0, as browsers send it.
    Bytes out;
    // A hello above 16384 bytes is spread over several records. One of 1800 bytes makes a single
    // record with the length bytes 7 and 8.
    for (size_t at = 0; at < ch.size(); at += kMaxPlaintext) {
      size_t n = std::min(kMaxPlaintext, ch.size() - at);
      out.insert(out.end(),
                 {kHandshake, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out.insert(out.end(), ch.begin() + static_cast<std::ptrdiff_t>(at),
                 ch.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    std::lock_guard lk(write_mu_);
    RETURN_IF_ERROR(raw_->Write(out));
  }
  // The transcript takes the message itself, without the record headers around it.
  transcript_ = ch;

  // ServerHello, perhaps after a HelloRetryRequest.
  uint16_t group = 0;
  ByteView server_share;
  // Declared outside the loop because server_share points into it and is used after the loop.
  Bytes sh;
  bool retried = false;
  uint16_t hrr_suite = 0;
  // Ends with the first real ServerHello. A HelloRetryRequest leads round once more, and a second
  // one is an error.
  for (;;) {
    ASSIGN_OR_RETURN(sh, readHandshake());
    if (sh[0] != kServerHello)
      return base::Fail(fail(kUnexpectedMessage,
                             base::Errorf("tls13: expected ServerHello, got message {}", sh[0])));
    Reader r(ByteView(sh).subspan(4));
    uint32_t legacy = r.u16();
    ByteView random = r.bytes(32);
    ByteView sid = r.vec8();
    uint16_t suite = static_cast<uint16_t>(r.u16());
    uint32_t comp = r.u8();
    uint16_t version = 0;
    ByteView share;
    ByteView cookie;
    uint16_t selected = 0;
    bool have_share = false;
    uint16_t unknown = 0;
    // A TLS 1.2 server may send no extensions at all. That is not malformed: version stays 0 and
    // leads to ErrTLS12 below.
    if (!r.empty()) {
      Reader e(r.vec16());
      std::vector<uint16_t> seen;
      while (e.ok() && !e.empty()) {
        uint16_t type = static_cast<uint16_t>(e.u16());
        Reader body(e.vec16());
        if (std::ranges::find(seen, type) != seen.end())
          return base::Fail(
              fail(kIllegalParameter, base::Errorf("tls13: duplicate extension in ServerHello")));
        seen.push_back(type);
        if (type == ext::kSupportedVersions) {
          version = static_cast<uint16_t>(body.u16());
        } else if (type == ext::kKeyShare) {
          selected = static_cast<uint16_t>(body.u16());
          // A HelloRetryRequest names only a group here, a ServerHello a group and a share. An
          // empty share tells the two apart later.
          if (!body.empty()) share = body.vec16();
          have_share = true;
        } else if (type == ext::kCookie) {
          cookie = body.vec16();
        } else {
          if (unknown == 0) unknown = type;  // fatal only in TLS 1.3: 1.2 has its own
          // Skips the check below, since the body of an unknown extension has not been read.
          continue;
        }
        if (!body.done())
          return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed ServerHello")));
      }
      if (!e.done())
        return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed ServerHello")));
    }
    // From here on random is known to hold all 32 bytes, which the comparisons below rely on.
    if (!r.done() || legacy != 0x0303)
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed ServerHello")));
    if (version != 0x0304) {
      // RFC 8446 4.1.3: a TLS 1.3 client that meets the sentinel of a
      // downgraded server aborts.
      static const uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
      // A server that could speak TLS 1.3 but chose less ends its random with these seven letters
      // and a 0 or 1.
      if (std::memcmp(random.data() + 24, kDowngrade, 7) == 0 &&
          (random[31] == 0 || random[31] == 1))
        return base::Fail(fail(kIllegalParameter,
                               base::Errorf("tls13: the server signals a downgrade from TLS 1.3; "
                                            "someone may be tampering with the connection")));
      if (version == 0 && (legacy == 0x0303 || legacy < 0x0303))
        return base::Fail(fail(kProtocolVersion, ErrTLS12));
      return base::Fail(fail(kIllegalParameter,
                             base::Errorf("tls13: the server chose version {:#06x}", version)));
    }
    if (unknown != 0)
      return base::Fail(
          fail(kUnsupportedExtension, base::Errorf("tls13: the server sent extension {} in its "
                                                   "ServerHello",
                                                   unknown)));
    // Under REALITY this is the sealed session id, which is why it was stored in hello above.
    if (sid.size() != hello.session_id().size() ||
        !std::equal(sid.begin(), sid.end(), hello.session_id().begin()))
      return base::Fail(
          fail(kIllegalParameter, base::Errorf("tls13: the server did not echo the session id")));
    const CipherSuite* cs = FindSuite(suite);
    // Knowing the suite is not enough; it must also have been in this hello, whose list depends on
    // the fingerprint.
    if (!cs || !hello.OffersCipher(suite) || comp != 0)
      return base::Fail(fail(kIllegalParameter,
                             base::Errorf("tls13: the server chose cipher suite {:#06x}, which "
                                          "was not offered",
                                          suite)));
    // A HelloRetryRequest is a ServerHello by type and is recognised only by this fixed random.
    if (std::memcmp(random.data(), kHRRRandom, 32) == 0) {
      if (retried)
        return base::Fail(
            fail(kUnexpectedMessage, base::Errorf("tls13: a second HelloRetryRequest")));
      retried = true;
      hrr_suite = suite;
      // The group must be one that was offered, that has no share yet and that can be computed
      // here. Under REALITY the groups without a share were removed, so a retry request ends at
      // this point.
      if (!have_share || !share.empty() || !hello.OffersGroup(selected) || hello.KeyFor(selected) ||
          !SupportedGroup(selected))
        return base::Fail(
            fail(kIllegalParameter, base::Errorf("tls13: the server asked for group {:#06x}, which "
                                                 "cannot be used",
                                                 selected)));
      // Set before the digest, because md() reads it.
      suite_ = cs;
      // The first hello enters the transcript as its hash (RFC 8446 4.4.1).
      Bytes h1 = Digest(md(), transcript_);
      // With a 32-byte hash the first hello shrinks to 36 bytes: the type 254, the length and the
      // hash.
      transcript_ = handshakeMessage(kMessageHash, h1);
      transcript_.insert(transcript_.end(), sh.begin(), sh.end());
      // Adds a share for the requested group and the cookie. The cookie still points into sh, so
      // this must happen before the next message is read.
      RETURN_IF_ERROR(hello.Retry(selected, cookie));
      Bytes ch2 = hello.Marshal();
      transcript_.insert(transcript_.end(), ch2.begin(), ch2.end());
      std::lock_guard lk(write_mu_);
      // Before the second hello a middlebox-compatible client says CCS.
      static const uint8_t kCCS[6] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
      RETURN_IF_ERROR(raw_->Write(ByteView(kCCS, 6)));
      // No cipher exists yet, so the second hello goes out in the clear.
      RETURN_IF_ERROR(writeRecordLocked(kHandshake, ch2));
      continue;
    }
    if (retried && suite != hrr_suite)
      return base::Fail(
          fail(kIllegalParameter, base::Errorf("tls13: the server changed its cipher suite after "
                                               "HelloRetryRequest")));
    if (!have_share || share.empty() || !hello.KeyFor(selected))
      return base::Fail(fail(kIllegalParameter,
                             base::Errorf("tls13: the server's key share is for group {:#06x}, "
                                          "which has no share in the hello",
                                          selected)));
    suite_ = cs;
    group = selected;
    server_share = share;
    break;
  }
  // Bytes left after the ServerHello came unencrypted; keeping them would pass them off as part of
  // the encrypted messages that follow.
  if (!hs_.empty())
    return base::Fail(
        fail(kUnexpectedMessage, base::Errorf("tls13: handshake data across a key change")));
  transcript_.insert(transcript_.end(), sh.begin(), sh.end());
  // server_share points into sh, which stays alive here.
  auto shared = hello.KeyFor(group)->Agree(server_share);
  // The share comes from the server and may be unusable, in which case there is no secret to go on
  // with.
  if (!shared) return base::Fail(fail(kIllegalParameter, shared.error()));

  // Key schedule up to the handshake secrets.
  size_t hl = suite_->HashLen();
  // As long as the hash. It stands in where the key schedule expects an input that this handshake
  // lacks: the pre-shared key here, and the input to the master secret later.
  Bytes zeros(hl, 0);
  Bytes early = HkdfExtract(md(), {}, zeros);
  Bytes empty_hash = Digest(md(), {});
  Bytes derived = ExpandLabel(md(), early, "derived", empty_hash, hl);
  Bytes hs_secret = HkdfExtract(md(), derived, *shared);
  Wipe(*shared);
  // Covers the messages through the ServerHello, so it is taken before EncryptedExtensions is read
  // and appended.
  Bytes th = transcriptHash();
  Bytes c_hs = ExpandLabel(md(), hs_secret, "c hs traffic", th, hl);
  Bytes s_hs = ExpandLabel(md(), hs_secret, "s hs traffic", th, hl);
  {
    ASSIGN_OR_RETURN(RecordCipher rc, RecordCipher::New(*suite_, s_hs));
    read_cipher_.emplace(std::move(rc));
  }
  {
    // From here on our alerts are encrypted as well. The lock is needed because the cipher is
    // shared with everything that sends.
    ASSIGN_OR_RETURN(RecordCipher wc, RecordCipher::New(*suite_, c_hs));
    std::lock_guard lk(write_mu_);
    write_cipher_.emplace(std::move(wc));
  }

  // EncryptedExtensions.
  ASSIGN_OR_RETURN(Bytes ee, readHandshake());
  if (ee[0] != kEncryptedExtensions)
    return base::Fail(
        fail(kUnexpectedMessage,
             base::Errorf("tls13: expected EncryptedExtensions, got message {}", ee[0])));
  bool alps = false;
  uint16_t alps_type = 0;
  {
    Reader r(ByteView(ee).subspan(4));
    Reader e(r.vec16());
    std::vector<uint16_t> seen;
    while (e.ok() && !e.empty()) {
      uint16_t type = static_cast<uint16_t>(e.u16());
      Reader body(e.vec16());
      if (std::ranges::find(seen, type) != seen.end())
        return base::Fail(fail(kIllegalParameter, base::Errorf("tls13: duplicate extension")));
      seen.push_back(type);
      if (type == ext::kALPN) {
        Reader list(body.vec16());
        ByteView p = list.vec8();
        // The server must pick exactly one protocol: a second entry, or an empty name, is refused.
        if (!list.done() || p.empty())
          return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed ALPN")));
        std::string proto(p.begin(), p.end());
        if (std::ranges::find(hello.Alpn(), proto) == hello.Alpn().end())
          return base::Fail(fail(kNoApplicationProtocol,
                                 base::Errorf("tls13: the server chose protocol {}, which was "
                                              "not offered",
                                              base::Quote(proto))));
        state_.negotiated_protocol = proto;
        continue;
      }
      // The extension has two code points. The one the server used is remembered, because our
      // answer has to carry the same.
      if (type == ext::kALPS || type == ext::kALPSOld) {
        if (!hello.OffersExtension(type))
          return base::Fail(
              fail(kUnsupportedExtension, base::Errorf("tls13: unsolicited application settings")));
        alps = true;
        alps_type = type;
        continue;
      }
      if (type == ext::kRecordSizeLimit) {
        uint32_t limit = body.u16();
        if (!body.done() || limit < 64)
          return base::Fail(fail(kIllegalParameter, base::Errorf("tls13: bad record size limit")));
        std::lock_guard lk(write_mu_);
        // The limit counts the inner type byte too, so content gets one byte less: 64 allows 63,
        // and 16385 or more allows the full 16384.
        max_write_ = std::min<size_t>(kMaxPlaintext, limit - 1);
        continue;
      }
      // These belong in other messages, so finding one here is a protocol error even if it was
      // offered.
      if (type == ext::kKeyShare || type == ext::kSupportedVersions || type == ext::kCookie ||
          type == ext::kPreSharedKey || type == ext::kSignatureAlgorithms)
        return base::Fail(fail(kIllegalParameter,
                               base::Errorf("tls13: extension {} in EncryptedExtensions", type)));
      // server_name, supported_groups, ECH retry configs and the like change
      // nothing here.
    }
    if (!e.done() || !r.done())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed EncryptedExtensions")));
  }
  // Only ALPS for the negotiated protocol counts.
  if (alps &&
      std::ranges::find(hello.shape().alps, state_.negotiated_protocol) == hello.shape().alps.end())
    return base::Fail(fail(kIllegalParameter,
                           base::Errorf("tls13: application settings for a protocol not chosen")));
  transcript_.insert(transcript_.end(), ee.begin(), ee.end());

  // Certificate (maybe compressed, maybe after a request for ours).
  ASSIGN_OR_RETURN(Bytes m, readHandshake());
  Bytes cert_request_context;
  bool cert_requested = false;
  if (m[0] == kCertificateRequest) {
    Reader r(ByteView(m).subspan(4));
    ByteView ctx = r.vec8();
    // The request's extensions are skipped: the answer is an empty certificate whatever they ask
    // for. Only the context is kept, as it must be returned.
    r.vec16();
    if (!r.done())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed CertificateRequest")));
    cert_request_context.assign(ctx.begin(), ctx.end());
    cert_requested = true;
    // Appended before m is overwritten by the next message.
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    ASSIGN_OR_RETURN(m, readHandshake());
  }
  // The certificate message in its plain form. Parsing uses this, while the transcript takes m as
  // it arrived, compressed or not.
  Bytes cert_body;
  if (m[0] == kCompressedCertificate) {
    Reader r(ByteView(m).subspan(4));
    uint16_t alg = static_cast<uint16_t>(r.u16());
    uint32_t size = r.u24();
    ByteView data = r.vec24();
    if (!r.done())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed CompressedCertificate")));
    if (std::ranges::find(hello.shape().cert_compression, alg) ==
        hello.shape().cert_compression.end())
      return base::Fail(
          fail(kIllegalParameter, base::Errorf("tls13: certificate compressed with algorithm {}, "
                                               "which was not offered",
                                               alg)));
    // The announced size is checked before memory is set aside for it.
    if (size == 0 || size > kMaxHandshakeMessage)
      return base::Fail(
          fail(kBadCertificate, base::Errorf("tls13: bad compressed certificate size")));
    cert_body.resize(size);
    bool ok = false;
    // Algorithm 2 is Brotli and 1 is zlib. The output must fill the announced size exactly, and an
    // algorithm without a branch leaves ok false.
    if (alg == 2) {
      size_t out = size;
      ok = BrotliDecoderDecompress(data.size(), data.data(), &out, cert_body.data()) ==
               BROTLI_DECODER_RESULT_SUCCESS &&
           out == size;
    } else if (alg == 1) {
      uLongf out = size;
      ok = uncompress(cert_body.data(), &out, data.data(), data.size()) == Z_OK && out == size;
    }
    if (!ok)
      return base::Fail(
          fail(kBadCertificate, base::Errorf("tls13: the compressed certificate is corrupt")));
  } else if (m[0] == kCertificate) {
    cert_body.assign(m.begin() + 4, m.end());
  } else {
    return base::Fail(fail(kUnexpectedMessage,
                           base::Errorf("tls13: expected Certificate, got message {}", m[0])));
  }
  std::vector<X509Ptr> chain;
  {
    Reader r(cert_body);
    // The context answers a request for a certificate, and a server's certificate was not
    // requested that way, so it must be empty.
    if (!r.vec8().empty())
      return base::Fail(fail(kIllegalParameter, base::Errorf("tls13: bad certificate context")));
    Reader list(r.vec24());
    while (list.ok() && !list.empty()) {
      ByteView der = list.vec24();
      // The extensions of each entry are stepped over without being looked at.
      list.vec16();
      if (!list.ok()) break;
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      // d2i_X509 moves p past what it parsed, so this also refuses extra bytes after the
      // certificate.
      if (!x || p != der.data() + der.size()) {
        X509_free(x);
        return base::Fail(
            fail(kBadCertificate, base::Errorf("tls13: the server's certificate is malformed")));
      }
      chain.emplace_back(x);
      // Only the copy for callers can be missing here; the checks below work on the chain itself.
      if (auto c = netio::Certificate::FromDER(
              std::string_view(reinterpret_cast<const char*>(der.data()), der.size())))
        state_.peer_certificates.push_back(std::move(*c));
    }
    if (!list.done() || !r.done())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed Certificate")));
    if (chain.empty())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: the server sent no certificate")));
    if (!X509_get0_pubkey(chain[0].get()))
      return base::Fail(
          fail(kBadCertificate, base::Errorf("tls13: the server's certificate has no usable key")));
  }
  transcript_.insert(transcript_.end(), m.begin(), m.end());
  bool not_reality = false;
  // For a REALITY server the check with auth_key takes the place of the chain. If it fails, the
  // answer may come from the real site, whose chain must then verify, and the handshake is still
  // completed before the error is returned.
  if (cfg_.reality) {
    reality_ok_ = reality::CertificateIsAuthentic(chain[0].get(), auth_key);
    if (!reality_ok_) {
      RETURN_IF_ERROR(verifyChain(chain, true));
      not_reality = true;
    }
  } else if (!cfg_.insecure_skip_verify) {
    // When this is skipped, the CertificateVerify signature below is still checked, so the server
    // must hold the key of the certificate it sent.
    RETURN_IF_ERROR(verifyChain(chain, false));
  }
  // The certificate check was its last use.
  Wipe(auth_key);

  // CertificateVerify.
  ASSIGN_OR_RETURN(Bytes cv, readHandshake());
  if (cv[0] != kCertificateVerify)
    return base::Fail(
        fail(kUnexpectedMessage,
             base::Errorf("tls13: expected CertificateVerify, got message {}", cv[0])));
  {
    Reader r(ByteView(cv).subspan(4));
    uint16_t scheme = static_cast<uint16_t>(r.u16());
    ByteView sig = r.vec16();
    if (!r.done())
      return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed CertificateVerify")));
    // A REALITY server signs with Ed25519 whatever the hello offered.
    if (!hello.OffersScheme(scheme) && !(reality_ok_ && scheme == 0x0807))
      return base::Fail(fail(kIllegalParameter,
                             base::Errorf("tls13: the server signed with scheme {:#06x}, which "
                                          "was not offered",
                                          scheme)));
    // The signed content is 64 spaces, the context text with its zero byte, and the transcript
    // hash: 64 + 33 + 1 + 32 = 130 bytes with SHA-256.
    Bytes content(64, 0x20);
    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), kContext, kContext + sizeof kContext);  // with the 0
    // Covers the messages through the certificate; the CertificateVerify itself is appended only
    // after it has been checked.
    Bytes h = transcriptHash();
    content.insert(content.end(), h.begin(), h.end());
    auto st = VerifySignature(scheme, X509_get0_pubkey(chain[0].get()), content, sig);
    if (!st) return base::Fail(fail(kDecryptError, st.error()));
  }
  transcript_.insert(transcript_.end(), cv.begin(), cv.end());

  // The server's Finished.
  ASSIGN_OR_RETURN(Bytes fin, readHandshake());
  if (fin[0] != kFinished)
    return base::Fail(
        fail(kUnexpectedMessage, base::Errorf("tls13: expected Finished, got message {}", fin[0])));
  {
    Bytes key = ExpandLabel(md(), s_hs, "finished", {}, hl);
    Bytes want = Hmac(md(), key, transcriptHash());
    // The length is compared first so that the comparison cannot read past the message.
    // CRYPTO_memcmp takes the same time wherever the values differ.
    if (fin.size() != 4 + want.size() ||
        CRYPTO_memcmp(fin.data() + 4, want.data(), want.size()) != 0)
      return base::Fail(
          fail(kDecryptError, base::Errorf("tls13: the server's Finished does not verify")));
  }
  // Our Finished and the application secrets both cover the server's Finished.
  transcript_.insert(transcript_.end(), fin.begin(), fin.end());
  if (!hs_.empty())
    return base::Fail(
        fail(kUnexpectedMessage, base::Errorf("tls13: handshake data across a key change")));

  // Application secrets, from the transcript through the server's Finished.
  Bytes th_server = transcriptHash();
  // The second step of the key schedule, from the handshake secret to the master secret. th_server
  // was taken above, so our own messages appended later do not affect the application keys.
  derived = ExpandLabel(md(), hs_secret, "derived", empty_hash, hl);
  Bytes master = HkdfExtract(md(), derived, zeros);
  Bytes c_ap = ExpandLabel(md(), master, "c ap traffic", th_server, hl);
  server_secret_ = ExpandLabel(md(), master, "s ap traffic", th_server, hl);
  Wipe(master);
  Wipe(hs_secret);
  {
    // The server may send data right after its Finished, so reading changes keys before we have
    // answered.
    ASSIGN_OR_RETURN(RecordCipher rc, RecordCipher::New(*suite_, server_secret_));
    read_cipher_.emplace(std::move(rc));
  }

  // Our flight.
  {
    // Held for the whole flight, so that no other record falls between our messages and the change
    // of the write key.
    std::lock_guard lk(write_mu_);
    static const uint8_t kCCS[6] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
    Bytes flight;
    // After a retry the change_cipher_spec has already gone out with the second hello, and flight
    // stays empty.
    if (!retried) flight.assign(kCCS, kCCS + 6);
    RETURN_IF_ERROR(raw_->Write(flight));
    Bytes msgs;
    if (cert_requested) {
      Bytes body = {static_cast<uint8_t>(cert_request_context.size())};
      body.insert(body.end(), cert_request_context.begin(), cert_request_context.end());
      // A certificate list of length zero: we decline to identify ourselves, and so no
      // CertificateVerify follows.
      body.insert(body.end(), {0, 0, 0});
      Bytes c = handshakeMessage(kCertificate, body);
      transcript_.insert(transcript_.end(), c.begin(), c.end());
      msgs.insert(msgs.end(), c.begin(), c.end());
    }
    if (alps) {
      // Our settings for the protocol: none beyond its defaults.
      Bytes body = {0, 4, static_cast<uint8_t>(alps_type >> 8), static_cast<uint8_t>(alps_type),
                    0, 0};
      Bytes c = handshakeMessage(kClientEncryptedExtensions, body);
      transcript_.insert(transcript_.end(), c.begin(), c.end());
      msgs.insert(msgs.end(), c.begin(), c.end());
    }
    Bytes key = ExpandLabel(md(), c_hs, "finished", {}, hl);
    // The hash includes the certificate and settings messages just appended, so Finished has to be
    // built last.
    Bytes f = handshakeMessage(kFinished, Hmac(md(), key, transcriptHash()));
    msgs.insert(msgs.end(), f.begin(), f.end());
    // Sealed with the handshake key. The application key may be installed only after this, or the
    // server could not open the record.
    RETURN_IF_ERROR(writeRecordLocked(kHandshake, msgs));
    ASSIGN_OR_RETURN(RecordCipher wc, RecordCipher::New(*suite_, c_ap));
    write_cipher_.emplace(std::move(wc));
    client_secret_ = std::move(c_ap);
  }
  Wipe(c_hs);
  Wipe(s_hs);
  // From now on a change_cipher_spec is an error, and Close() may announce the end.
  handshake_done_ = true;

  state_.server_name = cfg_.server_name;
  state_.version = "TLSv1.3";
  state_.cipher = suite_->name;
  // The exchange was carried through to the end with the real site. It is then closed in order,
  // and the caller gets an error instead of a connection.
  if (not_reality) {
    sendAlert(kCloseNotify);
    return base::Fail(ErrRealityNotAuthentic);
  }
  // The hello's list was there for its looks, so a protocol picked from it must not steer the
  // caller.
  if (cfg_.reality) state_.negotiated_protocol.clear();
  // Runs last so that it sees the complete state; its error fails the handshake.
  if (cfg_.verify_connection) RETURN_IF_ERROR(cfg_.verify_connection(state_));
  return base::Ok();
}

// Handles one message that Read() has already removed from hs_, so whatever hs_ still holds came
// after it.
base::Status ClientConnImpl::postHandshake(ByteView msg) {
  switch (msg[0]) {
    case kNewSessionTicket:
      return base::Ok();  // no resumption
    case kKeyUpdate: {
      // The 4-byte header and one byte that says whether we must update as well, 0 or 1.
      if (msg.size() != 5 || msg[4] > 1)
        return base::Fail(fail(kDecodeError, base::Errorf("tls13: malformed KeyUpdate")));
      // Whatever follows in this record was sent under the old key.
      if (!hs_.empty())
        return base::Fail(
            fail(kUnexpectedMessage, base::Errorf("tls13: handshake data across a key change")));
      size_t hl = suite_->HashLen();
      // The next secret is derived from the current one, which is then wiped. Both sides must take
      // this step at the same record or nothing can be opened any more.
      Bytes next = ExpandLabel(md(), server_secret_, "traffic upd", {}, hl);
      Wipe(server_secret_);
      server_secret_ = std::move(next);
      ASSIGN_OR_RETURN(RecordCipher rc, RecordCipher::New(*suite_, server_secret_));
      read_cipher_.emplace(std::move(rc));
      if (msg[4] == 1) {
        std::lock_guard lk(write_mu_);
        if (write_closed_) return base::Ok();
        // The answer asks for nothing in return; asking again would make the two sides update for
        // ever. It is sealed with the old key, and the new one is installed under the same lock,
        // so no data record slips between.
        Bytes ku = handshakeMessage(kKeyUpdate, Bytes{0});
        RETURN_IF_ERROR(writeRecordLocked(kHandshake, ku));
        Bytes nc = ExpandLabel(md(), client_secret_, "traffic upd", {}, hl);
        Wipe(client_secret_);
        client_secret_ = std::move(nc);
        ASSIGN_OR_RETURN(RecordCipher wc, RecordCipher::New(*suite_, client_secret_));
        write_cipher_.emplace(std::move(wc));
      }
      return base::Ok();
    }
  }
  return base::Fail(
      fail(kUnexpectedMessage, base::Errorf("tls13: unexpected handshake message {} after the "
                                            "handshake",
                                            msg[0])));
}

// Returns what is left of the last record before reading another. A data record without content
// only goes round the loop again, because returning 0 would mean the end of the stream.
base::Result<size_t> ClientConnImpl::Read(std::span<uint8_t> buf) {
  while (plain_off_ >= plain_.size()) {
    if (eof_) return size_t{0};
    ASSIGN_OR_RETURN(Record r, readRecord());
    switch (r.type) {
      case kApplicationData:
        // A handshake message split over records must not be interrupted by data.
        if (!hs_.empty())
          return base::Fail(
              fail(kUnexpectedMessage, base::Errorf("tls13: data inside a handshake message")));
        // Copied because the payload lies in rec_, which the next record overwrites.
        plain_.assign(r.payload.begin(), r.payload.end());
        plain_off_ = 0;
        break;
      case kAlert:
        // The only orderly end. Every other alert is an error, so a caller can tell a finished
        // stream from a broken one.
        if (r.payload.size() == 2 && r.payload[1] == kCloseNotify) {
          eof_ = true;
          return size_t{0};
        }
        return base::Fail(alertError(r.payload));
      case kHandshake:
        if (r.payload.empty())
          return base::Fail(fail(kUnexpectedMessage, base::Errorf("tls13: empty record")));
        hs_.insert(hs_.end(), r.payload.begin(), r.payload.end());
        // One record may bring several messages, such as a few session tickets. An incomplete one
        // stays in hs_ until the next record.
        while (hs_.size() >= 4) {
          size_t len = size_t{hs_[1]} << 16 | size_t{hs_[2]} << 8 | hs_[3];
          if (len > kMaxHandshakeMessage)
            return base::Fail(
                fail(kDecodeError, base::Errorf("tls13: oversized handshake message")));
          if (hs_.size() < 4 + len) break;
          Bytes m(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
          RETURN_IF_ERROR(postHandshake(m));
        }
        break;
      default:
        return base::Fail(
            fail(kUnexpectedMessage, base::Errorf("tls13: unexpected change_cipher_spec")));
    }
  }
  // A small buffer takes a record in pieces: 16384 bytes read with a 4096-byte buffer need four
  // calls and no further record.
  size_t n = std::min(buf.size(), plain_.size() - plain_off_);
  std::memcpy(buf.data(), plain_.data() + plain_off_, n);
  plain_off_ += n;
  return n;
}

// Sends everything or fails; there are no partial counts. The lock keeps the records of one call
// together when several tasks write.
base::Result<size_t> ClientConnImpl::Write(std::span<const uint8_t> buf) {
  std::lock_guard lk(write_mu_);
  if (write_closed_) return base::Fail(netio::ErrClosed);
  // Returns early because writeRecordLocked() would make a record even out of nothing.
  if (buf.empty()) return size_t{0};
  RETURN_IF_ERROR(writeRecordLocked(kApplicationData, buf));
  return buf.size();
}

// Ends our direction only; reading goes on. A second call sends no second alert, and the flag is
// set only once the alert has gone out.
base::Status ClientConnImpl::CloseWrite() {
  {
    std::lock_guard lk(write_mu_);
    if (!write_closed_) {
      static const uint8_t a[2] = {1, kCloseNotify};
      RETURN_IF_ERROR(writeRecordLocked(kAlert, a));
      write_closed_ = true;
    }
  }
  return raw_->CloseWrite();
}

base::Status ClientConnImpl::Close() {
  // A writer blocked below keeps the lock; closing the connection below
  // wakes it, and close_notify is then left out.
  if (write_mu_.try_lock()) {
    // Before the end of the handshake there is nothing to close in order. The write deadline of
    // one second keeps Close() from hanging on a server that no longer reads.
    if (!write_closed_ && handshake_done_) {
      static const uint8_t a[2] = {1, kCloseNotify};
      (void)raw_->SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(1));
      (void)writeRecordLocked(kAlert, a);
    }
    write_closed_ = true;
    write_mu_.unlock();
  }
  return raw_->Close();
}

// Stops writing without an alert, so the server is not told that the stream ended. Taking the lock
// waits for a write in progress, so no record is cut in half.
base::Status ClientConnImpl::AbandonWrites() {
  std::lock_guard lk(write_mu_);
  write_closed_ = true;
  return base::Ok();
}

// Hands over what was read ahead: first the opened data not yet returned, then raw bytes not yet
// parsed as records. Both buffers are emptied, so the bytes are delivered once. It touches the
// read side and so belongs to the reading task.
base::Result<Buffered> ClientConnImpl::TakeBuffered() {
  Buffered b;
  b.plaintext.assign(plain_.begin() + static_cast<std::ptrdiff_t>(plain_off_), plain_.end());
  plain_.clear();
  plain_off_ = 0;
  b.records.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_off_), in_.end());
  in_.clear();
  in_off_ = 0;
  return b;
}

}  // namespace

base::Result<ClientConnPtr> Client(const base::Context& parent, netio::ConnPtr raw,
                                   const Config& cfg) {
  // Taken before the connection is moved away. It stays valid because conn owns the object until
  // this function returns.
  netio::Conn& below = *raw;
  auto conn = std::make_unique<ClientConnImpl>(std::move(raw), cfg);
  base::Context ctx = parent;
  base::CancelFunc cancel;
  // A timeout of zero sets no limit beyond the parent context.
  if (cfg.handshake_timeout > base::Duration::zero())
    std::tie(ctx, cancel) = base::WithTimeout(parent, cfg.handshake_timeout);
  base::ScopedCancel guard(cancel);
  // Ties the blocking reads and writes of the handshake to the context, since they do not take one
  // themselves.
  netio::ContextWatch watch(ctx, below);
  auto st = conn->Handshake();
  bool fired = watch.Stop();
  if (!st) {
    (void)below.Close();
    // If the context ended, the I/O error is only its consequence, so the context's error is
    // reported. The REALITY verdict is kept even then, because it was reached by a complete
    // handshake.
    return base::Fail(fired && !base::Is(st.error(), ErrRealityNotAuthentic) ? ctx.Err()
                                                                             : st.error());
  }
  // The handshake may succeed just as the context ends. The connection below may have been
  // interrupted by then, so it is closed and not handed out.
  if (fired) {
    (void)below.Close();
    return base::Fail(ctx.Err());
  }
  return ClientConnPtr(std::move(conn));
}

}  // namespace tls13
