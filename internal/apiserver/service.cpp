/*
 * Turns HTTP requests for the service's own paths into backend calls and writes the results as
 * JSON or as icon bytes. A handler decodes the body if it needs one, calls its backend, and on
 * failure leaves at once through fail(), so nothing after the failed step runs. Guard is the
 * outermost wrapper of the handlers; where postOnly is used it sits inside, so the token wrapper
 * gets the request before the method is looked at. The families differ in their error status: some
 * take it from the error through errorCode with a fallback, others answer one fixed status
 * whatever the error names.
 */
#include "internal/apiserver/service.h"

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/netio/sniff.h"

namespace jux::apiserver {

namespace {

// Body of a POST to "/api/apps". The list goes to SetDirect whole, so an empty list is a valid
// request and not a missing one.
struct directBody {
  std::vector<std::string> Direct;
  template <class F>
  void Fields(F& f) {
    f.Record("directBody").Put("direct", Direct);
  }
};

// The defaults matter here: with no body sent, the handler goes on with an empty id list and Undo
// false.
struct dismissBody {
  std::vector<std::string> IDs;
  bool Undo = false;
  template <class F>
  void Fields(F& f) {
    f.Record("dismissBody").Put("ids", IDs).Put("undo", Undo);
  }
};

// Like dismissBody, this may be absent from the request, and then IDs stays empty.
struct seenBody {
  std::vector<std::string> IDs;
  template <class F>
  void Fields(F& f) {
    f.Record("seenBody").Put("ids", IDs);
  }
};

struct overridesImportBody {
  std::string Text;
  template <class F>
  void Fields(F& f) {
    f.Record("overridesImportBody").Put("text", Text);
  }
};

// Returns void, so a handler can write "return fail(...)" and both answer and stop in one
// statement.
void fail(netio::ResponseWriter& w, int status, const std::string& text) {
  WriteJSON(w, status, Obj{{"error", text}});
}

// "refresh" counts only as exactly "1"; "true" does not.
bool refreshAsked(const netio::ServerRequest& r) {
  return base::ParseQuery(r.raw_query).Get("refresh") == "1";
}

// With a repeated parameter the first one counts: "id=tg&id=steam" asks for tg. A missing id is
// not refused here; the icon lookup then finds nothing and the route answers 404.
std::string idOf(const netio::ServerRequest& r) { return base::ParseQuery(r.raw_query).Get("id"); }

// The first JSON value within the first limit bytes of the body, as a
// reader through a byte limit sees it: a value that runs past the limit
// does not decode, trailing bytes are never looked at.
template <class T>
base::Status decodeLimited(const netio::ServerRequest& r, size_t limit, T& out) {
  // substr clamps to the body's length, so a body shorter than limit is passed whole. The view
  // points into r.body and copies nothing.
  return base::DecodeFirstJSON(std::string_view(r.body).substr(0, limit), out);
}

// Shared by both icon routes. The headers have to be set before WriteHeader, which sends the
// status and headers; after that a failed Write could no longer be turned into an error reply, so
// its result is dropped.
void writeIcon(netio::ResponseWriter& w, std::string_view type, const std::string& bytes) {
  w.header().Set("Content-Type", std::string(type));
  // 3600 seconds: a client may reuse an icon for an hour without asking again, so a changed icon
  // can show up that late.
  w.header().Set("Cache-Control", "max-age=3600");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// The status is a parameter for the update routes, which answer 202; the others take the default
// 200.
void writeOk(netio::ResponseWriter& w, int status = 200) {
  WriteJSON(w, status, Obj{{"ok", true}});
}

}  // namespace

bool safeNoticeURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u || u->Host.empty()) return false;
  return base::EqualFoldASCII(u->Scheme, "http") || base::EqualFoldASCII(u->Scheme, "https");
}

void RegisterApps(netio::ServeMux& mux, TokenFunc token, Apps& a, base::Clock& clock) {
  mux.Handle("/api/apps",
             Guard(token, [&a, &clock](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               // One deadline for the change and the listing that shows it.
               auto [ctx, cancel] = base::WithTimeout(r.ctx, kAppsLimit, clock);
               // Declared before the first return, so each way out of the handler, early failures
               // included, releases the deadline.
               base::ScopedCancel guard(cancel);
               // Methods other than POST are not refused: they skip the change and get the
               // listing.
               if (r.method == "POST") {
                 directBody body;
                 if (!decodeBody(r, body)) return fail(w, 400, "некорректный список");
                 // A failed change ends the request here, so the client gets the error and not a
                 // listing that looks like success.
                 if (auto s = a.SetDirect(ctx, body.Direct); !s)
                   return fail(w, errorCode(s.error(), 500), s.error().Message());
               }
               // The query is read for a POST too, so "POST /api/apps?refresh=1" sets the list and
               // then asks for a fresh look. The time SetDirect used is already gone from ctx.
               auto list = a.ListApps(ctx, refreshAsked(r));
               if (!list) return fail(w, errorCode(list.error(), 500), list.error().Message());
               WriteJSON(w, 200, Obj{{"apps", jsonOf(list->Apps)}, {"active", list->Active}});
             }));
  mux.Handle("/api/apps/icon",
             Guard(token, [&a](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               // Runs on the request's own context; kAppsLimit does not apply to icons.
               auto png = a.AppIcon(r.ctx, idOf(r));
               // A failed lookup and an empty icon give the same 404, so the reason for a failure
               // does not reach the client.
               if (!png || png->empty()) return netio::NotFound(w);
               writeIcon(w, "image/png", *png);
             }));
}

