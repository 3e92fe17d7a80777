// The stream security layers that run on our own TLS 1.3 client (lib/tls13):
// TLS with a browser-shaped hello ("fingerprint") and REALITY.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"
#include "lib/proxy/config.h"

namespace proxy {

// The shape name for a "fingerprint" value: lower case, uTLS's versioned
// names ("hellochrome_131") by their browser. For TLS, "" and "unsafe" give
// "" (OpenSSL's own hello); for REALITY "" gives "chrome" and "unsafe" is
// refused. where names the key in errors.
base::Result<std::string> ParseFingerprint(std::string_view value, std::string_view where,
                                           bool reality);

// Reads "realitySettings" of a stream whose "security" is "reality" (where
// names the stream settings) into st.reality.
base::Status ParseRealitySettings(const nlohmann::json& stream, std::string_view where,
                                  StreamConfig& st);

// A TLS client handshake over raw: OpenSSL's without a fingerprint, our own
// with one.
base::Result<netio::ConnPtr> SecureClient(const base::Context& ctx, netio::ConnPtr raw,
                                          const netio::TLSConfig& cfg,
                                          const std::string& fingerprint);

// A REALITY client handshake over raw to host. A server that turns out to be
// the real site fails it (tls13::ErrRealityNotAuthentic).
base::Result<netio::ConnPtr> RealityClient(const base::Context& ctx, netio::ConnPtr raw,
                                           const RealityConfig& cfg, const std::string& host);

}  // namespace proxy
