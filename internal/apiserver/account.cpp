/*
 * Turns HTTP requests on the account routes into calls on the account interfaces, and their
 * results into JSON replies. A handler checks the method or body first, so a malformed request is
 * answered before the account is touched. Calls for signing in, sign-out and deletion run under a
 * deadline derived from the request's own context. Errors become a status through errorCode and
 * its relatives, with a fallback chosen by the route, and a text for the user. Sign-out and
 * deletion share an order that matters: disconnect the tunnel, act on the account, then drop the
 * cached profiles.
 */
#include "internal/apiserver/account.h"

#include "internal/api/api.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/url.h"

namespace jux::apiserver {

namespace {

// A body without "email" leaves Email empty, which HandleCodeRequest answers with 400.
struct codeRequestBody {
  std::string Email;
  template <class F>
  void Fields(F& f) {
    f.Record("codeRequest").Put("email", Email);
  }
};

// Blank values are not refused here; "{}" reaches the account as two empty strings.
struct codeVerifyBody {
  std::string Email;
  std::string Code;
  template <class F>
  void Fields(F& f) {
    f.Record("codeVerify").Put("email", Email).Put("code", Code);
  }
};

// Text must hold more than white space; Name may be missing and is then passed on empty.
struct importBody {
  std::string Name;
  std::string Text;
  template <class F>
  void Fields(F& f) {
    f.Record("importBody").Put("name", Name).Put("text", Text);
  }
};

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The reply of a failed code request; the already-sent case also holds the
// rate-limit error, so it is tested first.
void writeCodeRequestFailure(netio::ResponseWriter& w, const base::Error& err, int64_t seconds) {
  // This reply has no "retryAfter", unlike the others below.
  if (base::Is(err, api::ErrSendFailed)) {
    return WriteJSON(w, 502,
                     Obj{{"error",
                          "Не удалось отправить письмо на этот адрес. Попробуйте позже или войдите "
                          "по QR-коду с устройства, где вы уже вошли"},
                         {"reason", "send_failed"}});
  }
  if (base::Is(err, api::ErrCodeSent)) {
    // A known wait is spelled out, so 30 gives "через 30 с"; zero or less picks the text without a
    // time. The number goes into "retryAfter" either way.
    std::string text = seconds > 0
                           ? "Код уже отправлен. Новый можно запросить через " + waitText(seconds)
                           : "Код уже отправлен. Проверьте почту";
    return WriteJSON(w, 429, Obj{{"error", text}, {"reason", "cooldown"}, {"retryAfter", seconds}});
  }
  if (base::Is(err, api::ErrRateLimited)) {
    std::string text = seconds > 0
                           ? "Слишком много запросов кода. Попробуйте через " + waitText(seconds)
                           : "Слишком много запросов кода. Попробуйте позже";
    return WriteJSON(w, 429,
                     Obj{{"error", text}, {"reason", "rate_limited"}, {"retryAfter", seconds}});
  }
  // Other failures show their own message, with 502 unless the error carries its own code.
  WriteJSON(w, errorCode(err, 502), Obj{{"error", err.Message()}, {"retryAfter", seconds}});
}

}  // namespace

base::Json loginBody(bool signedIn, const std::string& device, const std::string& warning,
                     const std::string& errorText) {
  // The device and the warning are dropped when the sign-in did not hold.
  if (!signedIn) return base::Json{{"loggedIn", false}, {"error", errorText}};
  return jsonOf(LoginResult{true, device, warning, errorText});
}

// The unreachable site is tested first, so it gives 502 whatever errorCode would say. A
// rate-limited sign-in ends as 401, not 429.
int loginErrorCode(const base::Error& err) {
  if (base::Is(err, api::ErrUnavailable)) return 502;
  return errorCode(err, 401);
}

std::string loginErrorText(const base::Error& err, const std::string& fallback) {
  if (base::Is(err, api::ErrUnavailable))
    return "Нет связи с сервером входа. Проверьте интернет и попробуйте снова";
  // The caller's fallback names the credentials its route took: the key and password, or the
  // mailed code.
  if (base::Is(err, api::ErrUnauthorized)) return fallback;
  if (base::Is(err, api::ErrRateLimited))
    return "Слишком много попыток. Подождите минуту и попробуйте снова";
  // Any other error is shown to the user in its own words.
  return err.Message();
}

// Minutes are rounded up, so the user is not told to come back too early.
std::string waitText(int64_t s) {
  if (s < 60) return fmt::format("{} с", s);
  // 61 s gives (61 + 59) / 60 = 2 min; 3599 s gives "60 мин", as the hour form starts at 3600.
  if (s < 3600) return fmt::format("{} мин", (s + 59) / 60);
  int64_t h = s / 3600, m = (s % 3600 + 59) / 60;
  // Rounding up can fill the hour: 7141 s is 1 h and 3541 s, which rounds to 60 min and so becomes
  // "2 ч".
  if (m == 60) {
    h++;
    m = 0;
  }
  if (m != 0) return fmt::format("{} ч {} мин", h, m);
  return fmt::format("{} ч", h);
}

// POST updates; any other method reads and ignores the body.
netio::Handler HandleSettings(Account& a) {
  return [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    base::Result<Settings> s;
    if (r.method == "POST") {
      SettingsUpdate up;
      if (!decodeBody(r, up)) return writeError(w, 400, "некорректный запрос");
      s = a.UpdateSettings(up);
    } else {
      s = a.Settings();
    }
    if (!s) return writeError(w, errorCode(s.error(), 500), s.error().Message());
    WriteJSON(w, 200, *s);
  };
}

// The credentials go to the account as received, untrimmed. The log gets the error alone, not the
// request.
netio::Handler HandleLogin(Account& a) {
  return [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    LoginRequest req;
    if (!decodeBody(r, req)) return writeError(w, 400, "некорректный запрос");
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kSignInLimit);
    // Cancels the context on each way out of the handler, after the account's call has returned.
    base::ScopedCancel guard(cancel);
    auto res = a.Login(ctx, req);
    if (!res) {
      base::Logf("вход по ключу: {}", res.error().Message());
      return writeError(w, loginErrorCode(res.error()),
                        loginErrorText(res.error(), "Неверный ключ доступа или пароль"));
    }
    // A result with LoggedIn false is still a 200; the body tells the client that the sign-in did
    // not hold.
    WriteJSON(w, 200, loginBody(*res));
  };
}

