// Sniffing: the first bytes a client sends name the site it wants. An HTTP
// request carries it in Host, a TLS ClientHello in its server_name extension.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace proxy {

struct Sniffed {
  std::string protocol;  // "http" or "tls"
  std::string domain;    // lower case, without port; empty when none was named
};

// Looks at the start of a stream; nullopt when it is neither protocol.
std::optional<Sniffed> Sniff(std::span<const uint8_t> data);

}  // namespace proxy
