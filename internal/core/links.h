// Share links: one server in URL form, under the schemes vless://,
// hysteria2:// (or hy2://), ss://, trojan:// and our own jux-awg:// (an
// AmneziaWG or WireGuard configuration in base64). Each becomes a Profile
// whose Outbound is a complete proxy-engine outbound object (tag "proxy"),
// or, for jux-awg://, an AmneziaWG profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/profile.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::core {

// One link, already trimmed, to one profile.
base::Result<Profile> profileFromLink(std::string_view link);

// The final assembly every builder shares: encodes the outbound; an empty
// name becomes "<protocol> <host>:<port>".
base::Result<Profile> buildProfile(std::string_view name, std::string_view protocol,
                                   std::string_view transport, std::string_view host, int64_t port,
                                   const base::Json& outbound);

// Base64 as links carry it: trailing "=" dropped, then the URL-safe alphabet,
// then the standard one (whose error is the result).
base::Result<std::string> decodeB64Any(std::string_view text);

// Rewriters that run before URL parsing. hy2PortList moves a Hysteria2 port
// list out of the authority ("host:443,20000-30000") into the "mport" query
// parameter; ssLegacy turns the all-base64 Shadowsocks form into SIP002.
std::string hy2PortList(std::string_view link);
std::string ssLegacy(std::string_view link);

}  // namespace jux::core