netio::Handler HandleCodeRequest(Account& a) {
  return [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    codeRequestBody body;
    // An unreadable body and a blank address get the same reply.
    if (!decodeBody(r, body) || base::TrimSpace(body.Email).empty())
      return writeError(w, 400, "укажите адрес почты");
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kSignInLimit);
    base::ScopedCancel guard(cancel);
    auto res = a.RequestCode(ctx, trimmed(body.Email));
    // The result holds an error and a wait side by side, so a failure can still say how long to
    // wait.
    if (res.err) {
      base::Logf("вход, запрос кода: {}", res.err.Message());
      return writeCodeRequestFailure(w, res.err, res.value);
    }
    WriteJSON(w, 200, Obj{{"sent", true}, {"retryAfter", res.value}});
  };
}

netio::Handler HandleCodeVerify(Account& a) {
  return [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    codeVerifyBody body;
    if (!decodeBody(r, body)) return writeError(w, 400, "некорректный запрос");
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kSignInLimit);
    base::ScopedCancel guard(cancel);
    // Both values are trimmed, so a code pasted with spaces still matches.
    auto res = a.VerifyCode(ctx, trimmed(body.Email), trimmed(body.Code));
    if (!res) {
      base::Logf("вход, проверка кода: {}", res.error().Message());
      return writeError(
          w, loginErrorCode(res.error()),
          loginErrorText(res.error(),
                         "Неверный или устаревший код. Проверьте письмо или запросите новый"));
    }
    WriteJSON(w, 200, loginBody(*res));
  };
}

