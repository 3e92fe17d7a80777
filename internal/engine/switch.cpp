// Health reports and the hot switch, which moves the running tunnel to
// another path through the session's Switcher without taking the adapter or
// the kill switch down. All of it runs in the loop's task.
#include "internal/engine/engine.h"
#include "internal/path/order.h"
#include "lib/base/text.h"

namespace jux::engine {

namespace {

const base::Error errNoSwitch = base::Error::New("сессия не умеет переключаться");

// The profile's name equals the wanted one ignoring case, or contains it.
bool nameMatches(const core::Profile& p, std::string_view name) {
  return core::FindByName({p}, name).has_value();
}

bool hasProfile(const Profiles& profiles, std::string_view name) {
  return core::FindByName(profiles, name).has_value();
}

}  // namespace

void Engine::pathDied() {
  if (!deps_.PathDied) return;
  core::Profile p;
  {
    std::shared_lock lk(mu_);
    p = snap_.Profile;
  }
  deps_.PathDied(p);
}

void Engine::onHealth(const base::Context& ctx, const healthCmd& h) {
  State st;
  uint64_t epoch;
  {
    std::shared_lock lk(mu_);
    st = snap_.State;
    epoch = snap_.Epoch;
  }
  if (!IsUp(st)) return;
  if (h.epoch != 0 && h.epoch != epoch) return;  // judged a state that has moved on
  if (h.ok) {
    if (st == Degraded) set(Connected, "", "");
    return;
  }
  if (st == Connected) {
    set(Degraded, "", h.detail);
    if (!h.confirmed) return;
  }
  std::string why = "путь не отвечает: " + h.detail;
  pathDied();
  if (switchAttempt(ctx, "", why, std::nullopt)) recoverWith(ctx, why, true);
}

base::Error Engine::upOrDetail() {
  std::shared_lock lk(mu_);
  if (snap_.State == Connected) return {};
  return base::Error::New(!snap_.Detail.empty()   ? snap_.Detail
                          : !snap_.Reason.empty() ? snap_.Reason
                                                  : snap_.State);
}

base::Error Engine::onSwitch(const base::Context& ctx, const std::string& name,
                             const std::optional<core::Profile>& exact) {
  State st = stateReason().first;
  if (IsUp(st)) {
    std::string former = want_.Name;
    want_.Name = name;
    base::Error err = switchAttempt(ctx, name, "выбран другой сервер", exact);
    if (!err) return {};
    if (base::Is(err, errNoSwitch)) {
      recoverWith(ctx, "смена сервера", true);
      return upOrDetail();
    }
    want_.Name = former;
    if (stateReason().first == Switching) set(st, "", "");
    return err;
  }
  want_.Name = name;
  want_.reply = nullptr;
  return connect(ctx, want_, false);
}

base::Error Engine::switchAttempt(const base::Context& ctx, const std::string& name,
                                  const std::string& why,
                                  const std::optional<core::Profile>& exact) {
  // The loop's root context outlives a stop and a disconnect, so a Switch
  // that hangs on a dead node would hold either for as long as it hangs.
  auto [actx, end] = startAttempt(ctx);
  // Begun after a stop or a disconnect: not even a race for the target.
  base::Error err = actx.Done() ? actx.Err() : hotSwitch(actx, name, why, exact);
  end();
  return err;
}

base::Error Engine::hotSwitch(const base::Context& ctx, const std::string& name,
                              const std::string& why, const std::optional<core::Profile>& exact) {
  std::shared_ptr<Session> sess;
  core::Profile current;
  {
    std::shared_lock lk(mu_);
    sess = sess_;
    current = snap_.Profile;
  }
  auto* sw = sess ? dynamic_cast<Switcher*>(sess.get()) : nullptr;
  if (!sw) return errNoSwitch;

  base::Result<Profiles> profiles = deps_.Profiles(ctx, false);
  if (!profiles) return profiles.error();
  auto [country, isCountry] = path::ForCountry(*profiles, name);
  bool selector = isCountry || name.starts_with("own:");
  std::string code = isCountry ? name.substr(std::string_view("country:").size()) : "";
  if (isCountry && country.empty()) {
    return base::Errorf("в подписке нет серверов страны {}", code);
  }
  bool plainName = !exact && !name.empty() && !selector;
  if (plainName && !hasProfile(*profiles, name)) {
    return base::Errorf("сервера {} нет в подписке", base::Quote(name));
  }

  core::Profile target;
  if (exact) {
    target = *exact;
  } else if (!name.empty()) {
    base::Result<core::Profile> r = deps_.Choose(ctx, *profiles, name);
    if (!r) return r.error();
    target = *r;
  } else if (!deps_.Alternative) {
    return base::Error::New("замену искать нечем");
  } else {
    base::Result<core::Profile> r = deps_.Alternative(ctx, *profiles, current);
    if (!r) return r.error();
    target = *r;
  }
  // An empty target would switch the tunnel to nothing.
  if ((name.empty() && target.Name == current.Name) || emptyProfile(target)) {
    return base::Error::New("замены нет");
  }
  if (plainName && !nameMatches(target, name)) {
    return base::Errorf("сервера {} нет в подписке", base::Quote(name));
  }
  if (isCountry) {
    bool ours = false;
    for (const core::Profile& p : country) ours = ours || p.Name == target.Name;
    if (!ours)
      return base::Errorf("в стране {} выбран чужой сервер {}", code, base::Quote(target.Name));
  }

  set(Switching, "", fmt::format("{}: {} → {}", why, current.Name, target.Name));
  if (base::Error err = sw->Switch(ctx, target)) {
    logf("переключение на {} не удалось: {}", base::Quote(target.Name), err.Message());
    return err;
  }
  {
    std::unique_lock lk(mu_);
    snap_.Profile = target;
    snap_.Since = clock_.Now();
    fp_ = fingerprint();
  }
  set(Connected, "", "");
  return {};
}

}  // namespace jux::engine
