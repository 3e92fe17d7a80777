// Profiles from the site, connect and switch requests, and the engine's
// choice of a profile.
#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/hints.h"
#include "internal/account/account.h"
#include "internal/addrcheck/addrcheck.h"
#include "internal/core/subscription.h"
#include "internal/guard/session.h"
#include "internal/nodestate/nodestate.h"
#include "internal/path/order.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/platform/platform.h"
#include "internal/transport/health.h"
#include "internal/version/version.h"
#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Serves both as the age limit of the list and as the gap between background attempts. A list
// fetched at 0 s is returned with no request at 59 s; from exactly 60 s loadProfiles still returns
// it but asks for a refresh.
constexpr base::Duration kFresh = std::chrono::seconds(60);
constexpr base::Duration kBackgroundFetch = std::chrono::seconds(30);
constexpr base::Duration kQuickTrial = std::chrono::seconds(10);
constexpr base::Duration kAccountRefresh = std::chrono::seconds(15);
constexpr base::Duration kReferral = std::chrono::seconds(60);
constexpr base::Duration kSignedOutDisconnect = std::chrono::seconds(30);
constexpr base::Duration kPolicyDelay = std::chrono::seconds(5);
constexpr base::Duration kPolicyAtStart = std::chrono::seconds(20);

// The pick state and the current operator: process-wide, lock-free.
std::atomic<bool> pickManualFlag{false};
// Strings are swapped as pointers to const, so a reader keeps the string it loaded while a writer
// puts a new one in place. The pointers start at an empty string and not at null, which lets the
// readers dereference them unchecked.
std::atomic<std::shared_ptr<const std::string>> pickName{std::make_shared<const std::string>()};
std::atomic<std::shared_ptr<const std::string>> pickAutoFrom{
    std::make_shared<const std::string>()};
std::atomic<int64_t> opASN{0};
std::atomic<std::shared_ptr<const std::string>> opRegion{std::make_shared<const std::string>()};

// The hardware id, kept in "state.json" when it had to be made, so that the
// site sees one device.
base::Result<std::string> ensureHwid(state::State& st) {
  bool had = !st.Hwid.empty();
  ASSIGN_OR_RETURN(std::string hwid, st.EnsureHwid());
  if (!had) {
    auto saved = state::Update([&hwid](state::State& s) {
      // The state passed in is a copy read earlier, and another task may have saved an id since.
      // The one in the file wins and is adopted here, otherwise two tasks could show the site two
      // devices.
      if (s.Hwid.empty()) {
        s.Hwid = hwid;
      } else {
        hwid = s.Hwid;
      }
      return base::Ok();
    });
    // A failed write is not an error for the caller: the id just made is still returned and used
    // for this request.
    if (saved) st.Hwid = hwid;
  }
  return hwid;
}

// Gives the HTTP status for an engine reason; a reason not listed becomes 500. A stopping daemon
// never gets here, since requestFailure answers 503 first.
int connectStatus(std::string_view reason) {
  if (reason == engine::AuthRequired) return 401;
  if (reason == engine::NoSubscription) return 502;
  if (reason == engine::SystemConflict) return 409;
  return 500;
}

}  // namespace

// ---- the pick state and the operator ----

void Daemon::setPick(bool manual, const std::string& name, const std::string& country) {
  // The callers here pass a country only together with manual=false and an empty name: it means
  // that a choice of that country fell back to automatic.
  pickManualFlag.store(manual);
  pickName.store(std::make_shared<const std::string>(name));
  pickAutoFrom.store(std::make_shared<const std::string>(country));
}

bool Daemon::pickManual() { return pickManualFlag.load(); }

std::string pickNow() { return pickManualFlag.load() ? *pickName.load() : std::string(); }

std::string autoFromNow() { return *pickAutoFrom.load(); }

