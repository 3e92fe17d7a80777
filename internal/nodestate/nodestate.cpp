/*
 * Turns the announced node list into answers about single profiles. Parse decodes the text,
 * Table::Set swaps the nodes in as a map keyed by id, and the questions look up a profile's NodeID
 * there, comparing Avoid entries with the key that Input builds. The map and its time stamp share
 * one mutex, and each read checks the stamp's age first, so a stale or unset table answers like an
 * unknown node.
 */
#include "internal/nodestate/nodestate.h"

#include <algorithm>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::nodestate {

std::optional<std::vector<Node>> Parse(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  std::string text;
  if (v.front() == '[') {
    text = std::string(v);
  } else {
    // The two raw decoders get the text without padding; StdEncoding gets v with its padding
    // intact.
    std::string_view unpadded = v;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    auto d = base::RawURLEncoding.Decode(unpadded);
    if (!d) d = base::StdEncoding.Decode(v);
    // The standard alphabet without padding: announced as accepted, and
    // neither of the two forms above reads it when "+" or "/" occur.
    if (!d) d = base::RawStdEncoding.Decode(unpadded);
    if (!d) return std::nullopt;
    text = std::move(*d);
  }
  std::vector<Node> all;
  if (!base::DecodeJSON(text, all)) return std::nullopt;
  std::vector<Node> out;
  for (Node& n : all) {
    if (!n.ID.empty()) out.push_back(std::move(n));
  }
  // May be empty yet present, when no node has an id; Set then replaces the table with an empty
  // one.
  return out;
}

std::string Proto(const core::Profile& p) {
  if (p.AWG) return "awg";
  if (p.Protocol == "vless") {
    // PQ wins over the transport: with PQ set, an xhttp profile still gives "vless-pq".
    if (p.PQ) return "vless-pq";
    std::string t = p.Transport;
    if (t.empty() || t == "raw") t = "tcp";
    return "vless-" + t;
  }
  if (p.Protocol == "hysteria" || p.Protocol == "hysteria2") return "hy2";
  if (p.Protocol == "shadowsocks") return "ss";
  return p.Protocol;
}

std::string Input(const core::Profile& p) { return Proto(p) + ":" + std::to_string(p.Port); }

std::string OpKey(bool useName, std::string_view name, int64_t asn) {
  if (useName && !name.empty()) return std::string(name);
  if (asn > 0) return "AS" + std::to_string(asn);
  // Shut answers false for this empty key.
  return "";
}

std::vector<std::string> Hosts(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const core::Profile& p : list) {
    if (!p.NodeID.empty() && !p.IsAWG()) out.push_back(p.Address);
  }
  return out;
}

Table::Table(base::Clock& clock) : clock_(clock) {}

void Table::Set(std::optional<std::vector<Node>> nodes) {
  if (!nodes) return;
  // Built before the lock is taken, so readers wait only for the swap.
  std::map<std::string, Node> next;
  for (Node& n : *nodes) next[n.ID] = std::move(n);  // a later id replaces an earlier one
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  nodes_ = std::move(next);
  setAt_ = now;
}

// The caller holds mu_. An age of exactly 90 minutes still counts.
bool Table::freshLocked() const { return setAt_ && clock_.Now() - *setAt_ <= kTrust; }

std::optional<Node> Table::lookup(const core::Profile& p) const {
  if (p.NodeID.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!freshLocked()) return std::nullopt;
  auto it = nodes_.find(p.NodeID);
  if (it == nodes_.end()) return std::nullopt;
  // A copy, so it stays valid after the lock is released and Set replaces the map.
  return it->second;
}

bool Table::avoided(const core::Profile& p) const {
  auto n = lookup(p);
  if (!n) return false;
  std::string in = Input(p);
  return std::find(n->Avoid.begin(), n->Avoid.end(), in) != n->Avoid.end();
}

bool Table::Down(const core::Profile& p) const {
  auto n = lookup(p);
  return n && n->St == "down";
}

bool Table::busy(const core::Profile& p) const {
  auto n = lookup(p);
  return n && n->Load && *n->Load >= kBusyLoad;  // NaN compares false: not busy
}

std::vector<core::Profile> Table::Order(const std::vector<core::Profile>& list) const {
  std::vector<const core::Profile*> kept;
  for (const core::Profile& p : list) {
    if (!Down(p)) kept.push_back(&p);
  }
  // With every candidate down, all are kept: a list that is not empty never gives an empty order.
  if (kept.empty()) {
    for (const core::Profile& p : list) kept.push_back(&p);
  }
  std::vector<core::Profile> classes[3];
  for (const core::Profile* p : kept) {
    int c = 0;
    // Down matters again here after the fallback above. Each question also takes the lock anew, so
    // a Set in between can change the answer. A busy, B normal and C avoided come out as B, A, C.
    if (avoided(*p) || Down(*p)) {
      c = 2;
    } else if (busy(*p)) {
      c = 1;
    }
    classes[c].push_back(*p);
  }
  std::vector<core::Profile> out;
  out.reserve(kept.size());
  for (auto& c : classes) {
    for (auto& p : c) out.push_back(std::move(p));
  }
  return out;
}

bool Table::Frag(const core::Profile& p) const {
  if (p.WLOnly) return false;
  auto n = lookup(p);
  return n && n->Frag && p.Protocol == "vless";
}

bool Table::Maintenance(const core::Profile& p) const {
  auto n = lookup(p);
  if (!n || base::IsZero(n->Mnt)) return false;
  base::Time now = clock_.Now();
  auto near = [&](base::Time at) {
    base::Duration d = now - at;
    return d < kMaintenanceWindow && d > -kMaintenanceWindow;
  };
  // With Mnt at 03:00 on the 10th, this holds between 01:00 and 05:00 on the 9th and on the 10th,
  // both ends excluded.
  return near(n->Mnt) || near(n->Mnt - base::hours(24));
}

bool Table::Shut(std::string_view opKey, std::string_view host) const {
  if (opKey.empty() || host.empty()) return false;
  std::string h = base::ToLower(host);
  // "Example.COM." thus matches an entry for "example.com".
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::lock_guard lock(mu_);
  if (!freshLocked()) return false;
  // No profile is given, so an entry under any node is enough. The operator key must match
  // exactly, including case.
  for (const auto& [id, n] : nodes_) {
    for (const ShutEntry& e : n.Shut) {
      if (e.Op == opKey && base::ToLower(e.Host) == h) return true;
    }
  }
  return false;
}

Table& Default() {
  static Table* t = new Table(base::RealClock());  // lives as long as the process
  return *t;
}

void Set(std::optional<std::vector<Node>> nodes) { Default().Set(std::move(nodes)); }
std::vector<core::Profile> Order(const std::vector<core::Profile>& list) {
  return Default().Order(list);
}
bool Frag(const core::Profile& p) { return Default().Frag(p); }
bool Maintenance(const core::Profile& p) { return Default().Maintenance(p); }
bool Shut(std::string_view opKey, std::string_view host) { return Default().Shut(opKey, host); }

}  // namespace jux::nodestate
