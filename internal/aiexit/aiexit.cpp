/*
 * Keeps one checked transport open as a second way out and dials through it, falling back to the
 * main dialer when that transport is missing, marked down or fails the dial. Setup and Close run
 * one at a time under setupMu_, while mu_ guards the state that dials and ticks share with them.
 * Dial and tick copy what they need under mu_ and then work without it. Failed dials and failed
 * periodic checks meet in markDown. Neither Setup nor Close calls Apply, so the tunnel gets a new
 * matcher only when the owner does.
 */
#include "internal/aiexit/aiexit.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/tun/splitters.h"
#include "internal/tun/tunnel.h"
#include "lib/base/task.h"
#include "lib/base/text.h"

namespace jux::aiexit {

const base::Error ErrNoTunnel = base::Error::New("aiexit: туннель не поднят");

namespace {

constexpr base::Duration kCheckLimit = std::chrono::seconds(10);

// A connection of the exit's transport together with the cancel function of
// the context it was dialled with: the context lives as long as it.
class ctxConn : public netio::Conn {
 public:
  ctxConn(netio::ConnPtr c, base::CancelFunc cancel)
      : c_(std::move(c)), cancel_(std::move(cancel)) {}
  // A connection dropped without Close still closes and releases its dial context here.
  ~ctxConn() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  base::Status Close() override {
    auto s = c_->Close();
    base::CancelFunc cancel;
    {
      // Taking the function out under the lock lets the cancel run once even when two threads
      // close together; it is called after the unlock, so nothing it sets off runs under mu_.
      std::lock_guard lk(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
    return s;
  }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Status SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  netio::ConnPtr c_;
  std::mutex mu_;
  base::CancelFunc cancel_;
};

// The result is only a key for noticing a changed list. Order counts: "a,b" and "b,a" differ and
// make Setup build a new matcher.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ",";
    out += v[i];
  }
  return out;
}

}  // namespace

// The periodic check of one open exit. The exit holds it while the exit is
// up; its timer's function holds it only weakly, so that nothing else keeps
// it once the exit lets it go.
struct Exit::Watch {
  std::atomic<bool> stopped{false};
  // True while a check runs, so that a check slower than the period is not joined by a second one.
  std::atomic<bool> checking{false};
  std::mutex mu;
  std::shared_ptr<base::Timer> timer;
  void Stop() {
    // Set before the lock is taken. An armWatch running at the same time either sees the flag and
    // makes no timer, or has already stored one, which is then stopped below.
    stopped = true;
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lk(mu);
      t = std::move(timer);
    }
    if (t) t->Stop();
  }
};

std::shared_ptr<Exit> New(Config cfg) {
  using namespace std::chrono_literals;
  if (cfg.RetryAfter <= base::Duration::zero()) cfg.RetryAfter = 2min;
  if (cfg.DialTimeout <= base::Duration::zero()) cfg.DialTimeout = 3s;
  if (cfg.CheckEvery <= base::Duration::zero()) cfg.CheckEvery = 2min;
  if (!cfg.Go) cfg.Go = [](std::function<void()> fn) { base::Go(std::move(fn)); };
  // std::make_shared cannot reach the private constructor; New can, as a friend.
  auto e = std::shared_ptr<Exit>(new Exit(std::move(cfg)));
  e->clock_ = e->cfg_.Clock ? e->cfg_.Clock : &base::RealClock();
  return e;
}

std::vector<core::Profile> Quiet(const std::vector<core::Profile>& profiles) {
  std::vector<core::Profile> out;
  for (const auto& p : profiles) {
    if (p.AWG || p.Protocol == "hysteria" || p.Protocol == "hysteria2" ||
        p.Transport == "hysteria" || p.Outbound.empty())
      continue;
    out.push_back(p);
  }
  return out;
}

bool SameNode(const core::Profile& a, const core::Profile& b) {
  // Two empty node ids must not match, or all profiles without an id would be one node.
  return a.Name == b.Name || (!a.NodeID.empty() && a.NodeID == b.NodeID) || a.Address == b.Address;
}

std::string errKind(const base::Error& err) {
  if (!err) return "нет ответа";
  std::string text = err.Message();
  // The first match wins: a text with both "timeout" and "refused" counts as a timeout.
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, netio::ErrTimeout) ||
      text.find("timeout") != std::string::npos)
    return "истекло время";
  if (text.find("refused") != std::string::npos) return "отказ";
  if (text.find("имя") != std::string::npos || text.find("no such host") != std::string::npos)
    return "имя не разрешилось";
  return "ошибка соединения";
}

void Exit::log(const std::string& line) {
  if (cfg_.Logf) cfg_.Logf(line);
}

void Exit::report(const core::Profile& p, const base::Error& err) {
  if (cfg_.Report) cfg_.Report(p, err);
}

