/*
 * Decides whether the running version may or must be updated, and acts on that: one notice per
 * version, a gate in front of connecting, and the start of a download. The decision comes from the
 * policy saved in the state, compared with the running version and, for optional updates, with a
 * rollout share based on the hardware id. UpdateGate is the one place that may refresh a stale
 * policy first, in a background task with a limited wait. FetchAccount, apart from this, stores
 * the account's email.
 */
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/version/version.h"
#include "lib/base/log.h"

namespace jux::account {

namespace {

constexpr std::string_view kPlatform = "windows";
// A policy older than this is not enough to refuse a connection without asking the site again.
constexpr base::Duration kPolicyFresh = std::chrono::minutes(15);
constexpr base::Duration kGateWait = std::chrono::seconds(8);

// 32-bit FNV-1a.
uint32_t fnv1a(std::string_view data) {
  uint32_t h = 2166136261u;
  // The unsigned type matters: a signed char of 0x80 or above would be sign-extended and change
  // the upper bits of the hash. The multiplication wraps modulo 2^32, as the algorithm requires.
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Runs refresh in a task of its own and waits for it at most kGateWait:
// the refresh may wait much longer on the lists.
base::Status refreshWithin(const base::Context& ctx, const RefreshFunc& refresh) {
  // Held by shared_ptr because the task may finish after the caller has stopped waiting and
  // returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status result = base::Ok();
  };
  auto shared = std::make_shared<Shared>();
  auto [limited, cancel] = base::WithTimeout(ctx, kGateWait, clock());
  base::ScopedCancel guard(cancel);
  // Takes the mutex before notifying; otherwise the wake-up could fall between the waiter's check
  // and its sleep and be lost.
  uint64_t id = limited.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  // Captures copies, since the caller's refresh may be gone by the time the task uses it.
  goBackground([shared, refresh, limited] {
    auto [rctx, done] = untilStopped(limited);
    base::Status s = refresh(rctx);
    done();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->result = s;
    shared->cv.notify_all();
  });
  std::optional<base::Status> result;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->done || limited.Err(); });
    // A result that has arrived wins even if the limit passed at the same moment.
    if (shared->done) result = shared->result;
  }
  limited.RemoveOnDone(id);  // outside the lock: it waits for a hook that takes it
  if (result) return *result;
  return base::Fail(limited.Err());
}

}  // namespace

// Places the device in one of 100 buckets by hashing its id with the version. A Rollout of 10
// admits buckets 0 to 9, so raising it only adds devices, and a new version shuffles them. Values
// outside 1 to 99, including 0, admit everyone.
bool inRollout(std::string_view hwid, const state::VersionInfo& v) {
  if (v.Rollout < 1 || v.Rollout > 99) return true;
  return fnv1a(std::string(hwid) + "|" + v.Latest) % 100 < uint32_t(v.Rollout);
}

// Returns nothing when the platform has no entry or there is nothing to offer. Running 1.0.0 with
// Min 1.1.0 and Latest 1.2.0 is both required and available, since a required update ignores the
// rollout. With an empty Latest an update can be required without being available.
std::optional<apiserver::Update> updateFor(
    std::string_view running, std::string_view platform, std::string_view hwid,
    const std::map<std::string, state::VersionInfo>& versions) {
  auto it = versions.find(std::string(platform));
  if (it == versions.end()) return std::nullopt;
  const state::VersionInfo& v = it->second;
  apiserver::Update u;
  u.Platform = platform;
  u.Current = running;
  u.Latest = v.Latest;
  u.Min = v.Min;
  u.URL = v.URL;
  u.Note = v.Note;
  u.Required = !v.Min.empty() && version::Less(running, v.Min);
  u.Available =
      !v.Latest.empty() && version::Less(running, v.Latest) && (u.Required || inRollout(hwid, v));
  if (!u.Required && !u.Available) return std::nullopt;
  // A download inside the app needs the file, its hash and its signature; otherwise just the link
  // remains.
  u.InApp = !v.Latest.empty() && !v.File.empty() && !v.SHA256.empty() && !v.Sig.empty();
  return u;
}

std::optional<apiserver::Update> UpdateStatus(std::string_view running) {
  auto st = state::Load();
  if (!st) return std::nullopt;
  return UpdateStatus(running, *st);
}

std::optional<apiserver::Update> UpdateStatus(std::string_view running, const state::State& st) {
  return updateFor(running, kPlatform, st.Hwid, st.Policy.Versions);
}

// Applies the same rules as updateFor, except that a minimum without a newer Latest gives no
// build. The flag also depends on Ready(), so a filled-in build may come back with false.
std::pair<selfupdate::Build, bool> UpdateBuild(std::string_view running) {
  auto st = state::Load();
  if (!st) return {{}, false};
  auto it = st->Policy.Versions.find(std::string(kPlatform));
  if (it == st->Policy.Versions.end()) return {{}, false};
  const state::VersionInfo& v = it->second;
  if (v.Latest.empty() || !version::Less(running, v.Latest)) return {{}, false};
  bool required = !v.Min.empty() && version::Less(running, v.Min);
  if (!inRollout(st->Hwid, v) && !required) return {{}, false};
  selfupdate::Build b{std::string(kPlatform), v.Latest, v.File, v.SHA256, v.Sig};
  return {b, b.Ready()};
}

