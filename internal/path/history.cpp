/*
 * Remembers how each path did on each network and turns that into an order of preference. Record,
 * Drop and the marks change the map under mu_ and arm one delayed save; Flush prunes the map,
 * encodes it under the lock and writes the file after releasing it. LoadHistory reads the file
 * back through a reader that keeps whatever came before a syntax error. Score feeds Rank and
 * Known, while Usable and PushDeadGroups filter or reorder a caller's list and give it back whole
 * rather than empty. The public methods take mu_ themselves, directly or through another method,
 * and the mutex is not recursive, so code that holds it must not call them.
 */
#include "internal/path/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/state/state.h"
#include "lib/base/task.h"

namespace jux::path {

namespace {

// The ages are compared with a strict "less than", so a mark that is exactly six hours old no
// longer counts.
constexpr base::Duration kBrokenFor = std::chrono::hours(6);
constexpr base::Duration kDownFor = std::chrono::minutes(15);
constexpr base::Duration kStallFor = std::chrono::hours(6);
constexpr base::Duration kRecentOK = std::chrono::hours(24);
// Counted from the first unsaved change, not from the latest one.
constexpr base::Duration kSaveAfter = std::chrono::seconds(20);
constexpr base::Duration kPruneAfter = std::chrono::hours(24 * 60);

bool set(base::Time t) { return !base::IsZero(t); }

bool broken(const Stats& s, base::Time now) { return set(s.Broken) && now - s.Broken < kBrokenFor; }

// A path is down only while its latest failure is newer than its latest success, so a single later
// success lifts the state at once. With equal times it is not down.
bool down(const Stats& s, base::Time now) {
  return set(s.LastFail) && s.LastFail > s.LastOK && now - s.LastFail < kDownFor;
}

// Works on two levels: a network not seen for 60 days goes with all its paths, and a network that
// stays loses the paths idle for that long. Unset times are skipped; otherwise a record without
// times would look ancient and be erased.
void prune(std::map<std::string, Network>& networks, base::Time now) {
  for (auto it = networks.begin(); it != networks.end();) {
    if (set(it->second.Seen) && now - it->second.Seen > kPruneAfter) {
      it = networks.erase(it);
      continue;
    }
    auto& paths = it->second.Paths;
    for (auto p = paths.begin(); p != paths.end();) {
      // Drops and broken marks set neither time, so a path known only through them stays until its
      // whole network is removed.
      base::Time last = std::max(p->second.LastOK, p->second.LastFail);
      p = set(last) && now - last > kPruneAfter ? paths.erase(p) : std::next(p);
    }
    ++it;
  }
}

// The folder (0700) when missing, then the file through "<file>.tmp"; failures
// are dropped: the data stays in memory and the next change saves again.
void writeFile(const std::string& file, const std::string& text) {
  std::error_code ec;
  auto dir = std::filesystem::path(file).parent_path();
  // A bare file name has an empty parent and needs no folder. The mode is set only on a folder
  // that was missing, so an existing one keeps its permissions.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  (void)state::WriteThroughTmp(file, text);
}

// A document as far as it reads: up to a syntax error (a file cut short by
// a crash), every value complete by then stays in the containers opened so
// far. A number that the end of the text may have cut short is left out.
class prefixReader {
 public:
  using number_integer_t = base::Json::number_integer_t;
  using number_unsigned_t = base::Json::number_unsigned_t;
  using number_float_t = base::Json::number_float_t;
  using string_t = base::Json::string_t;
  using binary_t = base::Json::binary_t;

  // Feeds the text to the callbacks below, which build the tree as they go, so what was read
  // before an error is still there.
  static base::Json Read(std::string_view text) {
    prefixReader r;
    base::Json::sax_parse(text.begin(), text.end(), &r);
    // Text ending in "ok":12 may have been cut from 123, so that number is removed. In "ok":12,
    // the comma proves the number complete, and it stays.
    if (r.failed_ && r.lastNumber_ && !text.empty() &&
        std::string_view("0123456789.eE+-").find(text.back()) != std::string_view::npos) {
      r.dropLast();
    }
    return std::move(r.root_);
  }

