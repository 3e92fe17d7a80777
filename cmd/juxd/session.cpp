// The session: one live tunnel, and the opening of transports that every road
// of the service shares.
#include "cmd/juxd/session.h"

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "internal/account/account.h"
#include "internal/guard/appscope.h"
#include "internal/guard/calls.h"
#include "internal/guard/session.h"
#include "internal/netinfo/netinfo.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/probe/probe.h"
#include "internal/transport/health.h"
#include "internal/tun/splitters.h"
#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"

namespace jux::juxd {

std::string addrList(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.String());
  return "[" + base::Join(texts, " ") + "]";
}

namespace {

using namespace std::chrono_literals;

// What a daemon-owned record is not: borrowed, never freed through here.
template <class T>
std::shared_ptr<T> borrowed(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

void closeTransport(const std::shared_ptr<transport::Transport>& t) {
  if (t) (void)t->Close();
}

probe::Result probeOf(const transport::Result& r) {
  probe::Result p;
  p.TTFB = r.TTFB;
  p.Status = r.Status;
  p.Err = r.Err;
  return p;
}

}  // namespace

// ---- transports and settings ----

transport::OpenOptions transportOptions(const state::Tunnel& t, const OpenInputs& in) {
  transport::OpenOptions o;
  o.Iface = in.iface;
  o.Mark = kTransportMark;
  o.SocksPort = 0;
  o.LogLevel = in.level;
  o.UseProfileRouting = true;
  o.Mux = t.Mux && !t.GameMode;
  o.Frag = in.frag;
  o.DPIStrong = t.DPI == "strong";
  o.IPv4Only = account::EffectiveIPv4Only(in.hasIPv6Route, t);
  o.IPv6 = t.IPMode == "ipv6";
  o.FragPackets = t.FragPackets;
  o.FragLength = t.FragLength;
  o.FragInterval = t.FragInterval;
  o.Noise = in.noise;
  o.AWGPort = t.AWGPort;
  o.PQ = t.PQ;
  o.PQStrict = t.PQ && !in.manualPick;
  o.LowMem = false;
  return o;
}

netio::Dialer dialOf(std::shared_ptr<transport::Transport> t) {
  return [t](const base::Context& ctx, std::string_view network, std::string_view address) {
    return t->Dial(ctx, network, address);
  };
}

tun::DialerPtr dialerOf(std::shared_ptr<transport::Transport> t) {
  return tun::DialerFunc(dialOf(std::move(t)));
}

std::string dnsUpstream(const std::string& server) { return netio::JoinHostPort(server, "53"); }

state::Tunnel Daemon::tunnelSettings() {
  auto st = state::Load();
  return account::TunnelDefaults(st ? st->Tunnel : state::Tunnel{});
}

std::pair<bool, bool> Daemon::fragMode(const state::Tunnel& t) {
  std::optional<bool> override;
  {
    std::lock_guard lk(mu);
    override = fragOverride;
  }
  return pathpolicy::FragMode(override, t.GameMode, t.DPI, t.Noise,
                              [this] { return history && history->NeedsFrag(netKey()); });
}

base::Result<transport::TransportPtr> Daemon::openTransport(std::string_view level,
                                                            const core::Profile& p) {
  state::Tunnel t = tunnelSettings();
  auto [frag, noise] = fragMode(t);
  OpenInputs in{std::string(level), frag, noise, pickManual(), netinfo::DefaultRouteDev(),
                [] { return netinfo::HasIPv6(); }};
  return transport::Open(p, transportOptions(t, in));
}

// ---- the daemon's record ----

SessionState& Daemon::sessions() {
  std::call_once(sessionsOnce_, [this] {
    sessions_ = std::make_unique<SessionState>(clock_);
    SessionSteps& s = sessions_->steps;
    s.open = [this](std::string_view level, const core::Profile& p) {
      return openTransport(level, p);
    };
    s.check = [](const base::Context& ctx, transport::Transport& t, base::Duration limit) {
      return transport::CheckAny(ctx, t, limit);
    };
    s.startTunnel = [](const base::Context& ctx, tun::DialerPtr d, tun::Config cfg) {
      return tun::Tunnel::Start(ctx, std::move(d), std::move(cfg));
    };
    s.bringUp = [](guard::Tx& tx, guard::Setup setup) { return guard::BringUp(tx, setup); };
    s.appBypass = [](guard::Tx& tx) { return guard::EnableAppBypass(tx); };
    s.allowNode = [](guard::Tx& tx, const base::IPAddr& a) { return guard::AllowNode(tx, a); };
    s.verify = [this](const base::Context& ctx) { return verifyThroughSystem(ctx); };
    sessions_->ai = newAIExit();
  });
  return *sessions_;
}

void Daemon::shutdownSessions() {
  if (sessions_) sessions_->shutdown();
}

void SessionState::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

void SessionState::closeLater(std::shared_ptr<transport::Transport> t, base::Duration d) {
  std::lock_guard lk(mu_);
  if (stopped_) {
    closeTransport(t);
    return;
  }
  uint64_t id = nextLater_++;
  auto timer = clock_.AfterFunc(d, [this, id] {
    std::shared_ptr<transport::Transport> due;
    {
      std::lock_guard lk(mu_);
      auto it = later_.find(id);
      if (it == later_.end()) return;
      due = std::move(it->second.second);
      later_.erase(it);
    }
    closeTransport(due);
  });
  later_[id] = {timer, std::move(t)};
}

void SessionState::releaseLater() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // A close within the wait puts the release after what it frees too.
  if (releaseTimer_ && releaseTimer_->Reset(kReleaseDelay)) return;
  releaseTimer_ = clock_.AfterFunc(kReleaseDelay, [fn = release] { fn(); });
}

