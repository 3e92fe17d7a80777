// The service's side of the AI exit: how it opens and checks nodes, reaches
// the main path and reports, and what it is told each time the main path
// changes.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

// The addresses a node's open took, by name, kept until its check tells
// whether they answer: only then is the name known to be unreachable.
struct OpenedNodes {
  struct Took {
    std::vector<base::IPAddr> addrs;
    bool fromCache = false;
  };
  std::mutex mu;
  std::map<std::string, Took> byHost;
};

// The exit's own time limit running out is the node timing out, not a
// cancellation: what the node failed on still counts.
base::Context unlessCancelled(const base::Context& ctx) {
  if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return base::Context::Background();
  return ctx;
}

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
  auto took = std::make_shared<OpenedNodes>();
  // The exit opens a candidate: its addresses are let past the tunnel first.
  cfg.Open = [this, took](const core::Profile& p) -> base::Result<transport::TransportPtr> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAINodeLimit, clock_);
    base::ScopedCancel done(cancel);
    bool fromCache = false;
    ASSIGN_OR_RETURN(std::vector<base::IPAddr> addrs, nodeAddrs(ctx, p.Address, &fromCache));
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      s = sessions_->cur;
    }
    if (s) {
      for (const base::IPAddr& a : addrs) RETURN_IF_ERROR(sessions_->steps.allowNode(*s->tx, a));
    }
    auto opened = sessions_->steps.open("warning", p.WithResolved(addrs.front().String()));
    if (!opened) {
      return base::Fail(
          nodeUnreached(unlessCancelled(ctx), p.Address, addrs, fromCache, opened.error()));
    }
    std::lock_guard lk(took->mu);
    took->byHost[p.Address] = {std::move(addrs), fromCache};
    return opened;
  };
  cfg.Check = [this, took](const base::Context& ctx, const core::Profile& p,
                           transport::Transport& t) {
    transport::Result res = sessions_->steps.check(ctx, t, kAINodeLimit);
    std::optional<OpenedNodes::Took> open;
    {
      std::lock_guard lk(took->mu);
      if (auto it = took->byHost.find(p.Address); it != took->byHost.end()) {
        open = std::move(it->second);
        took->byHost.erase(it);
      }
    }
    // The watch's later checks are not the open's: like a session's, they
    // leave the name's answer alone.
    if (!res.OK && open) {
      res.Err =
          nodeUnreached(unlessCancelled(ctx), p.Address, open->addrs, open->fromCache, res.Err);
    }
    return res;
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
