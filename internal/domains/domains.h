// The site's addresses: a registry signed by the operator's Ed25519 key,
// learnt from the site itself, two public mirrors and DNS TXT records, kept
// with a version floor in the state folder so that an older registry is never
// taken again; and which of its addresses is current, with the failover to
// another one, the probe back to the primary and the fetches that keep the
// registry fresh.
//
// One Store per process (Default()); tests build their own, or replace the
// default one's options, with a manual clock and their own sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/task.h"
#include "lib/netio/http_client.h"

namespace jux::domains {

inline constexpr base::Duration kFailoverSpacing = base::seconds(120);
inline constexpr base::Duration kCurrentLifetime = base::hours(24);
inline constexpr base::Duration kRefreshInterval = base::hours(24);
inline constexpr base::Duration kProbeBackInterval = base::minutes(10);
inline constexpr base::Duration kPingTimeout = base::seconds(10);
inline constexpr base::Duration kFetchTimeout = base::seconds(20);
inline constexpr base::Duration kDoHTimeout = base::seconds(5);
inline constexpr size_t kDocLimit = 64 << 10;
inline constexpr int64_t kBuiltinFloor = 3;

inline constexpr std::string_view kRegistryFile = "jux-domains.json";
inline constexpr std::string_view kVersionFile = "jux-domains.v";
inline constexpr std::string_view kCurrentFile = "site-current";
inline constexpr std::string_view kTXTPrefix = "_jux-domains.";
inline constexpr std::string_view kTXTRecordPrefix = "juxreg1=";
inline constexpr std::string_view kWellKnown = "/.well-known/jux-domains.json";
inline constexpr std::string_view kPingPath = "/api/public/ping";

// The payload of the signed registry.
struct Registry {
  int64_t V = 0;
  std::string Issued;
  std::vector<std::string> Site;
  std::vector<std::string> Sub;
  std::vector<std::string> Router;
  std::vector<std::string> Files;
  std::string Support;
  std::string Expires;

  template <class F>
  void Fields(F& f) {
    f.Record("Registry")
        .Put("v", V)
        .Put("issued", Issued)
        .Put("site", Site)
        .Opt("sub", Sub)
        .Opt("router", Router)
        .Opt("files", Files)
        .Opt("support", Support)
        .Opt("expires", Expires);
  }
  // Whether now is past a valid Expires.
  bool expired(base::Time now) const;
};

// Checks the envelope's Ed25519 signature over the exact payload bytes under
// key (standard base64 of 32 bytes) and decodes the payload; its sites come
// back in clean form.
base::Result<Registry> Verify(std::string_view data, std::string_view key);

// "https://" and the lower-cased host (and port) of an https address without
// user information; "" for anything else.
std::string clean(std::string_view address);

// The TXT records of one DNS name, each record's strings joined.
using txtFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                     const std::string& name)>;

// The envelope documents carried by "juxreg1=" records.
std::vector<std::string> fromTXT(const std::vector<std::string>& records);
// A DNS-over-HTTPS JSON lookup of TXT records: GET prefix + escaped name.
txtFunc dohTXT(std::string prefix, std::shared_ptr<netio::Client> client);
// The system resolver's lookup through the given DNS client's TXT query.
txtFunc systemTXT();
// The system resolver, then 1.1.1.1 and 8.8.8.8 over HTTPS through the
// package's own client (5 s, plain dialer, the trust guard).
std::vector<txtFunc> defaultTXT();

// One GET of a registry document: the body when the status is 200, cut at
// limit; nothing on any failure.
std::optional<std::string> get(const base::Context& ctx, netio::Client& client,
                               const std::string& address, size_t limit);
// Whether the site answers its ping with any status within 10 s.
bool alive(const base::Context& ctx, netio::Client& client, const std::string& site,
           base::Clock& clock = base::RealClock());