// The two names go to different places. With pick "country:de" and actual "DE 2", the pick state
// in memory keeps the country, while state.json keeps "DE 2", which a later Connect without a name
// asks for. An empty pick means automatic. A failed save does not fail the switch.
void Daemon::rememberManualSwitch(const std::string& pick, const std::string& actual) {
  setPick(!pick.empty(), pick, "");
  (void)state::Update([&](state::State& st) {
    st.LastProfile = actual;
    st.LastManual = !pick.empty();
    return base::Ok();
  });
}

void setOperator(int64_t asn, std::string region) {
  opASN.store(asn);
  opRegion.store(std::make_shared<const std::string>(std::move(region)));
}

int64_t operatorASN() { return opASN.load(); }

std::string operatorRegion() { return *opRegion.load(); }

// ---- loading ----

namespace {

api::Client siteClient(ProfilesState& prof, std::string_view base) {
  if (prof.newClient) return prof.newClient(base);
  return api::New(base, platform::UserAgent(version::kBuild));
}

}  // namespace

// Without force, any non-empty list is returned at once whatever its age, and a stale one is
// renewed behind the caller's back. Only a forced call, or one that finds nothing in memory or on
// disk, waits for fetchProfiles and perhaps the site.
base::Result<engine::Profiles> Daemon::loadProfiles(const base::Context& ctx, bool force) {
  if (!force) {
    engine::Profiles list;
    base::Time at{};
    {
      std::lock_guard lk(mu);
      list = profiles;
      at = fetched;
    }
    if (list.empty()) {
      // Right after a start the memory is empty. The disk copy is tried only with a token present;
      // a signed-out user falls through to fetchProfiles, which answers ErrNeedLogin. The list and
      // its time are then read again as a pair under mu, so the age check below matches the list.
      if (auto st = state::Load(); st && !st->AppToken.empty()) {
        (void)savedProfiles("старт службы, сайт — в фоне");
        std::lock_guard lk(mu);
        list = profiles;
        at = fetched;
      }
    }
    if (!list.empty()) {
      if (clock_.Now() - at >= kFresh) refreshProfilesAsync();
      return list;
    }
  }
  return fetchProfiles(ctx, force);
}

// Two gates hold back repeated requests. bgTried is set before the attempt, so failures count too:
// with the site down and a caller each second, attempts start at most once in 60 s. bgFetch then
// keeps a second fetch from starting while one still runs, which the time gate alone would not
// ensure, as the wait for fetchMu is not cut off by the deadline.
void Daemon::refreshProfilesAsync() {
  {
    std::lock_guard lk(mu);
    base::Time now = clock_.Now();
    if (now - prof.bgTried < kFresh) return;
    prof.bgTried = now;
  }
  bool idle = false;
  if (!prof.bgFetch.compare_exchange_strong(idle, true)) return;
  prof.go([this] {
    auto [ctx, cancel] = base::WithTimeout(ending_, kBackgroundFetch, clock_);
    // Not forced, so the checks in fetchProfiles still apply: a refresh asked for while the engine
    // is not offline ends with the cached list and no request.
    if (auto r = fetchProfiles(ctx, false); !r) base::Logf("подписка в фоне: {}", r.error());
    cancel();
    prof.bgFetch.store(false);
  });
}

