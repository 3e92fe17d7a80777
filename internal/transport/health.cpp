#include "internal/transport/health.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/ip.h"
#include "lib/base/rand.h"
#include "lib/base/task.h"
#include "lib/netio/http_client.h"

namespace jux::transport {

const CheckEnv& DefaultCheckEnv() {
  static const CheckEnv env = [] {
    CheckEnv e{
        .pages = {"https://www.google.com/generate_204", "https://cp.cloudflare.com/generate_204"},
        .bulkURL = "https://speed.cloudflare.com/__down",
    };
    // The program's setting JUX_CHECK_URL: one page of the operator's own
    // (or a test bed's) in place of the public ones.
    if (const char* v = std::getenv("JUX_CHECK_URL"); v && *v) e.pages = {v};
    return e;
  }();
  return env;
}

namespace {

std::mutex hostsMu;  // guards healthHosts
std::vector<std::string> healthHosts;

// An HTTP client whose every connection goes through the path, with no
// proxy settings and nothing kept alive after the request.
netio::Client oneShotClient(netio::Dialer dial, const CheckEnv& env, base::Duration timeout) {
  netio::TransportOptions to;
  to.dial = std::move(dial);
  to.tls = env.tls;
  to.disable_keep_alives = true;
  to.clock = env.clock;
  return netio::Client({.transport = std::make_shared<netio::Transport>(std::move(to)),
                        .timeout = timeout,
                        .clock = env.clock});
}

// Reads and drops up to n bytes; how the body ends does not matter here.
void discard(netio::Body& body, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    auto r = body.Read(std::span<uint8_t>(buf, std::min(n, sizeof buf)));
    if (!r || *r == 0) return;
    n -= *r;
  }
}

Result checkVia(const base::Context& ctx, netio::Dialer dial, std::string_view page,
                base::Duration limit, const CheckEnv& env) {
  if (limit <= base::Duration::zero()) limit = kCheckLimit;
  base::Clock& clock = env.Clock();
  auto [cctx, cancel] = base::WithTimeout(ctx, limit, clock);
  base::ScopedCancel done(cancel);
  netio::Client client = oneShotClient(std::move(dial), env, limit);
  auto req = netio::Request::New(cctx, "GET", page);
  if (!req) return Result{.Err = req.error()};
  base::Time start = clock.Now();
  auto resp = client.Do(std::move(*req));
  if (!resp) return Result{.Err = resp.error()};
  discard(*resp->body, kCheckBodyBytes);
  Result r;
  r.TTFB = clock.Since(start);
  resp->body->Close();
  r.Status = resp->status;
  r.OK = r.Status >= 1 && r.Status <= 499;
  if (!r.OK) r.Err = base::Errorf("код ответа {}", r.Status);
  return r;
}

// Lets the checks of one race reach the caller's path and clock only while
// CheckAny runs. A check may outlive its race (one slow to notice that the
// race was cancelled); once the gate is shut it finds neither: its dials fail
// and its clock stands still. Shutting waits only for calls under way.
class raceGate {
 public:
  bool enter() {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    users_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--users_ == 0) cv_.notify_all();
  }
  void shut() {
    std::unique_lock lk(mu_);
    shut_ = true;
    cv_.wait(lk, [&] { return users_ == 0; });
  }

 private:
  std::mutex mu_;  // guards users_ and shut_
  std::condition_variable cv_;
  int users_ = 0;
  bool shut_ = false;
};
using raceGatePtr = std::shared_ptr<raceGate>;

// The checks of every race, those that outlive it included. At exit, before
// OpenSSL's own clean-up (registered first, so run last), the races under
// way are cancelled and every check's task is joined, its thread's exit
// included: none runs on into what the process tears down.
class checkTasks {
 public:
  static checkTasks& Get() {
    static checkTasks* t = [] {
      OPENSSL_init_crypto(0, nullptr);
      auto* t = new checkTasks();
      std::atexit([] { StopChecks(); });
      return t;
    }();
    return *t;
  }
  // Ends with stop, and every race's context with it.
  const base::Context& life() const { return life_; }
  // Runs a check on a task of its own; false once stopped.
  bool go(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }
  void stop() {
    cancel_();
    tasks_.Stop();
  }

