// Games outside the table: Steam manifests and launcher titles turned into
// catalog entries of their own, with the executables of their folders as
// process names.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <charconv>
#include <functional>

#include "internal/games/games.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::games {

namespace {

// Bounds the process names kept for one game, however many programs its folder holds.
constexpr size_t kMaxExes = 40;
constexpr int kMaxExeDepth = 2;
// 4 MiB, the size limit passed to ReadFile for one Steam manifest.
constexpr size_t kMaxManifest = 4 << 20;

// Tools, runtimes and servers that Steam installs beside games.
const std::set<uint32_t>& neverTaken() {
  static const std::set<uint32_t> s = {228980,  1070560, 1391110, 1628350, 1493710,
                                       2180100, 250820,  365670,  431960};
  return s;
}

// Must stay lower case, since notGame lowers the title and then looks for each entry anywhere in
// it, even inside a longer word.
constexpr std::string_view kNotGameWords[] = {
    "redistributable",  "proton", "steam linux runtime", "steamvr",
    "dedicated server", "sdk",    "soundtrack",          "benchmark"};

// Also lower-case substrings: "crash" drops unitycrashhandler64.exe and "report" drops
// bugreporter.exe. A short new entry can hide real game programs.
constexpr std::string_view kNotGameExeWords[] = {"unins",      "crash",     "vc_redist",
                                                 "vcredist",   "dxsetup",   "dotnet",
                                                 "ue4prereq",  "ueprereq",  "uninstall",
                                                 "setup",      "installer", "easyanticheat_setup",
                                                 "eac_setup",  "report",    "notification_helper",
                                                 "cefprocess", "quicksfv"};

// scan_test.cpp compares this text exactly, so both must change together.
constexpr std::string_view kOtherNote = "Серверы игры неизвестны — ближайший и самый быстрый путь";

// The value of the first "key" "value" pair of a Valve key-value file.
std::optional<std::string> vdfValue(std::string_view data, std::string_view key) {
  // The key is quoted for RE2 so that its characters match literally, and the opening quote keeps
  // "name" from matching the end of a longer key. An empty value gives an empty string; only a
  // missing pair gives nullopt.
  RE2 re("\"" + RE2::QuoteMeta(key) + R"re("\s+"([^"]*)")re");
  std::string v;
  if (!RE2::PartialMatch(data, re, &v)) return std::nullopt;
  return v;
}

}  // namespace

bool notGame(std::string_view title) {
  std::string t = base::ToLower(title);
  for (std::string_view w : kNotGameWords) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string otherID(std::string_view source, std::string_view title) {
  // Lowering first gives one id to titles that differ only in case, so "INDIE EPIC" and "Indie
  // Epic" from one source are the same game.
  std::string lower = base::ToLower(title);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(lower.data(), lower.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = std::string(source) + "-";
  // Six of SHA-1's 20 bytes make 12 hex digits, the high half of each byte first: 0x7d becomes "7"
  // and then "d".
  for (int i = 0; i < 6; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Collects lower-case file names without their folders, in the order the walk meets them. An
// unreadable or missing folder adds nothing, so the result may be empty.
std::vector<std::string> gameExes(win::FileSystem& fs, const std::string& dir) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  // depth: folder levels below dir; files in dir and two levels down are seen.
  std::function<void(const std::string&, int)> walk = [&](const std::string& d, int depth) {
    auto list = fs.ReadDir(d);
    if (!list) return;
    for (const win::FileInfo& fi : *list) {
      // Each level of the recursion makes this check, so once the list is full the outer loops
      // stop as well.
      if (out.size() >= kMaxExes) return;
      std::string path = win::JoinPath(d, fi.name);
      if (fi.dir) {
        // With dir at depth 0, bin\x64\game.exe is reached at depth 2, while a\b\c\deep.exe would
        // need depth 3 and is not seen.
        if (depth + 1 <= kMaxExeDepth) walk(path, depth + 1);
        continue;
      }
      std::string name = base::ToLower(fi.name);
      if (!name.ends_with(".exe") || taken.contains(name)) continue;
      bool skip = false;
      for (std::string_view w : kNotGameExeWords) {
        if (name.find(w) != std::string::npos) skip = true;
      }
      if (skip) continue;
      // Must come before the move below, which leaves name without its text.
      taken.insert(name);
      out.push_back(std::move(name));
    }
  };
  walk(win::CleanPath(dir), 0);
  return out;
}

std::optional<Game> otherGame(win::FileSystem& fs, const std::string& id, const std::string& title,
                              const std::string& dir) {
  // The cheap tests come first and spare the folder walk. An empty dir is normal here: uninstall
  // entries often give no location.
  if (dir.empty() || notGame(title)) return std::nullopt;
  std::vector<std::string> exes = gameExes(fs, dir);
  // Without a program name the game could never be seen running. This also drops entries whose
  // folder is gone.
  if (exes.empty()) return std::nullopt;
  Game x;
  x.ID = id;
  x.Name = title;
  x.Procs = std::move(exes);
  // The servers are unknown, so Countries stays empty and the nearest node is asked for instead.
  x.P2P = true;
  x.Other = true;
  x.Note = std::string(kOtherNote);
  x.Titles = {base::ToLower(title)};
  return x;
}

// Numbers in leaveOut belong to table games, which scanSteam reports. The id ties each game to its
// entry in local, so both are filled together.
steamOther scanSteamOther(win::FileSystem& fs, const std::vector<std::string>& roots,
                          const std::set<uint32_t>& leaveOut) {
  static const RE2 nameRe(R"(appmanifest_(\d+)\.acf$)");
  steamOther out;
  std::set<uint32_t> taken;
  for (const std::string& root : roots) {
    for (const std::string& lib : steamLibraries(fs, root)) {
      std::string apps = win::JoinPath(lib, "steamapps");
      for (const std::string& file : win::Glob(fs, win::JoinPath(apps, "appmanifest_*.acf"))) {
        std::string digits;
        if (!RE2::PartialMatch(std::string(win::BaseName(file)), nameRe, &digits)) continue;
        uint32_t number = 0;
        // A number that does not fit 32 bits, such as 4294967296, gives an error and the manifest
        // is skipped.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        if (leaveOut.contains(number) || neverTaken().contains(number) || taken.contains(number)) {
          continue;
        }
        auto data = fs.ReadFile(file, kMaxManifest);
        if (!data) continue;
        auto name = vdfValue(*data, "name");
        auto installDir = vdfValue(*data, "installdir");
        if (!name || !installDir) continue;
        std::string id = "steam-" + digits;
        auto x = otherGame(fs, id, *name, win::JoinPath(apps, "common\\" + *installDir));
        if (!x) continue;
        // Marked only after success, so a broken manifest in one library does not hide a good one
        // for the same number in the next.
        taken.insert(number);
        // The icon is looked up under the Steam root and not under lib, because the icon cache
        // belongs to the installation.
        out.local[id] = Local{true, "steam", steamIcon(fs, root, digits)};
        out.games.push_back(std::move(*x));
      }
    }
  }
  return out;
}

}  // namespace jux::games
