// A TLS 1.3 client of our own on OpenSSL's libcrypto, for what OpenSSL's
// client cannot do: browser-shaped ClientHellos (hello.h) and REALITY, whose
// session id is computed from the finished hello and the key-share key.
// Read RFC 8446 first; then RFC 8701 (GREASE), RFC 8879 (certificate
// compression).
//
// The handshake runs on the caller's task. After it, one task may Read while
// another Writes, and any task may Close (as netio::Conn promises).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"

namespace tls13 {

// Sentinels, compared with base::Is.
// "tls13: the server chose TLS 1.2, which this client does not speak".
extern const base::Error ErrTLS12;
// "reality: the server is not a REALITY server (the real site answered)":
// the certificate is not the one a REALITY server signs for this hello,
// though it is a valid certificate for the server name.
extern const base::Error ErrRealityNotAuthentic;

// The REALITY client keys.
struct RealityConfig {
  std::array<uint8_t, 32> public_key{};  // the server's X25519 key
  std::array<uint8_t, 8> short_id{};     // zero-padded on the right
  std::array<uint8_t, 3> client_version{26, 7, 28};
  // Source of the Unix time sealed into the session id; null: the system's.
  base::Clock* clock = nullptr;
};

struct Config {
  // SNI and the name the certificate must hold. An IP address is checked
  // against the certificate's IP entries and not sent as SNI.
  std::string server_name;
  // A shape name of hello.h ("chrome", "firefox", ...).
  std::string fingerprint = "chrome";
  // Replaces the shape's ALPN list when not empty.
  std::vector<std::string> alpn;
  // Trusted roots; null means the system's.
  std::shared_ptr<const netio::CertPool> roots;
  bool insecure_skip_verify = false;
  // Runs after a successful handshake, before any data; an error fails it.
  std::function<base::Status(const netio::ConnectionState&)> verify_connection;
  // Limit of the handshake alone; zero means only the context limits it.
  base::Duration handshake_timeout{};
  // Set for a REALITY handshake.
  std::optional<RealityConfig> reality;
};

using Buffered = netio::TLSBuffered;

class ClientConn : public netio::TLSConn {
 public:
  // The connection below; bytes written to it bypass TLS.
  netio::Conn& Underlying() override = 0;

  // True when the server proved itself a REALITY server.
  virtual bool RealityAuthenticated() const = 0;
};
using ClientConnPtr = std::unique_ptr<ClientConn>;

// Runs a client handshake over raw. On failure raw is closed.
base::Result<ClientConnPtr> Client(const base::Context& ctx, netio::ConnPtr raw, const Config& cfg);

}  // namespace tls13
