// The session's LAN proxy and the AI exit it sets up.
#include <gtest/gtest.h>

#include "cmd/juxd/session_fixture_test.h"
#include "internal/core/subscription.h"
#include "internal/state/cache_files.h"
#include "lib/netio/http_server.h"
#include "lib/netio/testing/process.h"
#include "lib/win/iphelper_routes.h"

namespace jux::juxd {

// Drives a session's LAN proxy with real loopback sockets and curl, and its AI exit with fake
// transports and an emulated network. The tests write a state file first, since the proxy, the
// policy and the AI domains are read from it, then open or build a session and look at what it
// left behind: the hosts opened and closed, the journal's entries, the log. Work on the AI exit
// that an opening session starts is waited for with idle() before its results are read.
std::string lanAddrOn(win::IpHelperRoutes& iph, int port);

namespace {

using testing::node;
using SessionParts = testing::SessionTest;

// The address is found in two steps: the default route gives an interface index, and that
// interface gives the host part.
TEST(LanAddr, FromTheDefaultRoutesInterface) {
  win::EmulatedIpHelperRoutes iph;
  // With no route there is no interface to ask, so the host stays empty and only the port is left.
  EXPECT_EQ(lanAddrOn(iph, 10809), ":10809");

  win::EmulatedIpHelperRoutes::Interface eth;
  eth.index = 7;
  eth.alias = "Ethernet";
  eth.addresses = {"fe80::1/64", "192.168.1.20/24"};
  iph.AddInterface(eth);
  // The 7 ties the route to eth.index above; the interface is reached through this number, not its
  // alias.
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 10}));
  EXPECT_EQ(lanAddrOn(iph, 10809), "192.168.1.20:10809");

  // No IPv4 address on it: the interface's name stands in.
  eth.addresses = {"fe80::1/64"};
  // Adding index 7 again has to replace the first entry, or the route would still lead to
  // 192.168.1.20.
  iph.AddInterface(eth);
  EXPECT_EQ(lanAddrOn(iph, 10809), "Ethernet:10809");
}

TEST(LanProxyDNS, AnIPv6ServerGoesInBrackets) {
  // Without brackets the colon before the port could not be told from the address's own colons.
  EXPECT_EQ(dnsUpstream("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(dnsUpstream("1.1.1.1"), "1.1.1.1:53");
}

TEST_F(SessionParts, TheLanProxyCarriesALoggedInClientThroughThePath) {
  // Port 0 lets the system pick a free port, which is read back through site->Addr() below.
  auto site = std::move(*netio::Server::Bind("tcp", "127.0.0.1:0"));
  site->Start([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    w.WriteHeader(200);
    (void)w.Write("through the node");
  });
  int port = netio::nettest::FreePort();
  // fmt turns each doubled brace into a single one; only the lone {} takes the port.
  writeState(fmt::format(
      R"({{"lan_proxy":{{"enabled":true,"port":{},"user":"lan","pass":"s3cret-word"}}}})", port));
  d->sessions().lanOptions.allowLoopback = true;
  d->sessions().lanOptions.allowLocal = true;

  // The session is built by hand, not through open(), so that startProxy and stopProxy can be
  // called one at a time on a known transport.
  auto s = std::make_shared<Session>(*d);
  s->tr = std::make_shared<testing::FakeTransport>("node", closed);
  s->startProxy();
  ASSERT_NE(s->proxy, nullptr);
  EXPECT_NE(s->proxy->Addr().find(std::to_string(port)), std::string::npos);

  // Run's pair holds curl's exit code first and its output second; the login has to match the user
  // and pass written to the state.
  auto out = netio::nettest::Run({"curl", "-s", "--max-time", "20", "--socks5",
                                  fmt::format("127.0.0.1:{}", port), "--proxy-user",
                                  "lan:s3cret-word", "http://" + site->Addr().address + "/"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->first, 0);
  EXPECT_EQ(out->second, "through the node");

  std::string lg = log();
  EXPECT_NE(lg.find("прокси для сети: "), std::string::npos) << lg;
  // The log names the proxy but must not carry its password.
  EXPECT_EQ(lg.find("s3cret-word"), std::string::npos) << lg;

  s->stopProxy();
  EXPECT_EQ(s->proxy, nullptr);
  // A start that ends after the session closed closes its own proxy.
  s->closed = true;
  s->startProxy();
  EXPECT_EQ(s->proxy, nullptr);
  // Binding the port on all addresses works only if neither the stopped proxy nor the refused
  // start still holds it.
  EXPECT_TRUE(netio::Listen("tcp", fmt::format("0.0.0.0:{}", port)));
  site->Close();
}

// The proxy has to look up the session's transport for each connection; one kept from its start
// would send the second request down the old path.
TEST_F(SessionParts, TheLanProxyFollowsASwitch) {
  auto site = std::move(*netio::Server::Bind("tcp", "127.0.0.1:0"));
  site->Start([](netio::ResponseWriter& w, const netio::ServerRequest&) { w.WriteHeader(204); });
  int port = netio::nettest::FreePort();
  writeState(fmt::format(
      R"({{"lan_proxy":{{"enabled":true,"port":{},"user":"lan","pass":"s3cret-word"}}}})", port));
  d->sessions().lanOptions.allowLoopback = true;
  d->sessions().lanOptions.allowLocal = true;
  // The body is thrown away and only the status code printed, so the output can be compared with
  // "204" as it is.
  auto ask = [&] {
    return netio::nettest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "--max-time", "20", "--socks5", fmt::format("127.0.0.1:{}", port),
                                "--proxy-user", "lan:s3cret-word",
                                "http://" + site->Addr().address + "/"});
  };

  auto s = open(node("old", "192.0.2.20"));
  ASSERT_TRUE(s);
  std::shared_ptr<Session> cur = current();
  auto* oldPath = dynamic_cast<testing::FakeTransport*>(cur->tr.get());
  auto first = ask();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "204");
  EXPECT_EQ(oldPath->dials.load(), 1);

  auto* sw = dynamic_cast<engine::Switcher*>(s->get());
  // A false result means the switch went through; the call gives back an error.
  ASSERT_FALSE(sw->Switch(base::Context::Background(), node("new", "192.0.2.30")));
  // The switch puts a new transport into the same session, so cur->tr has to be read again.
  auto* newPath = dynamic_cast<testing::FakeTransport*>(cur->tr.get());
  auto second = ask();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, "204");
  EXPECT_EQ(newPath->dials.load(), 1);
  // The old path's count staying at 1 shows that the second request went through the new one
  // alone.
  EXPECT_EQ(oldPath->dials.load(), 1);
  (void)cur->Close();
  site->Close();
}

