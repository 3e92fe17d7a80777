// The service's own routes: per-program rules, game mode, the site's
// notices, address overrides, the applied site policy, a reset of the
// user's settings, the split rules and updates. Each family has a narrow
// backend (the daemon or the account; the split table itself); the routes
// read the request, call it and answer, and keep nothing between requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiserver/records.h"
#include "internal/apiserver/server.h"
#include "internal/games/games.h"
#include "internal/split/split.h"
#include "lib/base/clock.h"

namespace jux::apiserver {

// One program of "/api/apps".
struct App {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool Icon = false;
  bool Running = false;
  bool Direct = false;
  bool Auto = false;  // the catalog sends it outside the tunnel by default
  std::string Note;
  template <class F>
  void Fields(F& f) {
    f.Record("App")
        .Put("id", ID)
        .Put("name", Name)
        .Put("kind", Kind)
        .Put("icon", Icon)
        .Put("running", Running)
        .Put("direct", Direct)
        .Opt("auto", Auto)
        .Opt("note", Note);
  }
  bool operator==(const App&) const = default;
};

// Game mode as "/api/games" shows it.
struct GamesInfo {
  bool Enabled = false;
  bool Auto = false;
  std::vector<std::string> Selected;
  std::vector<std::string> Running;
  std::vector<games::Game> Catalog;
  std::vector<std::string> Countries;
  std::string Node;
  std::string NodeCountry;
  bool Near = false;
  std::vector<std::string> Installed;
  std::vector<std::string> Icons;
  std::vector<std::string> Available;
  template <class F>
  void Fields(F& f) {
    f.Record("GamesInfo")
        .Put("enabled", Enabled)
        .Put("auto", Auto)
        .Put("selected", Selected)
        .Put("running", Running)
        .Put("catalog", Catalog)
        .Put("countries", Countries)
        .Put("node", Node)
        .Put("nodeCountry", NodeCountry)
        .Put("near", Near)
        .Put("installed", Installed)
        .Put("icons", Icons)
        .Put("available", Available);
  }
};

// A change of game mode: an absent member leaves that part as it is, so
// absent is not false and not an empty list.
struct GamesUpdate {
  std::optional<bool> Enabled;
  std::optional<bool> Auto;
  std::optional<std::vector<std::string>> Selected;
  template <class F>
  void Fields(F& f) {
    f.Record("GamesUpdate").Opt("enabled", Enabled).Opt("auto", Auto).Opt("selected", Selected);
  }
};

struct ResetRequest {
  bool Own = false;  // also remove the user's own imported configurations
  template <class F>
  void Fields(F& f) {
    f.Record("ResetRequest").Put("own", Own);
  }
};

// ---- backends; each serialises its own data, calls come from many
// request tasks at once ----

// The daemon's per-program rules. (The listing is ListApps: C++ keeps a
// class's own name for its constructor.)
class Apps {
 public:
  virtual ~Apps() = default;
  virtual base::Result<std::string> AppIcon(const base::Context& ctx, const std::string& id) = 0;
  struct List {
    std::vector<App> Apps;
    bool Active = false;  // per-program splitting is in force
  };
  // refresh asks for a fresh look at the installed programs.
  virtual base::Result<List> ListApps(const base::Context& ctx, bool refresh) = 0;
  // The programs whose traffic goes outside the tunnel.
  virtual base::Status SetDirect(const base::Context& ctx, const std::vector<std::string>& ids) = 0;
};

class Gamer {
 public:
  virtual ~Gamer() = default;
  virtual base::Result<apiserver::GamesInfo> GamesInfo() = 0;
  // Answers the state after the change.
  virtual base::Result<apiserver::GamesInfo> UpdateGames(const GamesUpdate& up) = 0;
};
// Optional, beside Gamer.
class GameIconer {
 public:
  virtual ~GameIconer() = default;
  virtual base::Result<std::string> GameIcon(const std::string& id) = 0;
};
// Optional, beside Gamer: the next GamesInfo looks for installed games
// afresh.
class GamesRescanner {
 public:
  virtual ~GamesRescanner() = default;
  virtual void RescanGames() = 0;
};

// The account's notices; an empty id list means every notice.
class Noticer {
 public:
  virtual ~Noticer() = default;
  virtual base::Status ClearDismissed() = 0;
  virtual base::Status DismissNotices(const std::vector<std::string>& ids, bool undo) = 0;
  virtual base::Status MarkNoticesSeen(const std::vector<std::string>& ids) = 0;
  virtual base::Result<std::vector<Notice>> Notices() = 0;
};

class Overrider {
 public:
  virtual ~Overrider() = default;
  virtual base::Status ClearOverrides() = 0;
  // The whole list after the import.
  virtual base::Result<std::vector<Override>> ImportOverrides(std::string_view text) = 0;
  // Puts the saved overrides into effect.
  virtual void LoadOverrides() = 0;
  virtual base::Result<std::vector<Override>> Overrides() = 0;
};

class Policer {
 public:
  virtual ~Policer() = default;
  virtual base::Result<apiserver::PolicyInfo> PolicyInfo() = 0;
  virtual base::Result<apiserver::PolicyInfo> ResetPolicy() = 0;
};

class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual base::Status Reset(bool own) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Status DownloadUpdate() = 0;
  virtual base::Status InstallUpdate() = 0;
};

