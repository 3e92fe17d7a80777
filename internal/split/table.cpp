/*
 * Keeps the split rules in memory and on disk and answers whether a name or address goes directly.
 * Changes to the user's rules, the policy or a named list run under rebuildMu_ and end in
 * rebuildLocked, which builds fresh effective lists from all layers and swaps them in under mu_.
 * Queries take mu_ shared, so they see either the old lists or the new ones. DNS responses follow
 * a side path: ObserveDNS picks addresses of matching names, Learn stores them with an expiry,
 * Direct consults them and Sweep removes the stale ones.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/split/russia.h"
#include "internal/split/split.h"
#include "internal/state/state.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/dns/dns.h"

namespace jux::split {
namespace {

// Floor for the lifetime of learned addresses: an answer with a TTL of 5 seconds still counts for
// 60, as connections often outlive a short TTL.
constexpr base::Duration kMinLearnTTL = base::seconds(60);

// Expects both names normalised. The character before the suffix must be a dot: for "notmoex.com"
// and "moex.com" it is index 11 - 8 - 1 = 2, a "t", so they do not match. The size test comes
// first to keep that index from wrapping.
bool sameOrSubdomain(std::string_view name, std::string_view d) {
  if (name == d) return true;
  return name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.';
}

// Creates dir and any missing parents with mode 0700.
base::Status mkdirAll(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  // Parents come first, since mkdir creates one level only. The recursion ends at a directory that
  // exists, has no parent or, like the root, is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    RETURN_IF_ERROR(mkdirAll(dir.parent_path()));
  }
  // EEXIST is accepted because another task or process may create the directory after the check
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(
        base::Errorf("split: не создать папку {}", dir.string()).Wrap(base::FromErrno(errno)));
  }
  return base::Ok();
}

}  // namespace

base::Error MakeRuleError(const std::string& rule) {
  return base::Errorf("split: не разобрать правило «{}»", rule).WithDetail(RuleError{rule});
}

// Keeps "never given" apart from "given but empty": nullopt becomes null, an empty vector becomes
// [].
base::Status TextListCodec::Write(const List& v, base::Json& out) const {
  out = v ? base::Json(*v) : base::Json(nullptr);
  return base::Ok();
}

base::Status TextListCodec::Read(const base::Json& j, List& out, std::string_view where) const {
  // Takes the part after the last dot for the message. Without a dot, npos + 1 wraps to 0 and the
  // whole text is used.
  std::string_view key = where.substr(where.rfind('.') + 1);
  if (!j.is_array()) {
    return base::Fail(
        base::Errorf("split: {}: ожидался список, а не {}", key, base::json_internal::kindOf(j)));
  }
  std::vector<std::string> list;
  for (const auto& e : j) {
    if (e.is_string()) list.push_back(e.get<std::string>());
  }
  // Assigned only after the whole array is read, so the error return above leaves out untouched.
  out = std::move(list);
  return base::Ok();
}

std::string EncodeRules(const Rules& r) {
  return base::EncodeJSON(base::ToJSON(r).value_or(base::Json::object()), {.indent = 2});
}

base::Result<Rules> DecodeRules(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(base::Errorf("split: правила — не объект JSON"));
  }
  Rules r;
  RETURN_IF_ERROR(base::FromJSON(j, r));
  return r;
}

Table::Table(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}

std::unique_ptr<Table> Table::Load(const std::string& path, base::Clock& clock) {
  auto t = std::make_unique<Table>(path, clock);
  std::ifstream in(path, std::ios::binary);
  if (!in) return t;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return t;
  auto rules = DecodeRules(ss.str());
  if (!rules) return t;
  // No other task can see the table yet; the lock is taken to meet rebuildLocked's precondition.
  std::lock_guard lock(t->rebuildMu_);
  // An address rule that does not parse leaves the table empty and disabled.
  (void)t->rebuildLocked(*rules);
  return t;
}

std::unique_ptr<Table> Table::NewMatch(const std::vector<std::string>& domains,
                                       base::Clock& clock) {
  auto t = std::make_unique<Table>("", clock);
  Rules r;
  r.Enabled = true;
  r.Domains = saneDomains(domains);
  std::lock_guard lock(t->rebuildMu_);
  (void)t->rebuildLocked(r);
  return t;
}

Rules Table::GetRules() {
  std::shared_lock lock(mu_);
  return rules_;
}

// Holds rebuildMu_ from reading the previous rules to reading the current ones, so the hook gets
// the pair belonging to this very change. If the rebuild or the save fails, the hook is not
// called.
base::Status Table::Set(Rules r) {
  Rules previous, current;
  {
    std::lock_guard lock(rebuildMu_);
    previous = GetRules();
    if (r.Domains) {
      std::vector<std::string> out;
      std::set<std::string> seen;
      for (const std::string& d : *r.Domains) {
        std::string n = normalize(d);
        if (n.empty() || !seen.insert(n).second) continue;
        out.push_back(std::move(n));
      }
      r.Domains = std::move(out);
    }
    RETURN_IF_ERROR(setQuietLocked(r));
    current = GetRules();
  }
  UserSetHook hook;
  {
    std::lock_guard lock(hookMu_);
    // Copied so that the call below runs without hookMu_ or rebuildMu_. A hook may therefore use
    // the table or replace itself without a deadlock.
    hook = onUserSet_;
  }
  if (hook) hook(previous, current);
  return base::Ok();
}

base::Status Table::SetQuiet(Rules r) {
  std::lock_guard lock(rebuildMu_);
  return setQuietLocked(std::move(r));
}

// Rebuilds before saving, so rules with an unparsable address never reach the file. An empty path
// means a table that lives in memory only.
base::Status Table::setQuietLocked(Rules r) {
  RETURN_IF_ERROR(rebuildLocked(r));
  if (path_.empty()) return base::Ok();
  return save(r);
}

base::Status Table::save(const Rules& r) {
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) RETURN_IF_ERROR(mkdirAll(dir));
  auto st = state::WriteAtomic(path_, EncodeRules(r));
  if (!st) return base::Fail(base::Errorf("split: не сохранить {}", path_).Wrap(st.error()));
  return base::Ok();
}

// Stores the filtered policy, then rebuilds with the user's rules as they are. Nothing is written
// to disk, because the policy is not part of Rules.
base::Status Table::SetPolicy(const std::vector<std::string>& domains,
                              const std::vector<std::string>& cidrs) {
  std::vector<std::string> d = saneDomains(domains);
  std::vector<std::string> c = saneCIDRs(cidrs);
  std::lock_guard lock(rebuildMu_);
  Rules r;
  {
    std::unique_lock w(mu_);
    policyDomains_ = std::move(d);
    policyCIDRs_ = std::move(c);
    // Stays current after mu_ is released, since rules_ changes only under rebuildMu_, still held
    // here. mu_ has to be released because rebuildLocked locks it again and it is not recursive.
    r = rules_;
  }
  return rebuildLocked(r);
}

base::Status Table::SetPolicyList(const std::string& name, const std::vector<std::string>& domains,
                                  const std::vector<std::string>& cidrs) {
  std::vector<std::string> d = saneDomains(domains);
  std::vector<std::string> c = saneCIDRs(cidrs);
  std::lock_guard lock(rebuildMu_);
  Rules r;
  {
    std::unique_lock w(mu_);
    // Decided on the filtered lists and separately for names and addresses, so a list whose
    // entries were all rejected is removed just like an empty one.
    if (d.empty()) {
      listDomains_.erase(name);
    } else {
      listDomains_[name] = std::move(d);
    }
    if (c.empty()) {
      listCIDRs_.erase(name);
    } else {
      listCIDRs_[name] = std::move(c);
    }
    r = rules_;
  }
  return rebuildLocked(r);
}

// Gives the lists from SetPolicy after filtering; the named lists are not included.
std::pair<std::vector<std::string>, std::vector<std::string>> Table::Policy() {
  std::shared_lock lock(mu_);
  return {policyDomains_, policyCIDRs_};
}

// Works on copies, so queries go on with the old lists while names and prefixes are parsed, and
// mu_ is held exclusively only for the swap. Effective lists run in the order user, policy, named
// lists; repeats between layers are kept.
base::Status Table::rebuildLocked(const Rules& r) {
  std::vector<std::string> pDomains, pCIDRs;
  std::map<std::string, std::vector<std::string>> lDomains, lCIDRs;
  {
    std::shared_lock lock(mu_);
    pDomains = policyDomains_;
    pCIDRs = policyCIDRs_;
    lDomains = listDomains_;  // std::map: ascending names
    lCIDRs = listCIDRs_;
  }

  std::vector<std::string> domains;
  auto addDomains = [&](const std::vector<std::string>& list) {
    for (const std::string& d : list) {
      std::string n = normalize(d);
      if (!n.empty()) domains.push_back(std::move(n));
    }
  };
  if (r.Domains) addDomains(*r.Domains);
  addDomains(pDomains);
  for (const auto& [name, list] : lDomains) addDomains(list);

  std::vector<base::Prefix> cidrs;
  if (r.CIDRs) {
    for (const std::string& c : *r.CIDRs) {
      if (base::TrimSpace(c).empty()) continue;
      auto p = parseCIDR(c);
      // Returns before any field is touched, so the rules in force survive a bad user entry.
      // Policy and list entries are treated differently below: one that does not parse is passed
      // over.
      if (!p) return base::Fail(MakeRuleError(c));
      cidrs.push_back(*p);
    }
  }
  auto addCIDRs = [&](const std::vector<std::string>& list) {
    for (const std::string& c : list) {
      if (auto p = parseCIDR(c)) cidrs.push_back(*p);
    }
  };
  addCIDRs(pCIDRs);
  for (const auto& [name, list] : lCIDRs) addCIDRs(list);
  if (r.RussiaDirect) {
    const auto& builtin = builtinPrefixes();
    cidrs.insert(cidrs.end(), builtin.begin(), builtin.end());
  }

  std::unique_lock lock(mu_);
  rules_ = r;
  domains_ = std::move(domains);
  cidrs_ = std::move(cidrs);
  // Learned addresses were matched against the old lists. Keeping them would leave a removed
  // domain direct until its entries expired; names that still match are learned again from later
  // responses.
  learned_.clear();
  return base::Ok();
}

// The Russia-direct mode is enough by itself, whereas Enabled counts only with at least one
// effective domain or prefix.
bool Table::enabledLocked() const {
  return rules_.RussiaDirect || (rules_.Enabled && (!domains_.empty() || !cidrs_.empty()));
}

bool Table::Enabled() {
  std::shared_lock lock(mu_);
  return enabledLocked();
}

// Takes a normalised name. The Russian test precedes the Enabled check because that mode works
// even when the user's own rules are switched off.
bool Table::matchDomainLocked(const std::string& n) const {
  if (n.empty()) return false;
  if (rules_.RussiaDirect && russiaDomain(n)) return true;
  if (!rules_.Enabled) return false;
  for (const std::string& d : domains_) {
    if (sameOrSubdomain(n, d)) return true;
  }
  return false;
}

bool Table::MatchDomain(std::string_view name) {
  // Normalised before locking to keep the time under mu_ short.
  std::string n = normalize(name);
  std::shared_lock lock(mu_);
  return matchDomainLocked(n);
}

bool Table::Direct(const base::IPAddr& addr) {
  // IPv4-mapped addresses are reduced to IPv4, the form in which Learn stores its keys.
  base::IPAddr a = addr.Unmap();
  base::Time now = clock_.Now();
  std::shared_lock lock(mu_);
  if (rules_.RussiaDirect && russiaAddr(a)) return true;
  // Checked before Enabled, since addresses may have been learned for Russian names while the
  // user's rules are off. The expiry is compared here as well, so an entry that Sweep has not yet
  // removed is no longer honoured.
  if (auto it = learned_.find(a); it != learned_.end() && it->second > now) return true;
  if (!rules_.Enabled) return false;
  for (const base::Prefix& p : cidrs_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

void Table::ObserveDNS(std::span<const uint8_t> msg) {
  // Spares the parsing of each DNS message when no rule could match.
  if (!Enabled()) return;
  auto m = dns::Parse(msg);
  if (!m || !m->header.Response() || m->questions.empty()) return;
  std::string question = m->questions.front().name.Text();
  if (!MatchDomain(question)) return;

  // Grows the set of names reached from the question through CNAME records, repeating until a pass
  // adds nothing because answers may come in any order. With "b CNAME c" listed before "a CNAME b"
  // and a question for a, the first pass adds b and the second adds c. A name enters once, so a
  // CNAME loop ends too.
  std::set<std::string> chain{normalize(question)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const dns::Record& rec : m->answers) {
      if (rec.type != dns::kTypeCNAME || !chain.contains(normalize(rec.name.Text()))) continue;
      std::string target = normalize(rec.target.Text());
      // The target must match the rules itself; otherwise the chain stops there and addresses
      // under that name are not learned.
      if (chain.contains(target) || !MatchDomain(target)) continue;
      chain.insert(target);
      grew = true;
    }
  }

  std::vector<base::IPAddr> addrs;
  base::Duration ttl{0};
  for (const dns::Record& rec : m->answers) {
    if (rec.type != dns::kTypeA && rec.type != dns::kTypeAAAA) continue;
    // Skips address records owned by names outside the chain, which the question does not lead to.
    if (!chain.contains(normalize(rec.name.Text()))) continue;
    addrs.push_back(rec.addr);
    base::Duration t = base::seconds(rec.ttl);
    if (ttl == base::Duration(0) || t < ttl) ttl = t;
  }
  if (!addrs.empty()) Learn(addrs, ttl);
}

void Table::Learn(const std::vector<base::IPAddr>& addrs, base::Duration ttl) {
  base::Time expiry = clock_.Now() + std::max(ttl, kMinLearnTTL);
  std::unique_lock lock(mu_);
  // One expiry serves the whole response, and an address already known gets the new expiry in
  // place of its old one.
  for (const base::IPAddr& a : addrs) learned_[a.Unmap()] = expiry;
}

void Table::Sweep() {
  base::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  std::erase_if(learned_, [&](const auto& kv) { return kv.second < now; });
}

void Table::SetOnUserSet(UserSetHook hook) {
  std::lock_guard lock(hookMu_);
  onUserSet_ = std::move(hook);
}

// Sizes as stored: names repeated across layers count each time, the built-in prefixes are
// included while the Russia-direct mode is on, and expired addresses count until Sweep runs.
Table::Counts Table::GetCounts() {
  std::shared_lock lock(mu_);
  return {domains_.size(), cidrs_.size(), learned_.size()};
}

}  // namespace jux::split