// Saved settings reach the running session's proxy at once: switched on
// while connected, it listens before the settings route answers.
TEST_F(SessionParts, SavedSettingsRestartTheLanProxy) {
  d->sessions().lanOptions.allowLoopback = true;
  d->sessions().lanOptions.allowLocal = true;
  auto s = open(node("node", "192.0.2.20"));
  ASSERT_TRUE(s);
  std::shared_ptr<Session> cur = current();
  // Nothing saved asks for a proxy yet, so opening the session starts none.
  EXPECT_EQ(cur->proxy, nullptr);

  int port = netio::nettest::FreePort();
  writeState(fmt::format(
      R"({{"lan_proxy":{{"enabled":true,"port":{},"user":"lan","pass":"s3cret-word"}}}})", port));
  // The settings passed are empty: the port and login come from the state file, which must
  // therefore be written before this call.
  d->account().SettingsChanged(apiserver::Settings{});
  ASSERT_NE(cur->proxy, nullptr);
  EXPECT_NE(cur->proxy->Addr().find(std::to_string(port)), std::string::npos);
  EXPECT_TRUE(netio::Dial(base::Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port)));

  writeState(R"({"lan_proxy":{"enabled":false}})");
  d->account().SettingsChanged(apiserver::Settings{});
  EXPECT_EQ(cur->proxy, nullptr);
  (void)cur->Close();
}

// The main path already runs on the AI node's address, so a second exit to it would add nothing.
TEST_F(SessionParts, AnAIExitIsNotOpenedWhenTheMainPathRunsOnAnAINode) {
  writeState(R"({"policy":{"raw":{"version":1,"split":{"aiDomains":["chat.example"]}}}})");
  auto body = R"([{"jux_link":"trojan://p@192.0.2.20:443#ai","jux_ai":true}])";
  ASSERT_TRUE(state::SaveSubscription({body, "application/json"}));
  auto s = open(node("main", "192.0.2.20"));
  ASSERT_TRUE(s);
  d->sessions().idle();
  // One entry means that only the main path was opened.
  EXPECT_EQ(opened, std::vector<std::string>{"192.0.2.20"});
  EXPECT_EQ(d->sessions().ai->Status(), "");
  (void)(*s)->Close();

  // Another AI node: the exit opens it past the tunnel.
  opened.clear();
  auto s2 = open(node("main", "192.0.2.30"));
  ASSERT_TRUE(s2);
  d->sessions().idle();
  // The order counts: the main path first, then the AI node over it.
  EXPECT_EQ(opened, (std::vector<std::string>{"192.0.2.30", "192.0.2.20"}));
  EXPECT_EQ(d->sessions().ai->Status(), "ai");
  EXPECT_TRUE(d->journal->Has("node_route"));
  (void)(*s2)->Close();
  // Closing the main session takes the exit down too, with no call to the exit itself.
  EXPECT_EQ(d->sessions().ai->Status(), "");
}