base::Result<engine::Profiles> Daemon::fetchProfiles(const base::Context& ctx, bool force) {
  // Taken before mu, and mu is held only for short copies, so readers of the list do not wait for
  // the site. The cache is read after this lock is won: an unforced caller that waited behind
  // another fetch finds the fresh list and sends no second request.
  std::lock_guard fetching(prof.fetchMu);
  engine::Profiles cached;
  base::Time at{};
  {
    std::lock_guard lk(mu);
    cached = profiles;
    at = fetched;
  }
  bool have = !cached.empty();
  if (!force && have && clock_.Now() - at < kFresh) return cached;
  // No site request while a connection is being made or kept.
  if (!force && have && eng && eng->Snapshot().State != engine::Offline) return cached;
  // The site cannot be reached behind an active kill switch, so memory and then the disk copy are
  // used without waiting for a timeout. With neither at hand the request is still tried. A forced
  // call skips this check, which is why the Reload hook in choose makes its own.
  if (!force && guard::KillSwitchActive()) {
    if (have) return cached;
    if (auto saved = savedProfiles("kill switch закрывает сайт"); !saved.empty()) return saved;
  }

  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (st.AppToken.empty()) return base::Fail(engine::ErrNeedLogin);
  ASSIGN_OR_RETURN(std::string hwid, ensureHwid(st));
  api::Client client = siteClient(prof, st.BaseURL);
  auto cfg = client.Config(ctx, st.AppToken, hwid);
  if (!cfg) {
    base::Error err = cfg.error();
    // The account was signed out on the site's side, so the old list must not be served as a
    // fallback and this test comes before those below. The disconnect gets its own task because
    // fetchMu is held here and the engine itself may be waiting for this list.
    if (account::SignedOutRemotely(err)) {
      dropProfiles();
      prof.go([this] {
        auto [dctx, cancel] =
            base::WithTimeout(ending_, kSignedOutDisconnect, clock_);
        if (eng) (void)eng->Disconnect(dctx);
        cancel();
      });
      return base::Fail(err);
    }
    // A refresh the user asked for reports its failure. It has to be tested before the fallbacks,
    // or an old list would pass for a successful refresh.
    if (apiserver::IsUserRefresh(ctx)) {
      base::Logf("подписка: обновить рукой не вышло, сайт недоступен: {}", err);
      return base::Fail(err);
    }
    // Fallbacks go from memory to disk to the error itself. The fetch time is left as it was, so
    // the list stays stale and a later call tries the site again.
    if (have) {
      base::Logf("подписка: сайт недоступен, беру из памяти: {}", err);
      return cached;
    }
    if (auto saved = savedProfiles("сайт недоступен (" + err.Message() + ")"); !saved.empty()) {
      return saved;
    }
    return base::Fail(err);
  }

  // Adoption, in this order: what the site said of the account and the
  // network stays adopted even when the body then fails to parse.
  account::AdoptToken(st, cfg->NewToken);
  // When the site issued a new token, the follow-up requests below must carry it in place of the
  // one this request was made with.
  std::string token = cfg->NewToken.empty() ? st.AppToken : cfg->NewToken;
  nodestate::Set(cfg->Nodes.empty() ? std::nullopt : std::optional(cfg->Nodes));
  addrcheck::SetScout(cfg->Scout.empty() ? std::nullopt : std::optional(cfg->Scout));
  ASSIGN_OR_RETURN(engine::Profiles list, core::ParseSubscription(cfg->Body, cfg->ContentType));
  // Taken before the user's own servers are appended, so their hosts do not become health hosts.
  transport::SetHealthHosts(nodestate::Hosts(list));
  // While a session is up the site may see the tunnel's exit and not the user's network, so the
  // operator is accepted only when the engine is offline or not there yet.
  if (cfg->Net && (!eng || eng->Snapshot().State == engine::Offline)) {
    setOperator(cfg->Net->ASN, cfg->Net->Region);
  }
  for (core::Profile& p : account::OwnProfiles()) list.push_back(std::move(p));

  // The body is kept as received, with its content type, because cachedProfiles parses it again.
  // Saving comes after a successful parse, so a body that does not parse never replaces a good
  // copy on disk.
  state::Subscription sub;
  sub.Body = cfg->Body;
  sub.ContentType = cfg->ContentType;
  sub.Title = cfg->Title;
  sub.Announce = cfg->Announce;
  sub.Name = cfg->UserName;
  sub.ID = cfg->UserID;
  sub.Avatar = cfg->UserAvatar;
  sub.AvatarEmoji = cfg->UserAvatarEmoji;
  sub.Expire.time = cfg->Info.Expire;
  sub.Used = cfg->Info.Used;
  sub.Total = cfg->Info.Total;
  sub.Own.text = ownJSON(cfg->Own);
  if (auto s = state::SaveSubscription(std::move(sub)); !s) {
    base::Logf("подписка: не сохранить на диск: {}", s.error());
  }
  {
    // List and time change under one lock, since loadProfiles reads them as a pair to judge the
    // age.
    std::lock_guard lk(mu);
    profiles = list;
    fetched = clock_.Now();
  }
  // Runs after the list is ready, so the caller does not wait for account data. Client, token and
  // hwid are captured by value because this function returns first. The steps share one 15 s
  // limit, and a failed one is logged without stopping the next.
  prof.go([this, client, token, hwid, force] {
    auto [actx, cancel] = base::WithTimeout(ending_, kAccountRefresh, clock_);
    if (auto s = account::FetchAccount(actx, client, token, hwid); !s) {
      base::Logf("аккаунт: {}", s.error());
    }
    // Started after the account fetch, on a task with its own 60 s limit, so that a slow referral
    // request neither uses up the 15 s of the policy and notices nor is cut off by them.
    prof.go([this] {
      account::Account acct = account();
      acct.NewClient = [this](std::string_view base) { return siteClient(prof, base); };
      auto [rctx, rcancel] = base::WithTimeout(ending_, kReferral, clock_);
      acct.WarmReferral(rctx);
      rcancel();
    });
    if (auto s = account::FetchPolicy(actx, client, token, hwid, split.get(), policyApps()); !s) {
      base::Logf("политика сайта: {}", s.error());
    }
    account::CheckUpdate(version::kBuild);
    account::FetchNotices(actx, client, token, hwid, force, {});
    cancel();
  });
  return list;
}

