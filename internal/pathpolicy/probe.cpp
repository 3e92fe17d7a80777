/*
 * Measures paths in parallel and holds what later choices reuse: round-trip times for one network,
 * one spare path, and open transports parked for a short while. Each store guards its fields with
 * its own mutex and takes time from an injected clock, and transports are closed after the lock is
 * released. A Standby check runs from a true Begin to End or Abort; until one of them is called,
 * Begin keeps refusing.
 */
#include <condition_variable>
#include <thread>

#include "internal/path/order.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::pathpolicy {

namespace {

constexpr base::Duration kProbeFresh = base::minutes(15);
// Shorter than kStandbyFresh, so a check that starts 10 minutes after the last one has at least 2
// minutes to finish before the stored path is too old.
constexpr base::Duration kStandbyEvery = base::minutes(10);
constexpr base::Duration kStandbyFresh = base::minutes(12);
constexpr base::Duration kWarmFor = base::seconds(10);

class slots {
 public:
  explicit slots(int n) : free_(n) {}
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    free_--;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      free_++;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

}  // namespace

std::vector<ProbeRow> Probe(const base::Context& ctx, const Profiles& list, int parallel,
                            const ProbeFunc& probe) {
  std::vector<ProbeRow> rows(list.size());
  // Zero or less becomes one slot; with none, each task would wait forever and the join below
  // would never end.
  slots sem(parallel < 1 ? 1 : parallel);
  {
    // The jthreads join when this block ends, so rows is complete before it is read. Each task
    // writes only its own element, which needs no lock.
    std::vector<std::jthread> tasks;
    tasks.reserve(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      tasks.emplace_back([&, i] {
        sem.acquire();
        rows[i] = probe(ctx, list[i]);
        sem.release();
      });
    }
  }
  size_t answered = 0;
  std::string firstErr;
  bool haveErr = false;
  // An unanswered row counts as the first error in list order even when its Error is empty.
  for (const ProbeRow& r : rows) {
    if (r.Answered()) {
      answered++;
    } else if (!haveErr) {
      haveErr = true;
      firstErr = r.Name + ": " + r.Error;
    }
  }
  base::Logf("проверка пинга: ответили {} из {}{}", answered, rows.size(),
             haveErr ? "; первая ошибка — " + firstErr : "");
  return rows;
}

void ProbeMemory::Remember(const std::string& net, const std::vector<ProbeRow>& rows) {
  // A new map is built for each round, so one that Fresh handed out earlier stays as it was.
  auto m = std::make_shared<RTTs>();
  for (const ProbeRow& r : rows) {
    if (r.Answered()) (*m)[r.Name] = r.RTT;
  }
  std::lock_guard lk(mu_);
  net_ = net;
  at_ = clock_.Now();
  rtt_ = std::move(m);
}

std::shared_ptr<const RTTs> ProbeMemory::Fresh(const std::string& net) {
  std::lock_guard lk(mu_);
  // Exactly 15 minutes still counts as fresh. A round where nothing answered gives nullptr, like
  // no round at all.
  if (!rtt_ || rtt_->empty() || net_ != net || clock_.Now() - at_ > kProbeFresh) return nullptr;
  return rtt_;
}

bool Standby::Begin() {
  std::lock_guard lk(mu_);
  if (checking_) return false;
  base::Time now = clock_.Now();
  if (tried_ != base::Time{} && now - tried_ < kStandbyEvery) return false;
  checking_ = true;
  // Set at the start, so an aborted check also uses up its turn: begun at minute 0 and aborted at
  // minute 1, the next may start at minute 10.
  tried_ = now;
  return true;
}

void Standby::End(const std::string& name, const std::string& net) {
  std::lock_guard lk(mu_);
  checking_ = false;
  name_ = name;
  net_ = net;
  if (!name.empty()) at_ = clock_.Now();
}

void Standby::Abort() {
  std::lock_guard lk(mu_);
  checking_ = false;
}

void Standby::Put(const std::string& name, const std::string& net, base::Time at) {
  std::lock_guard lk(mu_);
  name_ = name;
  net_ = net;
  at_ = at;
}

std::pair<core::Profile, bool> Standby::Take(const std::string& current, const Profiles& list,
                                             const std::string& net,
                                             const std::function<bool(const std::string&)>& busy,
                                             const std::string& country) {
  std::string name, storedNet;
  base::Time at;
  {
    std::lock_guard lk(mu_);
    // Cleared under the lock, so the spare is offered once, and a refusal below uses it up too.
    name = std::exchange(name_, "");
    storedNet = net_;
    at = at_;
  }
  base::Duration age = clock_.Now() - at;
  if (name.empty() || name == current || storedNet != net || age > kStandbyFresh) {
    return {{}, false};
  }
  if (busy && busy(name)) return {{}, false};
  // A spare from another country gives way only if the list has a path in the wanted one that is
  // neither current nor busy.
  if (!country.empty() && path::Country(name) != country) {
    for (const core::Profile& p : list) {
      if (p.Name != current && path::Country(p.Name) == country && !(busy && busy(p.Name))) {
        return {{}, false};
      }
    }
  }
  for (const core::Profile& p : list) {
    if (p.Name != name) continue;
    base::Logf("запасной путь {} проверен {} назад — сразу на него", name,
               base::FormatDuration(std::chrono::round<base::seconds>(age)));
    return {p, true};
  }
  return {{}, false};
}

Warm::Warm(base::Clock& clock) : clock_(clock), park_(std::make_shared<park>()) {}

Warm::~Warm() {
  std::map<std::string, std::shared_ptr<warmEntry>> left;
  {
    std::lock_guard lk(park_->mu);
    left.swap(park_->m);
  }
  for (auto& [name, e] : left) {
    e->timer->Stop();
    (void)e->tr->Close();
  }
}

void Warm::Park(const std::string& name, const std::string& key, transport::TransportPtr tr,
                transport::Result res) {
  ParkFor(name, key, std::move(tr), std::move(res), kWarmFor);
}

void Warm::ParkFor(const std::string& name, const std::string& key, transport::TransportPtr tr,
                   transport::Result res, base::Duration d) {
  if (!tr) return;
  auto e = std::make_shared<warmEntry>();
  e->tr = std::move(tr);
  e->res = std::move(res);
  e->key = key;
  std::shared_ptr<warmEntry> old;
  {
    std::lock_guard lk(park_->mu);
    // Weak pointers keep the callback from holding the entry that owns its timer, and let it do
    // nothing once the park is gone.
    std::weak_ptr<park> weak = park_;
    std::weak_ptr<warmEntry> self = e;
    // Armed under the lock so that the timer always finds its entry stored.
    e->timer = clock_.AfterFunc(d, [weak, self, name] {
      auto pk = weak.lock();
      auto entry = self.lock();
      if (!pk || !entry) return;
      {
        std::lock_guard lk(pk->mu);
        auto it = pk->m.find(name);
        // Compared by identity: a timer that fired just before its entry was replaced must not
        // remove the newer one of that name.
        if (it == pk->m.end() || it->second != entry) return;
        pk->m.erase(it);
      }
      (void)entry->tr->Close();
    });
    auto it = park_->m.find(name);
    if (it != park_->m.end()) old = std::move(it->second);
    park_->m[name] = e;
  }
  // Closed outside the lock: a transport's Close never reaches back into the park.
  if (old) {
    old->timer->Stop();
    (void)old->tr->Close();
  }
}

// The park keeps ownership: the pointer holds only until the entry expires, is replaced or taken,
// or the Warm is destroyed.
transport::Transport* Warm::Peek(const std::string& name, const std::string& key) {
  std::lock_guard lk(park_->mu);
  auto it = park_->m.find(name);
  if (it == park_->m.end() || it->second->key != key) return nullptr;
  return it->second->tr.get();
}

// Empties the whole park, whatever the outcome: the entry that matches both name and key passes to
// the caller, and the others are closed.
std::tuple<transport::TransportPtr, transport::Result, bool> Warm::Take(const std::string& name,
                                                                        const std::string& key) {
  std::map<std::string, std::shared_ptr<warmEntry>> all;
  {
    std::lock_guard lk(park_->mu);
    all.swap(park_->m);
  }
  std::shared_ptr<warmEntry> kept;
  for (auto& [n, e] : all) {
    e->timer->Stop();
    if (n == name && e->key == key) {
      kept = e;
    } else {
      (void)e->tr->Close();
    }
  }
  if (!kept) return {nullptr, transport::Result{}, false};
  base::Logf("ядро {} — из гонки, без повторного запуска и проверки", base::Quote(name));
  return {std::move(kept->tr), std::move(kept->res), true};
}

}  // namespace jux::pathpolicy
