/*
 * Finds the block filters that other vendors' software has set on outgoing connections, by having
 * netsh export the filter list to a temporary XML file and counting the blocks in it.
 * ForeignBlockers creates that file, runs netsh under a time limit and passes the file's stream to
 * ParseWFPFilters. The parser walks the tree and feeds the filters it finds to a counter, which
 * asks foreignBlock whether one counts and keeps a total per provider.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <pugixml.hpp>

#include "internal/guard/wfp_objects.h"
#include "internal/netrepair/netrepair.h"
#include "lib/base/text.h"
#include "lib/win/child_programs.h"
#include "lib/win/guid.h"

namespace jux::netrepair {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kNetshLimit = 30s;

// The providers whose filters are never another vendor's: our own kill
// switch and the two of the Windows firewall service.
const std::vector<std::string>& ownProviders() {
  static const std::vector<std::string> keys = {
      base::ToLowerASCII(win::GuidString(guard::kProviderKey)),
      "{decc16ca-3f33-4346-be1e-8fb4ae0f3d62}",
      "{4b153735-1049-4480-aab4-d1b9bdc03710}",
  };
  return keys;
}

struct filter {
  std::string Name;
  std::string Provider;
  std::string Layer;
  std::string Action;
};

filter readFilter(const pugi::xml_node& item) {
  return {item.child("displayData").child("name").child_value(),
          item.child("providerKey").child_value(), item.child("layerKey").child_value(),
          item.child("action").child("type").child_value()};
}

struct counter {
  std::map<std::string, size_t> byKey;  // lower-cased provider -> index in list
  std::vector<Blocker> list;

  void add(const filter& f) {
    if (!foreignBlock(f.Provider, f.Layer, f.Action)) return;
    // The index list.size() is worked out before the push below, so a new provider gets the
    // position its entry is about to take, while a known one keeps its old index. Keys that differ
    // only in letter case share one entry, which keeps the spelling and name of the first filter
    // seen.
    auto [it, fresh] = byKey.try_emplace(base::ToLowerASCII(f.Provider), list.size());
    if (fresh) list.push_back({f.Provider, f.Name, 0});
    list[it->second].Blocks++;
  }
};

// Items count only inside the filter list; an item is read whole, so the
// items nested in it (its conditions) are not filters of their own.
void walk(const pugi::xml_node& node, bool inFilters, counter& c) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "filters") {
      walk(child, true, c);
    } else if (inFilters && name == "item") {
      c.add(readFilter(child));
    } else {
      // Other elements hand the flag down unchanged, so a filter list is found at whatever depth
      // it stands, and an item outside one is searched rather than counted.
      walk(child, inFilters, c);
    }
  }
}

// An empty file "jux-wfp-<random number>.xml" in the temporary folder.
base::Result<std::string> createTemp() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail(base::Errorf("netrepair: временный файл: {}", ec.message()));
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = (dir / ("jux-wfp-" + std::to_string(rd()) + ".xml")).string();
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is not
    // reused. Only that error leads to another random name; a different one, such as a missing
    // right to write, ends the loop at once.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return base::Fail(base::FromErrno(errno, "open " + path));
  }
  return base::Fail(base::Errorf("netrepair: временный файл в {}: все имена заняты", dir.string()));
}

}  // namespace

bool foreignBlock(std::string_view provider, std::string_view layer, std::string_view action) {
  if (action != "FWP_ACTION_BLOCK" || provider.empty()) return false;
  // The prefix covers the V4 and V6 layers and longer names such as the _DISCARD ones, but not the
  // inbound AUTH_RECV_ACCEPT layers.
  if (!layer.starts_with("FWPM_LAYER_ALE_AUTH_CONNECT")) return false;
  if (provider.starts_with("FWPM_PROVIDER_")) return false;
  return std::none_of(ownProviders().begin(), ownProviders().end(),
                      [&](const std::string& k) { return base::EqualFoldASCII(provider, k); });
}

base::Result<std::vector<Blocker>> ParseWFPFilters(std::istream& in) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load(in);
  // Empty input has no document element and means no filters, whereas broken XML is an error.
  if (res.status == pugi::status_no_document_element) return std::vector<Blocker>{};
  if (!res) {
    return base::Fail(
        base::Errorf("netrepair: список фильтров: {} (байт {})", res.description(), res.offset));
  }
  counter c;
  walk(doc, false, c);
  // A stable sort keeps providers with equal counts in the order in which the export first names
  // them.
  std::stable_sort(c.list.begin(), c.list.end(),
                   [](const Blocker& a, const Blocker& b) { return a.Blocks > b.Blocks; });
  return std::move(c.list);
}

base::Result<std::vector<Blocker>> ForeignBlockers(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string path, createTemp());
  // Declared straight after the file is created, so that its destructor unlinks the file on each
  // later return, a failed netsh run included.
  struct remover {
    std::string path;
    ~remover() { ::unlink(path.c_str()); }
  } removeAtEnd{path};

  auto [limited, cancel] = base::WithTimeout(ctx, kNetshLimit);
  base::ScopedCancel stop(cancel);
  win::ChildPrograms& programs = win::SystemChildPrograms();
  win::ChildResult run = programs.Run(
      limited, {win::NetshPath(programs), {"wfp", "show", "filters", "file=" + path}, true});
  if (run.failure) {
    return base::Fail(
        base::Errorf("netsh wfp: {} ({})", run.failure.Message(), base::TrimSpace(run.out)));
  }
  // Being declared after the remover, the stream is destroyed first and the file is closed before
  // it is unlinked.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::FromErrno(errno, "open " + path));
  return ParseWFPFilters(in);
}

}  // namespace jux::netrepair
