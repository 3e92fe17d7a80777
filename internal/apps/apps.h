// The programs installed on this machine, for the per-program rules: found
// through their shortcuts in the users' Start menus and on the desktops (read
// here from the Shell Link bytes, without the shell), given a kind from the
// words of their names, and marked with the entry of the program catalog
// that names their executable. The catalog (a trading terminal and torrent
// clients) is built in and can be replaced by the site's list "apps". The
// package also turns a program's executable into a 128x128 PNG icon kept in
// a cache folder, and reads icon files back for the local API.
//
// The catalog is process-wide under its own reader-writer lock; everything
// else works on the caller's values and may run in any task. Scans read the
// disk for seconds: callers run them outside their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/win/environment.h"
#include "lib/win/filesystem.h"
#include "lib/win/icons.h"
#include "lib/win/processes.h"

namespace jux::apps {

// "browser", "messenger", "game", "other" from a scan; "trading", "torrent"
// (or any text of the site's list) from the catalog.
using Kind = std::string;

inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kMessenger = "messenger";
inline constexpr std::string_view kGame = "game";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kTrading = "trading";
inline constexpr std::string_view kTorrent = "torrent";

struct App {
  std::string ID;  // a scanned program: its target path as the shortcut gives it
  std::string Name;
  std::string Icon;     // a ready icon file
  std::string IconSVG;  // an SVG icon; never set by this scan
  std::string Exec;
  std::string IconExe;  // the executable whose icon stands for the program
  apps::Kind Kind;
  std::string ICNS;  // an icon set; never set by this scan
  std::vector<std::string> Procs;
  bool Default = false;
  std::string Note;
  bool Sticky = false;
  std::string CatalogID;  // the catalog entry a scanned program was matched with

  template <class F>
  void Fields(F& f) {
    f.Record("App")
        .Put("id", ID)
        .Put("name", Name)
        .Put("icon", Icon)
        .Put("iconSvg", IconSVG)
        .Put("exec", Exec)
        .Put("iconExe", IconExe)
        .Put("kind", Kind);
  }
  bool operator==(const App&) const = default;
};

// The machine facilities a scan uses.
struct Sys {
  win::FileSystem& fs;
  win::Environment& env;
  win::Processes& procs;
  win::Icons& icons;
};
Sys SystemSys();

// ---- catalog ----

// A copy of the current catalog.
std::vector<App> Catalog();
// Replaces the catalog with the site's list "apps" (a JSON array), keeping
// the built-in torrent entries the list does not name; returns the number of
// entries taken from the list. On failure the catalog stays.
base::Result<int> SetCatalog(std::string_view data);
// Copies of the programs, each marked with the last catalog entry that
// names its executable.
std::vector<App> MarkCatalog(const std::vector<App>& scanned);
// The built-in catalog (tests and a reset).
std::vector<App> BuiltinCatalog();
void ResetCatalog();

// ---- scan ----

// The installed programs of the users with these profile folders, marked.
std::vector<App> Scan(const std::vector<std::string>& homes);
std::vector<App> Scan(const Sys& sys, const std::vector<std::string>& homes);
// The running executables, as Norm of procsplit gives their image paths.
std::set<std::string> RunningExes();
std::set<std::string> RunningExes(const Sys& sys);

// ---- icons ----

// The path of an icon file for the program: its own Icon, else its
// executable's icon converted into the cache folder.
base::Result<std::string> IconPNG(const std::string& cacheDir, const App& app);
base::Result<std::string> IconPNG(const Sys& sys, const std::string& cacheDir, const App& app);
// A regular file of at most 2 MiB whose content looks like an image.
base::Result<std::string> ReadIconFile(const std::string& path);
base::Result<std::string> ReadIconFile(win::FileSystem& fs, const std::string& path);

inline constexpr size_t kMaxIconFile = 2 * 1024 * 1024;
inline constexpr int kIconSize = 128;

// ---- internal, open to tests ----

using Lookup = std::function<std::string(std::string_view)>;

// The fields of a shortcut that name its target.
struct linkFields {
  std::string linkInfo;   // LinkInfo's local path
  std::string envTarget;  // the environment-variable block's target
  std::string relPath;    // the relative path
};

extern const base::Error ErrNotLnk;

std::vector<App> scanNative(const Sys& sys, const std::vector<std::string>& homes);
Kind kindByWords(std::string_view name, std::string_view exeBase);
int kindRank(std::string_view kind);
bool skipShortcut(std::string_view name, std::string_view target);
base::Result<linkFields> parseLnk(std::string_view data);
std::string linkInfoPath(std::string_view block);
std::string utf16le(std::string_view b);
std::string cstr(std::string_view block, size_t off);
std::optional<std::string> lnkTarget(const std::string& dir, const Lookup& env,
                                     const linkFields& f);
std::string expandPercent(std::string_view s, const Lookup& env);
Lookup envFor(win::Environment& env, const std::string& home);
std::optional<std::string> imagePath(win::Processes& procs, uint32_t pid);

base::Result<std::string> exeIconCached(const Sys& sys, const std::string& exe,
                                        const std::string& cacheDir);
base::Result<std::string> exeIconPNG(win::Icons& icons, const std::string& exe);
struct dib {
  std::vector<uint8_t> bits;  // 32-bit BGRA, rows top-down
  int width = 0;
  int height = 0;
};
base::Result<dib> dibits(win::Icons& icons, win::HDC dc, win::HBitmap bm);
bool looksLikeImage(std::string_view b);
// The cache file's name: 20 hex digits of SHA-1 of the lowered path, ".png".
std::string iconCacheName(std::string_view exe);
// 8-bit straight RGBA, rows top-down.
base::Result<std::string> encodePNG(const std::vector<uint8_t>& rgba, int width, int height);

}  // namespace jux::apps