 private:
  checkTasks() { std::tie(life_, cancel_) = base::WithCancel(base::Context()); }

  base::Context life_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

// A timer of the caller's clock while the gate is open; inert after.
class gatedTimer final : public base::Timer {
 public:
  gatedTimer(raceGatePtr gate, std::shared_ptr<base::Timer> t)
      : gate_(std::move(gate)), t_(std::move(t)) {}
  bool Stop() override {
    if (!t_ || !gate_->enter()) return false;
    bool was = t_->Stop();
    gate_->leave();
    return was;
  }
  bool Reset(base::Duration d) override {
    if (!t_ || !gate_->enter()) return false;
    bool was = t_->Reset(d);
    gate_->leave();
    return was;
  }

 private:
  raceGatePtr gate_;
  std::shared_ptr<base::Timer> t_;
};

class gatedClock final : public base::Clock {
 public:
  gatedClock(raceGatePtr gate, base::Clock& c) : gate_(std::move(gate)), c_(c), last_(c.Now()) {}
  base::Time Now() override {
    if (!gate_->enter()) return last_.load();
    base::Time t = c_.Now();
    last_ = t;
    gate_->leave();
    return t;
  }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    if (!gate_->enter()) return std::make_shared<gatedTimer>(gate_, nullptr);
    auto t = c_.AfterFunc(d, std::move(fn));
    gate_->leave();
    return std::make_shared<gatedTimer>(gate_, std::move(t));
  }

 private:
  raceGatePtr gate_;
  base::Clock& c_;
  std::atomic<base::Time> last_;
};

}  // namespace

Result Check(const base::Context& ctx, Transport& t, std::string_view page, base::Duration limit,
             const CheckEnv& env) {
  return checkVia(ctx, t.AsDialer(), page, limit, env);
}

std::string healthPage(std::string_view host, int port) {
  return "https://" + base::JoinHostPort(host, std::to_string(port)) + "/generate_204";
}

void StopChecks() { checkTasks::Get().stop(); }

void SetHealthHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  for (const auto& h : hosts) {
    if (h.empty() || base::ParseAddr(h)) continue;
    if (std::find(kept.begin(), kept.end(), h) != kept.end()) continue;
    kept.push_back(h);
  }
  std::lock_guard lk(hostsMu);
  healthHosts = std::move(kept);
}

std::vector<std::string> HealthHosts() {
  std::lock_guard lk(hostsMu);
  return healthHosts;
}

std::vector<std::string> racePages(const CheckEnv& env) {
  std::vector<std::string> pages = env.pages;
  std::lock_guard lk(hostsMu);
  if (!healthHosts.empty()) {
    std::uniform_int_distribution<size_t> pick(0, healthHosts.size() - 1);
    pages.push_back(healthPage(healthHosts[pick(base::ThreadRandom())], env.healthPort));
  }
  return pages;
}

