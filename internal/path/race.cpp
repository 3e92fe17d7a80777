/*
 * Runs connection attempts on threads and lets one loop pick the winner from the events they push.
 * Connect starts with FastPath, which gives the last path a head start before racing the others,
 * and may follow with a second Race under a flipped override. The racing itself happens in race,
 * which can call itself one level deep for entry fallbacks. Threads report through Events, and
 * Scope ends and joins them before the function that started them returns. The soft-result
 * functions stand apart and share a locked map carried by the context.
 */
#include "internal/path/race.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/netreport/reason/reason.h"

namespace jux::path {

const base::Error ErrNoneAnswered = base::Error::New("ни одно подключение не ответило");

namespace {

constexpr base::Duration kHeadStart = std::chrono::milliseconds(1200);
constexpr base::Duration kLastLimit = std::chrono::seconds(4);

base::Clock& clockOf(const Options& o) { return o.Clock ? *o.Clock : base::RealClock(); }

Outcome failed(base::Error err) { return {core::Profile{}, Result{}, std::move(err)}; }

// What the loops of race and FastPath wait for.
struct Event {
  enum Kind { kScored, kClosed, kGrace, kWaveTimer, kWave, kDone, kLast, kHeadStart, kOthers } kind;
  core::Profile p;
  Result r;
  base::Error err;
};

class Events {
 public:
  // The queue has no limit, so a late worker or timer can push without blocking after the loop has
  // stopped reading.
  void Push(Event e) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits without a time limit, so a caller must be sure that some event is still to come.
  Event Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    Event e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

// Stops a timer and forgets a context callback on every way out.
struct Scope {
  std::vector<std::shared_ptr<base::Timer>> timers;
  std::vector<std::pair<base::Context, uint64_t>> onDone;
  std::vector<std::thread> threads;
  std::function<void()> before;  // runs before the threads are joined
  // The order matters: before cancels the contexts so that running tries return, and only then are
  // the threads joined. Joining first would wait for each try to run its full course.
  ~Scope() {
    for (auto& t : timers)
      if (t) t->Stop();
    for (auto& [ctx, id] : onDone) ctx.RemoveOnDone(id);
    if (before) before();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

Options inner(Options o) {
  o.FallbackAfter = base::Duration(0);
  return o;
}

struct SoftSet {
  std::mutex mu;
  std::map<std::string, base::Duration> rtt;
};
// Its address serves as the context key; the value is not read.
const int kSoftKey = 0;

}  // namespace

std::vector<core::Profile> Without(const std::vector<core::Profile>& list,
                                   const std::string& name) {
  std::vector<core::Profile> out;
  for (const auto& p : list)
    if (p.Name != name) out.push_back(p);
  return out;
}

Outcome race(const base::Context& ctx, const std::vector<core::Profile>& list,
             const std::vector<core::Profile>& fallbacks, const Try& tryFn, Options opts,
             bool wave) {
  if (opts.Parallel < 1) opts.Parallel = 4;
  if (opts.GoodEnough < base::Duration(1)) opts.GoodEnough = std::chrono::milliseconds(900);
  base::Clock& clock = clockOf(opts);
  if (list.empty()) {
    if (!wave || fallbacks.empty()) return failed(ErrNoneAnswered);
    // With no main candidates to race, the fallbacks still wait out their delay.
    if (opts.FallbackAfter > base::Duration(0) && !base::SleepFor(ctx, opts.FallbackAfter, clock)) {
      return failed(ctx.Err());
    }
    return race(ctx, fallbacks, {}, tryFn, inner(opts), false);
  }

  auto [c, cancel] = base::WithCancel(ctx);
  auto events = std::make_shared<Events>();
  std::vector<core::Profile> waveList;
  // A nested race passes wave as false, so waveList stays empty and the recursion stops there.
  if (wave) {
    waveList = fallbacks;
    for (const auto& p : list)
      waveList.insert(waveList.end(), p.EntryFallbacks.begin(), p.EntryFallbacks.end());
  }

  Scope scope;
  scope.before = cancel;
  // Workers take the candidates in list order, one each while free, and
  // stop handing out once the race is over.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto alive = std::make_shared<std::atomic<int>>(opts.Parallel);
  for (int i = 0; i < opts.Parallel; i++) {
    // list, tryFn and opts are held by reference, which works because scope joins the workers
    // before race returns.
    scope.threads.emplace_back([c = c, &list, &tryFn, &opts, events, next, alive] {
      for (;;) {
        if (c.Err()) break;
        size_t n = next->fetch_add(1);
        if (n >= list.size()) break;
        Result r = tryFn(c, list[n]);
        // A try that finishes after the race was cancelled is dropped, so it reaches neither
        // OnResult nor the loop.
        if (c.Err()) break;
        // This runs on the worker threads, so OnResult must cope with concurrent calls.
        if (opts.OnResult) opts.OnResult(list[n], r);
        events->Push({Event::kScored, list[n], r});
      }
      // The last worker to leave closes the race. Each worker pushes its scores before counting
      // down, so kClosed comes behind all of them in the queue.
      if (alive->fetch_sub(1) == 1) events->Push({Event::kClosed});
    });
  }
  if (!waveList.empty() && opts.FallbackAfter > base::Duration(0)) {
    scope.timers.push_back(
        clock.AfterFunc(opts.FallbackAfter, [events] { events->Push({Event::kWaveTimer}); }));
  }
  // Lets the loop end as soon as ctx does, without waiting for a try to report.
  scope.onDone.emplace_back(ctx, ctx.OnDone([events] { events->Push({Event::kDone}); }));

  std::optional<std::pair<core::Profile, Result>> best;
  bool waveRunning = false, waveFailed = false, closed = false;
  auto better = [&](const core::Profile& p, const Result& r) {
    if (!best || r.RTT < best->second.RTT) best = {p, r};
  };
  for (bool looping = true; looping;) {
    Event e = events->Pop();
    switch (e.kind) {
      case Event::kScored:
        if (!e.r.OK) break;
        // Must be tested before better fills best, so that only the first success starts the grace
        // timer.
        if (!best && opts.Grace > base::Duration(0)) {
          scope.timers.push_back(
              clock.AfterFunc(opts.Grace, [events] { events->Push({Event::kGrace}); }));
        }
        better(e.p, e.r);
        // With the default of 900 ms, a success at 1200 ms waits for a faster one until the grace
        // ends or the list is used up, while one at 800 ms ends the race at once.
        if (best->second.RTT <= opts.GoodEnough) looping = false;
        break;
      case Event::kClosed:
        closed = true;
        looping = false;
        break;
      case Event::kGrace:
        looping = false;
        break;
      case Event::kWaveTimer:
        // Once a candidate has passed, the fallbacks are no longer needed.
        if (!best && !waveRunning) {
          waveRunning = true;
          scope.threads.emplace_back([c = c, waveList, &tryFn, opts, events] {
            auto [p, r, err] = race(c, waveList, {}, tryFn, inner(opts), false);
            events->Push({Event::kWave, p, r, err});
          });
        }
        break;
      case Event::kWave:
        waveRunning = false;
        // A fallback that passes ends the race at once. If they all fail, the main candidates go
        // on, and waveFailed stops the fallbacks from being raced again at the end.
        if (!e.err) {
          better(e.p, e.r);
          looping = false;
        } else {
          waveFailed = true;
        }
        break;
      case Event::kDone:
        looping = false;
        break;
      default:
        break;
    }
  }
  (void)closed;
  // Tested before ctx, so a success already in hand is returned even if ctx has ended meanwhile.
  if (best) return {best->first, best->second, base::Error()};
  if (ctx.Err()) return failed(ctx.Err());
  // The main list is used up while the fallbacks are still being tried, so their result decides.
  if (waveRunning) {
    for (;;) {
      Event e = events->Pop();
      if (e.kind == Event::kWave) {
        if (!e.err) return {e.p, e.r, base::Error()};
        return failed(ErrNoneAnswered);
      }
      if (e.kind == Event::kDone) return failed(ctx.Err());
    }
  }
  // Reached when the fallbacks never started: no delay was set, or the whole list failed before it
  // ran out. With a delay of 3 s and the last failure after 1 s, they start at 1 s.
  if (!waveList.empty() && !waveFailed) return race(ctx, waveList, {}, tryFn, inner(opts), false);
  return failed(ErrNoneAnswered);
}

Outcome raceWith(const base::Context& ctx, const std::vector<core::Profile>& list,
                 const std::vector<core::Profile>& fallbacks, const Try& tryFn, Options opts) {
  return race(ctx, list, fallbacks, tryFn, opts, true);
}

Outcome Race(const base::Context& ctx, const std::vector<core::Profile>& list, const Try& tryFn,
             Options opts) {
  return race(ctx, list, {}, tryFn, opts, true);
}

Outcome FastPath(const base::Context& ctx, const std::string& last,
                 const std::vector<core::Profile>& list, const Try& tryFn, Options opts) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const core::Profile& p) { return p.Name == last; });
  if (last.empty() || found == list.end()) return Race(ctx, list, tryFn, opts);
  const core::Profile l = *found;
  const std::vector<core::Profile> others = Without(list, last);
  base::Clock& clock = clockOf(opts);
  auto events = std::make_shared<Events>();

