// The site's sign-in, device and account calls: sign-in by access key,
// e-mail and password, e-mail code or a code another device approves;
// anonymous sign-up; devices; the free plan and trial; the referral link;
// one-time links into the account pages; sign-out and account deletion.
// Each is a thin wrapper over Client::Do that fixes the method, the path,
// the body and the answer record. "token" is the account token (sent as
// "x-app-token"), "hwid" the device's hardware id (sent as "x-hwid").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::api {

// What a call decoded, kept beside its error for callers that read both
// (a cooldown's wait, a record the site filled in with a refusal).
template <typename T>
struct Decoded {
  T value{};
  base::Error err;  // nil on success
  explicit operator bool() const { return !err; }
};

// The value, or the error when there is one; a Result passes unchanged, so
// that adapters take either shape.
template <typename T>
base::Result<T> ResultOf(Decoded<T> d) {
  if (d.err) return base::Fail(d.err);
  return std::move(d.value);
}
template <typename T>
base::Result<T> ResultOf(base::Result<T> r) {
  return r;
}

struct DeviceInfo {
  std::string Hwid;
  std::string DeviceName;
  std::string DeviceType;
  template <class F>
  void Fields(F& f) {
    f.Record("DeviceInfo")
        .Put("hwid", Hwid)
        .Put("deviceName", DeviceName)
        .Put("deviceType", DeviceType);
  }
};

struct DeviceLogin {
  std::string Code;
  std::string URL;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds between polls
  template <class F>
  void Fields(F& f) {
    f.Record("DeviceLogin")
        .Put("code", Code)
        .Put("url", URL)
        .Put("expires_in", ExpiresIn)
        .Put("interval", Interval);
  }
};

struct DeviceLoginInfo {
  std::string DeviceName;
  std::string DeviceType;
  std::string Country;
  std::string CreatedAt;
  template <class F>
  void Fields(F& f) {
    f.Record("DeviceLoginInfo")
        .Put("device_name", DeviceName)
        .Put("device_type", DeviceType)
        .Opt("country", Country)
        .Opt("created_at", CreatedAt);
  }
};

struct AccountDevice {
  std::string Hwid;
  std::string Name;
  std::string Type;
  std::string LastSeen;
  bool Current = false;
  template <class F>
  void Fields(F& f) {
    f.Record("AccountDevice")
        .Put("hwid", Hwid)
        .Put("name", Name)
        .Put("type", Type)
        .Opt("last_seen", LastSeen)
        .Opt("current", Current);
  }
};

struct DeviceList {
  std::vector<AccountDevice> Devices;
  int64_t Limit = 0;
};

struct FreePlan {
  bool Available = false;
  bool Active = false;
  int64_t LimitBytes = 0;
  int64_t UsedBytes = 0;
  std::string ResetsAt;
  std::string Reason;
  bool TrialAvailable = false;
  int64_t TrialDays = 0;
  bool TrialActive = false;
  std::string TrialUntil;
  template <class F>
  void Fields(F& f) {
    f.Record("FreePlan")
        .Put("available", Available)
        .Put("active", Active)
        .Put("limit_bytes", LimitBytes)
        .Put("used_bytes", UsedBytes)
        .Opt("resets_at", ResetsAt)
        .Opt("reason", Reason)
        .Opt("trial_available", TrialAvailable)
        .Opt("trial_days", TrialDays)
        .Opt("trial_active", TrialActive)
        .Opt("trial_until", TrialUntil);
  }
};

struct Referral {
  std::string URL;
  std::string Code;
  int64_t Invited = 0;
  int64_t Activated = 0;
  std::string Reward;
  std::string Terms;
  template <class F>
  void Fields(F& f) {
    f.Record("Referral")
        .Put("url", URL)
        .Put("code", Code)
        .Put("invited", Invited)
        .Put("activated", Activated)
        .Opt("reward", Reward)
        .Opt("terms", Terms);
  }
};

struct Server {
  std::string ID;
  std::string Name;
  std::string CountryCode;
  template <class F>
  void Fields(F& f) {
    f.Record("Server").Put("id", ID).Put("name", Name).Put("country_code", CountryCode);
  }
};

// Account pages a link may lead to: page name -> path.
extern const std::map<std::string, std::string, std::less<>> CabinetPages;

