// Outbounds: where routed traffic leaves the engine. Each protocol is an
// implementation of Outbound plus an entry in the protocol table
// (protocols.cpp) whose parser checks the protocol's settings at load and
// returns the builder the instance calls at creation. The core (routing,
// inbounds, instance) knows protocols only through this table.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/proxy/address.h"
#include "lib/proxy/config.h"
#include "lib/proxy/logger.h"

namespace proxy {

class Resolver;

// A dial refused by a blocking outbound.
extern const base::Error ErrBlocked;  // "blocked by routing"

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Opens a stream (TCP) or a datagram association with one destination (UDP:
  // each Read is one datagram from it, each Write one datagram to it).
  // Cancelling ctx aborts the dial; the connection itself outlives ctx.
  virtual base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) = 0;
};

// What an outbound is built from. Everything here outlives the outbound.
struct OutboundEnv {
  const OutboundConfig& config;
  // Opens the carrier of this outbound's own connections ("tcp" or "udp",
  // "host:port"): through the outbound named by sockopt.dialerProxy, or an OS
  // socket with the sockopt applied.
  netio::Dialer dial;
  Resolver& resolver;
  base::Clock& clock;
  const Logger& log;
};

struct OutboundProtocol {
  std::string_view name;  // the "protocol" value
  // Checks config.settings (errors name keys under `where`, e.g.
  // "outbounds[1].settings") and returns the builder.
  base::Result<OutboundBuilder> (*parse)(const OutboundConfig& config, std::string_view where);
};

// Every protocol this engine speaks.
std::span<const OutboundProtocol> OutboundProtocols();

// Built-in protocols (freedom.cpp, blackhole.cpp).
base::Result<OutboundBuilder> ParseFreedom(const OutboundConfig& config, std::string_view where);
base::Result<OutboundBuilder> ParseBlackhole(const OutboundConfig& config, std::string_view where);
// Protocol outbounds (vless.cpp, trojan.cpp, shadowsocks.cpp).
base::Result<OutboundBuilder> ParseVless(const OutboundConfig& config, std::string_view where);
base::Result<OutboundBuilder> ParseTrojan(const OutboundConfig& config, std::string_view where);
base::Result<OutboundBuilder> ParseShadowsocks(const OutboundConfig& config,
                                               std::string_view where);
// Shadowsocks 2022 (ss2022.cpp), which ParseShadowsocks hands its methods.
struct ServerAddress;
bool IsShadowsocks2022(std::string_view lowerMethod);
base::Result<OutboundBuilder> ParseShadowsocks2022(const OutboundConfig& config,
                                                   const ServerAddress& server,
                                                   std::string_view lowerMethod,
                                                   const std::string& password,
                                                   std::string_view sw);
// Hysteria2 over QUIC (hysteria.cpp).
base::Result<OutboundBuilder> ParseHysteria(const OutboundConfig& config, std::string_view where);

}  // namespace proxy
