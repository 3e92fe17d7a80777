#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  // Immutable after construction.
  std::shared_ptr<State> values_parent;  // where values are looked up next
  const void* key = nullptr;
  std::any value;
  bool cancellable = false;
  std::optional<Time> deadline;
  Clock* clock = nullptr;

  // Cancellation state, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  uint64_t next_id = 0;
  // Hooks not yet run. Cancel takes them out one at a time, so a hook stays
  // removable until it starts.
  std::map<uint64_t, std::function<void()>> callbacks;
  // The hook Cancel is running outside mu (0: none), and the task running
  // it; `ran` is signalled as each returns.
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable ran;
  std::shared_ptr<Timer> timer;
  // The link to the cancellable ancestor: removing it on cancel keeps
  // long-lived parents from collecting callbacks of finished children.
  std::weak_ptr<State> parent;
  uint64_t parent_cb = 0;

  void Cancel(const Error& why) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    // The parent's link hook keeps this state alive while it runs, so it
    // need not be waited for.
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parent_cb);
    }
    std::unique_lock lk(mu);
    running_on = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      // What the hook holds goes before a removal waiting on it returns.
      fn = nullptr;
      lk.lock();
      running = 0;
      ran.notify_all();
    }
  }

  // Removes hook id; when it is running on another task, returns only once
  // it has returned. From the hook itself (or any hook of the same cancel)
  // it does not wait: that task is the one running it.
  void Remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    if (running_on == std::this_thread::get_id()) return;
    ran.wait(lk, [&] { return running != id; });
  }
};

namespace {

// The nearest ancestor that can be cancelled (or nullptr).
std::shared_ptr<Context::State> cancelSource(const std::shared_ptr<Context::State>& s) {
  for (auto p = s; p; p = p->values_parent) {
    if (p->cancellable) return p;
  }
  return nullptr;
}

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->values_parent = parent;
  s->cancellable = true;
  return s;
}

void linkToParent(const std::shared_ptr<Context::State>& s,
                  const std::shared_ptr<Context::State>& parent) {
  auto src = cancelSource(parent);
  if (!src) return;
  std::weak_ptr<Context::State> weak = s;
  std::unique_lock lk(src->mu);
  if (src->done) {
    Error why = src->err;
    lk.unlock();
    s->Cancel(why);
    return;
  }
  uint64_t id = ++src->next_id;
  src->callbacks[id] = [weak, src_weak = std::weak_ptr<Context::State>(src)] {
    if (auto c = weak.lock()) {
      Error why;
      if (auto p = src_weak.lock()) {
        std::lock_guard l(p->mu);
        why = p->err;
      }
      c->Cancel(why ? why : ErrCanceled);
    }
  };
  s->parent = src;
  s->parent_cb = id;
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  auto src = cancelSource(s_);
  if (!src) return false;
  std::lock_guard lk(src->mu);
  return src->done;
}

Error Context::Err() const {
  auto src = cancelSource(s_);
  if (!src) return Error();
  std::lock_guard lk(src->mu);
  return src->err;
}

std::optional<Time> Context::Deadline() const {
  for (auto p = s_; p; p = p->values_parent) {
    if (p->deadline) return p->deadline;
  }
  return std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  for (auto p = s_; p; p = p->values_parent) {
    if (p->deadline) {
      Duration left = *p->deadline - p->clock->Now();
      return left < Duration::zero() ? Duration::zero() : left;
    }
  }
  return std::nullopt;
}

bool Context::Wait(Duration d) const {
  auto src = cancelSource(s_);
  if (!src) {
    if (d > Duration::zero()) {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, d);
    }
    return false;
  }
  std::unique_lock lk(src->mu);
  return src->cv.wait_for(lk, d, [&] { return src->done; });
}

void Context::WaitDone() const {
  auto src = cancelSource(s_);
  if (!src) {
    // Background never ends; waiting on it is a bug in the caller.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(src->mu);
  src->cv.wait(lk, [&] { return src->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  auto src = cancelSource(s_);
  if (!src) return 0;
  std::unique_lock lk(src->mu);
  if (src->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = ++src->next_id;
  src->callbacks[id] = std::move(fn);
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  auto src = cancelSource(s_);
  if (!src) return;
  src->Remove(id);
}

Context Context::WithValue(const void* key, std::any value) const {
  auto s = std::make_shared<State>();
  s->values_parent = s_;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

const std::any* Context::Value(const void* key) const {
  for (auto p = s_; p; p = p->values_parent) {
    if (p->key == key && p->key != nullptr) return &p->value;
  }
  return nullptr;
}

Context Context::Detached() const {
  // A chain of value nodes only: copy them so no cancellable node is reachable.
  std::vector<std::shared_ptr<State>> vals;
  for (auto p = s_; p; p = p->values_parent) {
    if (p->key) vals.push_back(p);
  }
  std::shared_ptr<State> head;
  for (auto it = vals.rbegin(); it != vals.rend(); ++it) {
    auto s = std::make_shared<State>();
    s->values_parent = head;
    s->key = (*it)->key;
    s->value = (*it)->value;
    head = std::move(s);
  }
  return Context(std::move(head));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = child(parent.s_);
  linkToParent(s, parent.s_);
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = child(parent.s_);
  s->deadline = deadline;
  s->clock = &clock;
  linkToParent(s, parent.s_);
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    std::weak_ptr<Context::State> weak = s;
    auto t = clock.AfterFunc(left, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
    });
    std::lock_guard lk(s->mu);
    if (!s->done) s->timer = std::move(t);
  }
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

bool SleepFor(const Context& ctx, Duration d, Clock& clock) {
  if (d <= Duration::zero()) return !ctx.Done();
  auto [sleep, cancel] = WithTimeout(ctx, d, clock);
  sleep.WaitDone();
  cancel();
  return !ctx.Done();
}

}  // namespace base