bool Exit::Setup(const std::vector<core::Profile>& profiles,
                 const std::vector<std::string>& domains, bool force, const std::string& why) {
  // Held through opening and checking, so a Close from another thread waits for the setup to end,
  // while dials need only mu_ and go on.
  std::lock_guard setup(setupMu_);
  auto candidates = Quiet(profiles);
  if (candidates.empty() || domains.empty()) {
    // This also stops a pending retry, and none is armed here.
    close("");
    return false;
  }
  std::string joined = join(domains);
  bool keep = false;
  {
    std::lock_guard lk(mu_);
    // Only the name is compared, at any position, so a reordered list does not reopen the exit.
    keep = tr_ && std::any_of(candidates.begin(), candidates.end(),
                              [&](const core::Profile& c) { return c.Name == p_.Name; });
    // Replaced even when the exit itself is kept. With the same domains the table stays, together
    // with the addresses it has learned.
    if (!match_ || joined != domains_) {
      match_ = split::Table::NewMatch(domains, *clock_);
      domains_ = joined;
    }
  }
  // True even while the exit is down: down_ is cleared only by opening a transport below.
  if (keep && !force) return true;

  // The old transport keeps serving dials while candidates are tried in order, and is swapped out
  // only after one passes its check.
  for (const auto& c : candidates) {
    auto opened = cfg_.Open(c);
    if (!opened) {
      report(c, opened.error());
      continue;
    }
    std::shared_ptr<transport::Transport> tr(std::move(*opened));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckLimit, *clock_);
    transport::Result res = cfg_.Check(ctx, c, *tr);
    cancel();
    if (!res.OK) {
      tr->Close();
      report(c, res.Err);
      continue;
    }
    std::shared_ptr<transport::Transport> old;
    std::shared_ptr<Watch> start;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(tr_, tr);
      p_ = c;
      down_ = base::Time{};
      // One watch outlives replaced transports, because each tick reads tr_ and p_ afresh; a new
      // one is needed only after a close.
      if (!stop_) start = stop_ = std::make_shared<Watch>();
    }
    if (start) armWatch(start);
    if (old) old->Close();
    log(fmt::format("второй выход поднят: нейросети через {} ({})", c.Name, why));
    return true;
  }
  // Clears any earlier retry too, so the one armed below counts its delay from this latest
  // failure.
  close("");
  log(fmt::format("второй выход: не поднялся ({}) — нейросети через основной путь, повтор через {}",
                  why, base::FormatDuration(cfg_.RetryAfter)));
  scheduleRetry();
  return false;
}

// The caller holds setupMu_. State is emptied under mu_ first, and timers and transport are
// stopped after the unlock. The matcher and down_ stay as they are.
void Exit::close(const std::string& why) {
  std::shared_ptr<transport::Transport> tr;
  std::shared_ptr<Watch> stop;
  std::shared_ptr<base::Timer> retry;
  {
    std::lock_guard lk(mu_);
    tr = std::move(tr_);
    tr_ = nullptr;
    stop = std::move(stop_);
    stop_ = nullptr;
    retry = std::move(retry_);
    retry_ = nullptr;
    p_ = core::Profile{};
  }
  if (stop) stop->Stop();
  if (retry) retry->Stop();
  if (tr) {
    tr->Close();
    if (!why.empty()) log(fmt::format("второй выход снят: {}", why));
  }
}

void Exit::Close(const std::string& why) {
  std::lock_guard setup(setupMu_);
  close(why);
}

void Exit::scheduleRetry() {
  if (!cfg_.Retry) return;
  std::lock_guard lk(mu_);
  if (retry_) return;
  // Held weakly, or the exit and the timer in its retry_ would keep each other alive until it
  // fired.
  std::weak_ptr<Exit> weak = weak_from_this();
  retry_ = clock_->AfterFunc(cfg_.RetryAfter, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      // The fired timer is dropped first, so a setup started by Retry does not find it as still
      // pending.
      self->retry_ = nullptr;
    }
    self->cfg_.Go(self->cfg_.Retry);
  });
}

void Exit::markDown(const base::Error& err, const core::Profile& p) {
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_->Now();
    // The first failure sets the end. With 2 min, a failure at 0:00 gives 2:00; one at 1:00
    // returns here, without moving the end or logging again.
    if (now < down_) return;
    down_ = now + cfg_.RetryAfter;
  }
  log(fmt::format(
      "второй выход {} не отвечает ({}) — нейросети через основной путь, повтор через {}", p.Name,
      errKind(err), base::FormatDuration(cfg_.RetryAfter)));
  report(p, err);
}