// What a store is built from; empty members get the build's settings.
struct Options {
  // Folder of the files; empty: the state folder for the default store, none
  // for the others.
  std::string dir;
  bool noDir = false;  // keep no files at all
  // Standard base64 of the Ed25519 public key; the build's key when unset.
  std::optional<std::string> key;
  std::vector<std::string> builtin;                 // the built-in site list
  std::optional<std::vector<std::string>> mirrors;  // the two mirror addresses
  std::optional<std::vector<txtFunc>> txt;
  base::Clock* clock = nullptr;
  bool isDefault = false;
};

// The build's settings.
std::string BuiltinKey();
std::vector<std::string> BuiltinSites();
std::vector<std::string> BuiltinMirrors();

class Store {
 public:
  explicit Store(Options opts = {});
  // Waits for the background tasks.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Forgets everything (files are not touched) and takes new options; waits
  // for running background tasks first. For tests of the default store.
  void Reset(Options opts);
  // Waits until no background task runs, their threads' exit included (tests).
  void Wait();
  // Cancels the background tasks and joins them; later ones do not run.
  void Stop();

  std::string Primary();
  int64_t Version();
  std::vector<std::string> SiteHosts();
  std::string Current();
  bool IsSite(std::string_view host);
  // Moves off failed to the first other site that answers, after fetching
  // the registry; ("", false) when refused or none answers.
  std::pair<std::string, bool> Failover(const base::Context& ctx,
                                        std::shared_ptr<netio::Client> client,
                                        std::string_view failed);
  // The "x-jux-domains" header of a site response.
  void Notice(std::string_view header, std::shared_ptr<netio::Client> client);
  void Refresh(std::shared_ptr<netio::Client> client);
  void ProbeBack(std::shared_ptr<netio::Client> client);

  // Inner steps, public for tests. *Locked ones expect mu held.
  void loadLocked();
  void saveLocked();
  bool adoptLocked(std::string_view data);
  std::string currentLocked();
  std::vector<std::string> sitesLocked() const;
  std::vector<std::string> sourcesLocked() const;
  std::vector<std::string> dnsNamesLocked() const;
  std::vector<std::string> refreshSources();
  std::vector<std::string> sources();
  std::vector<std::string> dnsNames();
  bool adopt(std::string_view data);
  bool fetchAll(const base::Context& ctx, netio::Client& client);
  bool fetchFrom(const base::Context& ctx, netio::Client& client,
                 const std::vector<std::string>& addresses);
  Registry registry();
  base::Clock& clock() { return *clock_; }

  struct result {
    std::vector<std::string> docs;
  };
  size_t fetchDNS(const base::Context& ctx, const std::vector<std::string>& names,
                  const std::shared_ptr<base::Chan<result>>& out);

 private:
  void go(std::function<void()> fn);

  std::mutex mu_;  // guards every field below
  Options opts_;
  base::Clock* clock_ = nullptr;
  std::string dir_;
  std::string key_;
  std::vector<std::string> builtin_;
  std::vector<std::string> mirrors_;
  std::vector<txtFunc> txt_;
  Registry reg_;
  std::string blob_;
  std::string current_;
  base::Time currentAt_{};
  base::Time lastTry_{};
  base::Time refreshedAt_{};
  base::Time backAt_{};
  bool backBusy_ = false;
  bool loaded_ = false;
  bool busy_ = false;
  int64_t floor_ = 0;

  base::Context life_;  // the background tasks' context, ended by Stop
  base::CancelFunc endLife_;
  base::TaskGroup tasks_;
};

// The process's store.
Store& Default();

// The default store's operations.
std::string Primary();
int64_t Version();
std::vector<std::string> SiteHosts();
std::string Current();
bool IsSite(std::string_view host);
std::pair<std::string, bool> Failover(const base::Context& ctx,
                                      std::shared_ptr<netio::Client> client,
                                      std::string_view failed);
void Notice(std::string_view header, std::shared_ptr<netio::Client> client);
void Refresh(std::shared_ptr<netio::Client> client);
void ProbeBack(std::shared_ptr<netio::Client> client);

}  // namespace jux::domains