// ---- local operations ----

// The access key in canonical form: lower case, the runs of letters joined
// by single spaces; everything else separates words. Words are not counted.
std::string NormalizeKey(std::string_view key);
// A device sign-in code from a typed code or a link carrying "c=": letters
// and digits in capitals, an 8-character code split "XXXX-XXXX".
std::string DeviceLoginCode(std::string_view text);
// Whether address is an https link, without user information, to the
// client's site or one of its subdomains.
bool OwnSiteURL(const Client& c, std::string_view address);
// The address to open when the site gives no one-time link for path.
std::string CabinetFallback(const Client& c, std::string_view path);

// ---- sign-in: these send the client's LoginHwid ----

base::Result<std::string> LoginKey(const Client& c, const base::Context& ctx,
                                   std::string_view words);
base::Result<std::string> LoginEmail(const Client& c, const base::Context& ctx,
                                     std::string_view email, std::string_view password);
// Any sign-in body; LoginHwid is added as "hwid" when set.
base::Result<std::string> Login(const Client& c, const base::Context& ctx, base::Json body);
// Seconds to wait before another code may be asked, in every case. A code
// still valid gives ErrCodeSent (also ErrRateLimited); a failed send ErrSendFailed.
Decoded<int64_t> RequestEmailCode(const Client& c, const base::Context& ctx,
                                  std::string_view email);
base::Result<std::string> VerifyEmailCode(const Client& c, const base::Context& ctx,
                                          std::string_view email, std::string_view code);
// A new anonymous account's access key: 12 words joined by single spaces.
base::Result<std::string> SignupAnon(const Client& c, const base::Context& ctx);

// ---- devices ----

// The token travels in the body; the device's own hwid in "x-hwid".
base::Status RegisterDevice(const Client& c, const base::Context& ctx, std::string_view token,
                            const DeviceInfo& info);
base::Result<DeviceLogin> StartDeviceLogin(const Client& c, const base::Context& ctx,
                                           const DeviceInfo& info);
// ErrLoginPending until another device approves, ErrLoginExpired after.
base::Result<std::string> PollDeviceLogin(const Client& c, const base::Context& ctx,
                                          std::string_view code);
base::Status ApproveDeviceLogin(const Client& c, const base::Context& ctx, std::string_view token,
                                std::string_view hwid, std::string_view code);
Decoded<DeviceLoginInfo> GetDeviceLoginInfo(const Client& c, const base::Context& ctx,
                                            std::string_view token, std::string_view hwid,
                                            std::string_view code);
base::Result<DeviceList> Devices(const Client& c, const base::Context& ctx, std::string_view token,
                                 std::string_view hwid);
base::Status RemoveDevice(const Client& c, const base::Context& ctx, std::string_view token,
                          std::string_view hwid, std::string_view device);

// ---- account ----

Decoded<FreePlan> Free(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid);
// Sites that refuse the POST (405, or unavailable) are asked once more by GET.
Decoded<FreePlan> ActivateFree(const Client& c, const base::Context& ctx, std::string_view token,
                               std::string_view hwid);
Decoded<FreePlan> StartTrial(const Client& c, const base::Context& ctx, std::string_view token,
                             std::string_view hwid);
base::Status FreeNudge(const Client& c, const base::Context& ctx, std::string_view token,
                       std::string_view hwid, std::string_view stage, std::string_view action);
base::Result<Referral> GetReferral(const Client& c, const base::Context& ctx,
                                   std::string_view token, std::string_view hwid);
// A one-time link to the account page at path; only links to the site itself.
base::Result<std::string> CabinetLink(const Client& c, const base::Context& ctx,
                                      std::string_view token, std::string_view hwid,
                                      std::string_view path);
base::Status Logout(const Client& c, const base::Context& ctx, std::string_view token,
                    std::string_view hwid);
// The date after which the account's data are purged.
Decoded<std::string> DeleteAccount(const Client& c, const base::Context& ctx,
                                   std::string_view token, std::string_view hwid);
// "" when the account has no e-mail address.
base::Result<std::string> AccountEmail(const Client& c, const base::Context& ctx,
                                       std::string_view token, std::string_view hwid);
base::Result<std::vector<Server>> Servers(const Client& c, const base::Context& ctx,
                                          std::string_view token);

}  // namespace jux::api
