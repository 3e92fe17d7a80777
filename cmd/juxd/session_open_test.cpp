// Opening, switching and closing a session with the machine's steps
// scripted: what each failure undoes, the texts it gives, and that the
// session becomes current only once traffic passes.
#include <gtest/gtest.h>

#include "cmd/juxd/health.h"
#include "cmd/juxd/session_fixture_test.h"
#include "lib/base/base64.h"

namespace jux::juxd {
namespace {

using SessionOpen = testing::SessionTest;
using testing::node;

TEST_F(SessionOpen, OpensClosesAndRemembersTheChoice) {
  writeState(R"({"tunnel":{}})");
  d->history->MarkBroken(d->netKey(), "🇩🇪 Berlin");
  auto s = open(node("🇩🇪 Berlin", "192.0.2.10"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(current().get(), s->get());
  EXPECT_EQ(opened, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(mtus, std::vector<int>{1420});
  EXPECT_TRUE(d->journal->Has("tun_route"));
  EXPECT_FALSE(d->history->IsBroken(d->netKey(), "🇩🇪 Berlin"));
  EXPECT_EQ(state::Load()->LastProfile, "🇩🇪 Berlin");
  std::string lg = log();
  EXPECT_NE(lg.find("подключение к \"🇩🇪 Berlin\" (vless/tcp, 192.0.2.10:443 → 192.0.2.10), kill switch false"), std::string::npos) << lg;
  EXPECT_NE(lg.find("система настроена: маршрут в туннель"), std::string::npos) << lg;

  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(current(), nullptr);
  EXPECT_FALSE(d->journal->Has("tun_route"));
  EXPECT_EQ(undone, std::vector<std::string>{"tun_route"});
  EXPECT_EQ(*closed, std::vector<std::string>{"🇩🇪 Berlin"});
  EXPECT_TRUE(wintun.Adapters().empty());
}

// What a session held is given back to the system a while after it closed,
// once its tunnel, its path and the tasks of its flows are gone: a close
// within that while moves the one release after it, and none comes after
// the daemon's sessions shut down.
TEST_F(SessionOpen, TheHeapIsGivenBackAWhileAfterTheLastCloseAndNotAfterShutdown) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  SessionState& ss = d->sessions();
  ss.release = [releases] { releases->fetch_add(1); };
  auto openAndClose = [&](const char* name) {
    auto s = open(node(name, "192.0.2.10"));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_FALSE((*s)->Close());
  };
  const base::Duration wait = SessionState::kReleaseDelay, tick = base::milliseconds(1);
  openAndClose("first");
  EXPECT_EQ(*closed, std::vector<std::string>{"first"});
  clock.Advance(wait - tick);
  openAndClose("second");
  clock.Advance(wait - tick);
  EXPECT_EQ(releases->load(), 0);
  clock.Advance(tick);
  EXPECT_EQ(releases->load(), 1);
  clock.Advance(wait);
  EXPECT_EQ(releases->load(), 1);

  openAndClose("third");
  clock.Advance(wait);
  EXPECT_EQ(releases->load(), 2);

  openAndClose("fourth");
  d->shutdownSessions();
  clock.Advance(wait);
  EXPECT_EQ(releases->load(), 2);
}

// The adapter is named by the tunnel the session started, which need not be
// the configured name: while a session runs, tunName gives the tunnel's.
TEST_F(SessionOpen, TheAdapterNameIsTheRunningTunnels) {
  SessionSteps& steps = d->sessions().steps;
  steps.startTunnel = [start = steps.startTunnel](const base::Context& ctx, tun::DialerPtr dialer,
                                                  tun::Config cfg) {
    cfg.Name = "juxt1";
    return start(ctx, std::move(dialer), std::move(cfg));
  };
  EXPECT_EQ(d->tunName(), "juxt0");
  auto s = open(node("main", "192.0.2.10"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(d->tunName(), "juxt1");
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(d->tunName(), "juxt0");
}

TEST_F(SessionOpen, EachFailureUndoesWhatWasDoneBeforeIt) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string want;       // the error's text starts with it
    bool transportClosed;
    std::vector<std::string> undone;
  };
  const std::vector<Case> cases = {
      {"node addresses",
       [this] {
         d->trials().resolveHost = [](const base::Context&, const std::string& h)
             -> base::Result<resolve::Addrs> { return base::Fail(base::Errorf("lookup {}", h)); };
       },
       "адрес ноды node.invalid", false, {}},
      {"transport open", [this] { openErr = base::Error::New("handshake failed"); },
       "handshake failed", false, {}},
      {"node check", [this] { checkOK = false; },
       "подключение \"n\" не отвечает", true, {}},
      {"adapter", [this] { tunErr = base::Error::New("нет адаптера"); },
       "нет адаптера", true, {}},
      {"system configuration", [this] { bringUpErr = base::Error::New("маршрут"); },
       "маршрут", true, {"tun_route"}},
      {"verification", [this] { verifyErr = base::Error::New("сайты не открылись"); },
       "туннель поднялся, но трафик через него не идёт: сайты не открылись", true, {"tun_route"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openErr = tunErr = bringUpErr = verifyErr = {};
    checkOK = true;
    // The last open may have left a refresh of node addresses running.
    d->trials().idle();
    d->trials().resolveHost = resolveHostReal;
    c.inject();
    std::string addr = std::string(c.name) == "node addresses" ? "node.invalid" : "192.0.2.20";
    auto s = open(node("n", addr));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().substr(0, c.want.size()), c.want) << s.error().Message();
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(!closed->empty(), c.transportClosed);
    EXPECT_EQ(undone, c.undone);
    EXPECT_TRUE(d->journal->Pending().empty());
    EXPECT_TRUE(wintun.Adapters().empty());
    closed->clear();
    undone.clear();
  }
}

TEST_F(SessionOpen, APostQuantumFailureStaysRecognisable) {
  openErr = transport::ErrPQ.Wrap(base::Error::New("нет ML-KEM"));
  auto s = open(node("n", "192.0.2.20"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), transport::ErrPQ));
  EXPECT_EQ(s.error().Message().rfind(transport::ErrPQ.Message(), 0), 0u) << s.error().Message();
}

TEST_F(SessionOpen, AFailedVerificationKeepsTheKillSwitchAndMarksThePath) {
  verifyErr = base::Error::New("сайты не открылись");
  auto s = open(node("n", "192.0.2.20"), true);
  ASSERT_FALSE(s);
  EXPECT_EQ(undone, std::vector<std::string>{"tun_route"});
  EXPECT_TRUE(d->journal->Has("wfp_off"));
  EXPECT_TRUE(d->history->IsBroken(d->netKey(), "n"));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(SessionOpen, CloseForRebuildKeepsOnlyAKillSwitchThatWasAskedFor) {
  for (bool ks : {false, true}) {
    SCOPED_TRACE(ks);
    auto s = open(node("n", "192.0.2.20"), ks);
    ASSERT_TRUE(s) << s.error().Message();
    auto* rb = dynamic_cast<engine::Rebuilder*>(s->get());
    ASSERT_NE(rb, nullptr);
    EXPECT_FALSE(rb->CloseForRebuild());
    EXPECT_EQ(d->journal->Has("wfp_off"), ks);
    EXPECT_FALSE(d->journal->Has("tun_route"));
    (void)d->journal->Release("wfp_off");
  }
}

TEST_F(SessionOpen, GameModeCapsTheMTU) {
  writeState(R"({"tunnel":{"game_mode":true}})");
  ASSERT_TRUE(open(node("n", "192.0.2.20")));
  EXPECT_EQ(mtus, std::vector<int>{1380});
  EXPECT_NE(log().find("игровой режим: MTU туннеля 1380"), std::string::npos);
  (void)(*current()).Close();

  // A smaller MTU stays as it is, without the line.
  withMTU(1300);
  auto before = log().size();
  mtus.clear();
  ASSERT_TRUE(open(node("n", "192.0.2.20")));
  EXPECT_EQ(mtus, std::vector<int>{1300});
  EXPECT_EQ(log().find("игровой режим", before), std::string::npos);
  (void)(*current()).Close();
}

TEST_F(SessionOpen, AParkedTransportIsUsedOnlyUnderItsOwnKey) {
  auto parkedClosed = std::make_shared<std::vector<std::string>>();
  transport::Result ok;
  ok.OK = true;
  d->trials().warm.Park("n", warmKey("192.0.2.99", false, false),
                        std::make_unique<testing::FakeTransport>("parked", parkedClosed), ok);
  ASSERT_TRUE(open(node("n", "192.0.2.20")));
  EXPECT_EQ(*parkedClosed, std::vector<std::string>{"parked"});
  EXPECT_EQ(opened, std::vector<std::string>{"192.0.2.20"});
  (void)current()->Close();

  opened.clear();
  d->trials().warm.Park("n", warmKey("192.0.2.20", false, false),
                        std::make_unique<testing::FakeTransport>("parked2", parkedClosed), ok);
  ASSERT_TRUE(open(node("n", "192.0.2.20")));
  EXPECT_TRUE(opened.empty());
  (void)current()->Close();
}

TEST_F(SessionOpen, ASwitchWhoseTrafficFailsKeepsTheOldNode) {
  auto s = open(node("old", "192.0.2.20"));
  ASSERT_TRUE(s);
  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  ASSERT_NE(sw, nullptr);
  verifyErr = base::Error::New("сайты не открылись");
  base::Error err = sw->Switch(base::Context::Background(), node("new", "192.0.2.30"));
  EXPECT_EQ(err.Message(), "через новую ноду трафик не идёт: сайты не открылись");
  std::shared_ptr<Session> cur = current();
  EXPECT_EQ(cur->Profile().Name, "old");
  EXPECT_EQ(*closed, std::vector<std::string>{"new"});
  EXPECT_TRUE(d->history->IsBroken(d->netKey(), "new"));
  EXPECT_EQ(cur->nodeIPs.size(), 1u);

  // A switch that passes moves the session and closes the old path 30 s later.
  verifyErr = {};
  EXPECT_FALSE(sw->Switch(base::Context::Background(), node("third", "192.0.2.40")));
  EXPECT_EQ(cur->Profile().Name, "third");
  EXPECT_EQ(cur->nodeIPs.size(), 2u);
  EXPECT_EQ(state::Load()->LastProfile, "third");
  EXPECT_EQ(*closed, std::vector<std::string>{"new"});
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(*closed, (std::vector<std::string>{"new", "old"}));

  // A cancelled switch stops before it opens anything.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  opened.clear();
  EXPECT_TRUE(base::Is(sw->Switch(ctx, node("fourth", "192.0.2.50")), base::ErrCanceled));
  EXPECT_TRUE(opened.empty());
  (void)cur->Close();
}

// A WireGuard node answers only the device of a key pair that spoke last: a
// switch onto the same keys (the rebuild of the path) closes the old device
// at once, since each of its packets would take the node back; another key
// pair is another peer, and the old path gets its grace.
TEST_F(SessionOpen, ASwitchOntoTheSameKeysClosesTheOldPathAtOnce) {
  auto wireguard = [](const std::string& name, char priv) {
    core::Profile p = node(name, "192.0.2.20");
    p.Protocol = "wireguard";
    core::AWGConfig c;
    c.PrivateKey = base::Base64Encode(std::string(32, priv));
    c.PublicKey = base::Base64Encode(std::string(32, 'n'));
    c.Endpoint = "192.0.2.20:51820";
    p.AWG = std::make_shared<core::AWGConfig>(std::move(c));
    return p;
  };
  auto s = open(wireguard("old", 'a'));
  ASSERT_TRUE(s);
  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->Switch(base::Context::Background(), wireguard("rebuilt", 'a')));
  EXPECT_EQ(*closed, std::vector<std::string>{"old"});
  EXPECT_NE(log().find("переключено на \"rebuilt\", старый путь на тех же ключах закрыт"),
            std::string::npos)
      << log();

  EXPECT_FALSE(sw->Switch(base::Context::Background(), wireguard("other key", 'b')));
  EXPECT_EQ(*closed, std::vector<std::string>{"old"});
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(*closed, (std::vector<std::string>{"old", "rebuilt"}));
  (void)current()->Close();
}

// A node name whose address refuses, whether the open or a switch finds it,
// stops being fresh, so that the next attempt asks DNS again.
TEST_F(SessionOpen, ANodeNameWhoseAddressRefusesIsForgottenByTheOpenAndTheSwitch) {
  recordForgottenHosts();
  checkOK = false;
  ASSERT_FALSE(open(node("n", "open.test")));
  EXPECT_NE(log().find("проверка через proxy не прошла: connection refused"), std::string::npos)
      << log();

  checkOK = true;
  auto s = open(node("old", "192.0.2.20"));
  ASSERT_TRUE(s) << s.error().Message();
  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  ASSERT_NE(sw, nullptr);
  checkOK = false;
  base::Error err = sw->Switch(base::Context::Background(), node("new", "switch.test"));
  EXPECT_EQ(err.Message(), "новая нода \"new\" не отвечает: connection refused");
  // A failure that says nothing of the address keeps the answer.
  openErr = base::Error::New("handshake failed");
  EXPECT_TRUE(sw->Switch(base::Context::Background(), node("third", "kept.test")));
  d->trials().idle();
  EXPECT_EQ(forgottenHosts(), (std::vector<std::string>{"open.test", "switch.test"}));
  (void)current()->Close();
}

// A switch, the rebuild of the same path under the tunnel included, puts
// back the adapter's routes that something took away before it checks
// traffic, which would otherwise pass around the tunnel.
TEST_F(SessionOpen, ASwitchPutsTheRoutesBackBeforeItChecksTraffic) {
  auto s = open(node("n", "192.0.2.20"));
  ASSERT_TRUE(s);
  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  ASSERT_NE(sw, nullptr);
  std::vector<std::string> steps;
  d->health().ensureRoutes = [&steps] {
    steps.push_back("routes");
    return guard::Restored{{"0.0.0.0/1 via 0.0.0.0", "128.0.0.0/1 via 0.0.0.0"}, {}};
  };
  d->sessions().steps.verify = [&steps](const base::Context&) {
    steps.push_back("verify");
    return base::Error();
  };
  EXPECT_FALSE(sw->Switch(base::Context::Background(), node("n", "192.0.2.20")));
  EXPECT_EQ(steps, (std::vector<std::string>{"routes", "verify"}));
  EXPECT_NE(log().find("маршруты сняты системой — восстановлены: 0.0.0.0/1 via 0.0.0.0, "
                       "128.0.0.0/1 via 0.0.0.0"),
            std::string::npos)
      << log();
  (void)current()->Close();
}

TEST_F(SessionOpen, ShutdownClosesAPendingOldPathAtOnce) {
  auto s = open(node("old", "192.0.2.20"));
  ASSERT_TRUE(s);
  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  EXPECT_FALSE(sw->Switch(base::Context::Background(), node("new", "192.0.2.30")));
  EXPECT_FALSE(current()->Close());
  EXPECT_EQ(*closed, std::vector<std::string>{"new"});
  d->shutdownSessions();
  EXPECT_EQ(*closed, (std::vector<std::string>{"new", "old"}));
}

}  // namespace
}  // namespace jux::juxd