  // Separate contexts let either side be cancelled alone. Both derive from ctx, so its end also
  // makes both sides report, which is what wakes the loop below.
  auto [lctx, lcancel] = base::WithTimeout(ctx, kLastLimit, clock);
  auto [c2, cancel2] = base::WithCancel(ctx);
  Scope scope;
  scope.before = [lcancel = lcancel, cancel2 = cancel2] {
    lcancel();
    cancel2();
  };
  scope.threads.emplace_back([lctx = lctx, l, &tryFn, events] {
    events->Push({Event::kLast, l, tryFn(lctx, l)});
  });
  scope.timers.push_back(
      clock.AfterFunc(kHeadStart, [events] { events->Push({Event::kHeadStart}); }));

  std::optional<Result> lResult;
  bool othersStarted = false;
  std::optional<Outcome> othersOutcome;
  std::vector<core::Profile> d;
  // Called once the last path and the others have both failed. An empty d means the last path's
  // entry fallbacks were not handed to the others' race, so they get their turn here.
  auto afterBoth = [&]() -> Outcome {
    if (!ctx.Err() && d.empty() && !l.EntryFallbacks.empty()) {
      auto out = race(ctx, l.EntryFallbacks, {}, tryFn, inner(opts), false);
      if (!std::get<2>(out)) return out;
    }
    return failed(std::get<2>(*othersOutcome));
  };
  for (;;) {
    Event e = events->Pop();
    if (e.kind == Event::kLast) {
      lResult = e.r;
      // The last path answered within its head start. Success ends the search with no other
      // candidate tried; failure starts the others at once, with its entry fallbacks as theirs.
      if (!othersStarted) {
        if (opts.OnResult) opts.OnResult(l, e.r);
        if (e.r.OK && !ctx.Err()) return {l, e.r, base::Error()};
        if (ctx.Err()) return {core::Profile{}, e.r, ctx.Err()};
        return raceWith(ctx, others, l.EntryFallbacks, tryFn, opts);
      }
      if (!ctx.Err() && opts.OnResult) opts.OnResult(l, e.r);
      // Both sides are running now, and the first success to arrive wins without comparing times.
      if (e.r.OK && !ctx.Err()) {
        cancel2();
        return {l, e.r, base::Error()};
      }
      if (othersOutcome) return afterBoth();
    } else if (e.kind == Event::kHeadStart) {
      if (lResult) continue;
      othersStarted = true;
      // With a delay set, the last path's entry fallbacks join the others' race as its second
      // wave.
      if (opts.FallbackAfter >= base::Duration(1)) d = l.EntryFallbacks;
      scope.threads.emplace_back([c2 = c2, others, d, &tryFn, opts, events] {
        auto [p, r, err] = raceWith(c2, others, d, tryFn, opts);
        events->Push({Event::kOthers, p, r, err});
      });
    } else if (e.kind == Event::kOthers) {
      othersOutcome = Outcome{e.p, e.r, e.err};
      if (!e.err) {
        lcancel();
        return *othersOutcome;
      }
      // If the last path is still being tried, the loop goes on, for at most its 4 s limit plus
      // the time the try needs to return.
      if (lResult) return afterBoth();
    }
  }
}

Outcome Connect(const base::Context& ctx, const std::vector<core::Profile>& list, const Try& tryFn,
                Options opts, Ladder ladder) {
  Try noted = [&tryFn](const base::Context& c, core::Profile p) {
    Result r = tryFn(c, std::move(p));
    // A try that failed after its context ended says nothing about the node, so its error is not
    // noted.
    if (!r.OK && !c.Err()) netreport::reason::Note(r.Err);
    return r;
  };
  Outcome first = FastPath(ctx, ladder.Last, list, noted, opts);
  if (!std::get<2>(first) || ctx.Err() || list.empty() || !ladder.SetOverride) return first;
  bool flipped = !ladder.Fragment;
  if (ladder.Logf) {
    ladder.Logf(ladder.Fragment ? "с выученной фрагментацией ноды молчат — пробую без неё"
                                : "ноды молчат — пробую с фрагментацией и шумом");
  }
  // Set before the retry and cleared after it, whatever the outcome. Race has joined its threads
  // by the time it returns, so none of its tries is still running when the override goes.
  ladder.SetOverride(flipped);
  Outcome retry = Race(ctx, list, noted, opts);
  ladder.SetOverride(std::nullopt);
  if (!std::get<2>(retry) && !ctx.Err()) {
    if (ladder.OnLearned) ladder.OnLearned(flipped);
    return retry;
  }
  // A failed retry is not reported; the caller gets the first round's outcome.
  return first;
}

base::Context WithSoft(const base::Context& ctx) {
  return ctx.WithValue(&kSoftKey, std::make_shared<SoftSet>());
}

namespace {
std::shared_ptr<SoftSet> softOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kSoftKey);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  auto p = std::any_cast<std::shared_ptr<SoftSet>>(v);
  return p ? *p : nullptr;
}
}  // namespace

// Does nothing unless ctx descends from a WithSoft context. The lock is needed because parallel
// tries can share one set.
void NoteSoft(const base::Context& ctx, const std::string& name, base::Duration d) {
  auto set = softOf(ctx);
  if (!set) return;
  std::lock_guard lock(set->mu);
  auto it = set->rtt.find(name);
  if (it == set->rtt.end() || d < it->second) set->rtt[name] = d;
}

std::pair<core::Profile, bool> BestSoft(const base::Context& ctx,
                                        const std::vector<core::Profile>& list) {
  auto set = softOf(ctx);
  if (!set) return {{}, false};
  std::lock_guard lock(set->mu);
  std::optional<std::pair<core::Profile, base::Duration>> best;
  // Walks the list and not the map, so times noted for names outside the list are ignored.
  for (const auto& p : list) {
    auto it = set->rtt.find(p.Name);
    if (it == set->rtt.end()) continue;
    if (!best || it->second < best->second) best = {p, it->second};
  }
  if (!best) return {{}, false};
  return {best->first, true};
}

}  // namespace jux::path
