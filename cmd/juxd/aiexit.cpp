// The service's side of the AI exit: how it opens and checks nodes, reaches
// the main path and reports, and what it is told each time the main path
// changes.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/account/account.h"
#include "internal/api/policy.h"
#include "internal/core/subscription.h"
#include "internal/state/cache_files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"

namespace jux::juxd {

namespace {

constexpr base::Duration kAINodeLimit = std::chrono::seconds(10);

}  // namespace

std::vector<std::string> aiDomainsNow() {
  std::vector<std::string> lists = account::ListAIDomains();
  auto st = state::Load();
  if (!st || st->Policy.Raw.empty()) return lists;
  api::Policy policy;
  if (!base::DecodeJSON(st->Policy.Raw.text, policy)) return lists;
  if (!policy.Split) return lists;
  std::vector<std::string> out = policy.Split->AIDomains;
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

std::shared_ptr<aiexit::Exit> Daemon::newAIExit() {
  aiexit::Config cfg;
  // The exit opens a candidate: its addresses are let past the tunnel first.
  cfg.Open = [this](const core::Profile& p) -> base::Result<transport::TransportPtr> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAINodeLimit, clock_);
    base::ScopedCancel done(cancel);
    ASSIGN_OR_RETURN(std::vector<base::IPAddr> addrs, nodeAddrs(ctx, p.Address));
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      s = sessions_->cur;
    }
    if (s) {
      for (const base::IPAddr& a : addrs) RETURN_IF_ERROR(sessions_->steps.allowNode(*s->tx, a));
    }
    return sessions_->steps.open("warning", p.WithResolved(addrs.front().String()));
  };
  cfg.Check = [this](const base::Context& ctx, transport::Transport& t) {
    return sessions_->steps.check(ctx, t, kAINodeLimit);
  };
  cfg.Main = [this]() -> tun::DialerPtr {
    std::shared_ptr<transport::Transport> t;
    {
      std::lock_guard lk(mu);
      if (sessions_->cur) t = sessions_->cur->tr;
    }
    if (!t) return nullptr;
    return dialerOf(t);
  };
  cfg.Report = [this](const core::Profile& p, const base::Error&) {
    reportPathVia("fail", "ai", p);
  };
  cfg.Retry = [this] { aiSetup("повтор"); };
  cfg.Logf = [](const std::string& line) { base::LogLine(line); };
  cfg.Clock = &clock_;
  cfg.Go = [this](std::function<void()> fn) { sessions_->go(std::move(fn)); };
  return aiexit::New(std::move(cfg));
}

void Daemon::aiSetup(const std::string& reason) {
  SessionState& ss = sessions();
  std::shared_ptr<Session> s;
  core::Profile main;
  {
    std::lock_guard lk(mu);
    s = ss.cur;
    if (s) main = s->profile;
  }
  if (!s) {
    ss.ai->Close("туннель снят");
    return;
  }
  std::vector<core::Profile> candidates;
  if (auto sub = state::LoadSubscription()) candidates = core::ParseAI(sub->Body, sub->ContentType);
  bool onAINode = false;
  for (const core::Profile& c : candidates) onAINode = onAINode || aiexit::SameNode(c, main);
  if (onAINode) {
    ss.ai->Close("основной путь и так на ноде нейросетей");
  } else {
    (void)ss.ai->Setup(candidates, aiDomainsNow(), reason == "повтор", reason);
  }
  // A session that took its place meanwhile installs the exit itself.
  std::lock_guard lk(mu);
  if (ss.cur == s) ss.ai->Apply(s->tunnel);
}

}  // namespace jux::juxd