base::Result<netio::ConnPtr> Exit::Dial(const base::Context& ctx, std::string_view network,
                                        std::string_view address) {
  std::shared_ptr<transport::Transport> tr;
  core::Profile p;
  bool usable = false;
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_->Now();
    usable = tr_ && !(now < down_);
    if (usable) {
      tr = tr_;
      p = p_;
      // Noted before the outcome is known; dials sent to the main path while down do not count as
      // use. tick reads it to skip an idle exit.
      lastUse_ = now;
    }
  }
  if (usable) {
    // A context with a deadline would end the finished connection after DialTimeout, since the
    // connection lives on it. A timer that cancels can be stopped once the dial returns.
    auto [dctx, cancel] = base::WithCancel(ctx);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock_->AfterFunc(cfg_.DialTimeout, [fired, cancel] {
      fired->store(true);
      cancel();
    });
    auto c = tr->Dial(dctx, network, address);
    timer->Stop();
    base::Error err;
    // The dial succeeded, but its context is already cancelled, so the connection is given up and
    // counted as a timeout.
    if (c && fired->load()) {
      (*c)->Close();
      err = base::ErrDeadlineExceeded;
    } else if (c) {
      return netio::ConnPtr(new ctxConn(std::move(*c), cancel));
    } else {
      err = c.error();
    }
    cancel();
    // A caller that gave up says nothing about the exit. The dial limit cancels only dctx, so a
    // real timeout still marks the exit down.
    if (!ctx.Done()) markDown(err, p);
  }
  tun::DialerPtr d = cfg_.Main();
  if (!d) return base::Fail(ErrNoTunnel);
  return d->Dial(ctx, network, address);
}

void Exit::Apply(AISetter* t) {
  if (!t) return;
  std::shared_ptr<split::Table> match;
  bool on = false;
  {
    std::lock_guard lk(mu_);
    on = tr_ && match_;
    match = match_;
  }
  // A down exit stays applied, since its Dial goes to the main path by itself.
  if (on)
    t->SetAI(MatcherSplitter(std::move(match)), shared_from_this());
  else
    t->SetAI(nullptr, nullptr);
}

void Exit::Apply(const std::shared_ptr<tun::Tunnel>& t) {
  if (!t) return;
  struct tunnelSetter : AISetter {
    tun::Tunnel& t;
    explicit tunnelSetter(tun::Tunnel& tt) : t(tt) {}
    void SetAI(tun::SplitterPtr match, tun::DialerPtr d) override {
      t.SetAI(std::move(match), std::move(d));
    }
  } setter(*t);
  Apply(&setter);
}

tun::SplitterPtr MatcherSplitter(std::shared_ptr<split::Table> match) {
  return tun::SplitterOf(std::move(match));
}

std::string Exit::Status() {
  std::lock_guard lk(mu_);
  if (!tr_ || clock_->Now() < down_) return "";
  return p_.Name;
}

bool Exit::Down() {
  std::lock_guard lk(mu_);
  return clock_->Now() < down_;
}

std::shared_ptr<split::Table> Exit::matcher() {
  std::lock_guard lk(mu_);
  return match_;
}

void Exit::armWatch(std::shared_ptr<Watch> w) {
  std::weak_ptr<Exit> weak = weak_from_this();
  std::lock_guard lk(w->mu);
  if (w->stopped) return;
  // The watch owns the timer and the timer its function; a strong reference here would close the
  // ring.
  std::weak_ptr<Watch> weakWatch = w;
  w->timer = clock_->AfterFunc(cfg_.CheckEvery, [weak, weakWatch] {
    auto watch = weakWatch.lock();
    if (!watch || watch->stopped) return;
    if (auto self = weak.lock()) self->tick(watch);
  });
}

void Exit::tick(std::shared_ptr<Watch> w) {
  std::shared_ptr<transport::Transport> tr;
  core::Profile p;
  base::Time down, lastUse;
  {
    std::lock_guard lk(mu_);
    tr = tr_;
    p = p_;
    down = down_;
    lastUse = lastUse_;
    if (!tr && stop_ == w) stop_ = nullptr;
  }
  if (!tr) return;  // the watch ends with the exit
  // Re-armed before the early returns below, so that skipping a check does not end the watch.
  armWatch(w);
  base::Time now = clock_->Now();
  // Past the end of down, each tick asks for a retry until a setup clears down_. A tick exactly at
  // the end does not ask yet.
  if (down != base::Time{} && now > down) {
    if (cfg_.Retry) cfg_.Go(cfg_.Retry);
    return;
  }
  if (now < down) return;
  // An exit that nobody uses gets no check.
  if (lastUse == base::Time{} || now - lastUse > cfg_.CheckEvery) return;
  if (cfg_.Awake && !cfg_.Awake()) return;
  if (w->checking.exchange(true)) return;  // the previous check still runs
  std::weak_ptr<Exit> weak = weak_from_this();
  // Holds the transport, so a setup that replaces it meanwhile cannot free it under the check; the
  // exit is held weakly.
  cfg_.Go([weak, w, tr, p] {
    auto self = weak.lock();
    if (!self) {
      w->checking = false;
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckLimit, *self->clock_);
    transport::Result res = self->cfg_.Check(ctx, p, *tr);
    cancel();
    if (!res.OK) self->markDown(res.Err, p);
    w->checking = false;
  });
}

}  // namespace jux::aiexit