void RegisterGames(netio::ServeMux& mux, TokenFunc token, Gamer& g) {
  // A cross-cast from one interface to another that the same object may implement. It gives null
  // when g is no GameIconer, and then the path is not registered at all, leaving the router to
  // answer.
  if (auto* ic = dynamic_cast<GameIconer*>(&g)) {
    mux.Handle("/api/games/icon",
               Guard(token, [ic](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                 auto bytes = ic->GameIcon(idOf(r));
                 // Sends a bare 404 without text, unlike "/api/apps/icon", which uses the router's
                 // NotFound page.
                 if (!bytes || bytes->empty()) return w.WriteHeader(404);
                 // Game icons come in whatever format the launcher left.
                 writeIcon(w, netio::DetectContentType(*bytes), *bytes);
               }));
  }
  // May be null, which the handler checks on each use. The pointer is captured by value, so it
  // stays valid after this function returns as long as g lives.
  auto* rescanner = dynamic_cast<GamesRescanner*>(&g);
  mux.Handle("/api/games",
             Guard(token, [&g, rescanner](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               // Filled by the GET and POST branches; the last branch returns, so the check below
               // never sees it unset.
               base::Result<GamesInfo> info;
               if (r.method == "GET") {
                 // The rescan has to come before GamesInfo, since it is the next GamesInfo that
                 // looks afresh.
                 if (rescanner && refreshAsked(r)) rescanner->RescanGames();
                 info = g.GamesInfo();
               } else if (r.method == "POST") {
                 GamesUpdate up;
                 if (!decodeLimited(r, kGamesBodyBytes, up))
                   return fail(w, 400, "не разобрать запрос");
                 info = g.UpdateGames(up);
               } else {
                 // HEAD lands here as well, because the GET test is exact.
                 return fail(w, 405, "нужен GET или POST");
               }
               // Pinned to 400: a status carried by the error is not used, even a 500.
               if (!info) return fail(w, 400, info.error().Message());
               WriteJSON(w, 200, *info);
             }));
}

void RegisterNotices(netio::ServeMux& mux, TokenFunc token, Noticer& n) {
  mux.Handle("/api/notices",
             Guard(token, [&n](netio::ResponseWriter& w, const netio::ServerRequest&) {
               // The list comes back by value, so blanking links below changes this reply and not
               // what the backend keeps.
               auto list = n.Notices();
               if (!list) return fail(w, 500, list.error().Message());
               // The page opens a notice's link: only web links get there.
               for (auto& notice : *list)
                 if (!safeNoticeURL(notice.URL)) notice.URL.clear();
               WriteJSON(w, 200, Obj{{"notices", jsonOf(*list)}});
             }));
  // No body leaves the list empty, which the account reads as every
  // notice; a broken one is refused rather than read as that.
  mux.Handle("/api/notices/dismiss",
             Guard(token, postOnly([&n](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                     dismissBody body;
                     // An absent or blank body passes and leaves the defaults of dismissBody in
                     // place.
                     if (!decodeOptionalBody(r, body)) return fail(w, 400, "некорректный запрос");
                     if (auto s = n.DismissNotices(body.IDs, body.Undo); !s)
                       return fail(w, 500, s.error().Message());
                     writeOk(w);
                   })));
  mux.Handle("/api/notices/clear",
             Guard(token, postOnly([&n](netio::ResponseWriter& w, const netio::ServerRequest&) {
                     if (auto s = n.ClearDismissed(); !s) return fail(w, 500, s.error().Message());
                     writeOk(w);
                   })));
  mux.Handle("/api/notices/seen",
             Guard(token, postOnly([&n](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                     seenBody body;
                     if (!decodeOptionalBody(r, body)) return fail(w, 400, "некорректный запрос");
                     if (auto s = n.MarkNoticesSeen(body.IDs); !s)
                       return fail(w, 500, s.error().Message());
                     writeOk(w);
                   })));
}

