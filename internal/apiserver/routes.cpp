/*
 * Turns requests to the local API into calls on a Backend and its results into JSON replies.
 * Register looks up what the backend offers and installs each route behind Guard; the handlers
 * hold a reference or pointer to that backend and no state of their own. A body is decoded before
 * the backend is called, and the calls that take a context get one with a deadline. Profiles
 * derives it from the request, while connect, switch and disconnect detach first.
 */
#include <any>

#include "internal/apiserver/server.h"
#include "lib/base/url.h"

namespace jux::apiserver {

// Found by address, so the value 0 means nothing. The header's extern declaration gives this const
// external linkage, hence one address for all who use the key.
const char userRefreshKey = 0;

bool IsUserRefresh(const base::Context& ctx) {
  const std::any* v = ctx.Value(&userRefreshKey);
  // any_cast on a pointer yields null for another type instead of throwing, so a mark stored as
  // int 1 would read as unset.
  const bool* b = v ? std::any_cast<bool>(v) : nullptr;
  return b && *b;
}

namespace {

// The body of "/api/switch".
struct switchRequest {
  std::string Name;
  template <class F>
  void Fields(F& f) {
    f.Record("switchRequest").Put("name", Name);
  }
};

// The reply of a failed connect or switch: the status and reason an Error
// in the chain chose.
void writeConnectFailure(netio::ResponseWriter& w, const base::Error& err) {
  // A plain error gives 500 and an empty reason; the reason key is present either way.
  const Error* e = ErrorOf(err);
  WriteJSON(w, errorCode(err, 500),
            Obj{{"error", err.Message()}, {"reason", e ? e->Reason : std::string()}});
}

// A body that does not decode: nothing of it is acted on.
void writeBadConnect(netio::ResponseWriter& w) {
  WriteJSON(w, 400, Obj{{"error", "некорректный запрос"}, {"reason", ""}});
}

void writeConnected(netio::ResponseWriter& w, const std::string& name) {
  WriteJSON(w, 200, Obj{{"connected", true}, {"profile", name}});
}

}  // namespace

netio::Handler HandleStatus(Backend& b) {
  return [&b](netio::ResponseWriter& w, const netio::ServerRequest&) {
    WriteJSON(w, 200, b.Status());
  };
}

netio::Handler HandleProfiles(Backend& b) {
  return [&b](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    // The match is exact: refresh=true counts as no refresh.
    bool refresh = base::ParseQuery(r.raw_query).Get("refresh") == "1";
    base::Context parent = r.ctx;
    // Marked before the timeout is added, so that the context derived from it carries the mark to
    // the backend.
    if (refresh) parent = parent.WithValue(&userRefreshKey, true);
    auto [ctx, cancel] = base::WithTimeout(parent, kProfilesLimit);
    base::ScopedCancel guard(cancel);
    auto list = b.Profiles(ctx, refresh);
    if (!list) return WriteJSON(w, 502, Obj{{"error", list.error().Message()}});
    std::vector<Profile> out;
    out.reserve(list->size());
    for (const auto& p : *list) out.push_back(ProfileOf(p));
    WriteJSON(w, 200, Obj{{"profiles", jsonOf(out)}});
  };
}

netio::Handler HandleConnect(Backend& b) {
  return [&b](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    // No body is an empty request: the backend picks the server.
    ConnectRequest req;
    if (!decodeOptionalBody(r, req)) return writeBadConnect(w);
    auto [ctx, cancel] = base::WithTimeout(r.ctx.Detached(), kConnectLimit);
    base::ScopedCancel guard(cancel);
    auto name = b.Connect(ctx, req);
    if (!name) return writeConnectFailure(w, name.error());
    writeConnected(w, *name);
  };
}

netio::Handler HandleDisconnect(Backend& b) {
  return [&b](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx.Detached(), kDisconnectLimit);
    base::ScopedCancel guard(cancel);
    // No errorCode here: an Error with code 409 still answers 500, and its reason is left out.
    if (auto s = b.Disconnect(ctx); !s) return WriteJSON(w, 500, Obj{{"error", s.error().Message()}});
    WriteJSON(w, 200, Obj{{"connected", false}});
  };
}

netio::Handler HandleSwitch(Switcher& s) {
  return [&s](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    switchRequest req;
    if (!decodeOptionalBody(r, req)) return writeBadConnect(w);
    auto [ctx, cancel] = base::WithTimeout(r.ctx.Detached(), kConnectLimit);
    base::ScopedCancel guard(cancel);
    auto name = s.Switch(ctx, req.Name);
    if (!name) return writeConnectFailure(w, name.error());
    writeConnected(w, *name);
  };
}

void Register(netio::ServeMux& mux, TokenFunc token, Backend& b) {
  auto add = [&](std::string path, netio::Handler h) {
    mux.Handle(std::move(path), Guard(token, std::move(h)));
  };
  add("/api/status", HandleStatus(b));
  add("/api/profiles", HandleProfiles(b));
  add("/api/connect", HandleConnect(b));
  add("/api/disconnect", HandleDisconnect(b));
  // A cast across from Backend to an unrelated interface; it gives null when the object's real
  // type does not implement it.
  if (auto* s = dynamic_cast<Switcher*>(&b)) add("/api/switch", HandleSwitch(*s));
  if (auto* c = dynamic_cast<ConnLister*>(&b)) {
    // Copies the pointer, since c itself is gone once Register returns.
    add("/api/connections", [c](netio::ResponseWriter& w, const netio::ServerRequest&) {
      WriteJSON(w, 200, Obj{{"connections", jsonOf(c->Connections())}});
    });
  }
  if (auto* o = dynamic_cast<OwnLister*>(&b)) {
    add("/api/own", [o](netio::ResponseWriter& w, const netio::ServerRequest&) {
      WriteJSON(w, 200, Obj{{"servers", jsonOf(o->OwnServers())}});
    });
  }
  if (auto* h = dynamic_cast<HistoryLister*>(&b)) {
    add("/api/history", [h](netio::ResponseWriter& w, const netio::ServerRequest&) {
      WriteJSON(w, 200, Obj{{"visits", jsonOf(h->History())}});
    });
    // Not postOnly: this route answers other methods with an empty object.
    add("/api/history/clear", [h](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      // A bad token gets Guard's 401 before the method is looked at.
      if (r.method != "POST") return WriteJSON(w, 405, Obj{});
      h->ClearHistory();
      WriteJSON(w, 200, Obj{{"ok", true}});
    });
  }
}

}  // namespace jux::apiserver
