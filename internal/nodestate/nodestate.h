// The state of the service's nodes as the site announces it with every
// subscription in the response header "x-jux-nodes": nodes that are down,
// inputs (protocol and port) to avoid, maintenance times, load, whether a
// node wants TLS-hello fragmentation and which hosts network operators have
// shut. The newest list is one table per process; it counts for 90 minutes
// after it was set, and before the first one or after that every question is
// answered as if no node were known.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::nodestate {

// A host of a node that the operator Op has shut.
struct ShutEntry {
  std::string Op;  // as OpKey forms it: an operator's name or "AS<number>"
  std::string Host;

  template <class F>
  void Fields(F& f) {
    f.Record("ShutEntry").Put("op", Op).Put("host", Host);
  }
  bool operator==(const ShutEntry&) const = default;
};

struct Node {
  std::string ID;                  // matched against a profile's NodeID
  std::string St;                  // "down" is the only state acted on
  std::vector<std::string> Avoid;  // inputs to avoid, as Input writes them
  base::Time Mnt{};                // maintenance time; zero: none
  std::optional<double> Load;      // 0.85 or more is busy
  bool Frag = false;               // asks VLESS clients for TLS-hello fragmentation
  std::vector<ShutEntry> Shut;

  template <class F>
  void Fields(F& f) {
    f.Record("Node")
        .Put("id", ID)
        .Put("st", St)
        .Opt("avoid", Avoid)
        .Opt("mnt", Mnt)
        .Opt("load", Load)
        .Opt("frag", Frag)
        .Opt("shut", Shut);
  }
  bool operator==(const Node&) const = default;
};

// How long a table counts after it was set.
inline constexpr base::Duration kTrust = base::minutes(90);
// Half-width of a maintenance window around the announced time (and around
// the same time one day earlier).
inline constexpr base::Duration kMaintenanceWindow = base::hours(2);
// A node at this load or above counts as busy.
inline constexpr double kBusyLoad = 0.85;

// Decodes the header's value: a JSON array of nodes, as it is or in base64
// (either alphabet, padded or not). Nothing when the value is empty or does
// not decode; nodes without an id are dropped.
std::optional<std::vector<Node>> Parse(std::string_view value);

// The profile's input key: protocol key, ":" and the port ("vless-xhttp:443",
// "hy2:443", "awg:51820").
std::string Input(const core::Profile& p);
// The protocol key alone.
std::string Proto(const core::Profile& p);
// The key of a network's operator: its name when asked for and known, else
// "AS" and the number when above 0, else "".
std::string OpKey(bool useName, std::string_view name, int64_t asn);
// The node hosts of a list: the Address of every profile with a NodeID that is
// not AmneziaWG, in order, duplicates included.
std::vector<std::string> Hosts(const std::vector<core::Profile>& list);

// The table. Set is called by the task that fetches the subscription; the
// questions come from many tasks at once, each holding the lock for one
// lookup or one scan. The clock must outlive the table.
class Table {
 public:
  explicit Table(base::Clock& clock);

  // Replaces the table and stamps it with the current time; nothing leaves
  // the old table in place (and ageing).
  void Set(std::optional<std::vector<Node>> nodes);

  // Candidates in the order to try: nodes that are down are left out (unless
  // that leaves none), then normal nodes, busy nodes, and last the avoided
  // inputs and down nodes, each group in input order.
  std::vector<core::Profile> Order(const std::vector<core::Profile>& list) const;
  // The node asks this VLESS profile for TLS-hello fragmentation.
  bool Frag(const core::Profile& p) const;
  // The node is within two hours of its maintenance time, or of the same time
  // one day earlier.
  bool Maintenance(const core::Profile& p) const;
  // The host is shut for the operator with this key.
  bool Shut(std::string_view opKey, std::string_view host) const;

  // The node of the profile while the table counts.
  std::optional<Node> lookup(const core::Profile& p) const;
  bool avoided(const core::Profile& p) const;
  bool Down(const core::Profile& p) const;
  bool busy(const core::Profile& p) const;

 private:
  bool freshLocked() const;

  base::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Node> nodes_;
  std::optional<base::Time> setAt_;
};

// The process-wide table, on the real clock, and its questions.
Table& Default();
void Set(std::optional<std::vector<Node>> nodes);
std::vector<core::Profile> Order(const std::vector<core::Profile>& list);
bool Frag(const core::Profile& p);
bool Maintenance(const core::Profile& p);
bool Shut(std::string_view opKey, std::string_view host);

}  // namespace jux::nodestate
