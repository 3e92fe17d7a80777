/*
 * Keeps the lists published by the site on disk and feeds them to the code that uses them: the
 * split tables, the app catalogue and an in-memory set of AI domains. SyncLists drops what the
 * site no longer names, then fetches a list only when its digest, kind or route differs from the
 * stored meta file or the data file fails its hash. RestoreLists replays the stored copies through
 * the same appliers without any network. Each list is a data file plus a ".json" meta file in one
 * folder, and the meta is what makes a list known to later passes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/apps/apps.h"
#include "internal/split/russia.h"
#include "lib/base/digest.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::account {

namespace fs = std::filesystem;

namespace {

// 8 MiB (8 * 1,048,576 bytes), the limit handed to FetchFile for one list.
constexpr size_t kListLimit = 8 << 20;

// What a list's meta file says of the stored data.
struct listMeta {
  // Lower-cased digest the site promised for the data file; empty when no meta could be read.
  std::string SHA256;
  std::string Version;
  base::Time At;
  // Entries the applier reported, not lines or bytes of the file.
  int Count = 0;
  // Kind and route are stored because withdrawing a list later needs the applier it was applied
  // with, even when the site no longer describes it.
  std::string Kind;
  std::string Route;
  template <class F>
  void Fields(F& f) {
    f.Record("listMeta")
        .Put("sha256", SHA256)
        .Opt("version", Version)
        .Put("at", At)
        .Put("count", Count)
        .Opt("kind", Kind)
        .Opt("route", Route);
  }
};

// Applies a list's data to its user and returns the entries taken; no data
// removes what the list had contributed.
using Applier = std::function<base::Result<int>(std::string_view data)>;

// Names whose applier is chosen by name alone. dropGone never removes them, and RestoreLists looks
// for their data even without a meta file.
const std::set<std::string, std::less<>>& namedLists() {
  static const std::set<std::string, std::less<>> names = {"ru-ranges", "ru-domains", "apps"};
  return names;
}

// Process-wide state with one mutex per container, so logging an unknown list never waits for
// readers of the AI domains.
struct Memories {
  std::mutex aiMu;  // guards ai
  std::map<std::string, std::vector<std::string>> ai;
  std::mutex unknownMu;  // guards unknown
  std::set<std::string> unknown;
};
Memories& memories() {
  // The object is never deleted, so a thread still running while statics are destroyed at exit can
  // use it.
  static Memories* m = new Memories();
  return *m;
}

// An empty vector erases the entry, which is how applying "" withdraws the list.
void setAIList(const std::string& name, std::vector<std::string> domains) {
  Memories& m = memories();
  std::lock_guard lock(m.aiMu);
  if (domains.empty()) {
    m.ai.erase(name);
  } else {
    m.ai[name] = std::move(domains);
  }
}

// Records the name and returns true only the first time it is seen in this process, so a repeated
// sync logs an unsupported list once.
bool unknownLogged(const std::string& name) {
  Memories& m = memories();
  std::lock_guard lock(m.unknownMu);
  return m.unknown.insert(name).second;
}

// Accepts 1 to 64 characters from a-z, 0-9, '-' and '_'. With no dot or slash, a name joined to
// the folder stays inside it and can't equal another list's "name.json".
bool validListName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// An unopened file gives nullopt, an empty one an empty string: inserting no characters marks s as
// failed, not in.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A missing meta file yields defaults. The empty SHA256 then matches no promised digest, so
// SyncLists fetches the list again.
listMeta readMeta(const fs::path& dir, const std::string& name) {
  listMeta m;
  if (auto text = readFile(dir / (name + ".json"))) (void)base::DecodeJSON(*text, m);
  return m;
}

std::vector<std::string> prefixTexts(const std::vector<base::Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

// Picks the consumer by name first, then by kind and route; null means this build has no use for
// the list. For example, "cidrs" with "ai" gives null, and so does "direct" without a table. The
// closures copy name and kind but keep table as a raw pointer, so the table must outlive them.
Applier listApplier(const std::string& name, const std::string& kind, const std::string& route,
                    split::Table* table) {
  if (name == "ru-ranges") {
    return [](std::string_view data) -> base::Result<int> {
      ASSIGN_OR_RETURN(size_t n, split::SetRussiaRanges(data));
      return int(n);
    };
  }
  if (name == "ru-domains")
    return [](std::string_view data) -> base::Result<int> {
      return int(split::SetRussiaDomains(data));
    };
  if (name == "apps") return [](std::string_view data) { return apps::SetCatalog(data); };
  if (kind == "domains" && route == "ai") {
    return [name](std::string_view data) -> base::Result<int> {
      auto domains = split::ParseDomainList(data);
      int n = int(domains.size());
      setAIList(name, std::move(domains));
      return n;
    };
  }
  if ((kind == "domains" || kind == "cidrs") && route == "ru") {
    return [name, kind](std::string_view data) -> base::Result<int> {
      // Kind was narrowed to two values above, so whatever is not "domains" is parsed as CIDR
      // ranges.
      if (kind == "domains") {
        auto d = split::ParseDomainList(data);
        split::SetExtraRussia(name, d, {});
        return int(d.size());
      }
      auto c = split::ParseCIDRList(data);
      split::SetExtraRussia(name, {}, c);
      return int(c.size());
    };
  }
  if ((kind == "domains" || kind == "cidrs") && route == "direct" && table) {
    return [name, kind, table](std::string_view data) -> base::Result<int> {
      std::vector<std::string> domains, cidrs;
      if (kind == "domains") {
        domains = split::ParseDomainList(data);
      } else {
        cidrs = prefixTexts(split::ParseCIDRList(data));
      }
      // A refusal by the table becomes the applier's error, and syncOne then leaves the stored
      // files alone.
      RETURN_IF_ERROR(table->SetPolicyList(name, domains, cidrs));
      return int(domains.size() + cidrs.size());
    };
  }
  return nullptr;
}

std::string versionText(const std::string& v) { return v.empty() ? "—" : v; }

// substr clamps the length, so a digest shorter than 12 characters from the site comes back whole.
std::string head12(const std::string& hex) { return hex.substr(0, 12); }

// Fetches, verifies, applies, then stores one list. A failure before the writes leaves both stored
// files as they were; a failed write comes after the new data took effect, and the next sync tries
// again because the meta still differs.
base::Status syncOne(const base::Context& ctx, const api::Client& c, const fs::path& dir,
                     const std::string& name, const std::string& digest,
                     const api::PolicyList& entry, const Applier& apply) {
  ASSIGN_OR_RETURN(std::string body, c.FetchFile(ctx, entry.URL, kListLimit));
  std::string got = base::SHA256Hex(body);
  // digest was lower-cased by SyncLists, so the site may publish it in either case.
  if (got != digest)
    return base::Fail(base::Errorf("сумма {}, а сайт обещал {}", head12(got), head12(digest)));
  // Applied before anything is written, so data that does not parse never replaces a stored copy
  // that did.
  auto count = apply(body);
  if (!count) return base::Fail(base::Errorf("не разобрался").Wrap(count.error()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0755);
  // Data goes first, meta second. If the process stops in between, the new data disagrees with the
  // old meta's digest: RestoreLists skips it and SyncLists fetches again.
  RETURN_IF_ERROR(state::WriteThroughTmp((dir / name).string(), body, 0644));
  listMeta m{digest, entry.Version, clock().Now(), *count, entry.Kind, entry.Route};
  ASSIGN_OR_RETURN(std::string meta, base::MarshalJSON(m));
  RETURN_IF_ERROR(state::WriteThroughTmp((dir / (name + ".json")).string(), meta, 0644));
  base::Logf("список {} с сайта: версия {}, записей {}", name, versionText(entry.Version), *count);
  return base::Ok();
}

// Whether the data file holds what digest promises.
bool intact(const fs::path& dir, const std::string& name, const std::string& digest) {
  auto data = readFile(dir / name);
  return data && base::SHA256Hex(*data) == digest;
}

// Base names of the folder's meta files.
std::vector<std::string> metaNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that can't be opened sets ec, the loop does not run and the result is empty.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string file = it->path().filename().string();
    // The size check skips a file named just ".json", which would give an empty list name;
    // "apps.json" gives "apps".
    if (file.size() > 5 && file.ends_with(".json") && !it->is_directory(ec))
      out.push_back(file.substr(0, file.size() - 5));
  }
  // Directory order is unspecified; sorting makes passes and logs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Withdraws and deletes stored lists absent from the site's answer, apart from the built-in names.
// An empty map therefore removes every other stored list.
void dropGone(const fs::path& dir, const std::map<std::string, api::PolicyList>& lists,
              split::Table* table) {
  for (const auto& name : metaNames(dir)) {
    if (namedLists().contains(name) || lists.contains(name)) continue;
    listMeta m = readMeta(dir, name);
    if (Applier a = listApplier(name, m.Kind, m.Route, table)) (void)a("");
    std::error_code ec;
    // Data is removed before meta: a stop between the two leaves the meta file, by which the next
    // pass still finds the list.
    fs::remove(dir / name, ec);
    fs::remove(dir / (name + ".json"), ec);
    base::Logf("список {}: сайт убрал его — снят", name);
  }
}

}  // namespace

std::string listsDir() {
  auto dir = state::Dir();
  if (!dir) return "";
  return (fs::path(*dir) / "lists").string();
}

// Brings the stored and applied lists in line with the site's answer. Lists are handled one by
// one, and a failure is logged without stopping the rest.
void SyncLists(const base::Context& ctx, const api::Client& c,
               const std::map<std::string, api::PolicyList>& lists, split::Table* table) {
  std::string dirText = listsDir();
  if (dirText.empty()) return;
  fs::path dir(dirText);
  dropGone(dir, lists, table);
  for (const auto& [name, entry] : lists) {
    // Such an entry is skipped here but still counted as present in dropGone, so an earlier copy
    // of it stays.
    if (entry.URL.empty() || entry.SHA256.empty() || !validListName(name)) continue;
    Applier apply = listApplier(name, entry.Kind, entry.Route, table);
    if (!apply) {
      if (unknownLogged(name)) {
        base::Logf("список {} с сайта: вид {}, назначение {} — эта сборка не умеет, пропускаю",
                   name, base::Quote(entry.Kind), base::Quote(entry.Route));
      }
      continue;
    }
    std::string digest = base::ToLowerASCII(entry.SHA256);
    listMeta stored = readMeta(dir, name);
    // A copy changed on disk was not applied at start: it is fetched again
    // rather than kept out until the site publishes another version.
    if (stored.SHA256 == digest && stored.Kind == entry.Kind && stored.Route == entry.Route &&
        intact(dir, name, digest))
      continue;
    // A list moved from route "ai" to "ru" is withdrawn with its stored kind and route, or its
    // domains would stay in both places. Built-in names have one applier whatever the kind, so
    // they need no withdrawal.
    if (!stored.SHA256.empty() && (stored.Kind != entry.Kind || stored.Route != entry.Route) &&
        !namedLists().contains(name)) {
      // The list leaves its former place before it takes the new one.
      if (Applier old = listApplier(name, stored.Kind, stored.Route, table)) (void)old("");
    }
    if (auto s = syncOne(ctx, c, dir, name, digest, entry, apply); !s) {
      base::Logf("список {} с сайта: {} — остаётся прежний", name, s.error());
    }
  }
}

// Applies the copies on disk, trying the built-in names plus every list that has a meta file. A
// copy that is missing, damaged or unparsable is passed over and the others continue.
void RestoreLists(split::Table* table) {
  std::string dirText = listsDir();
  if (dirText.empty()) return;
  fs::path dir(dirText);
  std::set<std::string> names(namedLists().begin(), namedLists().end());
  for (auto& n : metaNames(dir)) names.insert(n);
  for (const auto& name : names) {
    auto data = readFile(dir / name);
    if (!data) continue;
    listMeta m = readMeta(dir, name);
    Applier apply = listApplier(name, m.Kind, m.Route, table);
    if (!apply) continue;
    // Without a stored digest there is nothing to compare, so a built-in list's data file lacking
    // its meta is applied as it is. A mismatch is only skipped here; SyncLists later sees it
    // through intact and downloads the list again.
    if (!m.SHA256.empty() && base::SHA256Hex(*data) != m.SHA256) {
      base::Logf("список {}: копия повреждена — беру встроенный", name);
      continue;
    }
    auto count = apply(*data);
    if (!count) {
      base::Logf("список {}: копия не разобралась: {}", name, count.error());
      continue;
    }
    base::Logf("список {}: копия с сайта, версия {}, записей {}", name, versionText(m.Version),
               *count);
  }
}

// Returns a sorted copy made under the lock. A domain found in two lists appears twice.
std::vector<std::string> ListAIDomains() {
  Memories& m = memories();
  std::lock_guard lock(m.aiMu);
  std::vector<std::string> out;
  for (const auto& [name, domains] : m.ai) out.insert(out.end(), domains.begin(), domains.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the meta files, so it reports what is stored on disk, not what is applied in memory.
// Undecodable meta is left out, and an empty version shows as a dash.
std::map<std::string, std::string> ListVersions() {
  std::map<std::string, std::string> out;
  std::string dirText = listsDir();
  if (dirText.empty()) return out;
  fs::path dir(dirText);
  for (const auto& name : metaNames(dir)) {
    auto text = readFile(dir / (name + ".json"));
    listMeta m;
    if (!text || !base::DecodeJSON(*text, m)) continue;
    out[name] = versionText(m.Version);
  }
  return out;
}

}  // namespace jux::account
