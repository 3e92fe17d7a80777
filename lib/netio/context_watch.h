// Binds a context to a connection: when the context ends, the connection's
// deadlines move into the past, so a blocked Read or Write returns at once.
// Used around handshakes and HTTP exchanges, whose calls take no context.
#pragma once

#include <memory>
#include <mutex>

#include "lib/base/context.h"
#include "lib/netio/conn.h"

namespace netio {

class ContextWatch {
 public:
  ContextWatch(const base::Context& ctx, Conn& c) : ctx_(ctx), s_(std::make_shared<State>()) {
    s_->conn = &c;
    id_ = ctx_.OnDone([s = s_] {
      std::lock_guard lk(s->mu);
      s->fired = true;
      if (s->conn) s->conn->SetDeadline(base::Time(base::Duration(1)));
    });
  }
  ~ContextWatch() { Stop(); }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Detaches from the connection; afterwards the context no longer touches it.
  // Reports whether the context fired (the connection's deadlines are then spent).
  bool Stop() {
    ctx_.RemoveOnDone(id_);
    id_ = 0;
    std::lock_guard lk(s_->mu);
    s_->conn = nullptr;
    return s_->fired;
  }
  bool Fired() const {
    std::lock_guard lk(s_->mu);
    return s_->fired;
  }
  // The error to report for a failed call: the context's when it fired.
  base::Error Explain(const base::Error& err) const { return Fired() ? ctx_.Err() : err; }

 private:
  struct State {
    mutable std::mutex mu;
    Conn* conn = nullptr;
    bool fired = false;
  };
  base::Context ctx_;
  std::shared_ptr<State> s_;
  uint64_t id_ = 0;
};

}  // namespace netio
