// The program catalog: built in, replaced by the site's list "apps".
#include <mutex>
#include <shared_mutex>

#include "internal/apps/apps.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::apps {

namespace {

// Sets Default and leaves Sticky false. The names in procs must be in lower case, because
// MarkCatalog compares them as they stand with lowered file names.
App builtin(std::string id, std::string name, std::string_view kind, std::vector<std::string> procs,
            std::string note = {}) {
  App a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Kind = std::string(kind);
  a.Procs = std::move(procs);
  a.Default = true;
  a.Note = std::move(note);
  return a;
}

// Separate from BuiltinCatalog because SetCatalog also appends these when the site's list lacks
// their ids. After a change of id here, a list using the former id would no longer replace the
// entry, and both would be in the catalog.
std::vector<App> torrents() {
  return {
      builtin("jux.torrent.qbittorrent", "qBittorrent", kTorrent,
              {"qbittorrent.exe", "qbittorrent", "qbittorrent-nox", "org.qbittorrent.qbittorrent"}),
      builtin("jux.torrent.utorrent", "µTorrent и BitTorrent", kTorrent,
              {"utorrent.exe", "bittorrent.exe", "utweb.exe", "btweb.exe"}),
      builtin("jux.torrent.transmission", "Transmission", kTorrent,
              {"transmission-qt.exe", "transmission-gtk", "transmission-qt", "transmission-daemon",
               "com.transmissionbt.transmission"}),
      builtin("jux.torrent.deluge", "Deluge", kTorrent,
              {"deluge.exe", "deluged.exe", "deluge", "deluge-gtk", "deluged",
               "org.deluge_torrent.deluge"}),
      builtin("jux.torrent.biglybt", "BiglyBT и Vuze", kTorrent,
              {"biglybt.exe", "azureus.exe", "vuze.exe", "biglybt", "com.biglybt.biglybt"}),
      builtin("jux.torrent.other", "Другие торрент-клиенты", kTorrent,
              {"tixati.exe", "tixati", "picotorrent.exe", "frostwire.exe", "mediaget.exe",
               "zona.exe", "aria2c.exe", "aria2c", "ktorrent", "org.kde.ktorrent", "fragments",
               "de.haeckerfelix.fragments", "tribler.exe", "tribler", "rtorrent"}),
  };
}

std::shared_mutex catalogMu;  // guards catalog()
std::vector<App>& catalog() {
  // Built on first use and never freed, so it stays valid while other statics are destroyed. Two
  // readers may get here at once under the shared lock; C++ runs the initialiser of a local static
  // only once.
  static std::vector<App>* c = new std::vector<App>(BuiltinCatalog());
  return *c;
}

// One entry of the site's list, only read; by hand so that a list entry
// that is not an object is named "siteApp" in the error.
struct siteApp {
  std::string id, name, kind, note;
  std::vector<std::string> procs;
  // Optional, so that a missing value differs from false: SetCatalog works out "sticky" itself
  // when the list does not give it.
  std::optional<bool> def, sticky;

