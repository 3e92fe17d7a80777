/*
 * Times attempts on the monotonic clock and counts the finished ones. Begin ties a Stage to its
 * Meter, each lap runs from the previous one, and Done publishes an unchanging record under the
 * meter's lock. A Stage holds a plain pointer, so its Meter must outlive it.
 */
#include "internal/apiserver/timing.h"

namespace jux::apiserver {

namespace {
int64_t wholeMs(base::Duration d) {
  // Drops fractions: 120.9 ms becomes 120.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

Stage Meter::Begin(bool recover) {
  Stage s;
  s.meter_ = this;
  s.recover_ = recover;
  s.start_ = s.last_ = clock().Monotonic();
  s.t_.At = clock().Now();
  return s;
}

void Meter::OnDone(DoneFunc fn) {
  std::lock_guard lock(mu_);
  onDone_ = std::move(fn);
}

ConnMetrics Meter::Snapshot() {
  std::lock_guard lock(mu_);
  return m_;
}

int64_t Stage::lap() {
  if (!meter_) return 0;
  base::Duration now = meter_->clock().Monotonic();
  int64_t ms = wholeMs(now - last_);
  last_ = now;
  return ms;
}

void Stage::Done(bool ok, std::string reason) {
  if (!meter_) return;
  t_.OK = ok;
  t_.Reason = std::move(reason);
  t_.TotalMs = wholeMs(meter_->clock().Monotonic() - start_);
  auto rec = std::make_shared<const ConnTiming>(t_);
  Meter::DoneFunc cb;
  {
    std::lock_guard lock(meter_->mu_);
    cb = meter_->onDone_;
    ConnMetrics& m = meter_->m_;
    if (recover_) {
      (ok ? m.Recoveries : m.RecoverFails)++;
      m.LastRecover = rec;
    } else {
      (ok ? m.Connects : m.ConnectFails)++;
      m.LastConnect = rec;
    }
  }
  // Called from a copy after the lock is released, so the callback may itself use the meter.
  if (cb) cb(*rec, recover_);
}

}  // namespace jux::apiserver
