// The game table, title matching, countries and running games.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/games/games.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::games {

namespace {

// Holds a fixed table of games beside a replaceable list of others, and uses both to turn process
// names into game ids and ids into a list of preferred countries. exeNames makes comparable names
// from a path, idsOf matches them against the games' process names, and Countries takes the
// resulting ids. Titles are matched against the fixed table alone. That table never changes once
// built, so only the other list needs otherMu.
Game g(std::string id, std::string name, std::vector<std::string> procs,
       std::vector<std::string> countries, std::vector<std::string> titles, std::string note = {}) {
  Game x;
  x.ID = std::move(id);
  x.Name = std::move(name);
  x.Procs = std::move(procs);
  x.Countries = std::move(countries);
  x.Titles = std::move(titles);
  x.Note = std::move(note);
  return x;
}

std::shared_mutex otherMu;  // guards others()
std::vector<Game>& others() {
  // Allocated and never freed, so the list remains usable by code that runs while static objects
  // are being destroyed at exit.
  static std::vector<Game>* o = new std::vector<Game>();
  return *o;
}

}  // namespace

// Process names and titles in the table must be lower case, because the matchers lower only the
// text they are given. A capital letter here would make an entry that never matches.
const std::vector<Game>& builtinGames() {
  static const std::vector<Game>* t = [] {
    auto* v = new std::vector<Game>{
        g("cs2", "Counter-Strike 2", {"cs2", "cs2.exe"}, {"SE", "FI", "PL", "AT", "DE", "NL"},
          {"counter-strike 2"}, "Серверы Valve: Стокгольм, Варшава, Вена, Франкфурт"),
        g("dota2", "Dota 2", {"dota2", "dota2.exe"}, {"SE", "FI", "PL", "AT", "DE", "NL"},
          {"dota 2"}, "Серверы Valve: Стокгольм, Варшава, Вена"),
        g("cod", "Call of Duty",
          {"cod.exe", "cod24-cod.exe", "cod23-cod.exe", "blackops6.exe", "blackopscoldwar.exe",
           "modernwarfare.exe"},
          {"DE", "NL", "GB", "FR"}, {"call of duty"},
          "Европейские серверы: Франкфурт, Амстердам, Лондон"),
        g("wow", "World of Warcraft",
          {"wow.exe", "wowclassic.exe", "world of warcraft", "world of warcraft classic"},
          {"FR", "DE", "NL"}, {"world of warcraft"}, "Европейские миры: Париж и Франкфурт"),
        g("gta", "GTA Online", {"gta5.exe", "gta5_enhanced.exe", "playgtav.exe"}, {},
          {"grand theft auto v", "gta v", "gta5"},
          "Сессии идут между игроками: нода — ближайшая к вам, а не к серверам Rockstar. "
          "RP-серверы в России — лучше без VPN"),
        g("pubg", "PUBG: Battlegrounds", {"tslgame.exe"}, {"DE", "NL"},
          {"pubg", "playerunknown's battlegrounds"}, "Европейские серверы во Франкфурте"),
        g("apex", "Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}, {"DE", "NL", "GB"},
          {"apex legends"}),
        g("fortnite", "Fortnite", {"fortniteclient-win64-shipping.exe"}, {"DE", "FR", "GB"},
          {"fortnite"}),
        g("valorant", "Valorant", {"valorant-win64-shipping.exe"}, {"DE", "SE", "PL"}, {"valorant"},
          "Только Windows: античит не работает на Linux"),
        g("lol", "League of Legends", {"league of legends.exe", "leagueoflegends"}, {"NL", "DE"},
          {"league of legends"}, "EUW и EUNE — Амстердам"),
        g("rust", "Rust", {"rustclient", "rustclient.exe"}, {"DE", "NL", "PL"}, {"rust"}),
        g("tanks", "Мир танков", {"worldoftanks.exe", "lesta game center.exe"}, {},
          {"мир танков", "world of tanks"}, "Серверы в России — играйте без VPN"),
    };
    (*v)[4].P2P = true;      // gta
    (*v)[11].Direct = true;  // tanks
    // The two flags above are set by position, counted from 0: gta is entry 4 and tanks entry 11.
    // A row inserted before either one shifts them, so the indexes must change with the table.
    return v;
  }();
  return *t;
}

// Keyed by Game::ID and not complete: wow, for one, has no entry, so a lookup must allow for a
// missing id.
const std::map<std::string, uint32_t>& steamNumbers() {
  static const std::map<std::string, uint32_t> m = {
      {"cs2", 730},     {"dota2", 570},  {"pubg", 578080}, {"apex", 1172470},
      {"rust", 252490}, {"gta", 271590}, {"cod", 1938090},
  };
  return m;
}

// Returns copies, the fixed games first, so callers can keep or change the result without holding
// otherMu.
std::vector<Game> All() {
  std::vector<Game> out = builtinGames();
  std::shared_lock lock(otherMu);
  out.insert(out.end(), others().begin(), others().end());
  return out;
}

// The comparison is exact, including case. If another game repeats a built-in id, the built-in one
// is found, since All() puts it first.
std::optional<Game> ByID(std::string_view id) {
  for (Game& x : All()) {
    if (x.ID == id) return std::move(x);
  }
  return std::nullopt;
}

// Replaces the whole list and doesn't add to it. The sort is done before the lock is taken, so
// readers wait only for the move, and games with equal names keep the order they came in.
void setOther(std::vector<Game> games) {
  std::stable_sort(games.begin(), games.end(),
                   [](const Game& a, const Game& b) { return a.Name < b.Name; });
  std::unique_lock lock(otherMu);
  others() = std::move(games);
}