  base::Status FromJSON(const base::Json& j) {
    // A null is accepted and leaves the fields empty; SetCatalog then skips the entry for want of
    // an id.
    if (j.is_null()) return base::Ok();
    if (!j.is_object()) return base::Fail(base::json_internal::typeError(j, "siteApp", "object"));
    base::JSONReader r(j, "siteApp");
    r.Get("id", id).Get("name", name).Get("kind", kind).Get("procs", procs).Get("note", note);
    r.Get("default", def).Get("sticky", sticky);
    return r.Done();
  }
};

std::string lowerBase(std::string_view path) {
  // Either separator counts, whichever comes last: "C:\Apps\Info.exe" gives "info.exe". A path
  // that ends in a separator gives an empty name.
  size_t i = path.find_last_of("\\/");
  return base::ToLower(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

std::vector<App> BuiltinCatalog() {
  std::vector<App> out = {builtin("jux.trading.quik", "QUIK", kTrading, {"info.exe"},
                                  "Терминал брокеров для торговли на Московской бирже")};
  for (App& a : torrents()) out.push_back(std::move(a));
  return out;
}

void ResetCatalog() {
  std::unique_lock lock(catalogMu);
  catalog() = BuiltinCatalog();
}

std::vector<App> Catalog() {
  std::shared_lock lock(catalogMu);
  return catalog();
}

base::Result<int> SetCatalog(std::string_view data) {
  std::vector<siteApp> list;
  {
    auto j = base::ParseJSON(data);
    if (!j) return base::Fail(j.error());
    RETURN_IF_ERROR(base::FromJSONValue(*j, list, "apps"));
  }
  // Built aside and put in place at the end, so a failure on the way leaves the current catalog
  // alone and readers wait only for the final move.
  std::vector<App> next;
  std::set<std::string> ids;
  for (const siteApp& s : list) {
    // An entry without an id, a name or procs is passed over without failing the whole list.
    if (s.id.empty() || s.name.empty() || s.procs.empty()) continue;
    App a;
    a.ID = s.id;
    a.Name = s.name;
    a.Note = s.note;
    a.Kind = s.kind.empty() ? std::string(kTrading) : s.kind;
    for (const std::string& p : s.procs) {
      // Trimmed and lowered to the form MarkCatalog compares with.
      std::string n = base::ToLower(base::TrimSpace(p));
      if (!n.empty()) a.Procs.push_back(std::move(n));
    }
    a.Default = s.def.value_or(false);
    // Without a "sticky" of its own, an entry is sticky if it is a trading program and not on by
    // default. One that gives neither kind nor default becomes trading, not default and so sticky;
    // a torrent entry does not.
    a.Sticky = s.sticky.value_or(a.Kind == kTrading && !a.Default);
    ids.insert(a.ID);
    next.push_back(std::move(a));
  }
  // A list with nothing usable is an error, so it cannot wipe the catalog.
  if (next.empty()) {
    return base::Fail(base::Error::New("apps: в каталоге с сайта нет ни одного приложения"));
  }
  // Counted before the torrent entries are added, since the result covers the site's entries only.
  int taken = int(next.size());
  for (App& t : torrents()) {
    if (!ids.contains(t.ID)) next.push_back(std::move(t));
  }
  std::unique_lock lock(catalogMu);
  catalog() = std::move(next);
  return taken;
}

std::vector<App> MarkCatalog(const std::vector<App>& scanned) {
  // One copy serves the whole pass, so all programs are matched against the same catalog and the
  // lock is not held meanwhile.
  std::vector<App> cat = Catalog();
  std::vector<App> out;
  out.reserve(scanned.size());
  for (const App& s : scanned) {
    App a = s;
    std::string idBase = lowerBase(a.ID);
    std::string exeBase = a.Exec.empty() ? std::string() : lowerBase(a.Exec);
    // Lets catalog names without the extension match as well: a target "Tixati.exe" is tried as
    // "tixati.exe" and as "tixati". Exec is compared by its full file name only.
    std::string idNoExe = idBase.ends_with(".exe") ? idBase.substr(0, idBase.size() - 4) : idBase;
    for (const App& c : cat) {
      for (const std::string& p : c.Procs) {
        bool hit = p == idBase || (idBase.ends_with(".exe") && p == idNoExe) ||
                   (!exeBase.empty() && p == exeBase);
        if (!hit) continue;
        // The loops go on after a hit, so a later entry overwrites an earlier one. The torrent
        // entries SetCatalog appends therefore win over a site entry that names the same
        // executable under another id. The program's own ID, Name and icon fields stay as scanned.
        a.Kind = c.Kind;
        a.Default = c.Default;
        a.Note = c.Note;
        a.Sticky = c.Sticky;
        a.Procs = c.Procs;
        a.CatalogID = c.ID;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace jux::apps