// Never asks the site and does not fill the memory cache: a list read from disk is parsed again on
// the next call. A missing or unreadable copy gives an empty list.
engine::Profiles Daemon::cachedProfiles() {
  {
    std::lock_guard lk(mu);
    if (!profiles.empty()) return profiles;
  }
  auto saved = state::LoadSubscription();
  if (!saved) return {};
  auto parsed = core::ParseSubscription(saved->Body, saved->ContentType);
  return parsed ? std::move(*parsed) : engine::Profiles{};
}

void Daemon::dropProfiles() {
  std::lock_guard lk(mu);
  profiles.clear();
  fetched = {};
}

// Keeps the list usable, unlike dropProfiles. The zero time makes the next unforced loadProfiles
// return it and ask for a refresh, which bgTried may still hold off for up to 60 s.
void Daemon::markProfilesStale() {
  std::lock_guard lk(mu);
  fetched = {};
}

// ---- the site's policy ----

account::AppsHook Daemon::policyApps() {
  return [this](const std::vector<std::string>& ids) { addPolicyApps(ids); };
}

// Connect hands this to UpdateGate, so it runs inside a connect request, on that request's
// context, and returns its error where policyAtStart only logs it.
base::Status Daemon::refreshPolicy(const base::Context& ctx) {
  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (st.AppToken.empty()) return base::Fail(base::Error::New("не вошли"));
  ASSIGN_OR_RETURN(std::string hwid, ensureHwid(st));
  return account::FetchPolicy(ctx, siteClient(prof, st.BaseURL), st.AppToken, hwid, split.get(),
                              policyApps());
}

void Daemon::policyAtStart() {
  // A timer that fires after the daemon's end does nothing.
  clock_.AfterFunc(kPolicyDelay, [this, ending = ending_] {
    // Reads the copy held by the closure and not the member: once the daemon has ended, this must
    // not be touched. The request then moves to a task, so the timer's callback does not block on
    // the network and wait() can join the work.
    if (ending.Err()) return;
    prof.go([this] {
      auto st = state::Load();
      if (!st || st->AppToken.empty()) return;
      auto hwid = ensureHwid(*st);
      if (!hwid) return;
      auto [ctx, cancel] = base::WithTimeout(ending_, kPolicyAtStart, clock_);
      if (auto s = account::FetchPolicy(ctx, siteClient(prof, st->BaseURL), st->AppToken, *hwid,
                                        split.get(), policyApps());
          !s) {
        base::Logf("политика сайта при запуске: {}", s.error());
      }
      cancel();
      account::CheckUpdate(version::kBuild);
    });
  });
}

