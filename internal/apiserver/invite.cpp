/*
 * Turns requests to the local API into calls on an Inviter, and what it returns into JSON replies.
 * RegisterInvite ties each path to a handler; the handler checks what input it takes, derives a
 * time-limited context from the request, makes one Inviter call and writes either the result or a
 * mapped error. Input is checked before the call, so a malformed request never gets as far as the
 * account. The handlers keep no state of their own between requests, and share just the Inviter
 * reference bound at registration.
 */
#include "internal/apiserver/invite.h"

#include "internal/api/api.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/url.h"

namespace jux::apiserver {

namespace {

// Read by readCode and deviceInfo. A body without the key leaves Code empty, which both treat as
// no code.
struct codeBody {
  std::string Code;
  template <class F>
  void Fields(F& f) {
    f.Record("codeBody").Put("code", Code);
  }
};

struct hwidBody {
  std::string Hwid;
  template <class F>
  void Fields(F& f) {
    f.Record("hwidBody").Put("hwid", Hwid);
  }
};

struct nudgeBody {
  std::string Stage;
  std::string Action;
  template <class F>
  void Fields(F& f) {
    f.Record("nudgeBody").Put("stage", Stage).Put("action", Action);
  }
};

// The free plan as the user interface reads it: every key, always.
struct freePlanReply {
  api::FreePlan p;
  template <class F>
  void Fields(F& f) {
    f.Record("freePlanReply")
        .Put("available", p.Available)
        .Put("active", p.Active)
        .Put("limitBytes", p.LimitBytes)
        .Put("usedBytes", p.UsedBytes)
        .Put("resetsAt", p.ResetsAt)
        .Put("reason", p.Reason)
        .Put("trialAvailable", p.TrialAvailable)
        .Put("trialDays", p.TrialDays)
        .Put("trialActive", p.TrialActive)
        .Put("trialUntil", p.TrialUntil);
  }
};

// A text that cannot be encoded becomes JSON null, so the reply keeps its "qr" key and the link
// beside it still reaches the user.
base::Json qrJSON(std::string_view text) {
  auto m = qrOf(text);
  return m ? jsonOf(*m) : base::Json(nullptr);
}

// 1 to 16 small Latin letters.
bool nudgeWord(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  // Compares byte by byte, so digits, capitals, underscores and non-ASCII letters all fail:
  // "trial_end" is refused at its underscore.
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// The call's own limit on the request's context: a client that leaves
// cancels the call to the site.
struct limited {
  // The timeout context is a child of the request's, so whichever ends first stops the call.
  // Handlers keep this object as a named local, because guard holds the cancel function and must
  // live until the Inviter call has returned.
  limited(const netio::ServerRequest& r, base::Duration d) {
    auto [c, cancel] = base::WithTimeout(r.ctx, d);
    ctx = c;
    guard.emplace(cancel);
  }
  base::Context ctx;
  // Optional because the cancel function exists only once the constructor body runs. Declared
  // after ctx, so it is destroyed before it.
  std::optional<base::ScopedCancel> guard;
};

using Route = std::function<void(Inviter&, netio::ResponseWriter&, const netio::ServerRequest&)>;

// Shared ending of the three free-plan routes; the Inviter call is already over when it runs. A
// null failLog or doneLog leaves that outcome out of the log, as plain reading of the plan does
// with both.
void freePlan(netio::ResponseWriter& w, base::Result<api::FreePlan> p, const char* failLog,
              const char* doneLog) {
  if (!p) {
    if (failLog) base::Logf("{}: {}", failLog, p.error().Message());
    return writeSiteFailure(w, p.error());
  }
  if (doneLog) base::LogLine(doneLog);
  WriteJSON(w, 200, freePlanReply{*p});
}

void signupAnon(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  limited l(r, kSiteLimit);
  auto words = i.SignupAnon(l.ctx);
  if (!words) {
    const base::Error& err = words.error();
    base::Logf("анонимная регистрация: {}", err.Message());
    // Answers with the sign-in error mapping, not writeSiteFailure, so the same error can get
    // another status here: a rate limit is 401 on this route but 429 on the device poll.
    return writeError(w, loginErrorCode(err), loginErrorText(err, err.Message()));
  }
  // The words are the account's access key, so the log says that a key was issued and leaves the
  // words out.
  base::LogLine("анонимная регистрация: ключ выдан");
  WriteJSON(w, 200, Obj{{"words", *words}});
}

void nudge(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  nudgeBody body;
  // Decodes at most the first 1,024 bytes. A longer body is cut there, so JSON that closes later
  // is incomplete and gets 400.
  bool ok = !r.body_error &&
            base::DecodeFirstJSON(std::string_view(r.body).substr(0, kNudgeBodyBytes), body);
  if (!ok || !nudgeWord(body.Stage) || !nudgeWord(body.Action))
    return writeError(w, 400, "bad request");
  limited l(r, kSiteLimit);
  // The site's answer changes nothing for the user.
  (void)i.FreeNudge(l.ctx, body.Stage, body.Action);
  WriteJSON(w, 200, Obj{{"ok", true}});
}

void devices(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  limited l(r, kSiteLimit);
  auto list = i.Devices(l.ctx);
  if (!list) {
    base::Logf("устройства: {}", list.error().Message());
    return writeSiteFailure(w, list.error());
  }
  base::Json devs = jsonOf(list->Devices);
  // The reply promises a list: if the conversion gives anything but an array, the client still
  // receives [].
  if (!devs.is_array()) devs = base::Json::array();
  WriteJSON(w, 200, Obj{{"devices", std::move(devs)}, {"limit", list->Limit}});
}

void removeDevice(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  hwidBody body;
  if (!decodeBody(r, body) || base::TrimSpace(body.Hwid).empty())
    return writeError(w, 400, "нет устройства");
  limited l(r, kSiteLimit);
  // Sends the same trimmed form that was checked above: "  h2\t" goes out as "h2".
  if (auto s = i.RemoveDevice(l.ctx, base::TrimSpace(body.Hwid)); !s) {
    base::Logf("отвязка устройства: {}", s.error().Message());
    return writeSiteFailure(w, s.error());
  }
  WriteJSON(w, 200, Obj{{"ok", true}});
}

void cabinetLink(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  std::string page = base::ParseQuery(r.raw_query).Get("to");
  // A missing "to" and an empty one both mean the tariffs page. Other names pass through
  // unchecked, and an unknown one comes back as the call's failure.
  if (page.empty()) page = "tariffs";
  limited l(r, kShortSiteLimit);
  auto link = i.CabinetLink(l.ctx, page);
  if (!link) return writeSiteFailure(w, link.error());
  WriteJSON(w, 200, Obj{{"url", link->URL}, {"fallback", link->Fallback}});
}

void referral(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  limited l(r, kSiteLimit);
  auto ref = i.Referral(l.ctx);
  if (!ref) {
    base::Logf("приглашение: {}", ref.error().Message());
    return writeSiteFailure(w, ref.error());
  }
  WriteJSON(w, 200,
            Obj{{"url", ref->URL},
                {"code", ref->Code},
                {"invited", ref->Invited},
                {"activated", ref->Activated},
                {"reward", ref->Reward},
                {"terms", ref->Terms},
                {"qr", qrJSON(ref->URL)}});
}

void deviceStart(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  limited l(r, kSiteLimit);
  auto dl = i.StartDeviceLogin(l.ctx);
  if (!dl) {
    base::Logf("вход по QR: {}", dl.error().Message());
    return writeSiteFailure(w, dl.error());
  }
  WriteJSON(w, 200,
            Obj{{"code", dl->Code},
                {"url", dl->URL},
                {"expiresIn", dl->ExpiresIn},
                {"interval", dl->Interval},
                {"qr", qrJSON(dl->URL)}});
}

void devicePoll(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  auto code = readCode(w, r);
  // readCode has already written the 400, so nothing more may be written here.
  if (!code) return;
  limited l(r, kSiteLimit);
  auto res = i.PollDeviceLogin(l.ctx, *code);
  if (!res) {
    const base::Error& err = res.error();
    // Pending and expired are normal turns of a poll loop. Both return before the log call, so a
    // client that polls while it waits does not fill the log.
    if (base::Is(err, api::ErrLoginPending)) return WriteJSON(w, 202, Obj{{"pending", true}});
    if (base::Is(err, api::ErrLoginExpired))
      return WriteJSON(w, 410, Obj{{"error", "Код истёк — покажем новый"}, {"expired", true}});
    base::Logf("вход по QR, опрос: {}", err.Message());
    return writeSiteFailure(w, err);
  }
  WriteJSON(w, 200, loginBody(*res));
}

void deviceInfo(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  codeBody body;
  // Trimming serves the emptiness check alone; the code itself is passed on untouched, unlike in
  // the poll and approve handlers, which use readCode.
  if (!decodeBody(r, body) || base::TrimSpace(body.Code).empty())
    return writeError(w, 400, "нужен код");
  limited l(r, kShortSiteLimit);
  // The site client reads the code in whatever form it came.
  auto info = i.DeviceLoginInfo(l.ctx, body.Code);
  if (!info) return writeSiteFailure(w, info.error());
  WriteJSON(w, 200, *info);
}

void deviceApprove(Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
  auto code = readCode(w, r);
  if (!code) return;
  limited l(r, kSiteLimit);
  if (auto s = i.ApproveDeviceLogin(l.ctx, *code); !s) {
    base::Logf("подтверждение входа: {}", s.error().Message());
    // The failure is logged with its own text first; the user then gets one 410 message for an
    // expired and for a wrong code.
    if (badLoginCode(s.error()))
      return writeError(w, 410, "Код устарел или неверный — получите новый на экране устройства");
    return writeSiteFailure(w, s.error());
  }
  WriteJSON(w, 200, Obj{{"ok", true}});
}

}  // namespace

std::optional<qrcode::Matrix> qrOf(std::string_view text) {
  auto m = qrcode::Encode(text);
  if (!m) {
    base::Logf("QR: {}", m.error().Message());
    return std::nullopt;
  }
  // Moves the matrix out of the local result, since returning *m would copy it.
  return std::move(*m);
}

// An empty result means the response is already written and the caller must just return. The
// body's code goes to api::DeviceLoginCode as it came, so "ab12 cd34" gives "AB12-CD34".
std::optional<std::string> readCode(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  codeBody body;
  if (!decodeBody(r, body) || base::TrimSpace(body.Code).empty()) {
    writeError(w, 400, "нет кода");
    return std::nullopt;
  }
  return api::DeviceLoginCode(body.Code);
}

// Judges by the message text, so it depends on the wording of the site client's errors. "код 410"
// or "expired" counts anywhere in the text; "not_found" and "invalid" count only after the opening
// "api: не найдено". So "api: не найдено (invalid code)" is true, while a bare "api: не найдено"
// is false.
bool badLoginCode(const base::Error& err) {
  std::string text = err.Message();
  if (text.find("код 410") != std::string::npos || text.find("expired") != std::string::npos)
    return true;
  return text.starts_with("api: не найдено") &&
         (text.find("not_found") != std::string::npos || text.find("invalid") != std::string::npos);
}

void RegisterInvite(netio::ServeMux& mux, TokenFunc token, Inviter& i) {
  // The returned handler outlives this function, so it owns the route and keeps only a reference
  // to the Inviter.
  auto bind = [&i](Route route) -> netio::Handler {
    return [&i, route = std::move(route)](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      route(i, w, r);
    };
  };
  auto any = [&](std::string path, Route route) {
    mux.Handle(std::move(path), Guard(token, bind(std::move(route))));
  };
  // Guard is the outer wrapper, so it handles a request before postOnly looks at the method.
  auto post = [&](std::string path, Route route) {
    mux.Handle(std::move(path), Guard(token, postOnly(bind(std::move(route)))));
  };
  post("/api/signup/anon", signupAnon);
  // Reads the plan without changing it, so it accepts every method and passes no log labels.
  any("/api/free", [](Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
    limited l(r, kSiteLimit);
    freePlan(w, i.Free(l.ctx), nullptr, nullptr);
  });
  post("/api/free/activate",
       [](Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
         limited l(r, kSiteLimit);
         freePlan(w, i.ActivateFree(l.ctx), "бесплатный тариф", "бесплатный тариф включён");
       });
  post("/api/free/trial", [](Inviter& i, netio::ResponseWriter& w, const netio::ServerRequest& r) {
    limited l(r, kSiteLimit);
    freePlan(w, i.StartTrial(l.ctx), "пробная подписка", "пробная подписка включена");
  });
  post("/api/free/nudge", nudge);
  any("/api/devices", devices);
  post("/api/devices/remove", removeDevice);
  any("/api/cabinet-link", cabinetLink);
  any("/api/referral", referral);
  post("/api/login-device/start", deviceStart);
  post("/api/login-device/poll", devicePoll);
  post("/api/login-device/info", deviceInfo);
  post("/api/login-device/approve", deviceApprove);
}

}  // namespace jux::apiserver
