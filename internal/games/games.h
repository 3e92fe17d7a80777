// The games that game mode knows: a built-in table of popular online games
// with the exit countries whose nodes suit their servers, followed by the
// "other" games found on this machine. Installed games are found in the Steam
// libraries, the Epic launcher's manifests, the uninstall entries of the
// machine and of every user, the GOG launcher's entries and the Xbox game
// folders. The package also tells which catalog games run now and which
// processes carry given names.
//
// Nothing here fails loudly: a missing or unreadable source gives nothing.
// The list of other games is process-wide under a reader-writer lock,
// replaced by each Scan; everything else works on the caller's values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json.h"
#include "lib/win/environment.h"
#include "lib/win/filesystem.h"
#include "lib/win/processes.h"
#include "lib/win/registry.h"

namespace jux::games {

struct Game {
  std::string ID;
  std::string Name;
  std::vector<std::string> Procs;  // lower case, with or without ".exe"
  std::vector<std::string> Countries;
  bool Direct = false;  // its servers are meant to be reached without the tunnel
  bool P2P = false;     // matches run between players: the nearest node is wanted
  bool Other = false;   // found on this machine, not in the built-in table
  std::string Note;
  std::vector<std::string> Titles;  // lower case

  template <class F>
  void Fields(F& f) {
    f.Record("Game")
        .Put("id", ID)
        .Put("name", Name)
        .Put("countries", Countries)
        .Opt("direct", Direct)
        .Opt("p2p", P2P)
        .Opt("other", Other)
        .Opt("note", Note);
  }
  bool operator==(const Game&) const = default;
};

// What the scan found of one game.
struct Local {
  bool Installed = false;
  std::string From;  // "steam", "epic", "windows", "gog", "xbox"
  std::string Icon;
  bool operator==(const Local&) const = default;
};

// The machine facilities a scan uses.
struct Sys {
  win::FileSystem& fs;
  win::Registry& reg;
  win::Environment& env;
  win::Processes& procs;
};
Sys SystemSys();

// The built-in table followed by the other games of the last scan.
std::vector<Game> All();
std::optional<Game> ByID(std::string_view id);
// The exit countries for the selected and running games.
std::vector<std::string> Countries(const std::vector<std::string>& selected,
                                   const std::vector<std::string>& running);
// The installed games by id; replaces the other games. iconDir is where
// converted icons would go; no source here converts any.
std::map<std::string, Local> Scan(const std::string& iconDir);
std::map<std::string, Local> Scan(const Sys& sys, const std::string& iconDir);
// The built-in game a launcher's title names, or empty.
std::string MatchTitle(std::string_view title);
// The sorted ids of catalog games with a running process.
std::vector<std::string> RunningNow();
std::vector<std::string> RunningNow(win::Processes& procs);
// The ids of running processes whose name is in names (lower case, with or
// without ".exe").
std::vector<uint32_t> FindPIDs(const std::set<std::string>& names);
std::vector<uint32_t> FindPIDs(win::Processes& procs, const std::set<std::string>& names);

// ---- internal, open to tests ----

// One title found by a launcher or an uninstall entry.
struct found {
  std::string Title;
  std::string Dir;
  std::string Icon;
  std::string From;
  std::string Publisher;
  bool operator==(const found&) const = default;
};

const std::vector<Game>& builtinGames();
// Steam application numbers of built-in games, by id.
const std::map<std::string, uint32_t>& steamNumbers();
std::vector<std::string> idsOf(const std::vector<std::vector<std::string>>& names);
std::vector<std::string> exeNames(std::string_view exe);
bool clientGame(const found& f);

std::map<std::string, Local> scanSteam(win::FileSystem& fs, const std::vector<std::string>& roots);
std::vector<std::string> steamRoots(const Sys& sys);
std::vector<std::string> steamRegistryRoots(win::Registry& reg);
std::vector<std::string> steamLibraries(win::FileSystem& fs, const std::string& root);
std::string steamIcon(win::FileSystem& fs, const std::string& root, std::string_view number);
std::vector<std::string> epicDirs(const Sys& sys);
std::vector<found> epicGames(win::FileSystem& fs, const std::vector<std::string>& dirs);
std::vector<found> platformGames(const Sys& sys);
std::vector<std::string> userSIDs(win::Registry& reg);
std::vector<found> gogGames(win::Registry& reg);
std::vector<std::string> globReal(win::FileSystem& fs, const std::vector<std::string>& patterns);
bool fileExists(win::FileSystem& fs, const std::string& path);

// Other games.
void setOther(std::vector<Game> games);
std::optional<Game> otherGame(win::FileSystem& fs, const std::string& id, const std::string& title,
                              const std::string& dir);
std::string otherID(std::string_view source, std::string_view title);
bool notGame(std::string_view title);
std::vector<std::string> gameExes(win::FileSystem& fs, const std::string& dir);
struct steamOther {
  std::vector<Game> games;
  std::map<std::string, Local> local;
};
steamOther scanSteamOther(win::FileSystem& fs, const std::vector<std::string>& roots,
                          const std::set<uint32_t>& leaveOut);

// The GOG launcher's key of installed games, one subkey per game.
inline constexpr std::string_view kGOGGamesKey = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";

}  // namespace jux::games
