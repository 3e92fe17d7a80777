// The resolver: host names that the system reaches outside the tunnel become
// IPv4 addresses even on a network whose DNS lies. The operating system's
// resolver races DNS over HTTPS (public resolvers and the site's own points)
// and, a little later, DNS over TCP; an HTTPS answer wins at once, addresses
// that cannot be real are dropped, and answers are kept in a cache mirrored
// to "dns-cache.json". Overrides, the site's seeds and a built-in address of
// the site's primary domain sit around the race.
//
// One Resolver per process (Default()); tests build their own with fake
// sources and a manual clock. Every operation may run from any task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/base/task.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"

namespace jux::resolve {

// The lookup failure, compared by identity.
extern const base::Error ErrNotFound;  // "resolve: адрес не найден"

using Addrs = std::vector<base::IPAddr>;
// One source's query: the addresses it gives for a name, or its error.
using LookupFunc =
    std::function<base::Result<Addrs>(const base::Context& ctx, const std::string& name)>;

inline constexpr base::Duration kLookupTimeout = base::seconds(6);
inline constexpr base::Duration kSystemTimeout = base::seconds(3);
inline constexpr base::Duration kSourceTimeout = base::seconds(6);
inline constexpr base::Duration kGrace = base::milliseconds(1500);
inline constexpr base::Duration kTCPDelay = base::seconds(2);
inline constexpr base::Duration kFresh = base::minutes(10);
inline constexpr base::Duration kHTTPTimeout = base::seconds(5);
inline constexpr base::Duration kConnectTimeout = base::seconds(5);
inline constexpr base::Duration kSpoofTimeout = base::seconds(6);
inline constexpr size_t kJSONLimit = 65536;
inline constexpr size_t kWireLimit = 65535;

// Trust of a source's answer: an HTTPS answer ends the race.
inline constexpr int kTrustSystem = 0;
inline constexpr int kTrustTCP = 1;
inline constexpr int kTrustHTTPS = 2;

// A name that providers block by DNS, for CheckSpoof.
inline constexpr std::string_view kProbeName = "rutracker.org.";

// One DNS-over-HTTPS point of the site: an https address and the IP that its
// connections go to.
struct OwnDoH {
  std::string URL;
  std::string IP;
};

// A cache entry as it stands.
struct Cached {
  Addrs IPs;
  base::Time At;
  bool operator==(const Cached&) const = default;
};

struct Spoof {
  bool spoofed = false;
  std::string text;
};

// What the resolver talks through. Empty members get the system's own:
// netx's dialers, the system's roots, the operating system's resolver
// and the public services.
struct Options {
  base::Clock* clock = nullptr;  // the real clock when null
  // The plain dial of the JSON DNS-over-HTTPS clients.
  netio::Dialer dial;
  // A plain dialer with this connect time-out (DNS over TCP, the site's
  // points, the spoofing check's UDP query).
  std::function<netio::Dialer(base::Duration)> dialer;
  // The base TLS configuration of the DNS-over-HTTPS clients (the system's
  // roots when empty); trust's check is always added on top.
  std::function<netio::TLSConfig()> tls;
  // DialContext: dialling a resolved address, and the fallback when the
  // lookup fails (the operating system resolves the host then).
  netio::Dialer direct;
  // The race's sources; each defaults to the real one.
  LookupFunc system;
  LookupFunc json1, json2;
  LookupFunc tcp1, tcp2;
  // Makes the source of one of the site's points; dohWire by default.
  std::function<LookupFunc(const std::string& url, const base::IPAddr& ip)> own;
  std::string json1URL = "https://1.1.1.1/dns-query?type=A&name=";
  std::string json2URL = "https://8.8.8.8/resolve?type=A&name=";
  std::string tcp1Server = "1.1.1.1:53";
  std::string tcp2Server = "8.8.8.8:53";
  std::string spoofServer = "1.1.1.1:53";
  // The built-in seed table's one row (empty: the build's setting).
  std::string primaryDomain;
  std::string primaryIP;
  // Tests: called by Lookup after it has taken each report.
  std::function<void()> onReport;
};

class Resolver {
 public:
  explicit Resolver(Options opts = {});
  // Stop.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  base::Result<Addrs> Lookup(const base::Context& ctx, const std::string& name);
  // Cancels the sources that finished lookups left running and waits for
  // them; a lookup after it gets no answer from its sources.
  void Stop();
  base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address);
  // Sets the cache file and adds its entries for names not yet in memory.
  void SetCacheFile(const std::string& path);
  // Addresses the site gave for one of its hosts; never fresh, never
  // replacing an entry.
  void Seed(const std::string& name, const Addrs& addrs);
  // Every address of name failed to connect: its entry stops being fresh,
  // in memory and in the file, so the next lookup asks again; it stays the
  // fallback for a race that gives nothing.
  void Unfresh(const std::string& name);
  // name's cached addresses and when they were answered, while it has any.
  std::optional<Cached> CachedAt(const std::string& name);
  void SetOverrides(const std::map<std::string, Addrs>& overrides);
  std::optional<Addrs> Override(const std::string& name);
  // The site's own DNS-over-HTTPS points; invalid ones are dropped.
  void SetOwnDoH(const std::vector<OwnDoH>& points);
  // Whether the network's DNS lies about a blocked name; never fails.
  Spoof CheckSpoof(const base::Context& ctx);

