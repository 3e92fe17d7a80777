/*
 * Finds new paths when the known ones do not answer. ReplaceDead reports the dead servers and
 * reloads the list if one was replaced, while ReloadNew only reloads, at most once per 120 seconds
 * for the whole process. Both return false when there is nothing new to try, errors included.
 */
#include <atomic>
#include <set>

#include "internal/account/account.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/log.h"

namespace jux::pathpolicy {

namespace {

constexpr base::Duration kReloadEvery = base::seconds(120);
constexpr base::Duration kReloadLimit = base::seconds(15);

// Nanoseconds since the Unix epoch of the last reload; 0 before the first.
std::atomic<int64_t> lastReload{0};

// A path is known by name, address and port together, so the same name at another address is a
// different path.
std::string pathKey(const core::Profile& p) {
  return p.Name + "|" + p.Address + "|" + std::to_string(p.Port);
}

}  // namespace

void resetReloadStamp() { lastReload.store(0); }

// On success gives the whole reloaded list, where ReloadNew gives just the paths that were
// missing.
std::pair<Profiles, bool> ReplaceDead(const base::Context& ctx, const api::Client& client,
                                      const Profiles& list, const ReloadFunc& reload,
                                      api::UnreachableInfo info) {
  if (info.Protos.empty()) info.Protos = ProtosOf(list);
  auto replaced =
      account::ReplaceDeadWith(ctx, client, account::Names(list), base::RealClock().Now(), info);
  if (!replaced) {
    base::Logf("замена сервера: {}", replaced.error());
    return {{}, false};
  }
  // A request that went through may still report that nothing was replaced; then a reload would
  // bring nothing.
  if (!*replaced || !reload) return {{}, false};
  auto fresh = reload(ctx);
  if (!fresh || account::SameServers(list, *fresh)) return {{}, false};
  return {std::move(*fresh), true};
}

std::pair<Profiles, bool> ReloadNew(const base::Context& ctx, const Profiles& list,
                                    const ReloadFunc& reload, base::Clock& clock) {
  if (!reload || ctx.Done()) return {{}, false};
  int64_t now = clock.Now().time_since_epoch().count();
  // Compared again in the exchange below: of several callers that read the same stamp, one swaps
  // it and reloads, and the others return at once.
  int64_t last = lastReload.load();
  if (last != 0 && now - last < kReloadEvery.count()) return {{}, false};
  // Stamped before the reload, so that a failed one also waits its turn.
  if (!lastReload.compare_exchange_strong(last, now)) return {{}, false};

  auto [rctx, cancel] = base::WithTimeout(ctx, kReloadLimit, clock);
  base::ScopedCancel stop(cancel);
  auto fresh = reload(rctx);
  if (!fresh) {
    base::Logf("ни один путь не ответил, свежую подписку взять не вышло: {}", fresh.error());
    return {{}, false};
  }
  Profiles added = NewPaths(list, *fresh);
  if (added.empty()) return {{}, false};
  base::Logf("ни один путь не ответил — в свежей подписке новых путей: {}, пробую их",
             added.size());
  return {std::move(added), true};
}

Profiles NewPaths(const Profiles& old, const Profiles& fresh) {
  std::set<std::string> seen;
  for (const core::Profile& p : old) {
    seen.insert(pathKey(p));
    // Known fallbacks count as seen, so one that moves to the top level is not taken for new.
    for (const core::Profile& f : p.EntryFallbacks) seen.insert(pathKey(f));
  }
  Profiles out;
  auto add = [&](const core::Profile& p) {
    if (seen.insert(pathKey(p)).second) out.push_back(p);
  };
  // Two passes put new top-level paths ahead of new fallbacks; a repeat within fresh is added
  // once.
  for (const core::Profile& p : fresh) add(p);
  for (const core::Profile& p : fresh) {
    for (const core::Profile& f : p.EntryFallbacks) add(f);
  }
  return out;
}

std::vector<std::string> ProtosOf(const Profiles& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const core::Profile& p : list) {
    std::string proto = nodestate::Proto(p);
    if (seen.insert(proto).second) out.push_back(std::move(proto));
  }
  return out;
}

}  // namespace jux::pathpolicy
