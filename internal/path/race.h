// Picks a path by trying candidates in parallel and keeping the fastest one
// that passes; the last good path of the network gets a head start, and when
// every node is silent one retry flips the fragmentation choice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::path {

// The race's own failure when no candidate passed.
extern const base::Error ErrNoneAnswered;  // "ни одно подключение не ответило"

struct Result {
  bool OK = false;
  base::Duration RTT{};  // lower is better; compared only between successes
  base::Error Err;
};

// Tries one candidate; must return soon after ctx ends.
using Try = std::function<Result(const base::Context& ctx, core::Profile p)>;

struct Options {
  int Parallel = 0;             // below 1: 4
  base::Duration GoodEnough{};  // below 1 ns: 900 ms
  base::Duration Grace{};       // after the first success; 0: none
  std::function<void(const core::Profile&, const Result&)> OnResult;
  base::Duration
      FallbackAfter{};  // entry fallbacks raced this long after the start; 0: only at the end
  base::Clock* Clock = nullptr;  // the real clock when null
};

struct Ladder {
  std::string Last;  // the path that gets the head start
  bool Fragment = false;
  std::function<void(std::optional<bool>)> SetOverride;  // none: no retry
  std::function<void(bool)> OnLearned;
  std::function<void(const std::string&)> Logf;
};

using Outcome = std::tuple<core::Profile, Result, base::Error>;

Outcome Race(const base::Context& ctx, const std::vector<core::Profile>& list, const Try& tryFn,
             Options opts);
Outcome race(const base::Context& ctx, const std::vector<core::Profile>& list,
             const std::vector<core::Profile>& fallbacks, const Try& tryFn, Options opts,
             bool wave);
Outcome raceWith(const base::Context& ctx, const std::vector<core::Profile>& list,
                 const std::vector<core::Profile>& fallbacks, const Try& tryFn, Options opts);
Outcome FastPath(const base::Context& ctx, const std::string& last,
                 const std::vector<core::Profile>& list, const Try& tryFn, Options opts);
Outcome Connect(const base::Context& ctx, const std::vector<core::Profile>& list, const Try& tryFn,
                Options opts, Ladder ladder);
std::vector<core::Profile> Without(const std::vector<core::Profile>& list, const std::string& name);

// A child context that carries a new, empty set of soft results.
base::Context WithSoft(const base::Context& ctx);
// Remembers d for name when lower than what the context's set holds.
void NoteSoft(const base::Context& ctx, const std::string& name, base::Duration d);
// The candidate with the lowest noted time (the earliest on a tie).
std::pair<core::Profile, bool> BestSoft(const base::Context& ctx,
                                        const std::vector<core::Profile>& list);

}  // namespace jux::path
