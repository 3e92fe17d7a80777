// Address reachability checks. Per network key, a background check connects
// (plain TCP, past the tunnel) to the TCP node addresses of the candidates
// and to the site's scout addresses; hosts that neither answer nor refuse
// within the time limit are remembered as silent, and every later ordering of
// candidates puts their paths last. Silent hosts and scout results are
// reported through hooks, each at most once a day.
//
// All state is process-wide behind one package lock, which is never held
// while a connect or a report hook runs; the shut test runs under it and must
// not call back into the package. Kick returns at once: its check runs in a
// task of its own (at most one per network key), which starts up to eight
// connects at a time and ends within 10 s, or at the process's exit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace jux::addrcheck {

// The outcome of one check.
enum class Result : int {
  Unknown = 0,  // the lookup or the connect failed in another way
  Open = 1,     // the connect succeeded, or the host refused it
  Silent = 2,   // the connect ran into its time limit
};

using Dial = std::function<base::Result<netio::ConnPtr>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;
// (network key, host, the smallest silent port of the host)
using ReportFunc = std::function<void(const std::string& key, const std::string& host, int port)>;
// (network key, host, port, whether it answered)
using ScoutReportFunc =
    std::function<void(const std::string& key, const std::string& host, int port, bool open)>;
// Whether the node-state table lists the address as shut for this operator.
using ShutFunc = std::function<bool(const std::string& address)>;
using LookupFunc = std::function<base::Result<std::vector<base::IPAddr>>(
    const base::Context& ctx, const std::string& host)>;

inline constexpr size_t kMaxTargets = 32;
inline constexpr int kParallel = 8;
inline constexpr base::Duration kConnectLimit = base::milliseconds(2500);
inline constexpr base::Duration kCheckLimit = base::seconds(10);
inline constexpr base::Duration kCheckEvery = base::minutes(30);
inline constexpr base::Duration kMemoryLife = base::hours(2);
inline constexpr base::Duration kReportEvery = base::hours(24);
inline constexpr base::Duration kScoutLife = base::minutes(90);

// The failure is a refused connection (the system's, or Windows' 10061).
bool refused(const base::Error& err);

// ---- hooks, installed once at start by the service program ----

// The dial of every check: called from several check tasks at once with
// "tcp" and a target whose host is an IP literal when the lookup succeeded.
// Without one, Kick does nothing.
void SetDial(Dial dial);
// Called after the lock is released, once per newly reported silent host,
// in host order.
void SetReport(ReportFunc report);
void SetShut(ShutFunc shut);
void SetScoutReport(ScoutReportFunc report);
// When it says true, Kick and PushSilent do nothing.
void SetSkip(std::function<bool()> skip);

// The site's scout targets ("host:port"). nullopt leaves the stored ones in
// place; any list, an empty one too, replaces them. They are used for 90
// minutes.
void SetScout(std::optional<std::vector<std::string>> targets);
// The stored scout targets while they are valid, else none.
std::vector<std::string> scoutTargets();

// ---- checks ----

// The checked targets of the TCP-based profiles, in order, each once, at
// most 32: address ":" port (an IPv6 address in brackets).
std::vector<std::string> Targets(const std::vector<core::Profile>& profiles);
// Whether the profile runs over UDP (Hysteria, WireGuard, AmneziaWG).
bool udp(const core::Profile& p);

// Starts a background check of the profiles' targets and the scouts for the
// network when one is due: there is a dial hook and a key, no check for the
// key is running and the last one started 30 minutes ago or more.
void Kick(const std::string& key, const std::vector<core::Profile>& profiles);

// Checks every target, at most eight at a time, each within 2.5 s. A target
// still waiting for its turn when ctx ends has no entry in the map.
std::map<std::string, Result> Check(const base::Context& ctx, const Dial& dial,
                                    const std::vector<std::string>& targets);

// The profiles with those on a silent or shut address moved to the end,
// each part in its order; unchanged when no address, or every one, is bad.
std::vector<core::Profile> PushSilent(const std::string& key,
                                      const std::vector<core::Profile>& profiles);

// Remembers the regular results of a check of the network's key and reports
// the hosts that are newly silent; a check in which nothing answered
// changes nothing.
void Record(const std::string& key, const std::map<std::string, Result>& results);

// ---- for tests ----

// The package clock (the real one when null).
void SetClock(base::Clock* clock);
// The name lookup before a connect (resolve::Lookup when null).
void SetLookup(LookupFunc lookup);
// Blocks until no check is running, their tasks' threads ended.
void WaitIdle();
// Forgets every memory, mark, report time, scout and hook.
void Reset();

}  // namespace jux::addrcheck
