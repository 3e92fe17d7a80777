/*
 * Shapes the candidate list before a race and works out how long to wait between attempts. The
 * list functions build a new vector and leave the caller's alone, so their results can be chained.
 * udpRank is the shared scale behind both the UDP ordering and the game penalty. The only changing
 * state is the random generator in Jitter, which Backoff draws on.
 */
#include "internal/path/order.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace jux::path {

std::string Country(std::string_view name) { return core::CountryOfName(name); }

int udpRank(const core::Profile& p) {
  if (p.Transport == "awg" || p.Transport == "hysteria" || p.Transport == "wireguard") return 0;
  if (p.Transport == "xhttp") return 1;
  return 2;
}

std::pair<Candidates, std::string> ByProbe(const Candidates& list, const std::string& current,
                                           const std::map<std::string, int64_t>& rtts) {
  auto rttOf = [&](const std::string& name) -> const int64_t* {
    auto it = rtts.find(name);
    return it == rtts.end() ? nullptr : &it->second;
  };
  Candidates out = list;
  // Two unmeasured candidates compare equal, so the stable sort leaves them in list order behind
  // the measured ones.
  std::stable_sort(out.begin(), out.end(), [&](const core::Profile& a, const core::Profile& b) {
    const int64_t* ra = rttOf(a.Name);
    const int64_t* rb = rttOf(b.Name);
    if (ra && rb) return *ra < *rb;
    return ra && !rb;
  });
  std::string keep = current;
  if (!current.empty() && !out.empty()) {
    if (const int64_t* best = rttOf(out.front().Name)) {
      const int64_t* cur = rttOf(current);
      // The fastest must win by more than a fifth plus 15 ms, so small swings don't switch paths:
      // against a best of 100, a current path at 135 stays and one at 136 is given up.
      if (!cur || *best + *best / 5 + 15 < *cur) keep.clear();
    }
  }
  return {std::move(out), std::move(keep)};
}

Candidates UDPFirst(const Candidates& list) {
  Candidates out = list;
  std::stable_sort(out.begin(), out.end(), [](const core::Profile& a, const core::Profile& b) {
    return udpRank(a) < udpRank(b);
  });
  return out;
}

base::Duration GameTransportPenalty(const core::Profile& p) {
  return udpRank(p) == 0 ? base::Duration(0) : std::chrono::milliseconds(10);
}

Candidates InCountries(const Candidates& list, const std::vector<std::string>& codes) {
  Candidates out;
  // A code listed twice yields its candidates twice.
  for (const auto& code : codes)
    for (const auto& p : list)
      if (Country(p.Name) == code) out.push_back(p);
  return out;
}

std::pair<Candidates, bool> ForCountry(const Candidates& list, std::string_view selector) {
  core::Selector sel = core::ParseSelector(selector);
  if (sel.kind != core::Selector::Kind::kCountry) return {{}, false};
  return {core::ForCountry(list, sel.country), true};
}

bool PQCapable(const core::Profile& p) { return p.PQ || (p.AWG != nullptr && !p.Own); }

Candidates OnlyPQ(const Candidates& list) {
  Candidates out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out), PQCapable);
  return out;
}

base::Duration Jitter(base::Duration d) {
  if (d <= base::Duration(0)) return d;
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // With q a fifth of d, the result runs from d - q to d + q: 10 s gives 8 to 12 s.
  int64_t q = d.count() / 5;
  int64_t r;
  {
    // Each draw changes the shared generator, so concurrent callers must take turns.
    std::lock_guard lock(mu);
    r = std::uniform_int_distribution<int64_t>(0, 2 * q)(rng);
  }
  return d - base::Duration(q) + base::Duration(r);
}

base::Duration Backoff(const std::vector<base::Duration>& steps, int n) {
  if (steps.empty()) return base::Duration(0);
  // The empty check must come first, as clamp needs an upper bound of at least 0. With six steps,
  // n = 6 becomes 5.
  n = std::clamp(n, 0, int(steps.size()) - 1);
  return Jitter(steps[n]);
}

const std::vector<base::Duration>& BackoffSteps() {
  using std::chrono::seconds;
  static const std::vector<base::Duration> steps = {seconds(10), seconds(20),  seconds(40),
                                                    seconds(60), seconds(120), seconds(300)};
  return steps;
}

}  // namespace jux::path
