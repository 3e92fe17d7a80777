/*
 * Judges from a tunnel's own traffic whether its node has stopped answering. The first receipt
 * settles a counted flow as a success; bytes sent without a reply settle it as a failure, on close
 * or when a sweep finds it too old. Suspect and SuspectQuick weigh recent outcomes and node errors
 * at the time the caller passes in. A generation number, raised by bump, keeps an earlier node's
 * outcomes out of the verdict.
 */
#include "internal/tun/passive.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace jux::tun {

namespace {

constexpr base::Duration kOutcomeWindow = base::seconds(15);
constexpr base::Duration kErrWindow = base::seconds(10);
constexpr base::Duration kSilentAfter = base::seconds(8);
constexpr base::Duration kQuickWindow = base::seconds(4);

bool isZero(base::Time t) { return t == base::Time{}; }

bool nodeUnreachable(std::string_view text) {
  for (const char* p : {"failed to find an available destination", "handshake did not complete",
                        "no recent network activity"}) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

flowRecPtr passive::openFlow(const std::string& dest, const std::string& network, uint16_t port,
                             base::Time now) {
  auto f = std::make_shared<flowRec>();
  // A raw pointer: the passive must outlive its records, whose methods lock through it.
  f->p_ = this;
  f->dest = dest;
  // Other UDP may rightly go unanswered, so its silence proves nothing.
  f->counted_ = network == "tcp" || port == 53;
  f->opened = now;
  std::lock_guard lock(mu_);
  f->gen = gen_;
  open_.insert(f);
  return f;
}

// Needs mu_ held and an unsettled flow, so that a flow yields at most one outcome.
void passive::settleLocked(flowRec& f, bool ok, base::Time at) {
  f.settled = true;
  done_.push_back({at, f.dest, f.gen, ok});
}

flowRec::counts flowRec::snapshot() {
  std::lock_guard lock(p_->mu_);
  return {opened, up, down};
}

void flowRec::sent(int64_t n, base::Time now) {
  std::lock_guard lock(p_->mu_);
  up += static_cast<uint64_t>(n);
  if (gen == p_->gen_) p_->lastUp_ = now;
}

void flowRec::received(int64_t n, base::Time now) {
  std::lock_guard lock(p_->mu_);
  down += static_cast<uint64_t>(n);
  if (gen == p_->gen_) p_->lastDn_ = now;
  if (counted_ && !settled) p_->settleLocked(*this, true, now);
}

void flowRec::closed(base::Time at) {
  std::lock_guard lock(p_->mu_);
  for (auto it = p_->open_.begin(); it != p_->open_.end(); ++it) {
    if (it->get() == this) {
      // Drops the set's reference; the caller's own pointer must keep this record alive for the
      // check below.
      p_->open_.erase(it);
      break;
    }
  }
  if (counted_ && !settled && up > 0 && down == 0) p_->settleLocked(*this, false, at);
}

void flowRec::nodeError(const base::Error& err, base::Time now) {
  if (!nodeUnreachable(err.Message())) return;
  std::lock_guard lock(p_->mu_);
  if (gen == p_->gen_) p_->nodeErrs_.push_back(now);
}

void flowRec::uncount() {
  std::lock_guard lock(p_->mu_);
  counted_ = false;
}

bool flowRec::counted() {
  std::lock_guard lock(p_->mu_);
  return counted_;
}

void passive::bump() {
  std::lock_guard lock(mu_);
  gen_++;
  // Errors carry no generation, so they are cleared; outcomes do, and are filtered when read.
  nodeErrs_.clear();
}

void passive::sweep(base::Time now) {
  std::lock_guard lock(mu_);
  for (const auto& f : open_) {
    if (f->counted_ && !f->settled && f->up > 0 && f->down == 0 && now - f->opened > kSilentAfter)
      settleLocked(*f, false, now);
  }
  std::erase_if(done_, [&](const outcome& o) { return o.at <= now - kOutcomeWindow; });
  std::erase_if(nodeErrs_, [&](base::Time t) { return t <= now - kErrWindow; });
}

std::pair<bool, std::string> passive::Suspect(base::Time now) {
  std::lock_guard lock(mu_);
  long errs = std::count_if(nodeErrs_.begin(), nodeErrs_.end(),
                            [&](base::Time t) { return t > now - kErrWindow; });
  if (errs >= 2 && (isZero(lastDn_) || lastDn_ <= now - kErrWindow)) {
    return {true, fmt::format("ядро: нода недоступна, {} ошибок за {}", errs,
                              base::FormatDuration(kErrWindow))};
  }
  std::set<std::string> dests;
  for (const auto& o : done_) {
    if (o.gen != gen_ || o.at <= now - kOutcomeWindow) continue;
    // One success within the window outweighs any number of failures.
    if (o.ok) return {false, ""};
    dests.insert(o.dest);
  }
  // Distinct destinations count: ten failures to one host are still one.
  if (dests.size() < 3) return {false, ""};
  if (isZero(lastUp_) || now - lastUp_ > kOutcomeWindow) return {false, ""};
  if (!isZero(lastDn_) && now - lastDn_ <= base::seconds(5)) return {false, ""};
  base::Duration silence = isZero(lastDn_) ? base::Duration::max() : now - lastDn_;
  // With nothing ever received, max() skips the rounding, where adding 500 ms would overflow.
  // Otherwise 7.5 s becomes 8 s.
  if (silence != base::Duration::max()) {
    // Whole seconds, halves upward.
    silence = base::seconds((silence + base::milliseconds(500)) / base::seconds(1));
  }
  return {true, fmt::format("без ответа {} назначений, вниз тишина {}", dests.size(),
                            base::FormatDuration(silence))};
}

bool passive::SuspectQuick(base::Time now) {
  std::lock_guard lock(mu_);
  long errs = std::count_if(nodeErrs_.begin(), nodeErrs_.end(),
                            [&](base::Time t) { return t > now - kQuickWindow; });
  // With a byte received 2 s ago, errors alone do not decide and the outcomes are weighed instead.
  if (errs >= 2 && (isZero(lastDn_) || now - lastDn_ >= base::seconds(3))) return true;
  std::set<std::string> dests;
  for (const auto& o : done_) {
    if (o.gen != gen_ || o.at <= now - kQuickWindow) continue;
    if (o.ok) return false;
    dests.insert(o.dest);
  }
  return dests.size() >= 3;
}

}  // namespace jux::tun
