// The split rule table: decides whether a destination, by domain name or by
// IP address, goes directly instead of through the tunnel. It joins the
// user's rules ("split.json"), the site policy's layer, the site's named
// direct lists, the Russia-direct mode (russia.h) and addresses learned from
// DNS answers for matching names.
//
// One table per process is shared by the tunnel's flow and DNS tasks (Direct,
// MatchDomain, ObserveDNS, many at once), the local API (Rules, Set) and the
// account (SetQuiet, SetPolicy, SetPolicyList). NewMatch builds a second kind,
// never saved, for the AI exit's domain matcher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/base/json.h"

namespace jux::split {

// The user's rules: the content of "split.json" and of the local API's split
// route. A list that was never given (JSON null) is nullopt; an empty one is
// an empty vector.
// A list of texts in "split.json": null when never given; on reading,
// entries that are not texts are skipped and a value that is not a list is
// the split's own error.
struct TextListCodec {
  using List = std::optional<std::vector<std::string>>;
  base::Status Write(const List& v, base::Json& out) const;
  base::Status Read(const base::Json& j, List& out, std::string_view where) const;
  bool Empty(const List& v) const { return !v; }
};

struct Rules {
  bool Enabled = false;
  std::optional<std::vector<std::string>> Domains;
  std::optional<std::vector<std::string>> CIDRs;
  bool RussiaDirect = false;

  template <class F>
  void Fields(F& f) {
    f.Record("Rules")
        .Put("enabled", Enabled)
        .Put("domains", Domains, TextListCodec{})
        .Put("cidrs", CIDRs, TextListCodec{})
        .Put("russiaDirect", RussiaDirect);
  }

  bool operator==(const Rules&) const = default;
};

// "split.json" text: keys in field order, two-space indent.
std::string EncodeRules(const Rules& r);
// Unknown keys are ignored and missing ones leave their zero value. An entry
// of a list that is not a string is skipped; anything else that does not fit
// the record fails.
base::Result<Rules> DecodeRules(std::string_view text);

// An address rule of the user that cannot be parsed. Carried as the detail
// of the error that Set and SetQuiet return: base::As<RuleError>(err).
struct RuleError {
  std::string Rule;
};
base::Error MakeRuleError(const std::string& rule);

class Table {
 public:
  using UserSetHook = std::function<void(const Rules& previous, const Rules& current)>;

  // A table bound to path: reads the file and builds from the rules found. A
  // missing or malformed file gives a disabled, empty table; an address rule
  // that does not parse is skipped (and dropped at the next save), the other
  // rules stay in force. Never writes the file.
  static std::unique_ptr<Table> Load(const std::string& path,
                                     base::Clock& clock = base::RealClock());
  // A table without a file: enabled, the domains that pass saneDomains.
  static std::unique_ptr<Table> NewMatch(const std::vector<std::string>& domains,
                                         base::Clock& clock = base::RealClock());

  Rules GetRules();  // the operation the interface calls Rules
  // A user change: normalises the domains (repeats and empty ones dropped),
  // stores, saves, then calls the hook.
  base::Status Set(Rules r);
  // Stores and saves without calling the hook. On a RuleError nothing
  // changes; on a failure to save, the rules are in force in memory.
  base::Status SetQuiet(Rules r);
  base::Status SetPolicy(const std::vector<std::string>& domains,
                         const std::vector<std::string>& cidrs);
  // Two empty lists remove the named layer.
  base::Status SetPolicyList(const std::string& name, const std::vector<std::string>& domains,
                             const std::vector<std::string>& cidrs);
  std::pair<std::vector<std::string>, std::vector<std::string>> Policy();

  bool Enabled();
  bool MatchDomain(std::string_view name);
  bool Direct(const base::IPAddr& addr);
  // Learns the addresses that a DNS response gives for matching names.
  void ObserveDNS(std::span<const uint8_t> msg);
  void Learn(const std::vector<base::IPAddr>& addrs, base::Duration ttl);
  void Sweep();

  // Called after a user change (Set), on the caller's task, no lock held.
  void SetOnUserSet(UserSetHook hook);

  // Counts for the connection log: effective domains, effective prefixes,
  // learned addresses.
  struct Counts {
    size_t domains = 0, cidrs = 0, learned = 0;
  };
  Counts GetCounts();

  Table(std::string path, base::Clock& clock);

 private:
  bool enabledLocked() const;
  bool matchDomainLocked(const std::string& normalized) const;
  // The only place where effective lists are made. Callers hold rebuildMu_.
  base::Status rebuildLocked(const Rules& r);
  base::Status setQuietLocked(Rules r);
  base::Status save(const Rules& r);

  const std::string path_;
  base::Clock& clock_;

  // Serialises every change (rebuild and save) so that two changes at once
  // cannot leave the older one in force. Taken before mu_, never inside it.
  std::mutex rebuildMu_;

  mutable std::shared_mutex mu_;  // guards the fields from rules_ to listCIDRs_
  Rules rules_;
  std::vector<std::string> domains_;
  std::vector<base::Prefix> cidrs_;
  std::unordered_map<base::IPAddr, base::Time> learned_;
  std::vector<std::string> policyDomains_, policyCIDRs_;
  std::map<std::string, std::vector<std::string>> listDomains_, listCIDRs_;

  std::mutex hookMu_;  // guards onUserSet_
  UserSetHook onUserSet_;
};

// Name normalisation for every rule, list entry and queried name: lower
// case, URL parts, a port, one trailing dot, a leading "*." and "www." off,
// then the ASCII (IDNA) form.
std::string normalize(std::string_view s);
// Entries whose normalised form holds a ".", unchanged.
std::vector<std::string> saneDomains(const std::vector<std::string>& in);
// IPv4 prefixes of /8 or longer and IPv6 of /16 or longer, unchanged; single
// addresses in canonical form.
std::vector<std::string> saneCIDRs(const std::vector<std::string>& in);
// A prefix, or a single address as a full-length prefix (zone dropped).
std::optional<base::Prefix> parseCIDR(std::string_view s);

}  // namespace jux::split