// Running games narrow the selection; if none of the selected ones runs, the whole selection
// counts, and with nothing selected the running games do. For selected {cs2, wow} and running
// {wow, pubg} only wow is left, giving FR, DE, NL.
std::vector<std::string> Countries(const std::vector<std::string>& selected,
                                   const std::vector<std::string>& running) {
  std::vector<std::string> relevant;
  if (selected.empty()) {
    relevant = running;
  } else {
    for (const std::string& r : running) {
      if (std::find(selected.begin(), selected.end(), r) != selected.end()) relevant.push_back(r);
    }
    if (relevant.empty()) relevant = selected;
  }
  std::vector<std::string> out;
  for (const std::string& id : relevant) {
    auto game = ByID(id);
    // An id no longer in the tables is passed over, and so is a game marked Direct. If nothing
    // else is relevant the result is empty.
    if (!game || game->Direct) continue;
    for (const std::string& c : game->Countries) {
      // Keeps the first place of a repeated country: pubg followed by wow gives DE, NL, FR.
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

// Returns the id of the first table entry whose title equals the text or begins it and is followed
// by a separator, or an empty string. "Call of Duty®: Warzone" becomes "call of duty: warzone" and
// gives cod.
std::string MatchTitle(std::string_view title) {
  std::string lower = base::ToLower(base::TrimSpace(title));
  std::string t;
  t.reserve(lower.size());
  for (std::string_view rest = lower; !rest.empty();) {
    if (rest.starts_with("®") || rest.starts_with("™")) {
      // The lengths are UTF-8 bytes: 2 for ® and 3 for ™. Other characters are copied byte by
      // byte, which leaves them intact.
      rest.remove_prefix(rest.starts_with("®") ? 2 : 3);
    } else if (rest.starts_with("\u00A0")) {
      t.push_back(' ');
      rest.remove_prefix(2);
    } else {
      t.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  // Without a separator "rustler" would count as rust. "rust - demo" passes because a space
  // follows the title.
  static constexpr std::string_view kAfter[] = {" ", ":", "-", "–", "—"};
  for (const Game& x : builtinGames()) {
    for (const std::string& name : x.Titles) {
      if (t == name) return x.ID;
      if (t.size() > name.size() && t.starts_with(name)) {
        std::string_view rest = std::string_view(t).substr(name.size());
        for (std::string_view a : kAfter) {
          if (rest.starts_with(a)) return x.ID;
        }
      }
    }
  }
  return {};
}

// Gives the lower-case file name with and without ".exe": "C:\Games\CS2.exe" yields "cs2.exe" and
// "cs2". Without that ending both entries are the same, and a path that ends in a slash yields
// empty ones, which idsOf skips.
std::vector<std::string> exeNames(std::string_view exe) {
  size_t i = exe.find_last_of("\\/");
  std::string base = base::ToLower(i == std::string_view::npos ? exe : exe.substr(i + 1));
  std::string bare = base.ends_with(".exe") ? base.substr(0, base.size() - 4) : base;
  return {base, bare};
}

// Each inner list holds the alternative names of one process, and one match is enough. The ids
// come out unique and in alphabetical order, whatever the order of the processes.
std::vector<std::string> idsOf(const std::vector<std::vector<std::string>>& names) {
  std::vector<Game> all = All();
  std::set<std::string> matched;
  // A process name cut to 15 or 16 characters (as some process tables keep
  // it) still names the game whose process name begins with it.
  auto matches = [](const std::string& n, const Game& x) {
    for (const std::string& p : x.Procs) {
      if (n == p) return true;
      // For example "fortniteclient-w", 16 characters, still finds fortnite. Shorter names must
      // match in full, or a short one could claim an unrelated game.
      if ((n.size() == 15 || n.size() == 16) && p.starts_with(n)) return true;
    }
    return false;
  };
  for (const auto& list : names) {
    for (const Game& x : all) {
      if (matched.contains(x.ID)) continue;
      for (const std::string& n : list) {
        if (!n.empty() && matches(n, x)) {
          matched.insert(x.ID);
          break;
        }
      }
    }
  }
  return {matched.begin(), matched.end()};
}

std::vector<std::string> RunningNow(win::Processes& procs) {
  std::vector<win::ProcessEntry> snap;
  // A failed snapshot looks the same to the caller as no game running.
  if (procs.Snapshot(&snap) != win::kNoError) return {};
  std::vector<std::vector<std::string>> names;
  names.reserve(snap.size());
  for (const win::ProcessEntry& p : snap) names.push_back(exeNames(win::Utf8(p.exeFile)));
  return idsOf(names);
}

std::vector<std::string> RunningNow() { return RunningNow(win::SystemProcesses()); }

// The wanted names must be in lower case, as only the process names are lowered here. "cs2" finds
// both cs2 and CS2.exe, but "cs2.exe" doesn't find a process called cs2, and cut names aren't
// matched as they are in idsOf.
std::vector<uint32_t> FindPIDs(win::Processes& procs, const std::set<std::string>& names) {
  // With nothing to look for, the process list isn't read at all.
  if (names.empty()) return {};
  std::vector<win::ProcessEntry> snap;
  if (procs.Snapshot(&snap) != win::kNoError) return {};
  std::vector<uint32_t> out;
  for (const win::ProcessEntry& p : snap) {
    std::string n = base::ToLower(win::Utf8(p.exeFile));
    if (names.contains(n) || (n.ends_with(".exe") && names.contains(n.substr(0, n.size() - 4)))) {
      out.push_back(p.pid);
    }
  }
  return out;
}

std::vector<uint32_t> FindPIDs(const std::set<std::string>& names) {
  return FindPIDs(win::SystemProcesses(), names);
}

}  // namespace jux::games
