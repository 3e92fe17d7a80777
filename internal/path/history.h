// How each path fared on each network the computer has been on, kept in
// "passport.json": the selection policy ranks candidates with it and the
// service program records every try, drop and broken path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/json.h"

namespace jux::path {

// One path on one network.
struct Stats {
  int64_t OK = 0;
  int64_t Fail = 0;
  int64_t Drops = 0;
  int64_t RTTMs = 0;  // smoothed over the successes; 0 when none
  base::Time LastOK;
  base::Time LastFail;
  base::Time Broken;   // when last marked broken
  bool Early = false;  // the mark was an early death
  template <class F>
  void Fields(F& f) {
    f.Record("Stats")
        .Put("ok", OK)
        .Put("fail", Fail)
        .Put("drops", Drops)
        .Put("rttMs", RTTMs)
        .Put("lastOk", LastOK, base::kTimeLocal)
        .Put("lastFail", LastFail, base::kTimeLocal)
        .Put("broken", Broken, base::kTimeLocal)
        .Opt("early", Early);
  }
};

struct Network {
  std::map<std::string, Stats> Paths;  // profile name ->
  std::string LastOK;
  base::Time Seen;
  bool Frag = false;
  base::Time Stall;
  template <class F>
  void Fields(F& f) {
    f.Record("Network")
        .Put("paths", Paths)
        .Opt("lastOk", LastOK)
        .Put("seen", Seen, base::kTimeLocal)
        .Opt("frag", Frag)
        .Put("stall", Stall, base::kTimeLocal);
  }
};

// "kind/asn/country", or "unknown" without a kind and a number.
std::string Key(std::string_view kind, int64_t asn, std::string_view country);
// The path's score: success rate, speed, drops, recent success.
double Score(const Stats& s, bool heavyDrops, base::Time now);

class History : public std::enable_shared_from_this<History> {
 public:
  // Bound to file (empty: in memory only, never saved).
  static std::shared_ptr<History> LoadHistory(const std::string& file,
                                              base::Clock& clock = base::RealClock());
  ~History();

  // Writes the file now.
  void Flush();
  void Record(const std::string& net, const std::string& name, bool ok, base::Duration rtt);
  void Drop(const std::string& net, const std::string& name);
  void MarkBroken(const std::string& net, const std::string& name);
  void MarkDiedEarly(const std::string& net, const std::string& name);
  // Clears an early-death mark; nothing else.
  void Lasted(const std::string& net, const std::string& name);
  // Clears a broken mark that was no early death.
  void Working(const std::string& net, const std::string& name);
  void MarkStall(const std::string& net);
  bool StallRecently(const std::string& net);
  bool IsBroken(const std::string& net, const std::string& name);
  bool NeedsFrag(const std::string& net);
  void SetFrag(const std::string& net, bool value);
  std::pair<Stats, bool> GetStats(const std::string& net,
                                  const std::string& name);  // the operation Stats
  std::vector<core::Profile> Usable(const std::string& net, const std::vector<core::Profile>& list);
  std::vector<core::Profile> Rank(const std::string& net, const std::vector<core::Profile>& list,
                                  bool heavyDrops);
  std::pair<std::string, bool> Known(const std::string& net, bool heavyDrops);
  using GroupOf = std::function<std::string(const core::Profile&)>;
  std::set<std::string> DeadGroups(const std::string& net, const std::vector<core::Profile>& list,
                                   const GroupOf& groupOf, base::Duration window);
  std::vector<core::Profile> PushDeadGroups(const std::string& net,
                                            const std::vector<core::Profile>& list,
                                            const GroupOf& groupOf, base::Duration window);

  // The whole history as it would be written (tests).
  std::map<std::string, Network> Networks();

 private:
  History(std::string file, base::Clock& clock) : file_(std::move(file)), clock_(clock) {}
  Network& touch(const std::string& net);
  Stats& touchPath(const std::string& net, const std::string& name);
  void scheduleSave();  // with mu_ held

  const std::string file_;
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, Network> networks_;
  bool pending_ = false;
  std::shared_ptr<base::Timer> timer_;
};

}  // namespace jux::path
