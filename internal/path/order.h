// Small pure functions that filter and reorder candidate lists before a
// race, and the retry delays with jitter. Lists go in and come out by value;
// every reordering is stable.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"

namespace jux::path {

using Candidates = std::vector<core::Profile>;

// The two capital letters of the flag at the start of name, or "".
std::string Country(std::string_view name);
// 0 for the UDP-based transports ("awg", "hysteria", "wireguard"), 1 for
// "xhttp", 2 for everything else.
int udpRank(const core::Profile& p);

// The list with measured candidates first, fastest first, and the name of the
// path to keep: current, or "" when the fastest measured candidate beats it
// clearly (or it was not measured). rtts: profile name -> milliseconds.
std::pair<Candidates, std::string> ByProbe(const Candidates& list, const std::string& current,
                                           const std::map<std::string, int64_t>& rtts);
Candidates UDPFirst(const Candidates& list);
// What a game-mode latency score adds for a transport that is not UDP-based.
base::Duration GameTransportPenalty(const core::Profile& p);
// For every code in order, the candidates of that country in list order;
// "" matches names without a flag.
Candidates InCountries(const Candidates& list, const std::vector<std::string>& codes);
// For a "country:XX" selector, the service's candidates of that country and
// true (even when none matches); for any other selector nothing and false.
std::pair<Candidates, bool> ForCountry(const Candidates& list, std::string_view selector);
// The items whose name shares the reference name's country first, then the
// rest; the list unchanged when the reference has no country.
template <typename T>
std::vector<T> SameCountryFirst(const std::vector<T>& list,
                                const std::function<std::string(const T&)>& nameOf,
                                std::string_view reference) {
  std::string want = Country(reference);
  if (want.empty()) return list;
  std::vector<T> same, rest;
  for (const T& item : list) (Country(nameOf(item)) == want ? same : rest).push_back(item);
  same.insert(same.end(), rest.begin(), rest.end());
  return same;
}
Candidates OnlyPQ(const Candidates& list);
// The PQ flag, or a service AmneziaWG profile (not one of the user's own).
bool PQCapable(const core::Profile& p);

// d within ±20 %, uniformly; d <= 0 unchanged.
base::Duration Jitter(base::Duration d);
// Jitter of steps[n], n clamped to the list; 0 for no steps.
base::Duration Backoff(const std::vector<base::Duration>& steps, int n);
// 10, 20, 40, 60, 120 and 300 s.
const std::vector<base::Duration>& BackoffSteps();

}  // namespace jux::path
