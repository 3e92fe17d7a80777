/*
 * Puts the account's questions to the site: referral record, cabinet links, devices, free plans,
 * support chat, plus the ways in that need no token, device login and anonymous sign-up. The
 * signed-in operations go through signedIn(), which loads the state, refuses when there is no
 * token and returns what the request needs. Referral() keeps its answer in a process-wide cache
 * under a mutex, tied to the token, and serves it while a background task renews it. Device login
 * takes two calls, StartDeviceLogin and then PollDeviceLogin, which passes the token to finish().
 */
#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::account {

namespace {

// Age past which a cached record is still served but starts a refresh. The comparison is strict:
// at exactly 5 minutes nothing is asked, at 5:01 a refresh starts.
constexpr base::Duration kReferralFresh = std::chrono::minutes(5);
constexpr base::Duration kReferralRefresh = std::chrono::seconds(60);

struct ReferralCache {
  std::mutex mu;  // guards everything below; never held across a site call
  std::string token;
  api::Referral record;
  base::Time fetched;
  // Set by the call that starts a refresh and cleared when that task ends, so stale reads in
  // between start no second one.
  bool refreshing = false;
};
ReferralCache& referralCache() {
  static ReferralCache* c = new ReferralCache();  // a refresh may end after main returns
  return *c;
}

// Carries a refusal from signedIn() into the api::Decoded form, where callers look at err; value
// stays default.
template <typename T>
api::Decoded<T> refused(base::Error err) {
  api::Decoded<T> d;
  d.err = std::move(err);
  return d;
}

}  // namespace

// Leaves refreshing alone, since a running task clears it itself. That task's answer is dropped as
// well, because its token no longer matches the emptied one.
void resetReferralCache() {
  ReferralCache& c = referralCache();
  std::lock_guard lock(c.mu);
  c.token.clear();
  c.record = {};
  c.fetched = {};
}

// The token is checked before Device is called, so a signed-out device is refused without
// gathering device facts. The client is built from st.BaseURL before st is moved into the result.
base::Result<Account::SignedIn> Account::signedIn() const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  if (st.AppToken.empty()) return base::Fail(api::ErrUnauthorized);
  if (!Device) return base::Fail(base::Error::New("account: нет сведений об устройстве"));
  ASSIGN_OR_RETURN(api::DeviceInfo dev, Device(st));
  api::Client c = NewClient(st.BaseURL);
  return SignedIn{std::move(st), std::move(c), std::move(dev)};
}

// A usable record is returned at once, even when old; only a missing one, or one fetched with
// another token, makes the caller wait for the site. A failed first fetch is returned and leaves
// the cache as it was.
base::Result<api::Referral> Account::Referral(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  ReferralCache& cache = referralCache();
  std::string token = s.State.AppToken;
  api::Referral cached;
  bool usable, due = false;
  {
    std::lock_guard lock(cache.mu);
    // A record with an empty URL counts as not cached, so the next call asks again.
    usable = cache.token == token && !cache.record.URL.empty();
    if (usable) {
      cached = cache.record;
      if (clock().Now() - cache.fetched > kReferralFresh && !cache.refreshing) {
        // Claimed under the same lock as the age check, so of two simultaneous stale reads just
        // one starts the task.
        cache.refreshing = due = true;
      }
    }
  }
  if (usable) {
    if (due) {
      // The task may outlive this call, so it captures copies and takes its limit from
      // backgroundContext() rather than the caller's ctx. StopBackground or 60 seconds ends it.
      goBackground([c = s.Client, token, hwid = s.Device.Hwid] {
        auto [ctx, cancel] =
            base::WithTimeout(backgroundContext(), kReferralRefresh, clock());
        base::ScopedCancel guard(cancel);
        auto r = api::GetReferral(c, ctx, token, hwid);
        ReferralCache& cache = referralCache();
        std::lock_guard lock(cache.mu);
        // The account may have changed during the request; a record fetched with the old token
        // must not overwrite the new account's.
        if (r && cache.token == token) {
          cache.record = *r;
          cache.fetched = clock().Now();
        }
        // Cleared after a failure too. fetched is then unchanged, so the next stale read tries
        // again.
        cache.refreshing = false;
      });
    }
    return cached;
  }
  auto r = api::GetReferral(s.Client, ctx, token, s.Device.Hwid);
  if (!r) return base::Fail(r.error());
  std::lock_guard lock(cache.mu);
  cache.token = token;
  cache.record = *r;
  cache.fetched = clock().Now();
  return *r;
}

