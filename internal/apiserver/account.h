// The account's routes: settings, the ways of signing in, imported
// configurations, sign-out and deletion. The account object does the work;
// these routes read the request, call it within a limit and answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/api/account.h"
#include "internal/apiserver/records.h"
#include "internal/apiserver/server.h"
#include "internal/core/profile.h"

namespace jux::apiserver {

// The account's side of the sign-in and settings routes.
class Account {
 public:
  virtual ~Account() = default;
  virtual base::Result<core::Profile> Import(std::string_view name, std::string_view text) = 0;
  virtual base::Result<LoginResult> Login(const base::Context& ctx, const LoginRequest& req) = 0;
  // The name of the removed configuration.
  virtual base::Result<std::string> RemoveImport(std::string_view name) = 0;
  // The seconds until another code may be asked for, also beside a failure.
  virtual api::Decoded<int64_t> RequestCode(const base::Context& ctx, std::string_view email) = 0;
  virtual base::Result<apiserver::Settings> Settings() = 0;
  virtual base::Result<apiserver::Settings> UpdateSettings(const SettingsUpdate& up) = 0;
  virtual base::Result<LoginResult> VerifyCode(const base::Context& ctx, std::string_view email,
                                               std::string_view code) = 0;
};

class Logouter {
 public:
  virtual ~Logouter() = default;
  virtual base::Status Logout(const base::Context& ctx) = 0;
};

class AccountDeleter {
 public:
  virtual ~AccountDeleter() = default;
  virtual base::Status DeleteAccount(const base::Context& ctx) = 0;
};

// The service's disconnect, run before sign-out and deletion.
using DisconnectFunc = std::function<base::Status(const base::Context&)>;
// Empties the service's cached profile list; may be empty.
using DropFunc = std::function<void()>;

inline constexpr base::Duration kSignInLimit = std::chrono::seconds(30);
inline constexpr base::Duration kLogoutLimit = std::chrono::seconds(30);
inline constexpr base::Duration kDeleteLimit = std::chrono::seconds(40);

// Installs "/api/settings", "/api/login", "/api/login-code/request",
// "/api/login-code/verify" and "/api/profiles/import", each behind the
// guard. a must outlive the router.
void RegisterAccount(netio::ServeMux& mux, TokenFunc token, Account& a);
// "/api/logout", POST only.
void RegisterLogout(netio::ServeMux& mux, TokenFunc token, DisconnectFunc disconnect, Logouter& l,
                    DropFunc drop);
// "/api/account/delete", POST only.
void RegisterDeleteAccount(netio::ServeMux& mux, TokenFunc token, DisconnectFunc disconnect,
                           AccountDeleter& d, DropFunc drop);

netio::Handler HandleSettings(Account& a);
netio::Handler HandleLogin(Account& a);
netio::Handler HandleCodeRequest(Account& a);
netio::Handler HandleCodeVerify(Account& a);
netio::Handler HandleImport(Account& a);

// The sign-in reply: the whole result when signed in, else only
// {"loggedIn": false, "error": errorText}.
base::Json loginBody(bool signedIn, const std::string& device, const std::string& warning,
                     const std::string& errorText);
inline base::Json loginBody(const LoginResult& r) {
  return loginBody(r.LoggedIn, r.Device, r.Warning, r.Error);
}
// A failed sign-in's status: 502 when the site could not be reached, else
// an Error's code, else 401.
int loginErrorCode(const base::Error& err);
// A failed sign-in's text; fallback stands for credentials the site refused.
std::string loginErrorText(const base::Error& err, const std::string& fallback);
// A wait in whole seconds as Russian text: "45 с", "2 мин", "1 ч 5 мин".
std::string waitText(int64_t seconds);

// Fits an object whose methods have the account's shapes (its own results
// may be Result or api::Decoded) to the interfaces above; o must outlive it.
template <class T>
class AccountOf : public Account, public Logouter, public AccountDeleter {
 public:
  explicit AccountOf(T& o) : o_(o) {}
  base::Result<core::Profile> Import(std::string_view name, std::string_view text) override {
    return o_.Import(name, text);
  }
  base::Result<LoginResult> Login(const base::Context& ctx, const LoginRequest& req) override {
    return o_.Login(ctx, req);
  }
  base::Result<std::string> RemoveImport(std::string_view name) override {
    return o_.RemoveImport(name);
  }
  api::Decoded<int64_t> RequestCode(const base::Context& ctx, std::string_view email) override {
    return decoded(o_.RequestCode(ctx, email));
  }
  base::Result<apiserver::Settings> Settings() override { return o_.Settings(); }
  base::Result<apiserver::Settings> UpdateSettings(const SettingsUpdate& up) override {
    return o_.UpdateSettings(up);
  }
  base::Result<LoginResult> VerifyCode(const base::Context& ctx, std::string_view email,
                                       std::string_view code) override {
    return o_.VerifyCode(ctx, email, code);
  }
  base::Status Logout(const base::Context& ctx) override { return o_.Logout(ctx); }
  base::Status DeleteAccount(const base::Context& ctx) override { return o_.DeleteAccount(ctx); }

 protected:
  template <class V>
  static api::Decoded<V> decoded(api::Decoded<V> d) {
    return d;
  }
  template <class V>
  static api::Decoded<V> decoded(base::Result<V> r) {
    if (!r) return {V{}, r.error()};
    return {std::move(*r), base::Error()};
  }
  T& o_;
};

}  // namespace jux::apiserver