// ---- connect requests ----

base::Result<std::string> Daemon::Connect(const base::Context& ctx,
                                          const apiserver::ConnectRequest& req) {
  auto st = state::Load();
  std::string name = req.Name;
  // A request that names nothing and does not ask for automatic repeats the last manual choice:
  // with LastManual set and LastProfile "DE 2" it becomes a request for "DE 2". PQ mode is left
  // out, so there the name stays empty.
  if (name.empty() && !req.Auto && !tunnelSettings().PQ && st && st->LastManual) {
    name = st->LastProfile;
  }
  // The saved flag is inverted: KillSwitchOff=false means the wish is true. Unreadable state also
  // gives true, so the kill switch stays on unless the user turned it off, and an explicit value
  // in the request overrides both.
  bool wish = !st || !st->KillSwitchOff;
  if (req.KillSwitch) wish = *req.KillSwitch;
  // The choice is saved with the wish, so a run that ends before the session
  // is up restores to the server the user named.
  bool named = !name.empty();
  // Writes the file only when something changes. KillSwitchOff == wish is the case of a
  // difference, because the flag is inverted: off=true with wish=true must be rewritten to
  // off=false. If the state could not be loaded, nothing is saved and the connect goes on.
  if (st && (st->KillSwitchOff == wish || (named && (st->LastProfile != name || !st->LastManual)) ||
             (req.Auto && st->LastManual))) {
    (void)state::Update([&](state::State& s) {
      s.KillSwitchOff = !wish;
      if (named) {
        s.LastProfile = name;
        s.LastManual = true;
      } else if (req.Auto) {
        s.LastManual = false;
      }
      return base::Ok();
    });
  }
  // Comes after the save, so a connect refused here still leaves the user's choice and wish on
  // disk.
  RETURN_IF_ERROR(account::UpdateGate(ctx, version::kBuild,
                                      [this](const base::Context& c) { return refreshPolicy(c); }));
  // The request's own outcome: a request queued behind it may have changed
  // the engine's state by the time this task looks.
  engine::Outcome out = eng->ConnectOutcome(ctx, name, wish);
  if (!out.Err && !stopping_) return out.Profile.Name;
  return base::Fail(requestFailure(out));
}

// Shutdown is tested first: whatever reason the engine gives while the daemon stops, the client
// gets 503. Connect also comes here with a successful outcome when the stop began meanwhile.
base::Error Daemon::requestFailure(const engine::Outcome& out) {
  if (stopping_) {
    return apiserver::MakeError(503, std::string(engine::Stopped),
                                base::Error::New("служба останавливается"));
  }
  return apiserver::MakeError(connectStatus(out.Reason), out.Reason, out.Err);
}

base::Result<std::string> Daemon::Switch(const base::Context& ctx, const std::string& name) {
  std::string remember = name;
  // Each switch's own outcome names the profile it reached.
  engine::Outcome out = eng->SwitchOutcome(ctx, name);
  if (out.Err) {
    // Kept because out is overwritten by the retries, while the error returned must speak of the
    // server the user named.
    const engine::Outcome first = out;
    std::string fallback = pathpolicy::ManualFallback(name);
    bool reached = false;
    // At most two tries, both with the same fallback name. They end early when the request is
    // cancelled or the engine is no longer connected, as there is then no session left to switch.
    for (int i = 0; i < 2 && !reached && !fallback.empty() && !ctx.Done() &&
                    eng->Snapshot().State == engine::Connected;
         i++) {
      base::Logf("ручной профиль {} не отвечает ({}) — пробую другой сервер той же страны",
                 base::Quote(name), first.Err);
      out = eng->SwitchOutcome(ctx, fallback);
      if (out.Err) {
        base::Logf("запасной сервер той же страны тоже не отвечает: {}", out.Err);
      } else {
        // The server reached becomes the manual pick in place of the one that did not answer, so
        // the next connect does not go back to the dead one.
        remember = out.Profile.Name;
        reached = true;
      }
    }
    if (!reached) return base::Fail(requestFailure(first));
  }
  rememberManualSwitch(remember, out.Profile.Name);
  return out.Profile.Name;
}