// Fills the cache ahead of need; a failure is only logged and the later Referral() asks again.
void Account::WarmReferral(const base::Context& ctx) const {
  if (auto r = Referral(ctx); !r) base::Logf("приглашение заранее не загрузилось: {}", r.error());
}

// The page name is checked before the token, so an unknown page fails the same way signed in or
// out. Once signed in, a site failure is not an error: the ordinary page's address comes back with
// the second field true.
base::Result<Account::Cabinet> Account::CabinetLink(const base::Context& ctx,
                                                    std::string_view page) const {
  auto it = api::CabinetPages.find(page);
  if (it == api::CabinetPages.end()) {
    return base::Fail(base::Errorf("неизвестная страница кабинета {}", base::Quote(page)));
  }
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  auto link = api::CabinetLink(s.Client, ctx, s.State.AppToken, s.Device.Hwid, it->second);
  if (link) return Cabinet{*link, false};
  base::Logf("кабинет: одноразовой ссылки нет ({}) — обычная страница", link.error());
  return Cabinet{api::CabinetFallback(s.Client, it->second), true};
}

// Works signed out. Device runs inside updateState on the state being saved, so whatever it fills
// in, such as a hardware id, is on disk before the site hears of it.
base::Result<api::DeviceLogin> Account::StartDeviceLogin(const base::Context& ctx) const {
  // Starts as an error because the lambda assigns it only after the Device check; that same error
  // is what a missing Device returns.
  base::Result<api::DeviceInfo> dev =
      base::Fail(base::Error::New("account: нет сведений об устройстве"));
  ASSIGN_OR_RETURN(state::State st, updateState([&](state::State& s) -> base::Status {
                     if (!Device) return base::Fail(dev.error());
                     dev = Device(s);
                     if (!dev) return base::Fail(dev.error());
                     return base::Ok();
                   }));
  return api::StartDeviceLogin(NewClient(st.BaseURL), ctx, *dev);
}

base::Result<apiserver::LoginResult> Account::PollDeviceLogin(const base::Context& ctx,
                                                              std::string_view code) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  api::Client c = loginClient(st);
  ASSIGN_OR_RETURN(std::string token, api::PollDeviceLogin(c, ctx, code));
  return finish(ctx, c, st, token);
}

base::Status Account::ApproveDeviceLogin(const base::Context& ctx, std::string_view code) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  auto info = api::GetDeviceLoginInfo(s.Client, ctx, s.State.AppToken, s.Device.Hwid, code);
  // The information only words the notice, so failing to get it does not stop the approval.
  api::DeviceLoginInfo pending = info.err ? api::DeviceLoginInfo{} : info.value;
  // Comes before the approval, so the expectation is already recorded when the new device can
  // appear.
  ExpectDevice();
  RETURN_IF_ERROR(api::ApproveDeviceLogin(s.Client, ctx, s.State.AppToken, s.Device.Hwid, code));
  AddEvent("approve", "Вы впустили устройство по QR",
           deviceWords(pending.DeviceName, pending.DeviceType), "");
  return base::Ok();
}

api::Decoded<api::DeviceLoginInfo> Account::DeviceLoginInfo(const base::Context& ctx,
                                                            std::string_view code) const {
  auto s = signedIn();
  if (!s) return refused<api::DeviceLoginInfo>(s.error());
  return api::GetDeviceLoginInfo(s->Client, ctx, s->State.AppToken, s->Device.Hwid, code);
}

