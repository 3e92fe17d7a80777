/*
 * Takes the account off this device, whether by logout, by account deletion or because the site
 * refused the token; the three paths end in forget(), which clears the sign-in and the data stored
 * with it. Logout carries on whatever the site answers, while DeleteAccount stops when the site
 * reports an error. AdoptToken replaces a token in place, and Reset goes the other way from
 * forget(): it keeps the sign-in and drops the settings.
 */
#include <filesystem>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/base/log.h"

namespace jux::account {

namespace fs = std::filesystem;

namespace {
constexpr base::Duration kLogoutLimit = std::chrono::seconds(5);
}  // namespace

base::Status forget(state::State st) {
  // The change goes onto a fresh load: the site may have been asked since st was read.
  RETURN_IF_ERROR(state::Update([](state::State& s) -> base::Status {
    s.AppToken.clear();
    s.Email.clear();
    s.AccountFetched = false;
    s.LastProfile.clear();
    s.Wanted = false;
    // If no new id can be made, forget() returns the error here and leaves the subscription and
    // notices alone. Past the update, failures are just logged.
    RETURN_IF_ERROR(s.RotateHwid());
    s.DeviceName.clear();
    return base::Ok();
  }));
  if (auto s = state::RemoveSubscription(); !s) base::Logf("выход: подписка: {}", s.error());
  {
    std::lock_guard lock(noticesLock());
    if (auto s = state::Notices{}.Save(); !s) base::Logf("выход: объявления: {}", s.error());
  }
  return base::Ok();
}

base::Status Account::Logout(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  // With no token there is nobody to tell, but forget() still runs, so logging out twice succeeds.
  if (!st.AppToken.empty()) {
    auto [limited, cancel] = base::WithTimeout(ctx, kLogoutLimit, clock());
    base::ScopedCancel guard(cancel);
    if (auto s = api::Logout(NewClient(st.BaseURL), limited, st.AppToken, st.Hwid); !s) {
      base::Logf("выход: сайт не принял: {}", s.error());
    }
  }
  return forget(std::move(st));
}

// Acts on ErrUnauthorized and only while a token is stored, so a later report of the same refusal
// finds none and returns false.
bool SignedOutRemotely(const base::Error& err) {
  if (!base::Is(err, api::ErrUnauthorized)) return false;
  auto st = state::Load();
  if (!st || st->AppToken.empty()) return false;
  base::Logf("сайт не принял токен ({}) — выходим из аккаунта на устройстве", err);
  if (auto s = forget(std::move(*st)); !s) base::Logf("выход: {}", s.error());
  return true;
}

// Writes just the token onto the state as it is now, so other fields changed since st was read
// survive.
void AdoptToken(state::State st, std::string_view token) {
  if (token.empty() || token == st.AppToken) return;
  auto saved = state::Update([&](state::State& s) {
    s.AppToken = token;
    return base::Ok();
  });
  if (saved) {
    base::LogLine("сайт выдал токен этого устройства — сохранён");
  } else {
    base::Logf("токен устройства не сохранён: {}", saved.error());
  }
}

base::Status Account::DeleteAccount(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  if (st.AppToken.empty())
    return base::Fail(apiserver::MakeError(400, base::Error::New("вход не выполнен")));
  auto purge = api::DeleteAccount(NewClient(st.BaseURL), ctx, st.AppToken, st.Hwid);
  // Leaving here keeps the token, without which the deletion could not be requested again.
  if (purge.err) return base::Fail(purge.err);
  base::Logf("аккаунт удалён по просьбе человека (данные сотрутся после {})", purge.value);
  return forget(std::move(st));
}

void removeOwnProfiles() {
  std::string dir = ProfilesDir();
  if (dir.empty()) return;
  std::error_code ec;
  // ec ends the walk, while ignored lets it continue past a file that cannot be removed. Folders
  // stay even when named like a profile.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) || !it->path().filename().string().ends_with(".conf")) continue;
    fs::remove(it->path(), ignored);
  }
}

base::Status Account::Reset(bool own) const {
  RETURN_IF_ERROR(asReset([&]() -> base::Status {
    ASSIGN_OR_RETURN(state::State fresh, state::Update([](state::State& s) {
                       // A field not copied here falls back to its default, so a new one that must
                       // survive a reset needs its own line.
                       state::State kept;
                       kept.AppToken = s.AppToken;
                       kept.Hwid = s.Hwid;
                       kept.DeviceName = s.DeviceName;
                       kept.DeviceType = s.DeviceType;
                       kept.BaseURL = s.BaseURL;
                       kept.Policy = s.Policy;
                       kept.Wanted = s.Wanted;
                       s = std::move(kept);
                       return base::Ok();
                     }));
    // The fresh state has no IPOverrides, so this empties the ones in use.
    ApplyOverrides(fresh);
    if (Split) RETURN_IF_ERROR(Split->SetQuiet(split::Rules{}));
    if (ClearApps) ClearApps();
    if (own) removeOwnProfiles();
    // Comes last so that the kept policy is laid over the defaults and the emptied split rules.
    RETURN_IF_ERROR(resetPolicyLocked());
    return base::Ok();
  }));
  // Reached only when the steps above succeeded; a failed reset notifies nobody.
  changed();
  base::Logf("настройки сброшены к исходным (свои подключения: {})", own ? "удалены" : "оставлены");
  return base::Ok();
}

}  // namespace jux::account
