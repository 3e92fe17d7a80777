// Fetching the registry from loopback sites, mirrors and a DNS-over-HTTPS
// service, and moving between site addresses on a manual clock.
#include <gtest/gtest.h>

#include "internal/domains/domains.h"
#include "internal/domains/testing.h"

namespace jux::domains {
namespace {

using testing::Gate;
using testing::Key;
using testing::Site;
using testing::TempDir;

// Runs a Store against loopback sites on a manual clock, so that spacings and lifetimes pass at
// once and requests can be counted. A test serves signed registries on some sites, cuts hosts off
// through the gate between client and sites, calls the store, then checks the current address, the
// version, the saved files and the hit counts. Notice, Refresh and ProbeBack work in the
// background, so Wait has to come before their effects are checked. Stores are locals of a test
// and are destroyed before the fixture, whose clock they borrow.
class DomainsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    gate = std::make_shared<Gate>(testing::TrustingTransport({&a, &b, &m1, &m2, &doh}));
    client = testing::ClientOver(gate);
  }
  Options opts() {
    Options o;
    o.dir = dir.path();
    // This key is not the built-in one, so loadLocked sets the floor to 0 and low versions such as
    // 5 can be adopted.
    o.key = key.Public();
    o.builtin = {a.URL()};
    // An empty list differs from an unset option: with mirrors or TXT functions unset, Reset would
    // take the built-in ones and the test would reach out to real services.
    o.mirrors = std::vector<std::string>{};
    o.txt = std::vector<txtFunc>{};
    o.clock = &clock;
    return o;
  }
  std::string txtRecord(const std::string& doc) {
    std::string b64 = base::Base64Encode(doc);
    // As DNS-over-HTTPS services show a record cut into two strings.
    return "\"juxreg1=" + b64.substr(0, 20) + "\" \"" + b64.substr(20) + "\"";
  }
  std::string ping = std::string(kPingPath);
  std::string wellKnown = std::string(kWellKnown);

  Key key;
  TempDir dir;
  base::ManualClock clock;
  Site a, b, m1, m2, doh;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<netio::Client> client;
};

TEST_F(DomainsNet, FetchFromEverySourceKeepsTheNewest) {
  std::vector<std::string> sites = {a.URL(), b.URL()};
  a.Serve(key.Registry(5, sites));
  m1.Serve(key.Registry(6, sites));
  m2.Serve("{damaged");
  doh.ServeTXT({"\"v=spf1 -all\"", txtRecord(key.Registry(7, sites))});
  // B is no source in the first fetch, as the built-in list names A alone. Once version 7 has
  // listed B, the second fetch asks it too, and Verify refuses its version 50.
  b.Serve(Key().Registry(50, sites));  // another key

  Options o = opts();
  o.mirrors = std::vector<std::string>{m1.URL() + "/gh/jux-domains.json", m2.URL() + "/raw"};
  o.txt = std::vector<txtFunc>{dohTXT(doh.URL() + "/dns-query?type=TXT&name=", client)};
  Store s(o);
  EXPECT_TRUE(s.fetchAll(base::Context::Background(), *client));
  EXPECT_EQ(s.Version(), 7);
  EXPECT_EQ(dir.Read("jux-domains.v"), "7\n");
  EXPECT_EQ(dir.Read("jux-domains.json"), key.Registry(7, sites));
  EXPECT_EQ(a.Hits(wellKnown), 1);
  EXPECT_EQ(m1.Hits("/gh/jux-domains.json"), 1);
  EXPECT_EQ(m2.Hits("/raw"), 1);
  EXPECT_GE(doh.Hits("/dns-query"), 1);

  // Nothing newer anywhere: nothing adopted, nothing lost.
  EXPECT_FALSE(s.fetchAll(base::Context::Background(), *client));
  EXPECT_EQ(s.Version(), 7);

  // Arrival order does not matter.
  Store t(opts());
  // Without noDir this store would read the version file left by the first one, take 7 as its
  // floor and refuse version 6.
  t.Reset([&] {
    Options p = opts();
    p.noDir = true;
    return p;
  }());
  EXPECT_TRUE(t.adopt(key.Registry(6, sites)));
  EXPECT_FALSE(t.adopt(key.Registry(5, sites)));
  EXPECT_EQ(t.Version(), 6);
}

TEST_F(DomainsNet, FailoverMovesToTheNextSiteThatAnswers) {
  Store s(opts());
  std::string reg = key.Registry(5, {a.URL(), b.URL()});
  ASSERT_TRUE(s.adopt(reg));
  b.Serve(reg);
  ASSERT_EQ(s.Current(), a.URL());
  gate->Down(a.Host());

  auto [addr, ok] = s.Failover(base::Context::Background(), client, a.URL());
  EXPECT_TRUE(ok);
  EXPECT_EQ(addr, b.URL());
  EXPECT_EQ(s.Current(), b.URL());
  EXPECT_EQ(dir.Read("site-current"), b.URL() + "\n");
  EXPECT_EQ(b.Hits(wellKnown), 1);  // the registry was asked for first
  EXPECT_EQ(b.Hits(ping), 1);

  // A late failure on A is retried on B without a new failover.
  auto late = s.Failover(base::Context::Background(), client, a.URL());
  EXPECT_EQ(late, std::make_pair(b.URL(), true));
  EXPECT_EQ(b.Hits(wellKnown), 1);

  // B failing within 120 s of the last failover is refused at once.
  gate->Down(b.Host());
  EXPECT_EQ(s.Failover(base::Context::Background(), client, b.URL()),
            std::make_pair(std::string(), false));
  // The one request to A came from the registry fetch of the first failover: the ping loop skips
  // the address that failed, and the refused call sent nothing.
  EXPECT_EQ(gate->SentTo(a.Host()), 1);

  // After 120 s it is tried, and with nothing answering nothing moves.
  clock.Advance(base::seconds(121));
  EXPECT_EQ(s.Failover(base::Context::Background(), client, b.URL()),
            std::make_pair(std::string(), false));
  EXPECT_EQ(s.Current(), b.URL());
  EXPECT_GT(gate->SentTo(a.Host()), 1);

  // A restart keeps B.
  Store again(opts());
  EXPECT_EQ(again.Current(), b.URL());
}

