/*
 * Merges the site's policy into the stored state, the split table and the resolver, leaving alone
 * the settings the user has marked as their own. A fetch downloads the policy, settles which parts
 * count when some are signed, applies the result inside a state update and then synchronises the
 * lists it names. One lock keeps fetches from overlapping; a second covers the short apply step
 * and resets, and a fetch takes them in that order. A reset clears the user's marks and applies
 * the stored raw document again, without the site.
 */
#include <algorithm>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/policysig/policysig.h"
#include "internal/resolve/resolve.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::account {

namespace {

// One policy fetch at a time, site request and lists included: overlapping
// fetches could otherwise let an older policy or signed revision win, and the
// lists' fixed temporary names must never interleave. A reset never takes it.
std::mutex& fetchLock() {
  static std::mutex m;
  return m;
}

// A fetch's apply-and-signal step and a reset, one at a time; held only for
// local work, so a reset never waits for the site or a download. resets
// counts the resets, so that a fetch whose request began before one does
// not apply its answer after it.
struct Applying {
  std::mutex mu;
  uint64_t resets = 0;  // guarded by mu
};
Applying& applying() {
  // Allocated once and not deleted, so a thread still running while the process exits does not
  // meet a destroyed mutex.
  static Applying* a = new Applying();
  return *a;
}

constexpr base::Duration kListsLimit = std::chrono::seconds(60);

std::map<std::string, bool> payLinksOf(const api::Policy& p) {
  std::map<std::string, bool> out;
  for (const auto& [platform, store] : p.Store) out[platform] = store.PayLinks;
  return out;
}

}  // namespace