// Has no fallback server and does not call rememberManualSwitch, so LastProfile and LastManual are
// not written here. The engine's error is returned as it is, without an HTTP status.
base::Result<std::string> Daemon::switchAuto(const base::Context& ctx, const std::string& name) {
  engine::Outcome out = eng->SwitchOutcome(ctx, name);
  if (out.Err) return base::Fail(out.Err);
  return out.Profile.Name;
}

base::Status Daemon::Disconnect(const base::Context& ctx) {
  if (base::Error err = eng->Disconnect(ctx)) return base::Fail(err);
  return base::Ok();
}

// ---- the engine's choice ----

namespace {

// A profile with an empty name stands for "nobody answered", and an empty list gives the same
// without a race. Callers must test the name before using the result.
core::Profile fastestOf(Daemon& d, const base::Context& ctx, const engine::Profiles& list) {
  if (list.empty()) return {};
  return d.prof.fastest ? d.prof.fastest(ctx, list) : d.fastest(ctx, list);
}

}  // namespace

base::Result<core::Profile> Daemon::choose(const base::Context& ctx, const engine::Profiles& list,
                                           const std::string& name) {
  // Set before the selection, because a fallback during it overwrites this with the country it
  // left. Set afterwards, it would wipe that out.
  setPick(!name.empty(), name, "");
  if (OwnChoice own = chooseOwn(ctx, list, name); own.handled) {
    if (own.err) return base::Fail(own.err);
    return own.profile;
  }
  // A switch to the country of the node the session runs on: that node's
  // entries are never raced beside it, and when the others do not answer
  // the user stays where he is, rather than on an automatic choice.
  engine::Profiles among = list;
  std::optional<core::Profile> stay;
  std::string country;
  if (auto [group, isCountry] = path::ForCountry(list, name); isCountry) {
    std::optional<core::Profile> live = liveProfile();
    engine::Profiles others = apartFromSession(group);
    // Fewer entries in others means that part of the country sits on the session's node. With 3 in
    // the group, 3 left is an ordinary selection over the whole list, 2 left narrows it to the
    // country and sets stay, and 0 left fails at once.
    if (live && others.size() < group.size()) {
      country = name.substr(std::string_view("country:").size());
      if (others.empty()) {
        return base::Fail(
            base::Errorf("уже подключено к {}: других серверов страны {} в подписке нет",
                         base::Quote(live->Name), country));
      }
      among = std::move(group);
      stay = std::move(live);
    }
  }
  pathpolicy::SelectOptions o;
  o.Auto = false;
  o.PQOnly = tunnelSettings().PQ;
  o.FallbackAuto = true;
  o.Race = [this](const base::Context& c,
                  const engine::Profiles& cands) -> base::Result<core::Profile> {
    core::Profile p = fastestOf(*this, c, cands);
    if (p.Name.empty()) return base::Fail(pathpolicy::ErrNoPath);
    return p;
  };
  o.OnExact = [this](const base::Context& c, const engine::Profiles& all,
                     const core::Profile& match) { return checkPicked(c, all, match); };
  o.ReplaceDead = [this](const base::Context& c,
                         const engine::Profiles& raced) -> std::pair<engine::Profiles, bool> {
    if (!account::NeedsReplace(raced)) return {{}, false};
    return replaceDead(c, raced);
  };
  o.Reload = [this](const base::Context& c) -> base::Result<engine::Profiles> {
    // loadProfiles is forced here and would go past the kill switch check in fetchProfiles, so the
    // check is made first.
    if (guard::KillSwitchActive()) return base::Fail(base::Error::New("kill switch закрывает сайт"));
    return loadProfiles(c, true);
  };
  o.OnCountryFallback = [this](const std::string& code) { setPick(false, "", code); };
  o.Logf = [](const std::string& line) { base::LogLine(line); };
  auto selected = pathpolicy::Select(ctx, among, name, o);
  // Tells the user that the session he has stays. A cancelled request is not reported this way,
  // since cancelling says nothing about whether the servers answer.
  if (!selected && stay && !ctx.Done()) {
    return base::Fail(base::Errorf("уже подключено к {}, остальные серверы страны {}",
                                   base::Quote(stay->Name), country)
                          .Wrap(selected.error()));
  }
  if (!selected) return base::Fail(connectHint(ctx, selected.error(), list));
  core::Profile p = std::move(*selected);
  // A nameless profile could be neither shown nor remembered.
  if (p.Name.empty()) return base::Fail(pathpolicy::ErrNoPath);
  return p;
}

