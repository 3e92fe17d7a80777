/*
 * Turns a selector into the path to use and keeps per-network notes that steer later choices.
 * Select tries a country's group, then an exact name, then an automatic race, and if that finds
 * nothing it looks for replaced or newly listed servers and races those. With PQOnly set, the
 * search ends at the failed races and does not reach that last step. A finished context ends it
 * after the race in progress.
 */
#include <algorithm>
#include <set>

#include "internal/account/account.h"
#include "internal/path/order.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::pathpolicy {

const base::Error ErrNoPath = base::Error::New("ни один путь не ответил");

namespace {

constexpr std::string_view kCountryPrefix = "country:";

// Holds one of three outcomes: a winner, an error, or neither, when the list was empty or the race
// named nobody. orNoPath turns the last into ErrNoPath.
struct raced {
  core::Profile profile;
  base::Error err;  // nil with an empty profile: nothing answered
  bool won() const { return !err && !profile.Name.empty(); }
};

raced race(const base::Context& ctx, const SelectOptions& opts, const Profiles& list) {
  if (list.empty()) return {};
  auto r = opts.Race(ctx, list);
  if (!r) return {{}, r.error()};
  return {*r, {}};
}

base::Error orNoPath(const base::Error& err) { return err ? err : ErrNoPath; }

}  // namespace

base::Result<core::Profile> Select(const base::Context& ctx, const Profiles& list,
                                   const std::string& selector, SelectOptions opts) {
  LogFunc logf = opts.Logf ? opts.Logf : LogFunc([](const std::string& s) { base::LogLine(s); });
  if (!opts.Race) return base::Fail(base::Error::New("выбор пути не настроен"));
  if (selector.empty()) opts.Auto = true;

  if (auto [group, isCountry] = path::ForCountry(list, selector); isCountry) {
    std::string code = selector.substr(kCountryPrefix.size());
    if (group.empty()) return base::Fail(base::Errorf("в подписке нет серверов страны {}", code));
    if (opts.PQOnly) {
      // Raced in two rounds: the paths from OnlyPQ first, the others only if none of those won.
      // Profiles without a name are left out of the second round, since a nameless winner counts
      // as no answer.
      Profiles pq = path::OnlyPQ(group);
      std::set<std::string> pqNames;
      for (const auto& p : pq) pqNames.insert(p.Name);
      Profiles rest;
      for (const auto& p : group) {
        if (!p.Name.empty() && !pqNames.contains(p.Name)) rest.push_back(p);
      }
      raced first = race(ctx, opts, pq);
      if (first.won()) return first.profile;
      if (ctx.Done()) return base::Fail(orNoPath(first.err));
      raced second = race(ctx, opts, rest);
      if (second.won()) return second.profile;
      if (ctx.Done()) return base::Fail(orNoPath(second.err));
      // An ErrPQ from either round outweighs the general message, so that the caller can still
      // recognize it with base::Is.
      if (base::Is(first.err, transport::ErrPQ) || base::Is(second.err, transport::ErrPQ)) {
        return base::Fail(transport::ErrPQ);
      }
      return base::Fail(base::Errorf("ни один сервер страны {} не ответил", code));
    }
    raced r = race(ctx, opts, group);
    if (r.won()) return r.profile;
    // If the group is the whole list, say 3 servers of 3, the automatic race would only repeat
    // this one, so the search stops here.
    if (base::Is(r.err, transport::ErrPQ) || ctx.Done() || group.size() == list.size()) {
      return base::Fail(orNoPath(r.err));
    }
    logf(fmt::format("выбранная страна {} не отвечает — перешёл на автовыбор", code));
    if (opts.OnCountryFallback) opts.OnCountryFallback(code);
    // Skips the lookup by name below, which would search for a profile called "country:…".
    opts.Auto = true;
  }

  if (!opts.Auto) {
    auto [match, found] = Find(list, selector);
    // An exact match is returned without a race, unless OnExact is set and decides instead.
    if (found) return opts.OnExact ? opts.OnExact(ctx, list, match) : match;
    if (!opts.FallbackAuto)
      return base::Fail(base::Errorf("нет подключения {}", base::Quote(selector)));
    logf(fmt::format("подключение {} не найдено в подписке, выбираю автоматически",
                     base::Quote(selector)));
  }

  // Automatic choice.
  Profiles cands = opts.PQOnly ? path::OnlyPQ(list) : list;
  if (opts.PQOnly && cands.empty()) {
    return base::Fail(transport::ErrPQ.Wrap(base::Error::New("в подписке нет квантовых путей")));
  }
  raced r = race(ctx, opts, cands);
  if (r.won()) return r.profile;
  base::Error err = orNoPath(r.err);
  if (ctx.Done()) return base::Fail(err);
  if (opts.PQOnly) {
    // Only a plain lack of answers is reworded as ErrPQ with the number tried; a more specific
    // error passes through unchanged.
    if (base::Is(err, ErrNoPath)) {
      err = transport::ErrPQ.Wrap(
          base::Errorf("ни один из {} квантовых путей не ответил", cands.size()));
    }
    return base::Fail(err);
  }
  if (base::Is(err, transport::ErrPQ)) return base::Fail(err);

  if (opts.ReplaceDead) {
    auto [replaced, ok] = opts.ReplaceDead(ctx, cands);
    // Once servers were replaced, their race is final: if it is lost, ReloadNew is not tried.
    if (ok) {
      raced again = race(ctx, opts, replaced);
      if (again.won()) return again.profile;
      return base::Fail(orNoPath(again.err));
    }
  }
  if (ctx.Done()) return base::Fail(err);
  // If the new paths lose as well, the caller gets the error of the first automatic race, not of
  // this one.
  if (auto [fresh, ok] = ReloadNew(ctx, list, opts.Reload); ok) {
    raced again = race(ctx, opts, fresh);
    if (again.won()) return again.profile;
  }
  return base::Fail(err);
}