std::vector<state::NoticeItem> CheckUpdate(std::string_view running) {
  auto view = UpdateStatus(running);
  if (!view || view->Latest.empty()) return {};
  bool fresh = false;
  auto saved = state::Update([&](state::State& st) -> base::Status {
    // The error stops the update, so a version already announced produces no second notice.
    if (st.UpdateNotified == view->Latest) return base::Fail(base::Error::New("already told"));
    st.UpdateNotified = view->Latest;
    fresh = true;
    return base::Ok();
  });
  // The version is marked before the notice is made. If the mark cannot be saved, nothing is
  // announced and the next check tries again.
  if (!saved || !fresh) return {};
  std::string title, text, level;
  if (view->Required) {
    title = "Обновите JUX до " + view->Latest;
    text = "Версия " + std::string(running) +
           " больше не поддерживается. Без обновления подключение может не работать.";
    level = "security";
  } else {
    title = "Доступна новая версия JUX " + view->Latest;
    text = "Сейчас у вас " + std::string(running) + ".";
  }
  if (!view->Note.empty()) text += " " + view->Note;
  std::string link =
      view->URL.empty() ? "https://" + std::string(JUX_SITE_PRIMARY_DOMAIN) : view->URL;
  return {AddEventURL("update", title, text, level, link)};
}

// Refuses with 426 only when the version is below the minimum according to a policy at most
// kPolicyFresh old, or one just refreshed. Unreadable state, no refresh function or a failed
// refresh let the connection through, so an unreachable site does not lock the user out.
base::Status UpdateGate(const base::Context& ctx, std::string_view running,
                        const RefreshFunc& refresh) {
  auto view = UpdateStatus(running);
  if (!view || !view->Required) return base::Ok();
  auto st = state::Load();
  if (!st) return base::Ok();
  if (clock().Now() - st->Policy.At > kPolicyFresh) {
    if (!refresh) return base::Ok();
    if (auto s = refreshWithin(ctx, refresh); !s) {
      base::Logf("версия {} ниже минимальной {}, но сайт не ответил ({}) — подключаю", running,
                 view->Min, s.error());
      return base::Ok();
    }
    // The refresh may have lowered or removed the minimum, so the decision is made again from the
    // saved state.
    view = UpdateStatus(running);
    if (!view || !view->Required) return base::Ok();
  }
  base::Logf("версия {} ниже минимальной {} — подключение только после обновления", running,
             view->Min);
  return base::Fail(apiserver::MakeError(
      426, "update_required",
      base::Error::New("Эта версия JUX больше не поддерживается — обновите до " +
                       (view->Latest.empty() ? view->Min : view->Latest))));
}

// Attaches download progress only when it belongs to the version on offer. Progress for another
// version is dropped once no update is available, and otherwise left in place but not shown.
std::optional<apiserver::Update> WithDownload(std::optional<apiserver::Update> view) {
  auto progress = selfupdate::Status();
  if (!progress) return view;
  if (view && view->Latest == progress->Version) {
    if (auto j = base::ToJSON(*progress)) view->Download = std::move(*j);
    return view;
  }
  if (!view || !view->Available) selfupdate::Reset();
  return view;
}

base::Status StartUpdateDownload(const api::Client& c, std::string_view running,
                                 std::string_view folder) {
  // Decided again from the saved state, so a build withdrawn from the policy since the view was
  // shown is not started.
  auto [build, ready] = UpdateBuild(running);
  if (!ready) {
    return base::Fail(apiserver::MakeError(
        409, "no_build",
        base::Error::New(
            "Сборка для обновления из приложения ещё не выложена — скачайте её на сайте")));
  }
  return selfupdate::Start(c.BaseURL, c.HTTP, c.UserAgent, folder, build.Platform, build.Version,
                           build.File, build.SHA256, build.Sig);
}

base::Status FetchAccount(const base::Context& ctx, const api::Client& c, std::string_view token,
                          std::string_view hwid) {
  ASSIGN_OR_RETURN(std::string email, api::AccountEmail(c, ctx, token, hwid));
  // Loaded after the site has answered, so the comparison uses the state as it is now and not as
  // it was before the wait.
  ASSIGN_OR_RETURN(state::State st, state::Load());
  // AccountFetched is checked too: an account with an empty email matches the default, yet the
  // flag still has to be saved once.
  if (st.Email == email && st.AccountFetched) return base::Ok();
  RETURN_IF_ERROR(state::Update([&](state::State& s) {
    s.Email = email;
    s.AccountFetched = true;
    return base::Ok();
  }));
  return base::Ok();
}

}  // namespace jux::account