core::Profile Daemon::checkPicked(const base::Context& ctx, const engine::Profiles& list,
                                  const core::Profile& picked) {
  // With no other profile and no entry fallbacks a failed trial could change nothing, so the time
  // for it is saved. The user's own servers are never swapped for another.
  if (picked.Own || (list.size() < 2 && picked.EntryFallbacks.empty())) return picked;
  // On the session's keys the trial would open a second device beside the
  // session's; the switch to it replaces the session's device instead.
  if (sessionPeer(picked)) return picked;
  path::Result tried;
  {
    auto [tctx, cancel] = base::WithTimeout(withFastTry(ctx), kQuickTrial, clock_);
    tried = races().trial(tctx, picked);
    cancel();
  }
  // Looks at the caller's context and not the trial's: running out of the 10 s counts as no answer
  // and leads to a replacement, while a cancelled request returns at once.
  if (tried.OK || ctx.Done()) return picked;

  engine::Profiles others;
  for (const core::Profile& p : list) {
    if (p.Name != picked.Name) others.push_back(p);
  }
  std::string country = path::Country(picked.Name);
  core::Profile repl;
  if (!country.empty()) {
    engine::Profiles same = path::InCountries(others, {country});
    // The country is raced alone only when it is a true part of the others. If all 4 others are in
    // it, the last race below covers the same 4, and racing them here would do it twice.
    if (!same.empty() && same.size() < others.size()) repl = fastestOf(*this, ctx, same);
  }
  if (repl.Name.empty()) repl = fastestOf(*this, ctx, picked.EntryFallbacks);
  if (repl.Name.empty()) repl = fastestOf(*this, ctx, others);
  // Nothing else answered either, so the user's choice stands and the connection attempt itself
  // gives the verdict.
  if (repl.Name.empty()) return picked;

  base::Logf("выбран {}, он не отвечает ({}) — подключаюсь к {}", picked.Name, tried.Err,
             repl.Name);
  reportPathVia("fail", "direct", picked);
  // Leaving the country turns the manual pick into an automatic one that remembers where it came
  // from. A replacement within the country, or a pick whose country is unknown, leaves the pick
  // state alone.
  if (!country.empty() && path::Country(repl.Name) != country) {
    setPick(false, "", country);
    base::Logf("выбранная страна {} не отвечает — перешёл на автовыбор", country);
  }
  return repl;
}

// The flag in the result says whether the list was replaced; unreadable state gives false. The
// reload handed on is forced, since the cached list still holds the entries to be replaced.
// Without telemetry the network data stays at its defaults.
std::pair<engine::Profiles, bool> Daemon::replaceDead(const base::Context& ctx,
                                                      const engine::Profiles& list) {
  auto st = state::Load();
  if (!st) return {{}, false};
  netinfo::Info net = tel ? tel->CachedNetwork() : netinfo::Info{};
  api::UnreachableInfo info;
  info.Net = net.Kind;
  info.ASN = net.ASN;
  return pathpolicy::ReplaceDead(
      ctx, siteClient(prof, st->BaseURL), list,
      [this](const base::Context& c) { return loadProfiles(c, true); }, info);
}

}  // namespace jux::juxd
