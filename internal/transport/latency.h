// Latency of a path for game mode, measured through the transport itself:
// MeasureUDP times small UDP requests (STUN binding requests, or DNS queries
// to resolvers) and is tried first; MeasureLatency times HTTPS requests over
// one kept connection. GameScore folds a Latency into one duration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/netio/tls.h"

namespace jux::transport {

struct Latency {
  base::Duration Setup{};   // the first (cold) exchange, opening included
  base::Duration RTT{};     // median of the warm exchanges
  base::Duration Jitter{};  // (largest - smallest) / 2 of the warm exchanges
  int64_t Lost = 0;         // warm exchanges that failed
  int64_t Samples = 0;      // warm exchanges asked for

  base::Duration GameScore() const;
};
inline base::Duration GameScore(const Latency& l) { return l.GameScore(); }

inline constexpr base::Duration kProbeTimeout = base::milliseconds(800);
inline constexpr base::Duration kSetupWatchdog = base::seconds(2);
inline constexpr base::Duration kSlowTarget = base::milliseconds(400);
inline constexpr int kDefaultProbes = 5;

// Where the measurements go and on which clock; the defaults are the public
// STUN servers and resolvers, a public check page and real time.
struct LatencyEnv {
  std::vector<std::string> udpTargets;  // tried in this order
  std::string page;                     // MeasureLatency's page when none is given
  std::string dnsName;                  // asked for in DNS probes
  base::Duration probeTimeout = kProbeTimeout;
  netio::TLSConfig tls;
  // Times the exchanges and runs the watchdogs. Probe deadlines on the
  // association are always real time.
  base::Clock* clock = nullptr;

  base::Clock& Clock() const { return clock ? *clock : base::RealClock(); }
};
const LatencyEnv& DefaultLatencyEnv();

struct LatencyResult {
  Latency L;
  base::Error Err;
};
struct UDPResult {
  Latency L;
  std::string Target;  // the target that answered
  base::Error Err;
};

// HTTPS exchanges over one kept connection; an empty page means the default,
// a count below 1 means 5.
LatencyResult MeasureLatency(const base::Context& ctx, Transport& t, std::string_view page,
                             int count, const LatencyEnv& env = DefaultLatencyEnv());
// The UDP targets in order until one answers.
UDPResult MeasureUDP(const base::Context& ctx, Transport& t, int count,
                     const LatencyEnv& env = DefaultLatencyEnv());
// One target; a count of 0 or less means 5.
LatencyResult measureUDPTo(const base::Context& ctx, Transport& t, std::string_view target,
                           int count, const LatencyEnv& env = DefaultLatencyEnv());

// The measurement reached a STUN server, not only a DNS resolver.
bool GameUDP(std::string_view target);

// ---- the pieces, for the tests ----

// RTT (upper median) and Jitter of the samples into l; false without samples.
bool summarize(std::vector<base::Duration> samples, Latency& l);
std::vector<uint8_t> dnsProbe(uint16_t seq, std::string_view name);
std::vector<uint8_t> stunProbe(uint16_t seq);
bool probeMatches(std::span<const uint8_t> reply, uint16_t seq, bool dns);

}  // namespace jux::transport