netio::Handler HandleImport(Account& a) {
  return [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.method == "POST") {
      importBody body;
      // White space is trimmed only for this test; the account gets the name and the text as sent.
      if (!decodeBody(r, body) || base::TrimSpace(body.Text).empty())
        return writeError(w, 400, "нужен текст конфига");
      auto p = a.Import(body.Name, body.Text);
      if (!p) return writeError(w, errorCode(p.error(), 400), p.error().Message());
      // The name in the reply is the one the profile got, which may differ from the one asked for.
      return WriteJSON(
          w, 200, Obj{{"name", p->Name}, {"transport", p->Transport}, {"masked", p->Masked()}});
    }
    if (r.method == "DELETE") {
      // The name is read from the query string, percent-decoded, and handed on with its spaces.
      std::string name = base::ParseQuery(r.raw_query).Get("name");
      if (base::TrimSpace(name).empty()) return writeError(w, 400, "нужно имя");
      auto removed = a.RemoveImport(name);
      // Whatever went wrong, the user's words are the same.
      if (!removed) return writeError(w, errorCode(removed.error(), 404), "нет такого подключения");
      // Answers with the name the account reports as removed, not the one requested.
      return WriteJSON(w, 200, Obj{{"removed", *removed}});
    }
    writeError(w, 405, "POST или DELETE");
  };
}

// Each route gets its own copy of token, while all the handlers share one account by reference.
void RegisterAccount(netio::ServeMux& mux, TokenFunc token, Account& a) {
  mux.Handle("/api/settings", Guard(token, HandleSettings(a)));
  mux.Handle("/api/login", Guard(token, HandleLogin(a)));
  mux.Handle("/api/login-code/request", Guard(token, HandleCodeRequest(a)));
  mux.Handle("/api/login-code/verify", Guard(token, HandleCodeVerify(a)));
  mux.Handle("/api/profiles/import", Guard(token, HandleImport(a)));
}

void RegisterLogout(netio::ServeMux& mux, TokenFunc token, DisconnectFunc disconnect, Logouter& l,
                    DropFunc drop) {
  auto h = [disconnect = std::move(disconnect), &l, drop = std::move(drop)](
               netio::ResponseWriter& w, const netio::ServerRequest& r) {
    // One limit for both calls.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kLogoutLimit);
    base::ScopedCancel guard(cancel);
    // The tunnel goes down first. If that fails the handler stops, and the user stays signed in
    // with the profiles still cached.
    if (auto s = disconnect(ctx); !s) {
      base::Logf("выход: отключение: {}", s.error().Message());
      return writeError(w, 500, "Не удалось отключить туннель: " + s.error().Message());
    }
    if (auto s = l.Logout(ctx); !s)
      return writeError(w, errorCode(s.error(), 500), s.error().Message());
    // Reached only after a successful sign-out; drop may be empty.
    if (drop) drop();
    base::LogLine("выход из аккаунта");
    WriteJSON(w, 200, Obj{{"loggedIn", false}});
  };
  mux.Handle("/api/logout", Guard(std::move(token), postOnly(std::move(h))));
}

// The same order as sign-out, under the longer kDeleteLimit. A failed deletion is logged, and its
// status and text come from siteErrorCode and siteMessage.
void RegisterDeleteAccount(netio::ServeMux& mux, TokenFunc token, DisconnectFunc disconnect,
                           AccountDeleter& d, DropFunc drop) {
  auto h = [disconnect = std::move(disconnect), &d, drop = std::move(drop)](
               netio::ResponseWriter& w, const netio::ServerRequest& r) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kDeleteLimit);
    base::ScopedCancel guard(cancel);
    if (auto s = disconnect(ctx); !s)
      return writeError(w, 500, "Не удалось отключить туннель: " + s.error().Message());
    if (auto s = d.DeleteAccount(ctx); !s) {
      base::Logf("удаление аккаунта: {}", s.error().Message());
      return writeError(w, siteErrorCode(s.error()), siteMessage(s.error()));
    }
    if (drop) drop();
    WriteJSON(w, 200, Obj{{"deleted", true}});
  };
  mux.Handle("/api/account/delete", Guard(std::move(token), postOnly(std::move(h))));
}

}  // namespace jux::apiserver
