// Passive health: watches the tunnel's own flows for signs that the node is
// dead (node errors that say it is unreachable; destinations that were sent
// to and never answered), without sending anything itself. One record per
// tunnel; relays, dials, the sweep and the watcher call in from many tasks,
// all serialised by the record's one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace jux::tun {

class passive;

// One flow's record, shared by its dial and its relay.
class flowRec {
 public:
  void sent(int64_t n, base::Time now);
  void received(int64_t n, base::Time now);
  void closed(base::Time at);
  void nodeError(const base::Error& err, base::Time now);
  // The flow does not go through the real node dialer.
  void uncount();
  bool counted();
  struct counts {
    base::Time opened;
    uint64_t up = 0, down = 0;
  };
  counts snapshot();

 private:
  friend class passive;
  passive* p_ = nullptr;
  std::string dest;
  uint64_t gen = 0;
  bool counted_ = false;
  base::Time opened;
  uint64_t up = 0, down = 0;
  bool settled = false;
};
using flowRecPtr = std::shared_ptr<flowRec>;

class passive {
 public:
  flowRecPtr openFlow(const std::string& dest, const std::string& network, uint16_t port,
                      base::Time now);
  // A new node: earlier outcomes and node errors stop counting.
  void bump();
  void sweep(base::Time now);
  std::pair<bool, std::string> Suspect(base::Time now);
  bool SuspectQuick(base::Time now);

 private:
  friend class flowRec;
  struct outcome {
    base::Time at;
    std::string dest;
    uint64_t gen;
    bool ok;
  };
  void settleLocked(flowRec& f, bool ok, base::Time at);

  std::mutex mu_;  // guards everything below and every flowRec of this record
  uint64_t gen_ = 0;
  std::set<std::shared_ptr<flowRec>> open_;
  std::vector<outcome> done_;
  base::Time lastUp_{}, lastDn_{};
  std::vector<base::Time> nodeErrs_;
};

}  // namespace jux::tun
