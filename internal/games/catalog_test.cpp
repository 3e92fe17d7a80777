/*
 * Pins down the parts of the package that need no installed games: the built-in table, its JSON
 * form, title and country matching, process names and the ids of other games. Most checks compare
 * plain values; the snapshot test feeds an emulated process list instead of the machine's. The
 * list of other games is shared by the whole process, so the test that fills it with setOther
 * empties it again before it ends.
 */
#include <gtest/gtest.h>

#include "internal/games/games.h"
#include "lib/base/text.h"

namespace jux::games {
namespace {

TEST(GamesTable, Shape) {
  const std::vector<Game>& t = builtinGames();
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t.front().ID, "cs2");
  EXPECT_EQ(t.back().ID, "tanks");
  EXPECT_TRUE(ByID("gta")->P2P);
  EXPECT_TRUE(ByID("tanks")->Direct);
  EXPECT_FALSE(ByID("nope"));
  std::set<std::string> ids;
  for (const Game& g : t) {
    // insert gives second == false for an id already seen, so this catches duplicates.
    EXPECT_TRUE(ids.insert(g.ID).second) << g.ID;
    EXPECT_FALSE(g.Other);
    EXPECT_FALSE(g.Titles.empty()) << g.ID;
    // Only a name that lowering leaves unchanged passes: "CS2.exe" would fail here.
    for (const std::string& p : g.Procs) EXPECT_EQ(p, base::ToLowerASCII(p));
  }
  // scanSteam looks numbers up by game id, so a misspelt key would never be found. Scan would
  // still keep its number out of the other games, and the game would vanish from both lists.
  for (const auto& [id, n] : steamNumbers()) EXPECT_TRUE(ids.contains(id)) << id;
}

TEST(GamesJSON, Keys) {
  auto cs2 = base::ToJSON(*ByID("cs2"));
  ASSERT_TRUE(cs2);
  // Flags that are false are left out, and Procs and Titles are not written because Fields does
  // not name them.
  EXPECT_EQ(base::EncodeJSON(*cs2),
            R"({"id":"cs2","name":"Counter-Strike 2","countries":["SE","FI","PL","AT","DE","NL"],)"
            R"("note":"Серверы Valve: Стокгольм, Варшава, Вена, Франкфурт"})");
  auto gta = base::ToJSON(*ByID("gta"));
  // Countries is written with Put rather than Opt, so a game without any still has the key, with
  // an empty array.
  EXPECT_EQ((*gta)["countries"], base::Json::array());
  EXPECT_EQ((*gta)["p2p"], true);
  EXPECT_FALSE(gta->contains("direct"));
  Game other{.ID = "steam-1", .Name = "X", .P2P = true, .Other = true};
  EXPECT_EQ(base::EncodeJSON(*base::ToJSON(other)),
            R"({"id":"steam-1","name":"X","countries":[],"p2p":true,"other":true})");
}

// An empty id means no match. A longer title matches only where the known one ends at a word
// boundary: "Fortnite-Launcher" does, "Fortnitex" and "Rusty Lake" do not. Case is ignored for
// Cyrillic too, and trademark signs and no-break spaces do not hinder a match.
TEST(GamesTitles, Match) {
  struct Case {
    const char* title;
    const char* id;
  } cases[] = {
      {"Counter-Strike 2", "cs2"},
      {"COUNTER-STRIKE 2", "cs2"},
      {"Counter-Strike 2: Soundtrack", "cs2"},
      {"  Counter-Strike\u00A02 ", "cs2"},
      {"Call of Duty®: Black Ops 6", "cod"},
      {"Call of Duty™", "cod"},
      {"Fortnitex", ""},
      {"Fortnite – Festival", "fortnite"},
      {"Fortnite — Festival", "fortnite"},
      {"Fortnite: Battle Royale", "fortnite"},
      {"Fortnite-Launcher", "fortnite"},
      {"Rusty Lake", ""},
      {"Rust", "rust"},
      {"Grand Theft Auto V Enhanced", "gta"},
      {"GTA5", "gta"},
      {"Мир танков", "tanks"},
      {"МИР ТАНКОВ", "tanks"},
      {"World of Tanks Blitz", "tanks"},
      {"World of Warcraft", "wow"},
      {"Dota", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchTitle(c.title), c.id) << c.title;
}

// Running games narrow the selection: cs2 and cod selected with cod running gives cod's countries
// alone. With nothing selected the running games count by themselves. Lists join in order without
// repeats, so cod adds only GB and FR after cs2's six.
TEST(GamesCountries, Relevant) {
  using V = std::vector<std::string>;
  struct Case {
    V selected, running, want;
  } cases[] = {
      {{}, {}, {}},
      {{"cs2", "tanks"}, {"tanks"}, {}},  // a direct game gives no countries
      {{"cs2", "cod"}, {}, {"SE", "FI", "PL", "AT", "DE", "NL", "GB", "FR"}},
      {{}, {"cod", "wow"}, {"DE", "NL", "GB", "FR"}},
      {{"cs2", "cod"}, {"cod"}, {"DE", "NL", "GB", "FR"}},
      {{"cs2"}, {"wow"}, {"SE", "FI", "PL", "AT", "DE", "NL"}},  // selected, none running
      {{"unknown", "gta"}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Countries(c.selected, c.running), c.want)
        << ::testing::PrintToString(c.selected) << ::testing::PrintToString(c.running);
  }
}

TEST(GamesRunning, NamesAndIDs) {
  // Both forms are returned because the table may hold a name with or without ".exe"; a name
  // without the extension comes back twice.
  EXPECT_EQ(exeNames("C:\\Games\\CS2.EXE"), (std::vector<std::string>{"cs2.exe", "cs2"}));
  EXPECT_EQ(exeNames("/usr/bin/RustClient"),
            (std::vector<std::string>{"rustclient", "rustclient"}));
  setOther(
      {Game{.ID = "steam-9", .Name = "Long", .Procs = {"0123456789abcdef.exe"}, .Other = true}});
  using V = std::vector<std::string>;
  // Linux cuts process names to 15 characters, so a name of just that length matches a longer one
  // that begins with it.
  EXPECT_EQ(idsOf({exeNames("0123456789abcde")}), V{"steam-9"});  // 15 characters
  EXPECT_EQ(idsOf({exeNames("0123456789abcd")}), V{});            // 14
  // The ids come back sorted and once each, though two of the processes are wow; empty names match
  // nothing.
  EXPECT_EQ(idsOf({exeNames("wow.exe"), exeNames("cs2"), exeNames("WoWClassic.exe"), {"", ""}}),
            (V{"cs2", "wow"}));
  setOther({});
}

TEST(GamesRunning, SnapshotLookups) {
  win::EmulatedProcesses procs;
  procs.Add(10, "C:\\Apps\\qBittorrent.exe");
  procs.Add(11, "C:\\Games\\cs2.exe");
  procs.Add(12, "C:\\Games\\Dota2.exe");
  procs.Add(13, "/opt/qbittorrent");
  EXPECT_EQ(RunningNow(procs), (std::vector<std::string>{"cs2", "dota2"}));
  // A name without ".exe" finds both processes, while one with it finds only the process that has
  // the extension.
  EXPECT_EQ(FindPIDs(procs, {"qbittorrent"}), (std::vector<uint32_t>{10, 13}));
  EXPECT_EQ(FindPIDs(procs, {"qbittorrent.exe"}), (std::vector<uint32_t>{10}));
  EXPECT_TRUE(FindPIDs(procs, {}).empty());
  procs.Clear();
  EXPECT_TRUE(RunningNow(procs).empty());
}

TEST(GamesOther, IDsAndWords) {
  // Fixes the id format: another hash, length or way of lowering the title would give the same
  // game a new id.
  EXPECT_EQ(otherID("epic", "Indie Epic"), "epic-7dec7efcaec4");
  EXPECT_EQ(otherID("epic", "INDIE EPIC"), otherID("epic", "indie epic"));
  EXPECT_EQ(otherID("xbox", "Forza"), "xbox-0c703a0dbb83");
  EXPECT_TRUE(notGame("Proton 9.0"));
  EXPECT_TRUE(notGame("Some Game Dedicated Server"));
  EXPECT_TRUE(notGame("Unity SDK"));
  EXPECT_FALSE(notGame("Portal 2"));
  EXPECT_TRUE(clientGame({.From = "gog"}));
  EXPECT_TRUE(clientGame({.From = "xbox"}));
  EXPECT_TRUE(clientGame({.From = "windows", .Publisher = "Valve Corporation"}));
  EXPECT_TRUE(clientGame({.From = "windows", .Publisher = "MY.GAMES B.V."}));
  EXPECT_FALSE(clientGame({.From = "windows", .Publisher = "Acme Software"}));
  // Steam games come in through their manifests in scanSteamOther, so this filter for launcher and
  // uninstall titles does not accept them.
  EXPECT_FALSE(clientGame({.From = "steam"}));
}

}  // namespace
}  // namespace jux::games
