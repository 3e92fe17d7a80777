// The race of Lookup, the cache and its file, overrides and seeds.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/netx/netx.h"
#include "internal/resolve/resolve.h"
#include "internal/state/state.h"
#include "internal/trust/trust.h"
#include "lib/base/chan.h"
#include "lib/base/json.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/netio/socket.h"

#ifndef JUX_SITE_PRIMARY_DOMAIN
// The constructor uses these two values only for options left empty, so a Resolver built with its
// own primaryDomain and primaryIP ignores them.
#define JUX_SITE_PRIMARY_DOMAIN "jux.example"
#endif
#ifndef JUX_SITE_PRIMARY_IP
#define JUX_SITE_PRIMARY_IP "203.0.113.10"
#endif

namespace jux::resolve {

const base::Error ErrNotFound = base::Error::New("resolve: адрес не найден");

namespace {

struct source {
  int trust = 0;
  base::Duration delay{};
  // Counted from the moment the source starts, but cut by the lookup's own deadline: a TCP source
  // starts at 2 s with a limit of 6 s, yet the lookup ends at 6 s, so it gets at most 4 s.
  base::Duration limit{};
  LookupFunc fn;
};

// One source's report.
struct report {
  Addrs ips;  // the usable part
  // Read for the system source alone, where Lookup may fall back to addresses that the filter
  // rejected.
  Addrs all;  // everything the source gave
  base::Error err;
  int trust = 0;
};

using reportQueue = base::Chan<report>;

// Host names of overrides and seeds: lower-cased, one trailing dot removed.
std::string normName(std::string_view name) {
  // "Example.COM." becomes "example.com", while "a.." keeps one dot and becomes "a.".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ToLower(name);
}

}  // namespace

Addrs usable(const Addrs& addrs) {
  static const base::Prefix kLinkLocal(base::IPAddr::V4(169, 254, 0, 0), 16);
  Addrs out;
  for (const auto& a : addrs) {
    base::IPAddr ip = a.Unmap();
    if (!ip.Is4() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate() ||
        kLinkLocal.Contains(ip) || ip.IsMulticast()) {
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

// Fills every empty option. The order matters: the dialers and tls must be set before the sources
// below are built, as those take copies of them, and opts_ is initialised before clock_, which
// reads it.
Resolver::Resolver(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &base::RealClock()),
      tasks_(std::make_shared<base::TaskGroup>()) {
  std::tie(life_, stop_) = base::WithCancel(base::Context());
  if (!opts_.dialer) opts_.dialer = [](base::Duration timeout) { return netx::Dialer(timeout); };
  if (!opts_.dial) opts_.dial = netx::DialContext;
  // Every DNS-over-HTTPS client refuses chains of the national authority,
  // whatever base configuration it was given.
  opts_.tls = [base = std::move(opts_.tls)] {
    // The capture took the caller's function out of opts_.tls before the assignment, so this calls
    // that function and not itself.
    return base ? trust::Config(base()) : trust::Config();
  };
  if (!opts_.direct) opts_.direct = netio::SystemDialer();
  if (!opts_.system) opts_.system = systemLookup();
  if (!opts_.json1) opts_.json1 = dohJSON(opts_.json1URL, opts_.dial, opts_.tls(), clock_);
  if (!opts_.json2) opts_.json2 = dohJSON(opts_.json2URL, opts_.dial, opts_.tls(), clock_);
  if (!opts_.tcp1) opts_.tcp1 = tcpDNS(opts_.tcp1Server, opts_.dialer);
  if (!opts_.tcp2) opts_.tcp2 = tcpDNS(opts_.tcp2Server, opts_.dialer);
  if (!opts_.own) {
    // The captures are copies, so the factory holds no pointer to the resolver. tls() runs anew
    // for each point made, unlike the JSON clients, whose configuration is fixed in the
    // constructor.
    opts_.own = [dialer = opts_.dialer, tls = opts_.tls, clock = clock_](const std::string& url,
                                                                         const base::IPAddr& ip) {
      return dohWire(url, ip, dialer, tls(), clock);
    };
  }
  if (opts_.primaryDomain.empty()) opts_.primaryDomain = JUX_SITE_PRIMARY_DOMAIN;
  if (opts_.primaryIP.empty()) opts_.primaryIP = JUX_SITE_PRIMARY_IP;
  // Lookup and Seed compare lower-cased names with this value, so it must be lower-case too.
  opts_.primaryDomain = base::ToLower(opts_.primaryDomain);
}

Resolver::~Resolver() { Stop(); }

void Resolver::Stop() {
  // Cancelling comes before the join: lookups still in progress see their contexts end through
  // stopHook, and their sources can leave early instead of holding up the join until their time
  // limits.
  stop_();
  tasks_->Stop();
}

base::Result<Addrs> Resolver::Lookup(const base::Context& ctx, const std::string& name) {
  // These three answers start no source. A literal or an override is returned as it stands,
  // without the usable() filter, so private and IPv6 addresses can come back from here.
  if (auto ip = base::ParseAddr(name); ip) return Addrs{*ip};
  if (auto o = Override(name)) return *o;
  if (auto c = cached(name, true)) return *c;

  auto [dctx, cancel] = base::WithTimeout(ctx, kLookupTimeout, *clock_);
  // On every return this cancels dctx, which ends the sources still running and lets the OnDone
  // callbacks below drop the delayed ones.
  base::ScopedCancel stopSources(cancel);
  stopHook stopped(life_, cancel);

  std::vector<source> sources;
  sources.push_back({kTrustSystem, {}, kSystemTimeout, opts_.system});
  for (auto& f : ownFuncs()) sources.push_back({kTrustHTTPS, {}, kSourceTimeout, std::move(f)});
  sources.push_back({kTrustHTTPS, {}, kSourceTimeout, opts_.json1});
  sources.push_back({kTrustHTTPS, {}, kSourceTimeout, opts_.json2});
  sources.push_back({kTrustTCP, kTCPDelay, kSourceTimeout, opts_.tcp1});
  sources.push_back({kTrustTCP, kTCPDelay, kSourceTimeout, opts_.tcp2});

  // Room for every report: a source that answers after the decision never waits.
  auto queue = std::make_shared<reportQueue>(sources.size());
  // Local copies of the members keep "this" out of the by-value captures below; a timer may
  // outlive the resolver, and the shared pointer keeps the task group alive for it.
  base::Clock* clock = clock_;
  std::shared_ptr<base::TaskGroup> tasks = tasks_;
  auto run = [=](source src) {
    // Copied first because src is moved into the task, and the report for a stopped group still
    // needs it.
    int trust = src.trust;
    bool started = tasks->Go([=, src = std::move(src)] {
      report r;
      r.trust = src.trust;
      auto [qctx, qcancel] = base::WithTimeout(dctx, src.limit, *clock);
      auto got = src.fn(qctx, name);
      qcancel();
      if (got) {
        r.all = *got;
        r.ips = usable(*got);
      } else {
        r.err = got.error();
      }
      // Each source sends one report in all, from here, from the stopped branch or from the
      // deadline callback. The queue's size and the receiving loop's count both rest on that.
      queue->TrySend(std::move(r));
    });
    if (!started) queue->TrySend(report{.err = dctx.Err(), .trust = trust});  // stopped
  };
  // The delayed sources' timers are armed before any source runs; whichever
  // comes first, the timer or the end of the lookup's deadline, claims the
  // source: it runs, or reports the deadline's error.
  for (auto& src : sources) {
    if (src.delay <= base::Duration::zero()) continue;
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock->AfterFunc(src.delay, [=, src = src] {
      if (!claimed->exchange(true)) run(src);
    });
    int trust = src.trust;
    // Also fires when the lookup simply finishes: if HTTPS answers at 300 ms, this claims both TCP
    // sources and stops their 2 s timers, so no TCP connection is made. The reports then stay
    // unread in the queue.
    dctx.OnDone([=] {
      if (claimed->exchange(true)) return;
      timer->Stop();
      queue->TrySend(report{.err = dctx.Err(), .trust = trust});
    });
  }
  for (auto& src : sources) {
    if (src.delay <= base::Duration::zero()) run(src);
  }

  // The best answer starts below every trust level, so the first usable one is kept.
  Addrs best;
  int bestTrust = -1;
  Addrs systemAll;
  base::Error lastErr;
  // Starts as the whole deadline and is narrowed to the grace period once a usable answer is held.
  base::Context waitCtx = dctx;
  std::optional<base::ScopedCancel> stopGrace;
  // Counting reports ends the wait as soon as every source has answered: with no points of the
  // site, five failures end it without waiting for the 6 s deadline.
  for (size_t got = 0; got < sources.size(); ++got) {
    auto r = queue->Recv(waitCtx);
    if (!r) break;  // the deadline, or the end of the grace period
    if (r->err) lastErr = r->err;
    if (r->trust == kTrustSystem) systemAll = r->all;
    if (!r->ips.empty()) {
      if (r->trust == kTrustHTTPS) {
        remember(name, r->ips);
        if (opts_.onReport) opts_.onReport();
        return r->ips;
      }
      // Strictly greater, so of two answers with equal trust the earlier stays. If the system
      // answers at 1 s and TCP at 2.2 s, within the grace, TCP replaces it (1 > 0).
      if (r->trust > bestTrust) {
        best = r->ips;
        bestTrust = r->trust;
      }
      // The first usable answer starts the grace, and later ones do not extend it: a system answer
      // at 0.1 s leaves HTTPS until 1.6 s to win. As a child of dctx, it cannot outlast the
      // lookup.
      if (!stopGrace) {
        auto [gctx, gcancel] = base::WithTimeout(dctx, kGrace, *clock);
        waitCtx = gctx;
        stopGrace.emplace(gcancel);
      }
    }
    if (opts_.onReport) opts_.onReport();
  }

  if (bestTrust >= 0) {
    remember(name, best);
    return best;
  }
  // From here on nothing is remembered, so the fallbacks do not become fresh and the next lookup
  // races again. An old answer or a seed comes first.
  if (auto c = cached(name, false)) return *c;
  if (!systemAll.empty()) return systemAll;
  if (base::ToLower(name) == opts_.primaryDomain) {
    if (auto ip = base::ParseAddr(opts_.primaryIP); ip) return Addrs{*ip};
  }
  // ErrNotFound is the outermost error, so callers can recognise it by identity; the name and the
  // last source's error are wrapped inside.
  return base::Fail(
      ErrNotFound.Wrap(base::Errorf("{}", name).Wrap(lastErr ? lastErr : ErrNotFound)));
}

base::Result<netio::ConnPtr> Resolver::DialContext(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) {
  ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
  auto ips = Lookup(ctx, hp.first);
  // The original address goes through unchanged, and this is the one place where the caller's
  // network is used.
  if (!ips) return opts_.direct(ctx, network, address);
  // A starting value: a successful Lookup gives at least one address, so a failed dial replaces
  // it. Addresses are tried one after another, and the last error is returned.
  base::Error last = base::Errorf("resolve: у {} нет адресов", hp.first);
  for (const auto& ip : *ips) {
    // Resolved addresses are IPv4; an IPv6 literal or override still dials.
    std::string_view net = ip.Unmap().Is4() ? "tcp4" : "tcp6";
    auto c = opts_.direct(ctx, net, base::JoinHostPort(ip.Unmap().String(), hp.second));
    if (c) return c;
    last = c.error();
  }
  return base::Fail(last);
}

std::optional<Addrs> Resolver::cached(const std::string& name, bool freshOnly) {
  std::lock_guard lk(cacheMu_);
  auto it = cache_.find(name);
  if (it == cache_.end() || it->second.IPs.empty()) return std::nullopt;
  // An answer exactly kFresh old is already stale: one from 12:00 stops being fresh at 12:10
  // sharp. Unfresh relies on this.
  if (freshOnly && clock_->Now() - it->second.At >= kFresh) return std::nullopt;
  return it->second.IPs;
}

void Resolver::remember(const std::string& name, const Addrs& addrs) {
  std::lock_guard lk(cacheMu_);
  // Replaces the whole entry, a seed included. The key is the name as the caller spelled it.
  cache_[name] = entry{addrs, clock_->Now()};
  writeFileLocked();
}

// Failures leave the memory cache as it is; the next answer writes again.
void Resolver::writeFileLocked() {
  // The caller holds cacheMu_. Without a path the cache lives in memory alone; otherwise the whole
  // map is written each time, seeds included.
  if (cacheFile_.empty()) return;
  base::Json doc = base::Json::object();
  for (const auto& [name, e] : cache_) {
    base::Json ips = base::Json::array();
    for (const auto& ip : e.IPs) ips.push_back(ip.String());
    base::Json rec = base::Json::object();
    rec["ips"] = std::move(ips);
    rec["at"] = base::FormatRFC3339Nano(e.At);
    doc[name] = std::move(rec);
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8
  }
  std::error_code ec;
  auto dir = std::filesystem::path(cacheFile_).parent_path();
  // A directory that exists keeps its mode; when one is created here, the last level is narrowed
  // to 0700.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    ::chmod(dir.c_str(), 0700);
  }
  (void)state::WriteThroughTmp(cacheFile_, text);
}

void Resolver::SetCacheFile(const std::string& path) {
  std::lock_guard lk(cacheMu_);
  // Set before reading, so a missing or malformed file still becomes the target of the next write,
  // which replaces it.
  cacheFile_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = base::ParseJSON(ss.str());
  if (!doc || !doc->is_object()) return;
  // The file is taken whole or not at all.
  std::map<std::string, entry> read;
  for (const auto& [name, v] : doc->items()) {
    if (v.is_null()) {
      // An entry without addresses counts as absent for cached and CachedAt.
      read[name] = entry{};
      continue;
    }
    if (!v.is_object()) return;
    entry e;
    if (auto ips = v.find("ips"); ips != v.end() && !ips->is_null()) {
      if (!ips->is_array()) return;
      for (const auto& s : *ips) {
        if (!s.is_string()) return;
        auto ip = base::ParseAddr(s.get<std::string>());
        if (!ip) return;
        e.IPs.push_back(*ip);
      }
    }
    if (auto at = v.find("at"); at != v.end() && !at->is_null()) {
      if (!at->is_string()) return;
      auto t = base::ParseRFC3339(at->get<std::string>());
      if (!t) return;
      e.At = *t;
    }
    read[name] = std::move(e);
  }
  // Names already in memory win, so a host seeded before this call keeps its seed over the file's
  // entry.
  for (auto& [name, e] : read) cache_.try_emplace(name, std::move(e));
}

void Resolver::Seed(const std::string& name, const Addrs& addrs) {
  std::string n = normName(name);
  // The primary domain and its subdomains take no seeds. With "jux.example", "api.jux.example" is
  // refused, but "notjux.example" passes because the suffix includes the dot.
  if (n.empty() || n == opts_.primaryDomain || base::HasSuffix(n, "." + opts_.primaryDomain)) {
    return;
  }
  Addrs keep = usable(addrs);
  if (keep.empty()) return;
  std::lock_guard lk(cacheMu_);
  // The zero time: never fresh, only the race's last fallback.
  cache_.try_emplace(n, entry{std::move(keep), base::Time{}});
}

void Resolver::Unfresh(const std::string& name) {
  std::lock_guard lk(cacheMu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return;
  // Exactly old enough to fail cached's freshness test: at 12:30 the entry is dated 12:20.
  base::Time stale = clock_->Now() - kFresh;
  // Entries already stale, seeds among them, keep their older time, and the file is not rewritten.
  if (it->second.At <= stale) return;
  it->second.At = stale;
  writeFileLocked();
}

std::optional<Cached> Resolver::CachedAt(const std::string& name) {
  std::lock_guard lk(cacheMu_);
  auto it = cache_.find(name);
  // Age is not checked, so stale answers and seeds are returned too; the caller judges by At.
  if (it == cache_.end() || it->second.IPs.empty()) return std::nullopt;
  return Cached{it->second.IPs, it->second.At};
}

void Resolver::SetOverrides(const std::map<std::string, Addrs>& overrides) {
  std::map<std::string, Addrs> next;
  for (const auto& [host, addrs] : overrides) {
    // A host with an empty list gets no override and is looked up as usual, which also keeps
    // Override from returning an empty list.
    if (addrs.empty()) continue;
    next[normName(host)] = addrs;
  }
  // The new set is built before the lock is taken and replaces the old one whole, so readers see
  // either set, not a mixture.
  std::unique_lock lk(overridesMu_);
  overrides_ = std::move(next);
}

std::optional<Addrs> Resolver::Override(const std::string& name) {
  std::string n = normName(name);
  std::shared_lock lk(overridesMu_);
  // Exact match: an override for a domain does not cover its subdomains.
  auto it = overrides_.find(n);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

Resolver& Default() {
  // Never destroyed, as lookups may come until the end; but the sources a
  // lookup left running are stopped at exit, before OpenSSL's own clean-up
  // (registered first, so run last) frees what a DoH source may still use.
  static Resolver* r = [] {
    OPENSSL_init_crypto(0, nullptr);
    auto* r = new Resolver();
    // Lookups after this still get literals, overrides, cached answers and seeds; only the sources
    // are gone.
    std::atexit([] { Default().Stop(); });
    return r;
  }();
  return *r;
}

base::Result<Addrs> Lookup(const base::Context& ctx, const std::string& name) {
  return Default().Lookup(ctx, name);
}
base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address) {
  return Default().DialContext(ctx, network, address);
}
void SetCacheFile(const std::string& path) { Default().SetCacheFile(path); }
void Seed(const std::string& name, const Addrs& addrs) { Default().Seed(name, addrs); }
void Unfresh(const std::string& name) { Default().Unfresh(name); }
std::optional<Cached> CachedAt(const std::string& name) { return Default().CachedAt(name); }
void SetOverrides(const std::map<std::string, Addrs>& overrides) {
  Default().SetOverrides(overrides);
}
std::optional<Addrs> Override(const std::string& name) { return Default().Override(name); }
void SetOwnDoH(const std::vector<OwnDoH>& points) { Default().SetOwnDoH(points); }
Spoof CheckSpoof(const base::Context& ctx) { return Default().CheckSpoof(ctx); }

}  // namespace jux::resolve