  // Inner steps, public for tests.
  std::optional<Addrs> cached(const std::string& name, bool freshOnly);
  void remember(const std::string& name, const Addrs& addrs);
  std::vector<LookupFunc> ownFuncs();
  std::string ownKey();

 private:
  struct entry {
    Addrs IPs;
    base::Time At;
  };
  // Cancels an operation's context when the resolver stops, while it lives.
  class stopHook {
   public:
    stopHook(const base::Context& life, base::CancelFunc cancel)
        : life_(life), id_(life.OnDone(std::move(cancel))) {}
    ~stopHook() { life_.RemoveOnDone(id_); }
    stopHook(const stopHook&) = delete;
    stopHook& operator=(const stopHook&) = delete;

   private:
    const base::Context& life_;
    uint64_t id_;
  };

  void writeFileLocked();

  Options opts_;
  base::Clock* clock_;
  // The sources' tasks, joined by Stop; shared with the timers that start
  // the delayed sources, which may fire while the resolver goes.
  std::shared_ptr<base::TaskGroup> tasks_;
  base::Context life_;  // ends with Stop, and every lookup's context with it
  base::CancelFunc stop_;

  std::mutex cacheMu_;  // guards cache_ and cacheFile_; held while the file is written
  std::map<std::string, entry> cache_;
  std::string cacheFile_;

  std::shared_mutex overridesMu_;  // guards overrides_
  std::map<std::string, Addrs> overrides_;

  std::mutex ownMu_;  // guards own_ and ownKey_
  std::vector<LookupFunc> own_;
  std::string ownKey_;
};

// The filter of real addresses: IPv4 only (mapped ones unmapped), without
// 0.0.0.0, loopback, private, link-local and multicast ranges.
Addrs usable(const Addrs& addrs);

// The real sources.
LookupFunc systemLookup();
// GET base + escaped name, "accept: application/dns-json".
LookupFunc dohJSON(std::string base, netio::Dialer dial, netio::TLSConfig tls, base::Clock* clock);
// RFC 8484 POST to url; connections go to ip at the url's port.
LookupFunc dohWire(std::string url, base::IPAddr ip,
                   std::function<netio::Dialer(base::Duration)> dialer, netio::TLSConfig tls,
                   base::Clock* clock);
// An A query over TCP to server ("ip:port").
LookupFunc tcpDNS(std::string server, std::function<netio::Dialer(base::Duration)> dialer);

// The process's resolver, and its operations.
Resolver& Default();
base::Result<Addrs> Lookup(const base::Context& ctx, const std::string& name);
base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address);
void SetCacheFile(const std::string& path);
void Seed(const std::string& name, const Addrs& addrs);
void Unfresh(const std::string& name);
std::optional<Cached> CachedAt(const std::string& name);
void SetOverrides(const std::map<std::string, Addrs>& overrides);
std::optional<Addrs> Override(const std::string& name);
void SetOwnDoH(const std::vector<OwnDoH>& points);
Spoof CheckSpoof(const base::Context& ctx);

}  // namespace jux::resolve