TEST_F(DomainsNet, TheCurrentAddressIsForgottenAfter24Hours) {
  Store s(opts());
  ASSERT_TRUE(s.adopt(key.Registry(5, {a.URL(), b.URL()})));
  gate->Down(a.Host());
  ASSERT_EQ(s.Failover(base::Context::Background(), client, a.URL()).first, b.URL());

  // One second short of the lifetime B still holds. Two seconds later its age is 24 h and 1 s, and
  // currentLocked falls back to the first site.
  clock.Advance(base::hours(24) - base::seconds(1));
  EXPECT_EQ(s.Current(), b.URL());
  clock.Advance(base::seconds(2));
  EXPECT_EQ(s.Current(), a.URL());
  EXPECT_EQ(a.Hits(ping), 0);  // no probe was needed
}

TEST_F(DomainsNet, ProbeBackReturnsToThePrimaryAtMostEveryTenMinutes) {
  Store s(opts());
  ASSERT_TRUE(s.adopt(key.Registry(5, {a.URL(), b.URL()})));
  gate->Down(a.Host());
  ASSERT_EQ(s.Failover(base::Context::Background(), client, a.URL()).first, b.URL());
  // The gate counts requests to a cut-off host too, so SentTo shows a probe that never reaches A's
  // own Hits.
  int before = gate->SentTo(a.Host());

  s.ProbeBack(client);  // A still down
  s.Wait();
  EXPECT_EQ(gate->SentTo(a.Host()), before + 1);
  EXPECT_EQ(s.Current(), b.URL());

  gate->Down(a.Host(), false);
  a.SetStatus(ping, 500);  // any answer counts
  // The failed probe stamped backAt_, so after 9 minutes the next one is refused. A minute later
  // the age is exactly 10 minutes, which is no longer below the interval, and the probe goes out.
  clock.Advance(base::minutes(9));
  s.ProbeBack(client);
  s.Wait();
  EXPECT_EQ(a.Hits(ping), 0);
  EXPECT_EQ(s.Current(), b.URL());

  clock.Advance(base::minutes(1));
  s.ProbeBack(client);
  s.Wait();
  EXPECT_EQ(a.Hits(ping), 1);
  EXPECT_EQ(s.Current(), a.URL());
  EXPECT_EQ(dir.Read("site-current"), "\n");

  // On the primary there is nothing to probe.
  clock.Advance(base::minutes(11));
  s.ProbeBack(client);
  s.Wait();
  EXPECT_EQ(a.Hits(ping), 1);
}

TEST_F(DomainsNet, NoticeFetchesANewerRegistryOnceIn120Seconds) {
  Store s(opts());
  std::vector<std::string> sites = {a.URL(), b.URL()};
  ASSERT_TRUE(s.adopt(key.Registry(8, sites)));
  a.Serve(key.Registry(9, sites));

  // These two must not use up the 120 s: Notice returns before stamping lastTry_ when the version
  // is not newer, and "nine" counts as 0.
  s.Notice("v=8", client);  // not newer
  s.Notice("v=nine", client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 0);

  s.Notice("x=1; v = 9 ;y", client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 1);
  EXPECT_EQ(b.Hits(wellKnown), 1);
  EXPECT_EQ(s.Version(), 9);

  s.Notice("v=10", client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 1);
  clock.Advance(base::seconds(121));
  s.Notice("v=10", client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 2);
}

TEST_F(DomainsNet, RefreshAsksThePrimaryAndMirrorsOnceADay) {
  Options o = opts();
  o.mirrors = std::vector<std::string>{m1.URL() + "/m"};
  Store s(o);
  std::vector<std::string> sites = {a.URL(), b.URL()};
  ASSERT_TRUE(s.adopt(key.Registry(4, sites)));
  m1.Serve(key.Registry(6, sites));

  s.Refresh(client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 1);
  // A refresh asks the first site and the mirrors, so B is left alone and version 6 comes from the
  // mirror.
  EXPECT_EQ(b.Hits(wellKnown), 0);
  EXPECT_EQ(s.Version(), 6);

  s.Refresh(client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 1);
  clock.Advance(base::hours(24) + base::seconds(1));
  s.Refresh(client);
  s.Wait();
  EXPECT_EQ(a.Hits(wellKnown), 2);
}

}  // namespace
}  // namespace jux::domains