// An empty name stands for the first profile in the list; false means an empty list or an unknown
// name.
std::pair<core::Profile, bool> Find(const Profiles& list, std::string_view name) {
  if (name.empty()) {
    if (list.empty()) return {{}, false};
    return {list.front(), true};
  }
  auto p = core::FindByName(list, name);
  if (!p) return {{}, false};
  return {*p, true};
}

// Gives the country selector to try in place of a chosen path, such as "country:DE" for a name
// whose code is DE. An empty result means no fallback: the selector is empty, is a country
// already, starts with "own:", or has no known country.
std::string ManualFallback(std::string_view selector) {
  if (selector.empty() || selector.starts_with(kCountryPrefix) || selector.starts_with("own:")) {
    return "";
  }
  std::string code = core::CountryOfName(selector);
  return code.empty() ? "" : std::string(kCountryPrefix) + code;
}

Profiles XHTTPFirst(const Profiles& list) {
  Profiles out = list;
  // Stable, so the order within each group is kept: tcp1, xhttp1, tcp2, xhttp2 becomes xhttp1,
  // xhttp2, tcp1, tcp2.
  std::stable_partition(out.begin(), out.end(),
                        [](const core::Profile& p) { return account::MethodOf(p) == "xhttp"; });
  return out;
}

// The first flag is fragmentation, the second noise. An explicit override comes first, then game
// mode, then the dpi setting, then what was learned. Game mode keeps noise off: an override of
// true gives {true, false} with it and {true, true} without.
std::pair<bool, bool> FragMode(std::optional<bool> override, bool gameMode, std::string_view dpi,
                               bool noise, const std::function<bool()>& learned) {
  auto learnedFlag = [&] { return learned ? learned() : false; };
  if (override) return {*override, *override && !gameMode};
  if (gameMode) return {learnedFlag(), false};
  if (dpi != "off" && !dpi.empty()) return {true, noise};
  bool frag = learnedFlag();
  return {frag, frag};
}

path::Ladder Ladder(std::shared_ptr<path::History> hist, const std::string& net,
                    const std::string& last, const std::string& dpi,
                    std::function<void(std::optional<bool>)> setOverride,
                    std::function<bool()> sameNet) {
  bool off = dpi == "off" || dpi.empty();
  path::Ladder l;
  l.Last = last;
  l.Fragment = off ? hist->NeedsFrag(net) : true;
  l.SetOverride = std::move(setOverride);
  l.Logf = [](const std::string& s) { base::LogLine(s); };
  // Learns only while dpi is off, since otherwise fragmentation is forced on. A result that
  // arrives after the network changed is dropped, or it would be stored under the wrong one.
  l.OnLearned = [hist, net, off, sameNet = std::move(sameNet)](bool frag) {
    if (!off || (sameNet && !sameNet())) return;
    hist->SetFrag(net, frag);
    base::Logf("сеть {}: фрагментация {}", net, frag ? "нужен, запомнил" : "не нужен, забыл");
  };
  return l;
}

bool MarkDiedEarly(path::History& hist, const std::string& net, base::Duration age, bool manual,
                   const core::Profile& p, const nodestate::Table& nodes) {
  // Both ends are excluded: a path that lasted 599 seconds is marked, one that lasted 600 is not,
  // nor is one with a zero or negative age.
  if (age <= base::Duration::zero() || age >= base::seconds(600)) return false;
  if (nodes.Maintenance(p)) return false;
  std::string ago = base::FormatDuration(std::chrono::round<base::seconds>(age));
  // A manual choice or an XHTTP path marks just the path itself. Another path chosen automatically
  // also marks the network as stalling.
  if (manual || account::MethodOf(p) == "xhttp") {
    base::Logf("путь {} умер через {} после подключения — вне автовыбора в этой сети", p.Name, ago);
    hist.MarkDiedEarly(net, p.Name);
    return true;
  }
  base::Logf("путь {} умер через {} после подключения — XHTTP первым", p.Name, ago);
  hist.MarkDiedEarly(net, p.Name);
  hist.MarkStall(net);
  return true;
}

}  // namespace jux::pathpolicy
