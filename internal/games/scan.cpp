// Installed games: Steam libraries, Epic manifests, uninstall entries, GOG's
// registry entries and Xbox game folders, matched to the table.
#include <re2/re2.h>

#include <algorithm>

#include "internal/games/games.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::games {

namespace {

// 16 MiB, the read limit for Steam's library list and for each Epic manifest.
constexpr size_t kMaxLauncherFile = 16 << 20;

// Lower-case substrings of publisher names, used by clientGame: "valve" accepts "Valve
// Corporation". They have to stay lower case, as the publisher is lowered before the search.
constexpr std::string_view kPublisherWords[] = {"blizzard",   "riot games",     "electronic arts",
                                                "ubisoft",    "rockstar games", "wargaming",
                                                "lesta",      "epic games",     "bethesda",
                                                "cd projekt", "square enix",    "bandai namco",
                                                "sega",       "capcom",         "2k",
                                                "activision", "gaijin",         "valve",
                                                "mihoyo",     "hoyoverse",      "krafton",
                                                "nexon",      "netease",        "my.games",
                                                "vk play"};

// A key that cannot be opened or listed looks the same as one without subkeys, so callers just
// find nothing there. An empty path stands for the hive's own root, as userSIDs uses it.
std::vector<std::string> subkeys(win::Registry& reg, win::Hive hive, const std::string& path) {
  auto key = win::OpenScopedKey(reg, hive, path, win::kKeyEnumerateSubKeys);
  if (!key) return {};
  std::vector<std::string> names;
  if (reg.EnumSubKeys((*key)->get(), &names) != win::kNoError) return {};
  return names;
}

// The string values of a key; a value that cannot be read is empty.
std::vector<std::string> strings(win::Registry& reg, win::Hive hive, const std::string& path,
                                 std::initializer_list<const char*> names, bool* opened) {
  // The result has one entry per name, in the same order, even when the key does not open. Callers
  // can therefore index it without a size check and use opened to tell a denied key from empty
  // values.
  auto key = win::OpenScopedKey(reg, hive, path, win::kKeyQueryValue);
  *opened = bool(key);
  std::vector<std::string> out;
  for (const char* n : names) {
    out.push_back(key ? win::StringValue(reg, (*key)->get(), n).value_or("") : "");
  }
  return out;
}

std::string ext(std::string_view path) {
  std::string_view base = win::BaseName(path);
  // The dot is kept and the case is not changed: "cod.ICO" gives ".ICO". Searching the base name
  // alone keeps a dot in a folder name from counting.
  size_t i = base.rfind('.');
  return i == std::string_view::npos ? std::string() : std::string(base.substr(i));
}

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Sys holds references and owns none of the four facilities, so copying it is cheap.
Sys SystemSys() {
  return Sys{win::SystemFileSystem(), win::SystemRegistry(), win::SystemEnvironment(),
             win::SystemProcesses()};
}

bool fileExists(win::FileSystem& fs, const std::string& path) { return bool(fs.Stat(path)); }

// Turns patterns into existing paths, in pattern order. Patterns that match nothing drop out,
// which is how callers get rid of folders that do not exist.
std::vector<std::string> globReal(win::FileSystem& fs, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : patterns) {
    for (const std::string& m : win::Glob(fs, p)) {
      auto real = fs.Resolve(m);
      if (!real) continue;
      // Compares resolved paths without regard to case, so "c:\program files (x86)\STEAM" from the
      // registry and the folder found through the environment count once.
      if (!seen.insert(base::ToLower(*real)).second) continue;
      out.push_back(*real);
    }
  }
  return out;
}