TEST_F(SessionParts, TheAIExitLetsEveryNodeAddressPastTheTunnelAndGoesWithIt) {
  writeState(R"({"policy":{"raw":{"version":1,"split":{"aiDomains":["chat.example"]}}}})");
  auto body = R"([{"jux_link":"trojan://p@ai.example.com:443#ai","jux_ai":true}])";
  ASSERT_TRUE(state::SaveSubscription({body, "application/json"}));
  // The name gets two addresses here, so the exit has both to open and to let past the tunnel.
  d->rememberNode("ai.example.com",
                  {base::IPAddr::V4(192, 0, 2, 20), base::IPAddr::V4(192, 0, 2, 21)});
  std::vector<core::Profile> candidates = core::ParseAI(body, "application/json");
  ASSERT_EQ(candidates.size(), 1u);
  auto ai = d->sessions().ai;

  // Without a session the node opens, nothing let past a tunnel.
  EXPECT_TRUE(ai->Setup(candidates, {"chat.example"}, false, "проверка"));
  // Of the two addresses only the first is opened, as it answers.
  EXPECT_EQ(opened, std::vector<std::string>{"192.0.2.20"});
  EXPECT_EQ(ai->Status(), "ai");
  EXPECT_FALSE(d->journal->Has("node_route"));
  ai->Close("");

  // With one, each address of the node is let past it first.
  auto s = open(node("main", "192.0.2.30"));
  ASSERT_TRUE(s);
  d->sessions().idle();
  EXPECT_EQ(ai->Status(), "ai");
  int routes = 0;
  // Each comparison adds 0 or 1, so the sum counts the journal's node routes: one for .20 and one
  // for .21.
  for (const auto& a : d->journal->Pending()) routes += a.Kind == "node_route";
  EXPECT_EQ(routes, 2) << "both addresses of the AI node";

  // The main path went without closing the exit: the next set-up closes it.
  {
    // Dropping cur under the lock skips the session's Close, which would have closed the exit as
    // well.
    std::lock_guard lk(d->mu);
    d->sessions().cur.reset();
  }
  // Counted after the reset, so that the one close more is the work of aiSetup.
  size_t closedBefore = closed->size();
  d->aiSetup("повтор");
  EXPECT_EQ(ai->Status(), "");
  EXPECT_EQ(closed->size(), closedBefore + 1);
  EXPECT_NE(log().find("второй выход снят: туннель снят"), std::string::npos) << log();
  (void)(*s)->Close();
}

// An AI node name whose address refuses or times out, whether the exit's open
// or the check after it finds it, stops being fresh, so that the next set-up
// asks DNS again; the addresses stay as the fallback.
TEST_F(SessionParts, AnAINodeNameWhoseAddressRefusesIsForgottenByTheExitsOpen) {
  recordForgottenHosts();
  auto ai = d->sessions().ai;
  // Each case uses a host of its own, so the list at the end tells which failures made a name
  // forgotten.
  auto setup = [&](const std::string& host) {
    auto body = fmt::format(R"([{{"jux_link":"trojan://p@{}:443#ai","jux_ai":true}}])", host);
    return ai->Setup(core::ParseAI(body, "application/json"), {"chat.example"}, true, "проверка");
  };

  // Here the node opens and the check after it fails; with openErr below the open itself fails.
  checkOK = false;
  EXPECT_FALSE(setup("check.test"));
  checkOK = true;
  openErr = base::Error::New("connection refused");
  EXPECT_FALSE(setup("open.test"));
  // A failure that says nothing of the address keeps the answer.
  openErr = base::Error::New("handshake failed");
  EXPECT_FALSE(setup("kept.test"));
  openErr = {};
  // A node that never answers runs the check out of the exit's own time: a
  // time-out, not a cancellation.
  auto check = d->sessions().steps.check;
  d->sessions().steps.check = [&](const base::Context& ctx, transport::Transport&,
                                  base::Duration limit) {
    // Moving the manual clock by the whole limit ends the context's time without any real waiting.
    clock.Advance(limit);
    EXPECT_TRUE(ctx.Done());
    return transport::Result{.Err = ctx.Err()};
  };
  EXPECT_FALSE(setup("slow.test"));
  d->sessions().steps.check = check;
  EXPECT_TRUE(setup("ok.test"));
  ai->Close("");
  d->trials().idle();
  EXPECT_EQ(forgottenHosts(), (std::vector<std::string>{"check.test", "open.test", "slow.test"}));
  std::lock_guard lk(d->mu);
  // nodesAt marks a name as fresh, nodes holds its addresses: check.test loses the first and keeps
  // the second.
  EXPECT_EQ(d->trials().nodesAt.count("check.test"), 0u);
  EXPECT_EQ(d->trials().nodesAt.count("kept.test"), 1u);
  EXPECT_EQ(d->nodes.count("check.test"), 1u);
}

TEST_F(SessionParts, AIDomainsThePolicyListsFirst) {
  EXPECT_TRUE(aiDomainsNow().empty());
  writeState(R"({"policy":{"raw":{"version":1,"split":{"aiDomains":["a","b"]}}}})");
  EXPECT_EQ(aiDomainsNow(), (std::vector<std::string>{"a", "b"}));
  // A version that is text makes the policy unreadable; the result is an empty list, not the "a"
  // and "b" read before.
  writeState(R"({"policy":{"raw":{"version":"x"}}})");
  EXPECT_TRUE(aiDomainsNow().empty());
}

}  // namespace
}  // namespace jux::juxd