Result CheckAny(const base::Context& ctx, Transport& t, base::Duration limit, const CheckEnv& env) {
  const std::vector<std::string> pages = racePages(env);
  const size_t n = pages.size();
  if (n == 0) return Result{.Err = base::Errorf("transport: нет страниц для проверки")};
  base::Clock& clock = env.Clock();
  checkTasks& tasks = checkTasks::Get();
  auto [rctx, cancel] = base::WithCancel(ctx);
  uint64_t stopHook = tasks.life().OnDone(cancel);

  // One queue for the results and the stagger timer's ticks. A tick carries
  // the generation of the timer that sent it, so a tick from a timer that a
  // failure replaced is dropped. Every page delivers at most one result and
  // every timer at most one tick: the queue never fills.
  struct Event {
    size_t i = 0;
    Result r;
    bool tick = false;
    uint64_t gen = 0;
  };
  // What the checks share; a check that outlives the race holds it, and
  // reaches the caller's path and clock only through the gate.
  struct Race {
    Race(base::Clock& c, const CheckEnv& e, Transport& t, size_t n)
        : clock(gate, c), env(e), path(&t), q(2 * n + 1) {
      env.clock = &clock;
    }
    raceGatePtr gate = std::make_shared<raceGate>();
    gatedClock clock;
    CheckEnv env;
    Transport* path;
    base::Chan<Event> q;
  };
  auto race = std::make_shared<Race>(clock, env, t, n);
  netio::Dialer dial = [race](const base::Context& c, std::string_view network,
                              std::string_view address) -> base::Result<netio::ConnPtr> {
    if (!race->gate->enter()) return base::Fail(c.Err() ? c.Err() : ErrClosed);
    auto conn = race->path->Dial(c, network, address);
    race->gate->leave();
    return conn;
  };
  size_t started = 0;
  auto startNext = [&] {
    size_t i = started++;
    if (!tasks.go([race, dial, i, page = pages[i], rctx = rctx, limit] {
          race->q.TrySend(Event{.i = i, .r = checkVia(rctx, dial, page, limit, race->env)});
        })) {  // the process is on its way out
      race->q.TrySend(Event{.i = i, .r = Result{.Err = rctx.Err() ? rctx.Err() : ErrClosed}});
    }
  };
  uint64_t gen = 0;
  std::shared_ptr<base::Timer> timer;
  auto arm = [&] {
    if (timer) timer->Stop();
    uint64_t g = ++gen;
    timer =
        clock.AfterFunc(kStagger, [race, g] { race->q.TrySend(Event{.tick = true, .gen = g}); });
  };

  // The stagger runs from before the first check starts: whoever sees that
  // check at work may count on the timer.
  arm();
  startNext();
  Result fallback;
  std::optional<Result> answer;
  size_t received = 0;
  while (received < n) {
    auto ev = race->q.Recv();
    if (!ev) break;
    if (ev->tick) {
      if (ev->gen == gen && started < n) {
        startNext();
        arm();
      }
      continue;
    }
    received++;
    if (ev->r.OK) {
      answer = std::move(ev->r);
      break;
    }
    if (ev->i == 0) fallback = ev->r;
    if (started < n) {
      startNext();
      arm();
    }
  }
  timer->Stop();
  // The checks still running end through the race context, on their own
  // time; their late results go nowhere.
  cancel();
  tasks.life().RemoveOnDone(stopHook);
  race->gate->shut();
  return answer ? *answer : fallback;
}

BulkResult CheckBulk(const base::Context& ctx, Transport& t, int64_t want, base::Duration stall,
                     base::Duration total, const CheckEnv& env) {
  BulkResult out{.Want = want};
  base::Clock& clock = env.Clock();
  auto [bctx, cancel] = base::WithTimeout(ctx, total, clock);
  base::ScopedCancel done(cancel);
  netio::Client client = oneShotClient(t.AsDialer(), env, base::Duration::zero());

  base::Time start = clock.Now();
  auto req = netio::Request::New(bctx, "GET", env.bulkURL + "?bytes=" + std::to_string(want));
  if (!req) {
    out.Took = clock.Since(start);
    out.Err = req.error();
    return out;
  }
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    out.Took = clock.Since(start);
    out.Err = resp.error();
    return out;
  }
  if (resp->status != 200) {
    resp->body->Close();
    out.Took = clock.Since(start);
    out.Err = base::Errorf("код ответа {}", resp->status);
    return out;
  }

  // The timer may fire on the clock's task while we read: it only marks the
  // stall and cancels the request, through state it shares.
  struct StallState {
    std::atomic<bool> fired{false};
    base::CancelFunc cancel;
  };
  auto st = std::make_shared<StallState>();
  st->cancel = cancel;
  auto timer = clock.AfterFunc(stall, [st] {
    st->fired = true;
    st->cancel();
  });

  std::vector<uint8_t> buf(16 * 1024);
  while (out.Got < want) {
    size_t n = std::min<int64_t>(buf.size(), want - out.Got);
    auto r = resp->body->Read(std::span<uint8_t>(buf.data(), n));
    if (!r) {
      if (!st->fired) out.Err = r.error();
      break;
    }
    if (*r == 0) break;
    out.Got += static_cast<int64_t>(*r);
    timer->Reset(stall);
    if (env.onBulkRead) env.onBulkRead(out.Got);
  }
  out.Took = clock.Since(start);
  timer->Stop();
  out.Stalled = st->fired;
  resp->body->Close();
  return out;
}

}  // namespace jux::transport