  // put returns the address of the stored value, which is not null, so its conversion to bool
  // tells the parser to go on.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v, true); }
  bool number_unsigned(number_unsigned_t v) { return put(v, true); }
  bool number_float(number_float_t v, const string_t&) { return put(v, true); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(base::Json::object()); }
  bool start_array(std::size_t) { return open(base::Json::array()); }
  // The name waits in key_ until its value arrives; if the text stops in between, the object gets
  // no entry for it. A number read earlier was ended by the comma before this key, hence the
  // reset.
  bool key(string_t& k) {
    key_ = std::move(k);
    lastNumber_ = false;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false ends the parse, while the tree built so far stays in root_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

 private:
  // Containers are only ever added to at the top of the stack, so the
  // pointers below it stay valid.
  base::Json* put(base::Json v, bool number = false) {
    lastNumber_ = number;
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    base::Json& top = *stack_.back();
    // A repeated key overwrites the earlier value, so the last one wins.
    if (top.is_object()) return &(top[key_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  // The new container is stored in its parent first and filled in place afterwards. That is why
  // unclosed containers are already part of the tree when the text breaks off.
  bool open(base::Json v) {
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    // A number before a closing bracket is complete. Without the reset, text such as 12}}}
    // garbage, which ends in an "e", would pass the check in Read and dropLast would act on an
    // outer container.
    lastNumber_ = false;
    return true;
  }
  // Relies on the number being the newest value: it is then the whole document, the entry under
  // key_, or the last element of the open array.
  void dropLast() {
    if (stack_.empty()) {
      root_ = base::Json();
      return;
    }
    base::Json& top = *stack_.back();
    if (top.is_object()) {
      top.erase(key_);
    } else {
      top.erase(top.size() - 1);
    }
  }

  base::Json root_;
  std::vector<base::Json*> stack_;
  string_t key_;
  bool lastNumber_ = false;
  bool failed_ = false;
};

}  // namespace

std::string Key(std::string_view kind, int64_t asn, std::string_view country) {
  // Either part is enough for a real key: kind "mobile" with number 0 gives "mobile/0/RU", and an
  // empty kind with number 7 gives "/7/RU".
  if (kind.empty() && asn == 0) return "unknown";
  return std::string(kind) + "/" + std::to_string(asn) + "/" + std::string(country);
}

// One success at 100 ms just now gives 3 for the rate, 1000/300 = 3.33 for speed and 1 for being
// recent; the sum 7.33 is halved for too few tries, making 3.67. One failure alone gives (-2 + 1)
// / 2 = -0.5.
double Score(const Stats& s, bool heavyDrops, base::Time now) {
  int64_t n = s.OK + s.Fail;
  // Avoids a division by zero, and puts a path without tries between those with positive and
  // negative scores, whatever its drops.
  if (n == 0) return 0;
  double r = double(s.OK) / double(n);
  // The added 200 keeps very short times from dominating: the term stays below 5. An unmeasured
  // path gets 1, the same as one at 800 ms.
  double t = s.RTTMs > 0 ? 1000.0 / double(s.RTTMs + 200) : 1;
  double m = heavyDrops ? 3 : 1;
  double score = 3 * r - 2 * (1 - r) + t - (double(s.Drops) / double(n)) * m;
  if (set(s.LastOK) && now - s.LastOK < kRecentOK) score += 1;
  if (n < 3) score /= 2;
  return score;
}

std::shared_ptr<History> History::LoadHistory(const std::string& file, base::Clock& clock) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the object
  // because scheduleSave calls weak_from_this.
  std::shared_ptr<History> h(new History(file, clock));
  if (file.empty()) return h;
  std::ifstream in(file, std::ios::binary);
  if (!in) return h;
  std::stringstream text;
  text << in.rdbuf();
  base::Json doc = prefixReader::Read(text.str());
  if (!doc.is_object()) return h;
  auto nets = doc.find("networks");
  if (nets == doc.end() || !nets->is_object()) return h;
  // A record that does not decode is dropped; the others stay.
  for (auto it = nets->begin(); it != nets->end(); ++it) {
    if (!it->is_object()) continue;
    Network n;
    if (base::FromJSON(*it, n)) h->networks_[it.key()] = std::move(n);
  }
  return h;
}

// Only stops the timer and writes nothing: a change still waiting for its save needs a Flush
// before the last owner lets go.
History::~History() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
}

void History::scheduleSave() {
  // Changes made while a save is pending join it without delaying it: with changes at 0 and 10
  // seconds, both are written at 20.
  if (file_.empty() || pending_) return;
  pending_ = true;
  // A weak pointer, so that a waiting timer does not keep the history alive. The save itself runs
  // in its own task, which keeps file work out of the timer's callback.
  std::weak_ptr<History> self = weak_from_this();
  timer_ = clock_.AfterFunc(kSaveAfter, [self] {
    base::Go([self] {
      if (auto h = self.lock()) h->Flush();
    });
  });
}

void History::Flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that takes the snapshot: a change arriving after it arms a new
    // timer, so it is not missed.
    pending_ = false;
    // The timer is done with: a history that outlives its clock (the save
    // task may hold it last) must not reach back into it.
    if (timer_) timer_->Stop();
    timer_.reset();
    if (file_.empty()) return;
    prune(networks_, clock_.Now());
    base::Json doc = base::Json::object();
    base::Json nets;
    if (!base::ToJSONValue(networks_, nets)) return;
    doc["networks"] = std::move(nets);
    text = base::EncodeJSON(doc, {.indent = 2});
  }
  // Done without the lock, so that a slow disk does not hold up callers that record or rank.
  writeFile(file_, text);
}

// Creates the network on first use and renews Seen, which keeps it from being pruned. Needs mu_
// held, as does any use of the returned reference.
Network& History::touch(const std::string& net) {
  Network& n = networks_[net];
  n.Seen = clock_.Now();
  return n;
}

Stats& History::touchPath(const std::string& net, const std::string& name) {
  return touch(net).Paths[name];
}

void History::Record(const std::string& net, const std::string& name, bool ok, base::Duration rtt) {
  std::lock_guard lock(mu_);
  Network& n = touch(net);
  Stats& s = n.Paths[name];
  base::Time now = clock_.Now();
  // A success does not remove a broken mark; that takes Working or Lasted.
  if (ok) {
    s.OK++;
    s.LastOK = now;
    n.LastOK = name;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
    // The new sample weighs a quarter: 100 followed by 200 gives (200 + 300) / 4 = 125. A stored 0
    // means no measurement yet, so the next sample replaces it.
    s.RTTMs = s.RTTMs == 0 ? ms : (ms + 3 * s.RTTMs) / 4;
  } else {
    s.Fail++;
    s.LastFail = now;
  }
  scheduleSave();
}

void History::Drop(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  touchPath(net, name).Drops++;
  scheduleSave();
}

void History::MarkBroken(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  Stats& s = touchPath(net, name);
  s.Broken = clock_.Now();
  // The latest mark decides who may clear it: this turns an early death into an ordinary mark,
  // which Working clears and Lasted does not.
  s.Early = false;
  s.Drops++;
  scheduleSave();
}

void History::MarkDiedEarly(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  Stats& s = touchPath(net, name);
  s.Broken = clock_.Now();
  s.Early = true;
  s.Drops++;
  scheduleSave();
}

// Looks the path up with find rather than touchPath, so asking about an unknown path creates no
// record. The drop counted with the mark stays.
void History::Lasted(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return;
  auto p = n->second.Paths.find(name);
  if (p == n->second.Paths.end() || !p->second.Early) return;
  p->second.Broken = base::Time{};
  p->second.Early = false;
  scheduleSave();
}

void History::Working(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return;
  auto p = n->second.Paths.find(name);
  // An early-death mark is left in place: that a path works for the moment does not show that it
  // lasts.
  if (p == n->second.Paths.end() || !set(p->second.Broken) || p->second.Early) return;
  p->second.Broken = base::Time{};
  scheduleSave();
}

void History::MarkStall(const std::string& net) {
  std::lock_guard lock(mu_);
  touch(net).Stall = clock_.Now();
  scheduleSave();
}

bool History::StallRecently(const std::string& net) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  return n != networks_.end() && set(n->second.Stall) && clock_.Now() - n->second.Stall < kStallFor;
}