// One limit over a POST's SetDirect and the listing that follows.
inline constexpr base::Duration kAppsLimit = std::chrono::seconds(20);
// How far the bodies of "/api/games" and "/api/reset" are read; a JSON
// value that runs past it does not decode.
inline constexpr size_t kGamesBodyBytes = 64 << 10;
inline constexpr size_t kResetBodyBytes = 1 << 10;

// Each installs its paths behind Guard(token); the backend must outlive
// the router. Optional interfaces are looked for once, here. Deadlines are
// measured on clock.
void RegisterApps(netio::ServeMux& mux, TokenFunc token, Apps& a,
                  base::Clock& clock = base::RealClock());
// "/api/games/icon" only when g is also a GameIconer.
void RegisterGames(netio::ServeMux& mux, TokenFunc token, Gamer& g);
void RegisterNotices(netio::ServeMux& mux, TokenFunc token, Noticer& n);
// Puts the saved overrides into effect first.
void RegisterOverrides(netio::ServeMux& mux, TokenFunc token, Overrider& o);
void RegisterPolicy(netio::ServeMux& mux, TokenFunc token, Policer& p);
void RegisterReset(netio::ServeMux& mux, TokenFunc token, Resetter& r);
void RegisterSplit(netio::ServeMux& mux, TokenFunc token, split::Table& t);
void RegisterUpdate(netio::ServeMux& mux, TokenFunc token, Updater& u);

// Whether a notice's link may be offered to the user: an http or https URL
// with a host. Anything else ("javascript:", "file:") is left out of the
// reply.
bool safeNoticeURL(std::string_view url);

// Fits an object whose methods have the account's shapes to the account's
// backends above; o must outlive it.
template <class T>
class AccountServicesOf : public Noticer, public Overrider, public Policer, public Resetter {
 public:
  explicit AccountServicesOf(T& o) : o_(o) {}
  base::Status ClearDismissed() override { return o_.ClearDismissed(); }
  base::Status DismissNotices(const std::vector<std::string>& ids, bool undo) override {
    return o_.DismissNotices(ids, undo);
  }
  base::Status MarkNoticesSeen(const std::vector<std::string>& ids) override {
    return o_.MarkNoticesSeen(ids);
  }
  base::Result<std::vector<Notice>> Notices() override { return o_.Notices(); }
  base::Status ClearOverrides() override { return o_.ClearOverrides(); }
  base::Result<std::vector<Override>> ImportOverrides(std::string_view text) override {
    return o_.ImportOverrides(text);
  }
  void LoadOverrides() override { o_.LoadOverrides(); }
  base::Result<std::vector<Override>> Overrides() override { return o_.Overrides(); }
  base::Result<apiserver::PolicyInfo> PolicyInfo() override { return o_.PolicyInfo(); }
  base::Result<apiserver::PolicyInfo> ResetPolicy() override { return o_.ResetPolicy(); }
  base::Status Reset(bool own) override { return o_.Reset(own); }

 private:
  T& o_;
};

}  // namespace jux::apiserver
