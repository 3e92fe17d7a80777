// Installed programs through the users' shortcuts, and running executables.
#include <algorithm>
#include <functional>

#include "internal/apps/apps.h"
#include "internal/procsplit/procsplit.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::apps {

namespace {

// 1 MiB. A larger file is passed over without being parsed.
constexpr size_t kMaxShortcut = 1 << 20;

struct kindWords {
  std::string_view kind;
  std::vector<std::string_view> words;
};

// Row order matters: kindByWords returns the first row that matches, so a name with both "discord"
// and "steam" is a messenger. The words are lower case because the text they are compared with is
// lowered first. The table is built on the first call and shared afterwards.
const std::vector<kindWords>& kindTable() {
  static const std::vector<kindWords> t = {
      {kBrowser,
       {"firefox", "chromium", "chrome", "edge", "yandex", "yandex-browser", "opera", "brave",
        "vivaldi", "librewolf", "waterfox", "floorp", "zen", "msedge"}},
      {kMessenger,
       {"telegram", "telegramdesktop", "discord", "slack", "zoom", "max", "viber", "whatsapp",
        "signal", "element", "skype", "teams"}},
      {kGame,
       {"steam", "lutris", "heroic", "heroicgameslauncher", "bottles", "itch",
        "epicgameslauncher"}},
  };
  return t;
}

// Looked for anywhere in the lowered shortcut name, not as whole words, so "uninstall" also
// catches "Uninstaller". New entries must be lower case.
constexpr std::string_view kSkipWords[] = {"uninstall", "удалить",       "удаление", "деинсталл",
                                           "readme",    "documentation", "справка",  "help"};

// Adds to out without clearing it, which lets kindByWords pool the words of two strings. Runs of
// separators yield no empty words: "app - v2.exe" gives "app", "v2" and "exe".
void splitWords(std::string_view s, std::set<std::string>& out) {
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '-' || c == '.' || c == '\\' || c == '_' || c == '/') {
      if (!cur.empty()) out.insert(std::move(cur));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.insert(std::move(cur));
}

// Counts from the last dot and includes it: "a.b.lnk" gives ".lnk". The result is a view into name
// and must not outlive it.
std::string_view ext(std::string_view name) {
  size_t i = name.rfind('.');
  return i == std::string_view::npos ? std::string_view() : name.substr(i);
}

// Walks a folder depth-first in lexical order, calling fn for each entry
// that is not a folder. Folders that cannot be listed are passed over.
void walk(win::FileSystem& fs, const std::string& dir,
          const std::function<void(const std::string&, const win::FileInfo&)>& fn) {
  auto list = fs.ReadDir(dir);
  if (!list) return;
  // The order is the one ReadDir gives. scanNative depends on it, because the first shortcut to a
  // target decides the app's name.
  for (const win::FileInfo& fi : *list) {
    std::string path = win::JoinPath(dir, fi.name);
    if (fi.dir) {
      walk(fs, path, fn);
    } else {
      fn(path, fi);
    }
  }
}

}  // namespace

Sys SystemSys() {
  return Sys{win::SystemFileSystem(), win::SystemEnvironment(), win::SystemProcesses(),
             win::SystemIcons()};
}

// Sort key for scanNative: lower comes first, and a kind without a place of its own goes last.
int kindRank(std::string_view kind) {
  if (kind == kBrowser) return 0;
  if (kind == kMessenger) return 1;
  if (kind == kGame) return 2;
  return 3;
}

// Compares whole words, so "Chromebook" does not count as "chrome". Words of the shortcut name and
// of the executable weigh the same, and the order of the table, not of the words, settles a double
// match.
Kind kindByWords(std::string_view name, std::string_view exeBase) {
  std::set<std::string> words;
  splitWords(base::ToLower(name), words);
  splitWords(base::ToLower(exeBase), words);
  for (const kindWords& k : kindTable()) {
    for (std::string_view w : k.words) {
      if (words.contains(std::string(w))) return std::string(k.kind);
    }
  }
  return std::string(kOther);
}