void RegisterOverrides(netio::ServeMux& mux, TokenFunc token, Overrider& o) {
  // In effect from the start, before the first request could ask.
  o.LoadOverrides();
  // Captures nothing and is copied into each handler, so the handlers do not depend on this
  // function's locals. A status named by the error is kept, so an import refused with 400 reaches
  // the client as 400.
  auto answer = [](netio::ResponseWriter& w, const base::Result<std::vector<Override>>& list) {
    if (!list) return fail(w, errorCode(list.error(), 500), list.error().Message());
    WriteJSON(w, 200, Obj{{"overrides", jsonOf(*list)}});
  };
  mux.Handle("/api/overrides",
             Guard(token, [&o, answer](netio::ResponseWriter& w, const netio::ServerRequest&) {
               answer(w, o.Overrides());
             }));
  mux.Handle(
      "/api/overrides/import",
      Guard(token, postOnly([&o, answer](netio::ResponseWriter& w, const netio::ServerRequest& r) {
              overridesImportBody body;
              if (!decodeBody(r, body)) return fail(w, 400, "некорректный запрос");
              answer(w, o.ImportOverrides(body.Text));
            })));
  mux.Handle(
      "/api/overrides/clear",
      Guard(token, postOnly([&o, answer](netio::ResponseWriter& w, const netio::ServerRequest&) {
              // Rewraps the bare status as a failed list so that clearing reports errors by the
              // same rule as the other two routes.
              if (auto s = o.ClearOverrides(); !s) return answer(w, base::Fail(s.error()));
              // The empty list is built here; after a successful clear the backend is not asked
              // again.
              answer(w, std::vector<Override>{});
            })));
}

void RegisterPolicy(netio::ServeMux& mux, TokenFunc token, Policer& p) {
  // Errors are pinned to 500 here, unlike the overrides' helper of the same name.
  auto answer = [](netio::ResponseWriter& w, const base::Result<PolicyInfo>& info) {
    if (!info) return fail(w, 500, info.error().Message());
    WriteJSON(w, 200, *info);
  };
  mux.Handle("/api/policy",
             Guard(token, [&p, answer](netio::ResponseWriter& w, const netio::ServerRequest&) {
               answer(w, p.PolicyInfo());
             }));
  mux.Handle(
      "/api/policy/reset",
      Guard(token, postOnly([&p, answer](netio::ResponseWriter& w, const netio::ServerRequest&) {
              answer(w, p.ResetPolicy());
            })));
}

void RegisterReset(netio::ServeMux& mux, TokenFunc token, Resetter& rs) {
  mux.Handle("/api/reset",
             Guard(token, postOnly([&rs](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                     // A value that runs past the limit resets without removing
                     // the user's own configurations; one broken within it is
                     // refused.
                     ResetRequest req;
                     // A blank body does not decode either, but the TrimSpace test lets it
                     // through, and req.Own is then still false: a plain POST resets and keeps the
                     // user's own configurations.
                     if (!decodeLimited(r, kResetBodyBytes, req) && !r.body_error &&
                         r.body.size() <= kResetBodyBytes &&
                         !base::TrimSpace(r.body).empty())
                       return fail(w, 400, "некорректный запрос");
                     if (auto s = rs.Reset(req.Own); !s) return fail(w, 500, s.error().Message());
                     writeOk(w);
                   })));
}

void RegisterSplit(netio::ServeMux& mux, TokenFunc token, split::Table& t) {
  mux.Handle("/api/split",
             Guard(token, [&t](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               if (r.method == "POST") {
                 split::Rules rules;
                 if (!decodeBody(r, rules)) return fail(w, 400, "некорректные правила");
                 // Counted as sent: the table drops repeats when it stores them.
                 size_t domains = rules.Domains ? rules.Domains->size() : 0;
                 size_t cidrs = rules.CIDRs ? rules.CIDRs->size() : 0;
                 // Copied out now because Set takes rules by move, after which its members must
                 // not be read for the log line.
                 bool enabled = rules.Enabled, russia = rules.RussiaDirect;
                 // A refused set is answered with 400 and returns before the log line, so the log
                 // names only rules that were accepted.
                 if (auto s = t.Set(std::move(rules)); !s) return fail(w, 400, s.error().Message());
                 base::Logf("сплит-туннель: {}, доменов {}, подсетей {}, Россия напрямую {}",
                            enabled, domains, cidrs, russia);
               }
               // Read back from the table instead of echoing the request, so the reply shows the
               // rules as stored. Methods other than POST come straight here.
               split::Rules now = t.GetRules();
               // An absent list is sent as [] so that clients can treat both members as arrays.
               if (!now.Domains) now.Domains.emplace();
               if (!now.CIDRs) now.CIDRs.emplace();
               WriteJSON(w, 200, now);
             }));
}

void RegisterUpdate(netio::ServeMux& mux, TokenFunc token, Updater& u) {
  // An error that names no status becomes 409. Success is 202 and not 200: the request was
  // accepted, which does not say that the work is finished.
  auto run = [](netio::ResponseWriter& w, const base::Status& s) {
    // An Error's reason stays with the service: these replies carry the
    // text only.
    if (!s) return fail(w, errorCode(s.error(), 409), s.error().Message());
    writeOk(w, 202);
  };
  mux.Handle(
      "/api/update/download",
      Guard(token, postOnly([&u, run](netio::ResponseWriter& w, const netio::ServerRequest&) {
              run(w, u.DownloadUpdate());
            })));
  mux.Handle(
      "/api/update/install",
      Guard(token, postOnly([&u, run](netio::ResponseWriter& w, const netio::ServerRequest&) {
              run(w, u.InstallUpdate());
            })));
}

}  // namespace jux::apiserver