base::Result<api::DeviceList> Account::Devices(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  ASSIGN_OR_RETURN(api::DeviceList list,
                   api::Devices(s.Client, ctx, s.State.AppToken, s.Device.Hwid));
  for (auto& d : list.Devices)
    if (d.Hwid == s.Device.Hwid) d.Current = true;
  return list;
}

// The list is read before the removal, while the device's name can still be found there. If the
// list fails or lacks the id, the removal is still sent but no notice is added.
base::Status Account::RemoveDevice(const base::Context& ctx, std::string_view hwid) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  std::optional<std::string> words;
  if (auto list = api::Devices(s.Client, ctx, s.State.AppToken, s.Device.Hwid)) {
    for (const auto& d : list->Devices)
      if (d.Hwid == hwid) words = deviceWords(d.Name, d.Type);
  }
  RETURN_IF_ERROR(api::RemoveDevice(s.Client, ctx, s.State.AppToken, s.Device.Hwid, hwid));
  if (words) AddEvent("remove", "Устройство отвязано", *words, "");
  return base::Ok();
}

api::Decoded<api::FreePlan> Account::Free(const base::Context& ctx) const {
  auto s = signedIn();
  if (!s) return refused<api::FreePlan>(s.error());
  return api::Free(s->Client, ctx, s->State.AppToken, s->Device.Hwid);
}

api::Decoded<api::FreePlan> Account::ActivateFree(const base::Context& ctx) const {
  auto s = signedIn();
  if (!s) return refused<api::FreePlan>(s.error());
  auto r = api::ActivateFree(s->Client, ctx, s->State.AppToken, s->Device.Hwid);
  // Signalled only on success; a refused activation leaves the profiles as they are.
  if (!r.err) changed();
  return r;
}

api::Decoded<api::FreePlan> Account::StartTrial(const base::Context& ctx) const {
  auto s = signedIn();
  if (!s) return refused<api::FreePlan>(s.error());
  auto r = api::StartTrial(s->Client, ctx, s->State.AppToken, s->Device.Hwid);
  if (!r.err) changed();
  return r;
}

base::Status Account::FreeNudge(const base::Context& ctx, std::string_view stage,
                                std::string_view action) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  return api::FreeNudge(s.Client, ctx, s.State.AppToken, s.Device.Hwid, stage, action);
}

// Returns the new account's key and stores no token; signing in with it is a separate step.
base::Result<std::string> Account::SignupAnon(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  if (st.AppToken.empty()) {
    // A new account on a signed-out device gets a new hardware id first.
    ASSIGN_OR_RETURN(st, updateState([](state::State& s) -> base::Status {
                       // Checked again under the state's lock: a sign-in may have finished since
                       // loadState(), and its hardware id must then stay.
                       if (!s.AppToken.empty()) return base::Ok();
                       RETURN_IF_ERROR(s.RotateHwid());
                       return base::Ok();
                     }));
  }
  return api::SignupAnon(loginClient(st), ctx);
}

base::Result<api::SupportCode> Account::SupportCode(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(SignedIn s, signedIn());
  return api::GetSupportCode(s.Client, ctx, s.State.AppToken, s.Device.Hwid);
}

api::Decoded<api::SupportChat> Account::SupportMessages(const base::Context& ctx,
                                                        std::string_view after) const {
  auto s = signedIn();
  if (!s) return refused<api::SupportChat>(s.error());
  return api::SupportMessages(s->Client, ctx, s->State.AppToken, s->Device.Hwid, after);
}

api::Decoded<api::SupportChat> Account::SendSupportMessage(const base::Context& ctx,
                                                           std::string_view text,
                                                           std::string_view clientMsgID) const {
  auto s = signedIn();
  if (!s) return refused<api::SupportChat>(s.error());
  return api::SendSupportMessage(s->Client, ctx, s->State.AppToken, s->Device.Hwid, text,
                                 clientMsgID);
}

}  // namespace jux::account