bool History::IsBroken(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return false;
  auto p = n->second.Paths.find(name);
  return p != n->second.Paths.end() && broken(p->second, clock_.Now());
}

bool History::NeedsFrag(const std::string& net) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  return n != networks_.end() && n->second.Frag;
}

void History::SetFrag(const std::string& net, bool value) {
  std::lock_guard lock(mu_);
  touch(net).Frag = value;
  scheduleSave();
}

// The flag tells a missing record from one whose counters are all zero. The caller gets a copy
// that later changes do not affect.
std::pair<Stats, bool> History::GetStats(const std::string& net, const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return {{}, false};
  auto p = n->second.Paths.find(name);
  if (p == n->second.Paths.end()) return {{}, false};
  return {p->second, true};
}

// Takes no lock itself because IsBroken locks for each profile. When every path is broken the full
// list comes back, leaving the caller something to try.
std::vector<core::Profile> History::Usable(const std::string& net,
                                           const std::vector<core::Profile>& list) {
  std::vector<core::Profile> out;
  for (const auto& p : list)
    if (!IsBroken(net, p.Name)) out.push_back(p);
  return out.empty() ? list : out;
}

std::vector<core::Profile> History::Rank(const std::string& net,
                                         const std::vector<core::Profile>& list, bool heavyDrops) {
  // States and scores are copied under the lock with a single time for all, so the comparison
  // below stays consistent while other threads record.
  std::map<std::string, std::pair<bool, double>> info;  // name -> (down, score)
  {
    std::lock_guard lock(mu_);
    auto n = networks_.find(net);
    if (n == networks_.end() || n->second.Paths.empty()) return list;
    base::Time now = clock_.Now();
    for (const auto& [name, s] : n->second.Paths)
      info[name] = {down(s, now), Score(s, heavyDrops, now)};
  }
  auto of = [&](const core::Profile& p) {
    auto it = info.find(p.Name);
    return it == info.end() ? std::pair{false, 0.0} : it->second;
  };
  std::vector<core::Profile> out = list;
  // Down paths go last whatever their score. The sort is stable, so untried profiles, all at 0,
  // keep the caller's order.
  std::stable_sort(out.begin(), out.end(), [&](const core::Profile& a, const core::Profile& b) {
    auto [da, sa] = of(a);
    auto [db, sb] = of(b);
    if (da != db) return !da;
    return sa > sb;
  });
  return out;
}

