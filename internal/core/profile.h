// A Profile is one way to reach one node of the service: the proxy engine's
// outbound for it, or an AmneziaWG/WireGuard configuration, with the marks the
// subscription gives it. Profiles are plain values; the parts a copy shares
// with its original (the AmneziaWG configuration, the entry hop) are const
// and never changed once built, so copies move between tasks without locks.
// The operations here derive one profile from another and never fail: bad
// JSON inside a profile leaves it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/awg_config.h"
#include "lib/base/json.h"

namespace jux::core {

// A part that copies of a profile share and never change. Two profiles
// compare it by value, not by address, so that Profile's defaulted == sees
// every field of what it holds.
template <class T>
class Shared : public std::shared_ptr<const T> {
 public:
  using std::shared_ptr<const T>::shared_ptr;
  Shared(std::shared_ptr<const T> p) : std::shared_ptr<const T>(std::move(p)) {}

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.get() == b.get() || (a && b && *a == *b);
  }
  friend bool operator==(const Shared& a, std::nullptr_t) { return !a; }
};

struct Profile {
  std::string Name;
  bool Own = false;      // one of the user's own imported configurations (set by the account)
  std::string Protocol;  // "vless", "hysteria", "trojan", "shadowsocks", "awg", ...
  std::string Address;   // the node's host as written; IPv6 without brackets
  int64_t Port = 0;      // for a Hysteria2 port list, the first port
  bool PQ = false;
  std::string Transport;   // "tcp", "ws", "grpc", "xhttp", "hysteria", "awg", "wireguard", ...
  base::RawJSON Outbound;  // the engine's outbound object, tag "proxy"; empty for AmneziaWG
  base::RawJSON Routing;   // sections that came with the JSON form of a subscription
  base::RawJSON DNS;
  Shared<AWGConfig> AWG;                 // present exactly for AmneziaWG and WireGuard
  std::vector<Profile> EntryFallbacks;   // other entries to the same node, tried after this one

  // Bookkeeping of the subscription parser; nothing else reads these.
  std::string entryID;
  std::string entryFor;
  bool ruOnly = false;

  Shared<Profile> Via;  // the entry hop of a two-hop chain (see Chain)
  std::string NodeID;
  bool WLOnly = false;
  bool AI = false;
  bool AIOnly = false;
  bool Private = false;

  // Every field, by value: the shared parts, entry hops and fallbacks included.
  bool operator==(const Profile&) const = default;

  bool IsAWG() const { return AWG != nullptr || Protocol == "awg"; }

  // The path disguises its traffic: the AmneziaWG obfuscation values, or a
  // UDP mask (Salamander, noise) in the outbound's "finalmask".
  bool Masked() const;
  // A copy that connects to addr (an address the caller resolved for the
  // node) instead of the node's host. For a chain only the entry changes.
  Profile WithResolved(std::string_view addr) const;
  // A copy whose path goes to the relay host; for AmneziaWG the endpoint's
  // host is replaced.
  Profile WithRelay(std::string_view host) const;
};

// The two-hop chain that enters at entry and leaves at exit, or nothing when
// the pair cannot be chained (AmneziaWG, no outbound, a Hysteria2 exit, or
// the same name twice).
std::optional<Profile> Chain(const Profile& entry, const Profile& exit);

// Given n > 0, an integer from 0 to n - 1.
using RandomFunc = std::function<int64_t(int64_t)>;

// For a Hysteria2 profile with UDP port hopping, a copy whose outbound starts
// at a random port of the hop range; any other profile unchanged. The first
// form draws from a process-wide source that is safe for concurrent use.
Profile RandomHopStart(const Profile& p);
Profile RandomHopStart(const Profile& p, const RandomFunc& randn);

// One port drawn uniformly from a list such as "443,20000-30000"; 0 when
// the list holds no valid range.
int64_t pickPort(std::string_view list, const RandomFunc& randn);

struct TLSTargetInfo {
  std::string hostPort;    // "host:port", "[v6]:port"
  std::string serverName;  // the node's address when the outbound names none
};
// Where and under which name a TLS connection of this profile goes; nothing
// for AmneziaWG, chains, Hysteria2 and profiles without TLS or REALITY.
std::optional<TLSTargetInfo> TLSTarget(const Profile& p);

// ---- country and selection ----

// The two capital letters of the flag (two regional-indicator symbols) at the
// start of the name, or "" without one.
std::string CountryOfName(std::string_view name);
inline std::string Country(const Profile& p) { return CountryOfName(p.Name); }

// What a user or caller picks a profile by.
struct Selector {
  enum class Kind { kAuto, kName, kCountry, kOwn };
  Kind kind = Kind::kAuto;
  std::string name;     // kName: the text as given
  std::string country;  // kCountry: the text after "country:"
  int64_t ownID = 0;    // kOwn: the node number after "own:" (0 when not a number)
};
// "" is automatic choice, "country:XX" a country (at least nine bytes),
// "own:N" one of the user's own servers, anything else a name.
Selector ParseSelector(std::string_view text);

// The profile named name: equal ignoring case, else the first whose name
// contains it ignoring case; nothing when none matches (the caller then chooses
// automatically).
std::optional<Profile> FindByName(const std::vector<Profile>& list, std::string_view name);
// The service's profiles (not the user's own) whose country is exactly code.
std::vector<Profile> ForCountry(const std::vector<Profile>& list, std::string_view code);

}  // namespace jux::core