void SessionState::shutdown() {
  decltype(later_) pending;
  std::shared_ptr<base::Timer> release;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending.swap(later_);
    release = std::move(releaseTimer_);
  }
  if (release) release->Stop();
  for (auto& [id, entry] : pending) {
    entry.first->Stop();
    closeTransport(entry.second);
  }
  tasks_.Stop();
}

void SessionState::idle() { tasks_.Wait(); }

// ---- opening ----

base::Result<std::shared_ptr<engine::Session>> Daemon::openSession(const base::Context& ctx,
                                                                   const core::Profile& asked,
                                                                   bool killSwitch) {
  SessionState& ss = sessions();
  // The profile, with the entry hop the settings ask for.
  std::vector<core::Profile> list;
  {
    std::lock_guard lk(mu);
    list = profiles;
  }
  state::Tunnel settings = tunnelSettings();
  core::Profile p = account::WithMultihop(list, asked, settings);

  // The node's addresses.
  bool fromCache = false;
  ASSIGN_OR_RETURN(std::vector<base::IPAddr> addrs, nodeAddrs(ctx, p.Address, &fromCache));
  base::Logf("подключение к {} ({}/{}, {}:{} → {}), kill switch {}", base::Quote(p.Name),
             p.Protocol, p.Transport, p.Address, p.Port, addrs.front().String(), killSwitch);

  // A transport that the race left parked for this very path.
  auto [frag, noise] = fragMode(settings);
  auto [parked, res, found] =
      trials().warm.Take(p.Name, warmKey(addrs.front().String(), frag, noise));
  std::shared_ptr<transport::Transport> tr;
  if (found) {
    tr = std::move(parked);
  } else {
    // None parked: a new one, checked once.
    auto opened = ss.steps.open("warning", p.WithResolved(addrs.front().String()));
    if (!opened) {
      if (base::Is(opened.error(), transport::ErrPQ)) {
        return base::Fail(transport::ErrPQ.Wrap(opened.error()));
      }
      return base::Fail(nodeUnreached(ctx, p.Address, addrs, fromCache, opened.error()));
    }
    tr = std::move(*opened);
    res = ss.steps.check(ctx, *tr, kNodeCheckLimit);
    if (tel) tel->RecordProbe(ctx, p, probeOf(res));
  }

  // A chained path when the direct one does not answer.
  if (!res.OK) {
    auto [alt, offered] = account::MultihopFallback(list, p, settings);
    if (offered) {
      if (auto altAddrs = nodeAddrs(ctx, alt.Address)) {
        if (auto altTr = ss.steps.open("warning", alt.WithResolved(altAddrs->front().String()))) {
          std::shared_ptr<transport::Transport> t2 = std::move(*altTr);
          transport::Result r2 = ss.steps.check(ctx, *t2, kNodeCheckLimit);
          if (r2.OK) {
            closeTransport(tr);
            tr = std::move(t2);
            p = alt;
            addrs = *altAddrs;
            res = r2;
          } else {
            closeTransport(t2);
          }
        }
      }
    }
  }

  // Neither answers.
  if (!res.OK) {
    closeTransport(tr);
    // A wrong answer for the node's name is not kept for the next attempt.
    base::Error why = nodeUnreached(ctx, p.Address, addrs, fromCache, res.Err);
    base::Logf("проверка через {} не прошла: {} (код {})", tr->Kind(), why, res.Status);
    noteOpenFail(p);
    return base::Fail(base::Errorf("подключение {} не отвечает", base::Quote(p.Name)));
  }

  // It answers: the count of failed opens starts again.
  trials().openFails.reset(netKey(), p.Name);
  base::Logf("{} работает: ответ за {} мс, поднимаю туннель {}", tr->Kind(),
             base::WholeMillis(res.TTFB), dev);

  // Game mode's smaller MTU.
  int tunMTU = mtu;
  tun::SetGameMode(settings.GameMode);
  if (settings.GameMode && mtu > kGameMTU) {
    tunMTU = kGameMTU;
    base::Logf("игровой режим: MTU туннеля {}", tunMTU);
  }

  // The tunnel. Only closing it stops it, never the open's cancellation.
  tun::Config cfg;
  cfg.Name = dev;
  cfg.MTU = static_cast<uint32_t>(tunMTU);
  auto started = ss.steps.startTunnel(base::Context::Background(), dialerOf(tr), cfg);
  if (!started) {
    closeTransport(tr);
    base::Logf("туннель не поднялся: {}", started.error());
    return base::Fail(started.error());
  }
  std::shared_ptr<tun::Tunnel> tunnel = std::move(*started);

  // Split tunnelling by domain and address, and by application.
  if (split) {
    tunnel->SetSplit(tun::SplitterOf(borrowed(split.get())),
                     tun::DirectDialer(netinfo::DefaultRouteDev()));
    if (split->Enabled()) {
      split::Rules r = split->GetRules();
      base::Logf("сплит-туннель: доменов {}, подсетей {}, Россия напрямую {}",
                 r.Domains ? r.Domains->size() : 0, r.CIDRs ? r.CIDRs->size() : 0, r.RussiaDirect);
    }
  }
  tunnel->SetFlowSplit(tun::FlowSplitterOf(borrowed(&guard::AppSplitter())));

  // The node's own filtering resolver when the user asked for one.
  std::vector<std::string> servers = account::DNSServers(settings);
  if (settings.DNSBlock > 0) {
    if (account::ProbeDNSFilter(ctx, tr->AsDialer(), settings.DNSBlock)) {
      std::string filter = account::DNSFilterAddr(settings.DNSBlock);
      servers = {filter};
      base::Logf("DNS: блокировщики ноды, категории {} ({})", settings.DNSBlock, filter);
    } else {
      base::Logf("DNS: блокировщиков на этой ноде нет — обычный DNS");
    }
  }

  // DNS goes to the tunnel's own resolver address.
  tunnel->SetDNSProxy(*base::ParseAddr(kVirtualDNS), dnsUpstream(servers.front()));
  std::vector<std::string> sysDNS = {std::string(kVirtualDNS)};

  // The system's changes begin; IPv6 goes through only when the exit has it.
  std::unique_ptr<guard::Tx> tx = journal->Begin("connect");
  bool v4only = account::EffectiveIPv4OnlyExit(
      [] { return netinfo::HasIPv6(); },
      [&] {
        bool v6 = account::ProbeExitIPv6(ctx, tr->AsDialer());
        base::Logf("IPv6 у выхода: {}", v6);
        return v6;
      },
      settings);
  tunnel->SetIPv4Only(v4only);

  // The system's network: routes, DNS and the kill switch.
  guard::Setup setup;
  setup.Name = tunnel->Name();
  setup.Addr = tunnel->Addr();
  setup.MTU = tunnel->MTU();
  setup.Nodes = addrs;
  setup.DNS = sysDNS;
  setup.KillSwitch = killSwitch;
  setup.IPv4Only = v4only;
  if (auto s = ss.steps.bringUp(*tx, setup); !s) {
    (void)tunnel->Close();
    closeTransport(tr);
    base::Logf("настройка системы не удалась, откачено: {}", s.error());
    return base::Fail(s.error());
  }
  base::Logf("система настроена: {}", base::Join(tx->Steps(), "; "));

  // The local network, when the user allowed it.
  if (auto st = state::Load(); st && st->LanAllowed) {
    if (auto s = guard::AllowLAN(*tx); !s) {
      base::Logf("локальная сеть не настроилась: {}", s.error());
    }
  }
  // Applications that go around the tunnel.
  bool appSplit = true;
  if (auto s = ss.steps.appBypass(*tx); !s) {
    base::Logf("исключения для приложений не настроился: {}", s.error());
    appSplit = false;
  }

  // Traffic must pass through the system's own stack.
  if (base::Error err = ss.steps.verify(ctx)) {
    if (auto terr = tunnel->Err(); !terr) err = base::Errorf("{}; {}", terr.error(), err);
    auto [in, out, readErrs] = tunnel->Packets();
    auto [dials, dialFails] = tunnel->Stats();
    base::Logf(
        "сквозная проверка не прошла, откатываю: {} (TUN: прочитано {}, записано {}, ошибок "
        "чтения {}; стек: соединений {}, отказов {}, UDP-потоков {})",
        err, in, out, readErrs, dials, dialFails, tunnel->UDPFlows());
    markBroken(p);
    if (killSwitch) {
      (void)tx->RollbackKeeping({"wfp_off"});
    } else {
      (void)tx->Rollback();
    }
    (void)tunnel->Close();
    closeTransport(tr);
    return base::Fail(base::Errorf("туннель поднялся, но трафик через него не идёт: {}", err));
  }

  // Working: the path is remembered for this network and as the last one.
  base::Logf("туннель работает: {}, адреса ноды мимо туннеля: {}", tunnel->Name(), addrList(addrs));
  if (history) history->Working(netKey(), p.Name);
  rememberLast(p.Name);

  // The session, its LAN proxy and the watcher of applications.
  auto s = std::make_shared<Session>(*this);
  s->profile = p;
  s->tr = tr;
  s->tunnel = tunnel;
  s->tx = std::move(tx);
  s->killSwitch = killSwitch;
  s->nodeIPs = addrs;
  s->sysDNS = sysDNS;
  s->startProxy();
  if (appSplit) {
    auto [actx, stop] = base::WithCancel(base::Context::Background());
    s->stopApps = stop;
    s->appsDone = std::make_shared<base::Chan<bool>>(1);
    s->appsKick = std::make_shared<base::Chan<bool>>(1);
    // Close waits for it, so it is the session's, not the daemon's.
    base::Go([this, actx, tunnel, kick = s->appsKick, done = s->appsDone] {
      watchApps(actx, dev, [tunnel] { return tunnel ? tunnel->Reconsider() : 0; }, kick, done);
    });
  }

  // Now the current session.
  {
    std::lock_guard lk(mu);
    ss.cur = s;
  }
  // The AI exit's setup, in the background.
  ss.go([this] { aiSetup("подключение"); });
  return std::shared_ptr<engine::Session>(s);
}