bool skipShortcut(std::string_view name, std::string_view target) {
  std::string n = base::ToLower(name), t = base::ToLower(target);
  for (std::string_view w : kSkipWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  // Catches uninstallers such as unins000.exe whose shortcut name gives no hint.
  if (win::BaseName(t).starts_with("unins")) return true;
  if (t.size() < 4) return true;
  return !t.ends_with(".exe");
}

// For a user's own folders the three profile variables are derived from home, not taken from the
// process, which may run under another account. With home C:\Users\anna, LOCALAPPDATA becomes
// C:\Users\anna\AppData\Local. The Lookup holds env by reference, so env must outlive it; home is
// copied.
Lookup envFor(win::Environment& env, const std::string& home) {
  if (home.empty()) return [&env](std::string_view name) { return env.Get(name); };
  return [&env, home](std::string_view name) -> std::string {
    if (base::EqualFoldASCII(name, "USERPROFILE")) return home;
    if (base::EqualFoldASCII(name, "APPDATA")) return win::JoinPath(home, "AppData\\Roaming");
    if (base::EqualFoldASCII(name, "LOCALAPPDATA")) return win::JoinPath(home, "AppData\\Local");
    return env.Get(name);
  };
}

// Goes through the users' Start menus, the shared one, the users' desktops and the public desktop,
// in that order. When several shortcuts lead to one program, the first one found names it, so
// reordering the sources changes the names shown.
std::vector<App> scanNative(const Sys& sys, const std::vector<std::string>& homes) {
  struct src {
    std::string dir, home;
  };
  std::vector<src> srcs;
  for (const std::string& h : homes) {
    srcs.push_back(
        {win::JoinPath(h, "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"), h});
  }
  std::string programData = sys.env.Get("ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  srcs.push_back({win::JoinPath(programData, "Microsoft\\Windows\\Start Menu\\Programs"), ""});
  for (const std::string& h : homes) srcs.push_back({win::JoinPath(h, "Desktop"), h});
  std::string pub = sys.env.Get("PUBLIC");
  if (!pub.empty()) srcs.push_back({win::JoinPath(pub, "Desktop"), ""});

  // Lowered because it is compared with a normalized path, which is in lower case.
  std::string windir = base::ToLower(sys.env.Get("SystemRoot"));
  if (windir.empty()) windir = "c:\\windows";

  std::set<std::string> taken;
  std::vector<App> out;
  for (const src& s : srcs) {
    Lookup env = envFor(sys.env, s.home);
    walk(sys.fs, s.dir, [&](const std::string& path, const win::FileInfo& fi) {
      if (base::ToLower(ext(fi.name)) != ".lnk") return;
      // Asking for one byte over the limit tells a file of exactly 1 MiB from a longer one.
      auto data = sys.fs.ReadFile(path, kMaxShortcut + 1);
      if (!data || data->size() > kMaxShortcut) return;
      auto fields = parseLnk(*data);
      if (!fields) return;
      auto target = lnkTarget(win::DirName(path), env, *fields);
      std::string name = fi.name.substr(0, fi.name.size() - ext(fi.name).size());
      if (!target || target->empty() || skipShortcut(name, *target)) return;
      // Shortcuts that spell one path with different case must count as one program.
      std::string norm = procsplit::Norm(*target);
      // The added backslash keeps the match to the Windows folder itself: C:\WindowsApps\a.exe is
      // not dropped.
      if (taken.contains(norm) || norm.starts_with(windir + "\\")) return;
      // Drops shortcuts whose program is gone, and folders whose name ends in .exe.
      auto st = sys.fs.Stat(*target);
      if (!st || !st->regular) return;
      taken.insert(norm);
      App a;
      // Keeps the path as the shortcut spells it; the normalized form serves only to find
      // duplicates.
      a.ID = a.Exec = a.IconExe = *target;
      a.Name = name;
      a.Kind = kindByWords(name, win::BaseName(*target));
      out.push_back(std::move(a));
    });
  }
  // Being stable, the sort leaves apps of equal kind and name in the order they were found.
  std::stable_sort(out.begin(), out.end(), [](const App& a, const App& b) {
    int ra = kindRank(a.Kind), rb = kindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

std::vector<App> Scan(const Sys& sys, const std::vector<std::string>& homes) {
  // The list is already sorted by the kinds found from words when MarkCatalog receives it.
  return MarkCatalog(scanNative(sys, homes));
}

std::vector<App> Scan(const std::vector<std::string>& homes) { return Scan(SystemSys(), homes); }

std::optional<std::string> imagePath(win::Processes& procs, uint32_t pid) {
  uint32_t err = 0;
  // The limited right is enough for the path query and is granted for more processes than the full
  // query right.
  win::Handle h = procs.OpenProcess(win::kProcessQueryLimitedInformation, false, pid, &err);
  if (h == win::kInvalidHandle) return std::nullopt;
  std::u16string buf(win::kMaxImagePath, u'\0');
  // Goes in as the buffer's capacity in characters and comes back as the path's length without the
  // NUL, which resize then uses.
  uint32_t size = win::kMaxImagePath;
  uint32_t rc = procs.QueryFullProcessImageName(h, 0, buf.data(), &size);
  // Closed before rc is looked at, so a failed query does not leak the handle.
  procs.CloseHandle(h);
  if (rc != win::kNoError) return std::nullopt;
  buf.resize(size);
  return win::Utf8(buf);
}

// A failed snapshot gives an empty set, which looks the same as nothing running. Processes whose
// path cannot be had are left out, and several processes of one program make one entry.
std::set<std::string> RunningExes(const Sys& sys) {
  std::set<std::string> out;
  std::vector<win::ProcessEntry> snap;
  if (sys.procs.Snapshot(&snap) != win::kNoError) return out;
  for (const win::ProcessEntry& p : snap) {
    // 0 and 4 are the idle and System processes, which have no executable of their own to report.
    if (p.pid <= 4) continue;
    if (auto path = imagePath(sys.procs, p.pid)) out.insert(procsplit::Norm(*path));
  }
  return out;
}

std::set<std::string> RunningExes() { return RunningExes(SystemSys()); }

}  // namespace jux::apps
