/*
 * Signs a device in by key, password or mailed code, keeps the user's imported configurations and
 * reports the stored subscription. Each way of signing in loads the state, gets a token from the
 * site and hands both to finish, which saves them and then registers the device; until then
 * nothing is stored. Imported configurations are .conf files in one folder under the state
 * directory: Import writes them, RemoveImport deletes them and OwnProfiles reads them back. Both
 * changes call changed() after the file operation has succeeded.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/core/awg_config.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"

namespace jux::account {

namespace fs = std::filesystem;

// The state is taken by reference because Device may fill in a hardware id that was not stored
// yet. The same copy must then go to finish, so that the id the site saw is the one saved. If
// Device fails, the sign-in goes on without an id.
api::Client Account::loginClient(state::State& st) const {
  api::Client c = NewClient(st.BaseURL);
  if (Device) {
    if (auto d = Device(st)) c.LoginHwid = d->Hwid;
  }
  return c;
}

// The token is saved first, and everything later can fail without undoing the sign-in. A failed
// save gives Error; a failure with the device gives a Warning next to LoggedIn.
apiserver::LoginResult Account::finish(const base::Context& ctx, const api::Client& c,
                                       const state::State& st, const std::string& token) const {
  // Starts as a failure, so without a Device hook the registration is skipped and this text
  // becomes the warning.
  base::Result<api::DeviceInfo> device = base::Fail(base::Error::New("устройство: нет сведений"));
  // The site was asked since st was loaded: the change goes onto a fresh load.
  auto saved = state::Update([&](state::State& s) {
    s.AppToken = token;
    s.BaseURL = st.BaseURL;
    // The hardware id the site just saw, when the loaded copy made it.
    if (s.Hwid.empty()) s.Hwid = st.Hwid;
    // The name and type are filled in just where the fresh copy has none, so values stored while
    // the site was being asked are kept.
    if (s.DeviceName.empty()) s.DeviceName = st.DeviceName;
    if (s.DeviceType.empty()) s.DeviceType = st.DeviceType;
    // Runs on the fresh state before it is saved, so whatever Device adds is stored together with
    // the token. Its own failure does not stop the save.
    if (Device) device = Device(s);
    return base::Ok();
  });
  apiserver::LoginResult out;
  if (!saved) {
    out.Error = saved.error().Message();
    return out;
  }
  out.LoggedIn = true;
  out.Device = saved->DeviceName;
  {
    // Saving an empty record removes the notices left from before this sign-in. The lock keeps
    // other holders of it from writing at the same time, and a failure is just logged.
    std::lock_guard lock(noticesLock());
    if (auto s = state::Notices{}.Save(); !s)
      base::Logf("уведомления: не сохранить: {}", s.error());
  }
  AddEvent("login", "Вход в аккаунт",
           "На этом устройстве: " +
               (saved->DeviceName.empty() ? std::string("устройство") : saved->DeviceName),
           "");
  if (!device) {
    out.Warning = device.error().Message();
  } else if (auto r = api::RegisterDevice(c, ctx, token, *device); !r) {
    out.Warning = r.error().Message();
  }
  return out;
}

base::Result<apiserver::LoginResult> Account::Login(const base::Context& ctx,
                                                    const apiserver::LoginRequest& req) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  if (!req.Site.empty()) {
    // A bad address is the caller's mistake and answers 400, before any request is made.
    if (auto s = checkSite(req.Site); !s) return base::Fail(apiserver::MakeError(400, s.error()));
    st.BaseURL = req.Site;  // saved only when the sign-in completes
  }
  api::Client c = loginClient(st);
  // A key takes precedence over the email and password. One made of blanks is empty after trimming
  // and falls through to them.
  std::string key(base::TrimSpace(req.Key));
  base::Result<std::string> token =
      key.empty()
          ? api::Login(
                c, ctx,
                base::Json{{"method", "email"}, {"email", req.Email}, {"password", req.Password}})
          : api::LoginKey(c, ctx, key);
  // Nothing has been saved by this point, so a refused sign-in leaves the earlier token and site
  // in place.
  if (!token) return base::Fail(token.error());
  return finish(ctx, c, st, *token);
}

// First half of signing in by mail. It reads the state and stores nothing, and a state that cannot
// be loaded comes back as 0 with the error.
api::Decoded<int64_t> Account::RequestCode(const base::Context& ctx, std::string_view email) const {
  auto st = loadState();
  if (!st) return {0, st.error()};
  return api::RequestEmailCode(NewClient(st->BaseURL), ctx, email);
}

// Second half: loads the state afresh and asks the stored site, then ends in finish just as Login
// does.
base::Result<apiserver::LoginResult> Account::VerifyCode(const base::Context& ctx,
                                                         std::string_view email,
                                                         std::string_view code) const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  api::Client c = loginClient(st);
  ASSIGN_OR_RETURN(std::string token, api::VerifyEmailCode(c, ctx, email, code));
  return finish(ctx, c, st, token);
}

// ---- imported configurations ----

std::string ProfilesDir() {
  // An empty string stands for a state directory that cannot be found, and the callers test for
  // it.
  auto dir = state::Dir();
  if (!dir) return "";
  return (fs::path(*dir) / "profiles.d").string();
}

// Keeps the name within one path component: "a/b" becomes "a_b". Import and RemoveImport both use
// it, so the same typed name leads to the same file.
std::string safeName(std::string_view name) {
  std::string out = std::string(base::TrimSpace(name));
  for (char& c : out)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  return out;
}

base::Result<core::Profile> Account::Import(std::string_view name, std::string_view text) const {
  std::string safe = safeName(name);
  // Parsing comes first, so text that is no valid configuration leaves neither a folder nor a file
  // behind.
  ASSIGN_OR_RETURN(core::Profile p, core::ParseAWGConf(text, safe));
  std::string dir = ProfilesDir();
  if (dir.empty())
    return base::Fail(apiserver::MakeError(500, base::Error::New("нет папки состояния")));
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set on each import, for an existing folder too. Such configurations hold private
  // keys, so other users of the machine must not be able to read them.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(
        apiserver::MakeError(500, base::Errorf("{}: {}", dir, ec ? ec.message() : "chmod")));
  }
  // The file is named after the parsed profile, whose name is cleaned again before it becomes part
  // of a path.
  std::string path = (fs::path(dir) / (safeName(p.Name) + ".conf")).string();
  // The text is stored as it was given. An earlier import with the same name is replaced.
  if (auto s = state::WriteAtomic(path, text); !s)
    return base::Fail(apiserver::MakeError(500, s.error()));
  changed();
  base::Logf("добавлено своё подключение {} ({})", base::Quote(p.Name), p.Transport);
  return p;
}

base::Result<std::string> Account::RemoveImport(std::string_view name) const {
  std::string safe = safeName(name);
  std::string dir = ProfilesDir();
  if (dir.empty()) return base::Fail(base::Error::New("нет папки состояния"));
  std::string path = (fs::path(dir) / (safe + ".conf")).string();
  // Removing a name that does not exist is an error, and changed() is then not called.
  if (::unlink(path.c_str()) != 0) return base::Fail(base::FromErrno(errno, "remove " + path));
  changed();
  return safe;
}

// A file that cannot be read or parsed is skipped, so one bad configuration does not hide the
// others.
std::vector<core::Profile> OwnProfiles() {
  std::vector<core::Profile> out;
  std::string dir = ProfilesDir();
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error code overloads keep a missing folder from throwing; the list is then just empty.
  // After a failed step ec ends the loop.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    entries.push_back(*it);
  // A directory is listed in no fixed order, so sorting by file name keeps the servers in the same
  // order from one call to the next.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::string file = e.path().filename().string();
    if (e.is_directory(ec) || !file.ends_with(".conf")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    // The five characters cut off are ".conf": "home.conf" is parsed under the name "home".
    auto p = core::ParseAWGConf(text.str(), file.substr(0, file.size() - 5));
    if (!p) {
      base::Logf("профиль {}: {}", file, p.error());
      continue;
    }
    p->Own = true;
    out.push_back(std::move(*p));
  }
  return out;
}

// No stored subscription gives no value at all, which the caller can tell from one with empty
// fields.
std::optional<apiserver::Subscription> SubscriptionStatus() {
  auto sub = state::LoadSubscription();
  if (!sub) return std::nullopt;
  apiserver::Subscription s;
  s.Title = sub->Title;
  s.Announce = sub->Announce;
  s.Name = sub->Name;
  s.ID = sub->ID;
  s.Avatar = sub->Avatar;
  s.AvatarEmoji = sub->AvatarEmoji;
  s.Used = sub->Used;
  s.Total = sub->Total;
  // A zero time means unknown and leaves the text empty, so it is not shown as a real date.
  if (!base::IsZero(sub->At)) s.Updated = base::FormatRFC3339(sub->At);
  if (!base::IsZero(sub->Expire)) s.Expire = base::FormatRFC3339(sub->Expire);
  return s;
}

}  // namespace jux::account
