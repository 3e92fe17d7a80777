/*
 * Sends JSON replies and turns errors into a status and a text. For a failed call to the site,
 * writeSiteFailure takes the status from siteErrorCode and the text from siteMessage and passes
 * both to writeError.
 */
#include "internal/api/api.h"
#include "internal/apiserver/server.h"

namespace jux::apiserver {

void writeJSONText(netio::ResponseWriter& w, int status, const std::string* text) {
  // Headers must be set before WriteHeader sends them. A null text leaves the status with an empty
  // body.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  if (text) (void)w.Write(*text);
}

int errorCode(const base::Error& err, int def) {
  if (const Error* e = ErrorOf(err); e && e->Code != 0) return e->Code;
  return def;
}

int siteErrorCode(const base::Error& err) {
  // The first matching row wins.
  if (base::Is(err, api::ErrUnauthorized)) return 401;
  if (base::Is(err, api::ErrDeviceLimit)) return 403;
  if (base::Is(err, api::ErrRevoked)) return 403;
  if (base::Is(err, api::ErrRateLimited)) return 429;
  if (base::Is(err, api::ErrAccountDeleted)) return 403;
  // A site status of 400 or 499 becomes 409, while 503 falls through.
  if (const api::SiteError* s = base::As<api::SiteError>(err); s && s->Status >= 400 &&
                                                               s->Status <= 499)
    return 409;
  // Placed after the site's rows, so a code added by MakeError cannot hide them.
  if (const Error* e = ErrorOf(err); e && e->Code != 0) return e->Code;
  return 502;
}

std::string siteMessage(const base::Error& err) {
  std::string text = err.Message();
  // The site client's not-found error, which it may extend after its text.
  if (text.starts_with("api: не найдено")) return "На сайте это ещё не включено — попробуйте позже";
  return text;
}

void writeError(netio::ResponseWriter& w, int status, const std::string& text) {
  WriteJSON(w, status, Obj{{"error", text}});
}

void writeSiteFailure(netio::ResponseWriter& w, const base::Error& err) {
  writeError(w, siteErrorCode(err), siteMessage(err));
}

}  // namespace jux::apiserver