std::vector<std::string> steamRegistryRoots(win::Registry& reg) {
  std::vector<std::string> out;
  // Steam's 32-bit installer is redirected to WOW6432Node on 64-bit Windows; the plain path serves
  // systems without that redirection.
  for (const char* path : {"SOFTWARE\\WOW6432Node\\Valve\\Steam", "SOFTWARE\\Valve\\Steam"}) {
    auto key = win::OpenScopedKey(reg, win::Hive::kLocalMachine, path, win::kKeyQueryValue);
    if (!key) continue;
    auto v = win::StringValue(reg, (*key)->get(), "InstallPath");
    if (v && !v->empty()) out.push_back(*v);
  }
  return out;
}

// Gathers candidates from the environment first and the registry second. The order carries over to
// the scans, where an earlier root wins when two can give the same game or icon.
std::vector<std::string> steamRoots(const Sys& sys) {
  std::vector<std::string> patterns;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::string v = sys.env.Get(var);
    if (!v.empty()) patterns.push_back(win::JoinPath(v, "Steam"));
  }
  for (std::string& r : steamRegistryRoots(sys.reg)) patterns.push_back(std::move(r));
  return globReal(sys.fs, patterns);
}

// The root comes first and is returned even when the list file is missing. Other libraries may
// repeat: scanSteam needs just one with the manifest, and scanSteamOther remembers the numbers it
// took.
std::vector<std::string> steamLibraries(win::FileSystem& fs, const std::string& root) {
  std::vector<std::string> out = {root};
  auto data = fs.ReadFile(win::JoinPath(root, "steamapps\\libraryfolders.vdf"), kMaxLauncherFile);
  if (!data) return out;
  static const RE2 re(R"re("path"\s+"([^"]*)")re");
  re2::StringPiece in(*data);
  std::string value;
  // Each match moves in past itself, so the loop ends after the last path. in is only a view, and
  // data has to outlive it.
  while (RE2::FindAndConsume(&in, re, &value)) {
    std::string p;
    for (size_t i = 0; i < value.size(); i++) {
      // The file doubles its backslashes: at the first of a pair the index moves on and only the
      // second is copied, so D:\\SteamLibrary becomes D:\SteamLibrary. Forward slashes are turned
      // as well.
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') i++;
      p.push_back(value[i] == '/' ? '\\' : value[i]);
    }
    // The file usually lists the root too, which is already in out.
    if (p != root) out.push_back(std::move(p));
  }
  return out;
}

// Knows two cache layouts. A folder per game is tried first, taking the first file named by 40 hex
// digits, so logo.jpg is passed over; then the flat "<number>_icon.jpg". Gives an empty string
// when neither exists.
std::string steamIcon(win::FileSystem& fs, const std::string& root, std::string_view number) {
  std::string cache = win::JoinPath(root, "appcache\\librarycache");
  static const RE2 re(R"(^[0-9a-f]{40}\.jpg$)");
  std::string dir = win::JoinPath(cache, number);
  if (auto list = fs.ReadDir(dir)) {
    for (const win::FileInfo& fi : *list) {
      if (!fi.dir && RE2::FullMatch(fi.name, re)) return win::JoinPath(dir, fi.name);
    }
  }
  std::string icon = win::JoinPath(cache, std::string(number) + "_icon.jpg");
  return fileExists(fs, icon) ? icon : std::string();
}

// Reports table games only, judged by whether a manifest exists in some library; its contents are
// not read. Games without a Steam number are passed over.
std::map<std::string, Local> scanSteam(win::FileSystem& fs, const std::vector<std::string>& roots) {
  std::map<std::string, Local> out;
  for (const std::string& root : roots) {
    std::vector<std::string> libs = steamLibraries(fs, root);
    for (const Game& x : builtinGames()) {
      auto num = steamNumbers().find(x.ID);
      if (num == steamNumbers().end()) continue;
      std::string manifest = "steamapps\\appmanifest_" + std::to_string(num->second) + ".acf";
      bool found = std::any_of(libs.begin(), libs.end(), [&](const std::string& lib) {
        return fileExists(fs, win::JoinPath(lib, manifest));
      });
      if (!found) continue;
      // operator[] creates the entry, so it must stay below the check above, or games that are not
      // installed would appear in the result. A second root with the same game can only fill in a
      // missing icon.
      Local& l = out[x.ID];
      if (!l.Installed) {
        l.Installed = true;
        l.From = "steam";
      }
      if (l.Icon.empty()) l.Icon = steamIcon(fs, root, std::to_string(num->second));
    }
  }
  return out;
}

std::vector<std::string> epicDirs(const Sys& sys) {
  std::string pd = sys.env.Get("ProgramData");
  if (pd.empty()) return {};
  // Going through globReal gives an empty list when the manifest folder does not exist.
  return globReal(sys.fs, {win::JoinPath(pd, "Epic\\EpicGamesLauncher\\Data\\Manifests")});
}

std::vector<found> epicGames(win::FileSystem& fs, const std::vector<std::string>& dirs) {
  std::vector<found> out;
  for (const std::string& dir : dirs) {
    for (const std::string& file : win::Glob(fs, win::JoinPath(dir, "*.item"))) {
      auto data = fs.ReadFile(file, kMaxLauncherFile);
      if (!data) continue;
      auto j = base::ParseJSON(*data);
      if (!j || !j->is_object()) continue;
      std::string name, location;
      base::JSONReader r(*j, "manifest");
      r.Get("DisplayName", name).Get("InstallLocation", location);
      if (!r.Done() || name.empty()) continue;
      // A manifest can outlast its game, so one whose folder is gone is dropped. One without a
      // location is kept, because its title may still name a table game; otherGame refuses it
      // later if it does not.
      if (!location.empty() && !fileExists(fs, location)) continue;
      out.push_back(found{name, location, "", "epic", ""});
    }
  }
  return out;
}

std::vector<std::string> userSIDs(win::Registry& reg) {
  std::vector<std::string> out;
  for (std::string& s : subkeys(reg, win::Hive::kUsers, "")) {
    // Keeps the hives of ordinary accounts. S-1-5-21-1-2-3-1001 passes, while the system account
    // S-1-5-18 and the separate "_Classes" hives do not.
    if (s.starts_with("S-1-5-21-") && !s.ends_with("_Classes")) out.push_back(std::move(s));
  }
  return out;
}

std::vector<found> gogGames(win::Registry& reg) {
  std::vector<found> out;
  std::string root(kGOGGamesKey);
  for (const std::string& sub : subkeys(reg, win::Hive::kLocalMachine, root)) {
    bool opened = false;
    auto v =
        strings(reg, win::Hive::kLocalMachine, root + "\\" + sub, {"gameName", "path"}, &opened);
    // Both values are required; a name without a path is skipped even if the table knows the
    // title.
    if (!opened || v[0].empty() || v[1].empty()) continue;
    out.push_back(found{v[0], v[1], "", "gog", ""});
  }
  return out;
}

// The order is machine entries, user entries, GOG, then Xbox. It matters because Scan credits a
// game to the first source that names it.
std::vector<found> platformGames(const Sys& sys) {
  constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  std::vector<std::pair<win::Hive, std::string>> keys = {
      {win::Hive::kLocalMachine, std::string(kUninstall)},
      {win::Hive::kLocalMachine,
       "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
  };
  for (const std::string& sid : userSIDs(sys.reg)) {
    keys.push_back({win::Hive::kUsers, sid + "\\" + std::string(kUninstall)});
  }
  std::vector<found> out;
  for (const auto& [hive, path] : keys) {
    for (const std::string& sub : subkeys(sys.reg, hive, path)) {
      bool opened = false;
      auto v = strings(sys.reg, hive, path + "\\" + sub,
                       {"DisplayName", "InstallLocation", "DisplayIcon", "Publisher"}, &opened);
      if (!opened || v[0].empty()) continue;
      // DisplayIcon may be a quoted path followed by an icon index. The cut at the comma has to
      // come first: "C:\c\c.ico",1 loses ",1" and only then ends in a quote that can be trimmed.
      // Without a comma, find gives npos and the whole value is kept.
      std::string icon = trimQuotes(std::string_view(v[2]).substr(0, v[2].find(',')));
      // Only icon files are usable as they stand. A value such as wow.exe,0 is cleared, but the
      // entry itself stays.
      if (base::ToLower(ext(icon)) != ".ico") icon.clear();
      out.push_back(found{v[0], v[1], icon, "windows", v[3]});
    }
  }
  for (found& f : gogGames(sys.reg)) out.push_back(std::move(f));
  for (const char* root : {"C:\\XboxGames", "D:\\XboxGames"}) {
    auto list = sys.fs.ReadDir(root);
    if (!list) continue;
    for (const win::FileInfo& fi : *list) {
      // The folder name serves as the title; loose files beside the game folders are ignored.
      if (fi.dir) out.push_back(found{fi.name, win::JoinPath(root, fi.name), "", "xbox", ""});
    }
  }
  return out;
}

// Decides which titles outside the table may become other games. Launcher sources list games, so
// they pass at once, while an uninstall entry can be any program and needs a known publisher.
bool clientGame(const found& f) {
  if (f.From == "gog" || f.From == "epic" || f.From == "xbox") return true;
  if (f.From != "windows") return false;
  std::string pub = base::ToLower(f.Publisher);
  for (std::string_view w : kPublisherWords) {
    if (pub.find(w) != std::string::npos) return true;
  }
  return false;
}

// Works in two passes over the same titles: first those that name a table game, then the rest as
// possible other games. The result holds both, and the shared list of other games is replaced as a
// side effect.
std::map<std::string, Local> Scan(const Sys& sys, const std::string& /*iconDir*/) {
  std::vector<std::string> roots = steamRoots(sys);
  std::map<std::string, Local> out = scanSteam(sys.fs, roots);

  // Epic's manifests go ahead of the uninstall entries, so a game present in both is credited to
  // "epic".
  std::vector<found> titles = epicGames(sys.fs, epicDirs(sys));
  for (found& f : platformGames(sys)) titles.push_back(std::move(f));
  for (const found& f : titles) {
    std::string id = MatchTitle(f.Title);
    if (id.empty()) continue;
    Local& l = out[id];
    // Steam's results are already in out, so cs2 found again as an uninstall entry stays "steam"
    // and can only gain an icon it lacked.
    if (!l.Installed) {
      l.Installed = true;
      l.From = f.From;
    }
    if (l.Icon.empty()) l.Icon = f.Icon;
  }

  std::set<uint32_t> builtinNumbers;
  // Without these numbers a table game would be listed a second time, for example as steam-730
  // beside cs2.
  for (const auto& [id, n] : steamNumbers()) builtinNumbers.insert(n);
  steamOther other = scanSteamOther(sys.fs, roots, builtinNumbers);
  std::set<std::string> names;
  // Ids differ between sources, so repeats are found by lower-case name: a Steam game that also
  // has an uninstall entry is added once.
  for (const Game& x : other.games) names.insert(base::ToLower(x.Name));
  for (const found& f : titles) {
    if (!MatchTitle(f.Title).empty()) continue;
    std::string lower = base::ToLower(f.Title);
    if (names.contains(lower) || !clientGame(f)) continue;
    auto x = otherGame(sys.fs, otherID(f.From, f.Title), f.Title, f.Dir);
    if (!x) continue;
    // Recorded only after success, so a title whose first source has no usable folder can still be
    // taken from a later one.
    names.insert(lower);
    other.local[x->ID] = Local{true, f.From, f.Icon};
    other.games.push_back(std::move(*x));
  }
  for (const auto& [id, l] : other.local) out[id] = l;
  // Done last, so other threads keep seeing the previous complete list while the scan runs.
  setOther(std::move(other.games));
  return out;
}

std::map<std::string, Local> Scan(const std::string& iconDir) { return Scan(SystemSys(), iconDir); }

}  // namespace jux::games
