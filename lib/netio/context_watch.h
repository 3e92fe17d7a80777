// Binds a context to a connection: when the context ends, the connection's
// deadlines move into the past, so a blocked Read or Write returns at once.
// Used around handshakes and HTTP exchanges, whose calls take no context.
#pragma once

#include <atomic>
#include <utility>

#include "lib/base/context.h"
#include "lib/netio/conn.h"

namespace netio {

class ContextWatch {
 public:
  ContextWatch(const base::Context& ctx, Conn& c) : ctx_(ctx) {
    id_ = ctx_.OnDone([this, &c] {
      fired_ = true;
      (void)c.SetDeadline(base::Time(base::Duration(1)));
    });
  }
  ~ContextWatch() { Stop(); }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Detaches from the connection; afterwards the context no longer touches it
  // (a hook already running is waited for). Reports whether the context
  // fired (the connection's deadlines are then spent).
  bool Stop() {
    ctx_.RemoveOnDone(std::exchange(id_, 0));
    return fired_;
  }
  bool Fired() const { return fired_; }
  // The error to report for a failed call: the context's when it fired.
  base::Error Explain(const base::Error& err) const { return Fired() ? ctx_.Err() : err; }

 private:
  base::Context ctx_;
  std::atomic<bool> fired_ = false;
  uint64_t id_ = 0;
};

}  // namespace netio
