// The proxy engine's JSON document for one profile: the profile's outbound
// under the tag "proxy" (the default route, being first), a "direct" and a
// "block" outbound, for a two-hop chain the entry hop under "entry", an
// optional local SOCKS inbound, the log level, a connection policy and, on
// request, the profile's own routing and DNS sections. On the way the
// outbounds are bound to the machine's interface and given gRPC keep-alive,
// multiplexing and traffic masks as the options ask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/profile.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::core {

struct EngineOptions {
  int64_t SocksPort = 0;           // above 0: a SOCKS inbound on 127.0.0.1; 0: no inbound at all
  std::string LogLevel;            // written as it is
  bool UseProfileRouting = false;  // write the profile's routing and DNS sections
  std::string Iface;               // interface the outbounds bind to; empty: none
  int64_t Mark = 0;                // socket mark of the outbounds; 0: none
  bool Mux = false;                // multiplexing where the outbound allows it
  bool Frag = false;               // TLS-hello fragmentation on TCP-based outbounds
  std::string FragPackets;         // empty: "tlshello"
  std::string FragLength;          // empty: "100-200"
  std::string FragInterval;        // empty: "10-20"
  bool Noise = false;              // UDP noise on UDP-based outbounds
  bool IPv4Only = false;           // the direct outbound resolves to IPv4 only
  bool IPv6 = false;               // the direct outbound prefers IPv6 (unless IPv4Only)
  bool LowMem = false;             // small buffers and fixed TCP keep-alive times
};

// The document, encoded with two-blank indentation. Fails for a profile
// without outbound (AmneziaWG included) and for an outbound that is not a
// JSON object; the engine judges everything else when it loads the document.
base::Result<std::string> BuildConfig(const Profile& p, const EngineOptions& opts);

// ---- the steps, for the tests; each takes and returns an outbound's text ----

// The interface socket options: "interface", "mark" and, with LowMem, fixed
// TCP keep-alive times. May be empty.
base::Json sockoptFor(const EngineOptions& opts);
// withSockopt, withGRPCKeepalive, then withMux and withMasks as asked.
base::Result<std::string> prepareOutbound(std::string_view outbound, const base::Json& sockopt,
                                          bool masksAllowed, const EngineOptions& opts);
base::Result<std::string> withTag(std::string_view outbound, std::string_view tag);
// Merges the members of sockopt into "streamSettings"."sockopt"; an empty
// object leaves the text untouched.
base::Result<std::string> withSockopt(std::string_view outbound, const base::Json& sockopt);
base::Result<std::string> withGRPCKeepalive(std::string_view outbound);
base::Result<std::string> withMux(std::string_view outbound);
bool visionFlow(const base::Json& outbound);
base::Result<std::string> withMasks(std::string_view outbound, const EngineOptions& opts);

}  // namespace jux::core