std::pair<std::string, bool> History::Known(const std::string& net, bool heavyDrops) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return {"", false};
  base::Time now = clock_.Now();
  std::string best;
  double bestScore = 0;
  bool found = false;
  for (const auto& [name, s] : n->second.Paths) {
    // Demands at least two successes and no more failures than successes: 2 to 2 qualifies, 2 to 3
    // does not.
    if (s.OK < 2 || s.OK < s.Fail || broken(s, now) || down(s, now)) continue;
    double score = Score(s, heavyDrops, now);
    // The flag is needed because a best score can be negative. On a tie the name that sorts first
    // stays.
    if (!found || score > bestScore) {
      best = name;
      bestScore = score;
      found = true;
    }
  }
  return {best, found};
}

// A group is dead only if each of its listed paths failed within the window and has not succeeded
// since. An untried path keeps its group alive. groupOf runs with mu_ held, so it must not call
// into this history.
std::set<std::string> History::DeadGroups(const std::string& net,
                                          const std::vector<core::Profile>& list,
                                          const GroupOf& groupOf, base::Duration window) {
  std::lock_guard lock(mu_);
  auto n = networks_.find(net);
  if (n == networks_.end()) return {};
  base::Time now = clock_.Now();
  std::set<std::string> groups, alive;
  for (const auto& p : list) {
    std::string g = groupOf(p);
    groups.insert(g);
    auto s = n->second.Paths.find(p.Name);
    if (s == n->second.Paths.end() || now - s->second.LastFail > window ||
        !(s->second.LastOK < s->second.LastFail)) {
      alive.insert(g);
    }
  }
  std::set<std::string> dead;
  for (const auto& g : groups)
    if (!alive.contains(g)) dead.insert(g);
  return dead;
}

std::vector<core::Profile> History::PushDeadGroups(const std::string& net,
                                                   const std::vector<core::Profile>& list,
                                                   const GroupOf& groupOf, base::Duration window) {
  // Called before any locking because DeadGroups takes the lock itself. Order inside the live and
  // dead parts is kept: a1, b1, a2, c1 with the group of a1 and a2 dead becomes b1, c1, a1, a2.
  std::set<std::string> dead = DeadGroups(net, list, groupOf, window);
  if (dead.empty()) return list;
  std::vector<core::Profile> live, rest;
  for (const auto& p : list) (dead.contains(groupOf(p)) ? rest : live).push_back(p);
  if (live.empty()) return list;
  live.insert(live.end(), rest.begin(), rest.end());
  return live;
}

std::map<std::string, Network> History::Networks() {
  std::lock_guard lock(mu_);
  return networks_;
}

}  // namespace jux::path