void Daemon::rememberLast(const std::string& name) {
  bool manual = pickManual();
  (void)state::Update([&](state::State& st) {
    st.LastProfile = name;
    st.LastManual = manual;
    return base::Ok();
  });
}

// ---- the session ----

core::Profile Session::Profile() {
  std::lock_guard lk(d.mu);
  return profile;
}

void Session::kickApps() {
  if (appsKick) appsKick->TrySend(true);
}

base::Error Session::Switch(const base::Context& ctx, const core::Profile& target) {
  SessionState& ss = d.sessions();
  // The profile, with the entry hop the settings ask for.
  std::vector<core::Profile> list;
  core::Profile current;
  std::shared_ptr<transport::Transport> old;
  {
    std::lock_guard lk(d.mu);
    list = d.profiles;
    current = profile;
    old = tr;
  }
  state::Tunnel settings = Daemon::tunnelSettings();
  core::Profile p = account::WithMultihop(list, target, settings);

  // The new node's addresses.
  bool fromCache = false;
  auto addrs = d.nodeAddrs(ctx, p.Address, &fromCache);
  if (!addrs) return addrs.error();
  base::Logf("переключение: {} → {} ({})", base::Quote(current.Name), base::Quote(p.Name),
             addrs->front().String());

  // The kill switch lets the new node through. The engine's stop cancels a hot switch: every step
  // heeds ctx.
  for (const base::IPAddr& a : *addrs) {
    if (ctx.Done()) return ctx.Err();
    if (auto s = ss.steps.allowNode(*tx, a); !s) return s.error();
  }

  // A transport the race left parked, or a new one, checked once.
  auto [frag, noise] = d.fragMode(settings);
  auto [parked, res, found] =
      d.trials().warm.Take(p.Name, warmKey(addrs->front().String(), frag, noise));
  std::shared_ptr<transport::Transport> fresh;
  if (found) {
    fresh = std::move(parked);
  } else {
    if (ctx.Done()) return ctx.Err();
    auto opened = ss.steps.open("warning", p.WithResolved(addrs->front().String()));
    if (!opened) return d.nodeUnreached(ctx, p.Address, *addrs, fromCache, opened.error());
    fresh = std::move(*opened);
    res = ss.steps.check(ctx, *fresh, kNodeCheckLimit);
    if (d.tel) d.tel->RecordProbe(ctx, p, probeOf(res));
  }
  if (!res.OK) {
    closeTransport(fresh);
    if (ctx.Done()) return ctx.Err();
    return base::Errorf("новая нода {} не отвечает: {}", base::Quote(p.Name),
                        d.nodeUnreached(ctx, p.Address, *addrs, fromCache, res.Err));
  }

  // The adapter's routes first: a path rebuilt while something else took
  // them away would pass its check around the tunnel and leave it unused.
  d.ensureRoutes();
  // The tunnel dials through the new path; unless traffic passes, back to the old one.
  tunnel->SetDialer(dialerOf(fresh));
  base::Error verr = ctx.Done() ? ctx.Err() : ss.steps.verify(ctx);
  if (verr) {
    tunnel->SetDialer(dialerOf(old));
    closeTransport(fresh);
    if (ctx.Done()) return ctx.Err();
    d.markBroken(p);
    return base::Errorf("через новую ноду трафик не идёт: {}", verr);
  }

  // Working: the new path becomes the session's.
  if (d.history) d.history->Working(d.netKey(), p.Name);
  std::shared_ptr<lanproxy::Server> lp;
  {
    std::lock_guard lk(d.mu);
    tr = fresh;
    profile = p;
    nodeIPs.insert(nodeIPs.end(), addrs->begin(), addrs->end());
    lp = proxy;
  }
  // The proxy's dialer keeps the transport alive: a proxied dial may still
  // run on it when the old one is released.
  if (lp) lp->SetDialer(dialOf(fresh));
  d.rememberLast(p.Name);

  if (transport::SamePeer(current, p)) {
    // The same keys to the same node: the node answers only the device that
    // spoke last, so nothing on the old one can finish, and each of its
    // packets would take the node back from the new one.
    closeTransport(old);
    base::Logf("переключено на {}, старый путь на тех же ключах закрыт", base::Quote(p.Name));
  } else {
    // The old path closes after a grace, for what still runs on it.
    ss.closeLater(old, kOldPathGrace);
    base::Logf("переключено на {}, старый путь закроется через 30 с", base::Quote(p.Name));
  }
  ss.go([dp = &d] { dp->aiSetup("смена пути"); });
  return {};
}

base::Error Session::close(bool keep) {
  SessionState& ss = d.sessions();
  base::LogLine("снимаю туннель");
  {
    std::lock_guard lk(d.mu);
    closed = true;
    if (ss.cur.get() == this) ss.cur.reset();
  }
  if (ss.ai) ss.ai->Close("");
  if (stopApps) {
    stopApps();
    appsDone->Recv();
  }
  if (stopFlows) stopFlows();
  stopProxy();
  std::vector<base::Error> errs =
      keep && killSwitch ? tx->RollbackKeeping({"wfp_off"}) : tx->Rollback();
  base::Error result;
  if (!errs.empty()) {
    std::vector<std::string> texts;
    for (const auto& e : errs) texts.push_back(e.Message());
    base::Logf("откат не полный: [{}]", base::Join(texts, " "));
    result = errs.front();
  }
  (void)tunnel->Close();
  std::shared_ptr<transport::Transport> t;
  {
    std::lock_guard lk(d.mu);
    t = tr;
  }
  closeTransport(t);
  guard::FlushDNS();
  // The allocator would keep what the flows' tasks, the stack and the path
  // freed.
  ss.releaseLater();
  return result;
}

}  // namespace jux::juxd