// Takes copies because it sorts them. Order is ignored but repeats count: {a, a, b} and {a, b, b}
// have the same size and still differ.
bool sameList(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Hands over the whole set each time, so a policy without DoH entries passes an empty one.
void applyDoH(const std::vector<state::DoHPoint>& points) {
  std::vector<resolve::OwnDoH> own;
  for (const auto& p : points) own.push_back({p.URL, p.IP});
  resolve::SetOwnDoH(own);
}

// Cleans the incoming lists before comparing them with the table, so a policy that only spells the
// same entries differently does not cause a SetPolicy call.
bool policyLayerDiffers(split::Table& table, const std::vector<std::string>& domains,
                        const std::vector<std::string>& cidrs) {
  auto [curDomains, curCIDRs] = table.Policy();
  return !sameList(split::saneDomains(domains), curDomains) ||
         !sameList(split::saneCIDRs(cidrs), curCIDRs);
}

// With a signed part, the payload supplies the policy and the outer document adds just Version,
// Store and, if the payload's is empty, Note. Outer settings, split rules, DoH entries and lists
// are therefore ignored. Without a signed part the document passes through with rev 0, which tells
// FetchPolicy to leave SignedRev as it is.
base::Result<Effective> effectivePolicy(const api::Policy& fetched, const std::string& raw,
                                        const state::State& st) {
  if (!fetched.Signed) return Effective{fetched, raw, 0};
  ASSIGN_OR_RETURN(policysig::Opened opened,
                   policysig::Open(fetched.Signed->Payload, fetched.Signed->Sig));
  // An equal revision passes, since the site serves the same signed part until it changes: with 9
  // accepted, 9 is fine and 7 is refused.
  if (opened.Rev < st.Policy.SignedRev) {
    return base::Fail(base::Errorf(
        "политика сайта: подписанная №{} старее принятой №{} — откат, оставляю прежнюю", opened.Rev,
        st.Policy.SignedRev));
  }
  api::Policy p;
  if (auto s = base::DecodeJSON(opened.Payload, p); !s) {
    return base::Fail(
        base::Errorf("политика сайта: подписанная часть не разобралась").Wrap(s.error()));
  }
  p.Signed.reset();
  p.Version = fetched.Version;
  p.Store = fetched.Store;
  if (p.Note.empty()) p.Note = fetched.Note;
  // The raw text is rebuilt from the merged policy, so a later reset decodes just what was applied
  // and has no signed part to open.
  ASSIGN_OR_RETURN(std::string doc, base::MarshalJSON(p));
  return Effective{std::move(p), std::move(doc), opened.Rev};
}

// Edits st in place and leaves saving to the caller, which runs it inside a state update.
// st.Policy is rewritten even when the result is false; a new time, DoH entry or version record
// alone does not count as a change.
bool ApplyPolicy(const api::Policy& p, const std::string& raw, state::State& st,
                 split::Table* table, const AppsHook& apps) {
  bool changed = false;
  // The mark names must match those that MarkUserSplit, MarkUserApps and the settings code store,
  // or a user's choice would be overwritten.
  auto free = [&](std::string_view mark) { return !st.UserSetHas(mark); };

  if (p.Settings) {
    if (const auto& pt = p.Settings->Tunnel) {
      // Starts from the defaulted values, so a policy is compared with what is in effect. Writing
      // t back also stores the defaults: an empty DNS field becomes "cloudflare" even if the
      // policy changes nothing.
      state::Tunnel t = TunnelDefaults(st.Tunnel);
      // An unknown resolver name matches neither branch and leaves the old value. "custom" is
      // taken only with a text in which customDNS finds something usable.
      if (pt->DNS && free("tunnel.dns") &&
          (*pt->DNS != t.DNS || (pt->DNSCustom && *pt->DNSCustom != t.DNSCustom))) {
        if (base::OneOf(*pt->DNS, {"cloudflare", "quad9", "google", "adguard"})) {
          t.DNS = *pt->DNS;
          changed = true;
        } else if (*pt->DNS == "custom" && pt->DNSCustom && !customDNS(*pt->DNSCustom).empty()) {
          t.DNS = "custom";
          t.DNSCustom = *pt->DNSCustom;
          changed = true;
        }
      }
      if (pt->IPMode && free("tunnel.ipMode") &&
          base::OneOf(*pt->IPMode, {"auto", "both", "ipv4", "ipv6"}) && *pt->IPMode != t.IPMode) {
        t.IPMode = *pt->IPMode;
        changed = true;
      }
      if (pt->Mux && free("tunnel.mux") && *pt->Mux != t.Mux) {
        t.Mux = *pt->Mux;
        changed = true;
      }
      if (pt->DPI && free("tunnel.dpi") && base::OneOf(*pt->DPI, {"off", "fragment", "strong"}) &&
          *pt->DPI != t.DPI) {
        t.DPI = *pt->DPI;
        changed = true;
      }
      st.Tunnel = t;
    }
    if (p.Settings->AutoConnect && free("autoConnect") &&
        *p.Settings->AutoConnect != st.AutoConnect) {
      st.AutoConnect = *p.Settings->AutoConnect;
      changed = true;
    }
    if (p.Settings->LanAllowed && free("lanAllowed") && *p.Settings->LanAllowed != st.LanAllowed) {
      st.LanAllowed = *p.Settings->LanAllowed;
      changed = true;
    }
  }

  // Silence means on here, so a policy that no longer mentions this switch turns it back on. The
  // enabled switch below differs: silence leaves it as it is.
  if (table && free("split.russiaDirect")) {
    bool want = p.Split && p.Split->RussiaDirect ? *p.Split->RussiaDirect : true;
    split::Rules rules = table->GetRules();
    if (rules.RussiaDirect != want) {
      rules.RussiaDirect = want;
      // A table that refuses the rules is only logged, and the rest of the policy still goes in.
      if (auto s = table->SetQuiet(rules); !s) {
        base::Logf("политика: российские напрямую: {}", s.error());
      } else {
        changed = true;
      }
    }
  }
  if (p.Split && table && p.Split->Enabled && free("split.enabled")) {
    split::Rules rules = table->GetRules();
    if (rules.Enabled != *p.Split->Enabled) {
      rules.Enabled = *p.Split->Enabled;
      if (auto s = table->SetQuiet(rules); !s) {
        base::Logf("политика: правила сплита: {}", s.error());
      } else {
        changed = true;
      }
    }
  }

  // Without a split section these stay empty, which clears the table's policy layer instead of
  // keeping the last one.
  std::vector<std::string> domains, cidrs, appIDs;
  if (p.Split) {
    domains = p.Split->Domains;
    cidrs = p.Split->CIDRs;
    appIDs = p.Split->Apps;
  }
  if (table && policyLayerDiffers(*table, domains, cidrs)) {
    if (auto s = table->SetPolicy(domains, cidrs); !s)
      base::Logf("политика: слой сплита: {}", s.error());
  }
  if (!sameList(domains, st.Policy.Domains) || !sameList(cidrs, st.Policy.CIDRs)) changed = true;
  // The hook runs only for a non-empty set that differs from the stored one, so the same ids in
  // another order do not trigger it.
  if (apps && !appIDs.empty() && free("apps") && !sameList(appIDs, st.Policy.Apps)) {
    apps(appIDs);
    changed = true;
  }
  if (p.Version != st.Policy.Version || p.Note != st.Policy.Note) changed = true;

  std::vector<state::DoHPoint> doh;
  for (const auto& d : p.DoH) doh.push_back({d.URL, d.IP});
  std::map<std::string, state::VersionInfo> versions;
  for (const auto& [platform, v] : p.Versions) {
    versions[platform] = {v.Min,  v.Latest, v.URL, v.Note,
                          v.File, v.SHA256, v.Sig, static_cast<int>(v.Rollout)};
  }
  std::map<std::string, bool> payLinks = payLinksOf(p);
  if (payLinks != st.Policy.PayLinks) changed = true;

  // Built afresh so that nothing the new policy omits lingers. The comparisons above need the old
  // st.Policy, so it is replaced only after them.
  state::PolicyState next;
  next.Version = p.Version;
  next.Note = p.Note;
  next.At = clock().Now();
  next.Raw.text = raw;
  next.Domains = domains;
  next.CIDRs = cidrs;
  next.Apps = appIDs;
  next.DoH = doh;
  next.Versions = std::move(versions);
  next.PayLinks = std::move(payLinks);
  // Carried over by hand; without it an unsigned policy would erase the number against which
  // effectivePolicy checks for rollback.
  next.SignedRev = st.Policy.SignedRev;
  st.Policy = std::move(next);

  applyDoH(doh);
  return changed;
}

base::Status FetchPolicy(const base::Context& ctx, const api::Client& c, std::string_view token,
                         std::string_view hwid, split::Table* table, const AppsHook& apps) {
  std::lock_guard serial(fetchLock());
  Applying& a = applying();
  uint64_t resets;
  {
    std::lock_guard lk(a.mu);
    resets = a.resets;
  }
  ASSIGN_OR_RETURN(api::PolicyAnswer answer, api::GetPolicy(c, ctx, token, hwid));
  std::map<std::string, api::PolicyList> lists;
  {
    std::lock_guard lk(a.mu);
    if (a.resets != resets) {
      return base::Fail(base::Error::New(
          "политика сайта: настройки сброшены во время запроса — ответ не применён"));
    }
    // Filled inside the update, where the state being changed is at hand, and used after it to
    // tell what the policy altered.
    settingsKey before;
    ASSIGN_OR_RETURN(state::State saved, state::Update([&](state::State& st) -> base::Status {
                       // Judged inside the update, so the revision is checked against the state
                       // about to be written. A failure here ends the fetch before the revision is
                       // announced or a list is requested.
                       auto eff = effectivePolicy(answer.Policy, answer.Raw, st);
                       if (!eff) {
                         base::LogLine(eff.error().Message());
                         return base::Fail(eff.error());
                       }
                       before = keyOf(st);
                       if (ApplyPolicy(eff->policy, eff->raw, st, table, apps)) {
                         base::Logf("политика сайта: версия {} применена", eff->policy.Version);
                       }
                       // Must follow ApplyPolicy, which puts the old number back.
                       if (eff->rev > 0) st.Policy.SignedRev = eff->rev;
                       // Taken from the effective policy, so lists named only beside a signed part
                       // are not downloaded.
                       lists = eff->policy.Lists;
                       return base::Ok();
                     }));
    // Still under the lock, so a reset cannot slip in between saving the state and announcing it.
    SetPolicyRev(saved.Policy.Version);
    settingsApplied(saved, before);
  }
  // The lists get their own minute even when the caller's time ran out; only
  // the service's shut-down ends them sooner.
  auto [listsCtx, cancel] = base::WithTimeout(backgroundContext(), kListsLimit);
  base::ScopedCancel guard(cancel);
  // Runs after the apply lock is released but with the fetch lock held, so resets stay quick while
  // a second fetch waits. The fetch reports success whatever becomes of the lists.
  SyncLists(listsCtx, c, lists, table);
  return base::Ok();
}

// Puts back the results stored by ApplyPolicy without decoding the raw text, so the user's marks
// and settings are not touched.
void RestorePolicy(const state::State& st, split::Table* table) {
  SetPolicyRev(st.Policy.Version);
  applyDoH(st.Policy.DoH);
  RestoreLists(table);
  if (table && (!st.Policy.Domains.empty() || !st.Policy.CIDRs.empty())) {
    if (auto s = table->SetPolicy(st.Policy.Domains, st.Policy.CIDRs); !s) {
      base::Logf("политика: слой сплита: {}", s.error());
    }
  }
}

// Marks only the switches that really changed; saving identical rules leaves the policy in charge
// of them.
void MarkUserSplit(const split::Rules& before, const split::Rules& after) {
  std::vector<std::string> names;
  if (before.Enabled != after.Enabled) names.push_back("split.enabled");
  if (before.RussiaDirect != after.RussiaDirect) names.push_back("split.russiaDirect");
  if (names.empty()) return;
  (void)state::Update([&](state::State& st) {
    for (const auto& n : names) st.MarkUserSet(n);
    return base::Ok();
  });
}

void MarkUserApps() {
  (void)state::Update([](state::State& st) {
    st.MarkUserSet("apps");
    return base::Ok();
  });
}

apiserver::PolicyInfo policyInfo(const state::State& st) {
  return {st.Policy.Version, st.Policy.Note, st.Policy.At, st.Policy.Domains,
          st.Policy.CIDRs,   st.Policy.Apps, st.UserSet};
}

base::Result<apiserver::PolicyInfo> Account::PolicyInfo() const {
  ASSIGN_OR_RETURN(state::State st, state::Load());
  return policyInfo(st);
}

// Runs fn as though it were a reset. The count rises first, so a fetch already waiting on the site
// drops its answer even if fn fails. The mutex is not recursive: fn must not call asReset,
// ResetPolicy or FetchPolicy, but may use resetPolicyLocked.
base::Status asReset(const std::function<base::Status()>& fn) {
  Applying& a = applying();
  std::lock_guard lk(a.mu);
  a.resets++;
  return fn();
}

base::Result<apiserver::PolicyInfo> Account::ResetPolicy() const {
  Applying& a = applying();
  std::lock_guard lk(a.mu);
  a.resets++;
  return resetPolicyLocked();
}

// The caller must hold the applying() lock. Marks are cleared before ApplyPolicy so that it finds
// each setting free. With no stored document only the marks go; one that does not decode fails the
// update, marks included.
base::Result<apiserver::PolicyInfo> Account::resetPolicyLocked() const {
  ASSIGN_OR_RETURN(
      state::State saved, updateState([&](state::State& st) -> base::Status {
        st.UserSet.clear();
        if (!st.Policy.Raw.empty()) {
          api::Policy p;
          if (!base::DecodeJSON(st.Policy.Raw.text, p)) {
            return base::Fail(base::Error::New("политика: сохранённая копия повреждена"));
          }
          ApplyPolicy(p, st.Policy.Raw.text, st, Split, PolicyApps);
        }
        return base::Ok();
      }));
  // Called with the applying() lock held, so a listener must not start a reset or a fetch and wait
  // for it.
  if (SettingsChanged) SettingsChanged(settingsOf(saved));
  return policyInfo(saved);
}

}  // namespace jux::account
