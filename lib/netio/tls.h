// TLS over any Conn (OpenSSL 3 through memory BIOs, so the transport below may
// be an OS socket, a tunnelled stream or a user-space stack connection).
// Client: SNI, ALPN, system or given roots, a verify hook that sees the
// verified chains and the peer's chain before any data moves, handshake
// time-out and cancellation. Server: one key pair, or one chosen per SNI.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace netio {

// The peer's certificate failed verification (chain, name or expiry).
extern const base::Error ErrCertificate;  // "tls: failed to verify certificate"
// Attached to a handshake that failed because the peer's first bytes were no
// TLS record (a plain HTTP server, a portal): base::As<RecordHeaderError>(err).
struct RecordHeaderError {};

// One X.509 certificate with the names callers look at.
struct Certificate {
  std::string der;
  std::string subject_cn;
  std::vector<std::string> subject_org;
  std::string issuer_cn;
  std::vector<std::string> issuer_org;
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;
  bool is_ca = false;

  static base::Result<Certificate> FromDER(std::string_view der);
  // Every certificate in a PEM text, in order.
  static base::Result<std::vector<Certificate>> ParsePEM(std::string_view pem);
  std::string PEM() const;
};

// A set of trusted root certificates. Shared, immutable once built.
class CertPool {
 public:
  ~CertPool();
  // The system's roots (loaded once per process).
  static std::shared_ptr<const CertPool> System();
  // A pool of the certificates in a PEM text.
  static base::Result<std::shared_ptr<const CertPool>> FromPEM(std::string_view pem);
  void* native() const { return store_; }  // X509_STORE*

 private:
  explicit CertPool(void* store) : store_(store) {}
  void* store_;
};

// After the handshake.
struct ConnectionState {
  std::string server_name;
  std::string negotiated_protocol;  // ALPN; empty when none
  std::string version;              // "TLSv1.3"
  std::string cipher;
  std::vector<Certificate> peer_certificates;             // as the peer sent them, leaf first
  std::vector<std::vector<Certificate>> verified_chains;  // leaf to root; empty unless verified
  // The session of an earlier connection was resumed; the certificates are
  // those that connection's full handshake was shown and verified.
  bool resumed = false;
};

// A certificate chain (leaf first) and its private key, both PEM.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TLSConfig {
  // SNI and the name the certificate must hold. An IP address is checked
  // against the certificate's IP entries and not sent as SNI.
  std::string server_name;
  std::vector<std::string> alpn;
  // Trusted roots; null means the system's.
  std::shared_ptr<const CertPool> roots;
  // No chain or name check (probes that only look at what the peer presents).
  bool insecure_skip_verify = false;
  // Runs after a successful handshake, before any data; an error fails it.
  std::function<base::Status(const ConnectionState&)> verify_connection;
  // Limit of the handshake alone; zero means only the context limits it.
  base::Duration handshake_timeout{};
  // Client: keep the server's session tickets and offer one to a later
  // connection with the same server name, ALPN list and trust (roots and
  // verify mode); a TLS 1.3 ticket serves one connection. verify_connection
  // runs on a resumed connection as well. A session whose leaf certificate
  // has expired since is not offered. Needs a server_name.
  bool resume_sessions = false;
  // Client: the handshake's last flight (TLS 1.3's Finished) is not sent
  // when the handshake returns but with the first record written, in one
  // segment, so that the server takes both in one read. A Read that has to
  // wait for the peer, CloseWrite and AbandonWrites send it first. For a
  // caller that writes or reads at once: until then the server's handshake
  // is not done.
  bool hold_last_flight = false;

  // Server side: the key pair to present, or get_certificate(server_name).
  KeyPair certificate;
  std::function<base::Result<KeyPair>(std::string_view server_name)> get_certificate;
};

// What a TLS connection has taken from the one below but not yet handed out
// through Read, for a layer that takes over the raw stream (XTLS Vision).
struct TLSBuffered {
  std::vector<uint8_t> plaintext;  // decrypted application data not yet read
  std::vector<uint8_t> records;    // raw bytes after the last record opened
};

class TLSConn : public Conn {
 public:
  virtual const ConnectionState& State() const = 0;
  // The connection below (to set socket options, read its addresses).
  virtual Conn& Underlying() = 0;

  // For a layer that moves to the connection below in the middle of a
  // session. TakeBuffered hands out and forgets everything buffered; call it
  // from the reading task when no Read runs, and Read no more afterwards.
  // AbandonWrites makes this connection never write below again: no
  // records, no alerts, no answers to key updates, no close_notify.
  virtual base::Result<TLSBuffered> TakeBuffered() { return base::Fail(ErrUnsupported); }
  virtual base::Status AbandonWrites() { return base::Fail(ErrUnsupported); }
  // A Read returns the data of every whole record already received that
  // fits; after this call, of one record at most, for a layer that may leave
  // after any record (what follows stays for TakeBuffered). Call it before
  // the first Read.
  virtual void ReadOneRecordAtATime() {}
};
using TLSConnPtr = std::unique_ptr<TLSConn>;

// Runs a client handshake over raw. On failure raw is closed.
base::Result<TLSConnPtr> TLSClient(const base::Context& ctx, ConnPtr raw, const TLSConfig& cfg);
// Runs a server handshake over raw. On failure raw is closed.
base::Result<TLSConnPtr> TLSServer(const base::Context& ctx, ConnPtr raw, const TLSConfig& cfg);

// A client handshake whose first flight is built while the connection below
// is still opening, so that building it costs no time of its own: dial under
// Dialling(ctx) (see WithConnectingWork), then Finish over what it opened.
class PreparedTLSClient {
 public:
  explicit PreparedTLSClient(TLSConfig cfg);
  ~PreparedTLSClient();
  PreparedTLSClient(const PreparedTLSClient&) = delete;
  PreparedTLSClient& operator=(const PreparedTLSClient&) = delete;

  // Builds the ClientHello unless it is built or the handshake ran; any task.
  void Prepare();
  // ctx with Prepare as the work of its TCP connects.
  base::Context Dialling(const base::Context& ctx) const;
  // Runs the handshake over raw (building the ClientHello first if no
  // Prepare did); once. On failure raw is closed.
  base::Result<TLSConnPtr> Finish(const base::Context& ctx, ConnPtr raw);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A Dialer that dials through `dial` and then runs a client handshake; an
// empty cfg.server_name is taken from the address's host.
Dialer TLSDialer(Dialer dial, TLSConfig cfg);

}  // namespace netio
