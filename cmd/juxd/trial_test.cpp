// One trial of a candidate against a real node, its game-mode score, the
// open within a limit, the node address cache and the marks of paths.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/juxd/daemon_fixture_test.h"
#include "internal/nodestate/nodestate.h"
#include "internal/state/cache_files.h"

namespace jux::juxd {
namespace {

using testing::Node;
using testing::Pages;

// Exercises trials, the timed open, the node address cache, path marks and the spare path, mostly
// against a local node and local pages. Tests replace the hooks in trials(), such as open, checks
// or resolveHost, before the call they look at, and move time by hand through clock, so that
// limits expire without real waiting. Outcomes are read back from history, from the parked
// transports and from the log. Work a call leaves in the background has to be joined with idle()
// before its effects are checked. GameScore is a plain table test without the fixture.
const std::string kWarm = "127.0.0.1 frag=false noise=false";

class Trial : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    d->trials().open = testing::openPlain;
  }
  void TearDown() override {
    // The node states are set through a free function, not through the daemon, so they are emptied
    // here or a later test would inherit the maintenance set by this one.
    nodestate::Set(std::vector<nodestate::Node>{});
    DaemonTest::TearDown();
  }
  std::string key() { return d->netKey(); }
};

TEST_F(Trial, RealNodePassesAndParksForTheSession) {
  Node node;
  Pages pages;
  d->trials().checks = pages.Env("/ok", &clock);
  // The second round answers the download with an error. Only a stall fails a trial, so both
  // rounds have to pass.
  for (Pages::Down down : {Pages::Down::Whole, Pages::Down::Error}) {
    SCOPED_TRACE(int(down));
    pages.down = down;
    path::Result r = d->try_(base::Context(), node.Profile("de"));
    ASSERT_TRUE(r.OK) << r.Err.Message();
    // Parked under the resolved address and the open's masks, for the
    // session to take without opening again.
    auto [tr, res, found] = d->trials().warm.Take("de", kWarm);
    ASSERT_TRUE(found);
    EXPECT_TRUE(res.OK);
    (void)tr->Close();
  }
  auto [stats, known] = d->history->GetStats(key(), "de");
  ASSERT_TRUE(known);
  // One success for each of the two rounds: the download error did not turn into a failure in
  // history.
  EXPECT_EQ(stats.OK, 2);
}

TEST_F(Trial, SecondConnectionRefusedMarksTheTCPSiblings) {
  Node node;
  Pages pages;
  // With these pages the first check passes and the second is refused with 503, which is the case
  // secondConn exists for.
  d->trials().checks = pages.Env("/once", &clock);
  core::Profile p = node.Profile("a");
  core::Profile tcp = node.Profile("b");
  core::Profile udp = node.Profile("c");
  // hy2 makes this profile UDP, so it stays unmarked although it shares the address of the failed
  // path.
  udp.Protocol = "hy2";
  core::Profile elsewhere = node.Profile("d");
  // Another address takes d out of the siblings, although it is a TCP profile like a and b.
  elsewhere.Address = "127.0.0.2";
  {
    std::lock_guard lk(d->mu);
    d->profiles = {p, tcp, udp, elsewhere};
  }
  path::Result r = d->try_(base::Context(), p);
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Err.Message(),
            "первое соединение прошло, второе — нет: похоже, провайдер режет этот путь (код "
            "ответа 503)");
  EXPECT_TRUE(d->history->IsBroken(key(), "a"));
  EXPECT_TRUE(d->history->IsBroken(key(), "b"));
  EXPECT_FALSE(d->history->IsBroken(key(), "c"));
  EXPECT_FALSE(d->history->IsBroken(key(), "d"));
  auto [tr, res, found] = d->trials().warm.Take("a", kWarm);
  EXPECT_FALSE(found) << "a failed trial parks nothing";
}

TEST_F(Trial, StalledDownloadFailsAndMarksUnlessUnderMaintenance) {
  Node node;
  Pages pages;
  pages.down = Pages::Down::Stall;
  // The order matters: the round without maintenance marks the network, and the StallRecently
  // check of the second round relies on that mark.
  for (bool maintenance : {false, true}) {
    SCOPED_TRACE(maintenance);
    std::string name = maintenance ? "m" : "s";
    core::Profile p = node.Profile(name);
    p.NodeID = name;
    // Only "m" is listed, with maintenance for the next 30 minutes; in the first round "s" is an
    // ordinary node.
    nodestate::Set(std::vector<nodestate::Node>{
        {.ID = "m", .Mnt = base::RealClock().Now() + base::minutes(30)}});
    transport::CheckEnv env = pages.Env("/ok", &clock);
    // The stall comes on the clock once the server has sent its 20 KiB.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    env.onBulkRead = [this, fired](int64_t got) {
      // 3 s is the stall limit of the download. exchange lets the clock jump only once, however
      // often the callback runs after 20480 bytes, which the messages show as 20 of 64 KB.
      if (got >= 20480 && !fired->exchange(true)) clock.Advance(base::seconds(3));
    };
    d->trials().checks = env;
    path::Result r = d->try_(base::Context(), p);
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Err.Message(), "поток встал после 20 КБ из 64");
    EXPECT_NE(log().find("путь " + name + ": поток встал после 20 КБ — помечаю сломанным"),
              std::string::npos);
    EXPECT_EQ(d->history->IsBroken(key(), name), !maintenance);
    EXPECT_EQ(d->history->StallRecently(key()), true) << "the first round marked the network";
    auto [stats, known] = d->history->GetStats(key(), name);
    // The stall counts as one failure for "s"; for "m" the trial fails just the same but history
    // keeps no failure.
    EXPECT_EQ(stats.Fail, maintenance ? 0 : 1);
  }
}

// A transport that reaches nothing and tells when it is closed.
class TransportStandIn : public transport::Transport {
 public:
  explicit TransportStandIn(std::shared_ptr<base::Chan<int>> closed) : closed_(std::move(closed)) {}
  base::Status Close() override {
    // TrySend keeps Close from blocking when nobody reads the channel; the test looks at it only
    // afterwards.
    closed_->TrySend(1);
    return base::Ok();
  }
  base::Result<netio::ConnPtr> Dial(const base::Context&, std::string_view,
                                    std::string_view) override {
    return base::Fail(base::Errorf("никуда"));
  }
  std::string Kind() const override { return "proxy"; }

 private:
  std::shared_ptr<base::Chan<int>> closed_;
};

TEST_F(Trial, LateOpenFailsAtTheLimitAndIsClosedWhenItComes) {
  auto closed = std::make_shared<base::Chan<int>>(1);
  auto release = std::make_shared<base::Chan<int>>(1);
  // A starting value with its own text: if openWithin never assigned a result, the message check
  // below would show it.
  base::Result<transport::TransportPtr> got = base::Fail(base::Errorf("не вернулся"));
  base::TaskGroup tasks;
  // openWithin blocks until the clock moves, so it runs on a thread of its own while this one
  // moves the clock.
  std::thread waiter([&] {
    got = openWithin(
        base::Context(), base::seconds(10),
        [closed, release]() -> base::Result<transport::TransportPtr> {
          release->Recv();
          return transport::TransportPtr(new TransportStandIn(closed));
        },
        tasks, clock);
  });
  while (clock.Pending() == 0) std::this_thread::yield();
  // The loop above waits until the limit's timer is on the clock. Advancing earlier would start
  // the 10 s after the jump, and the waiter would not wake.
  clock.Advance(base::seconds(10));
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "путь не открылся за 10 с");
  // The open is still held by release, so there is no transport yet that could have been closed.
  EXPECT_FALSE(closed->TryRecv());
  clock.Advance(base::seconds(1));
  release->Send(1);
  // The late open is the group's: joining it finds what it brought closed.
  tasks.Wait();
  EXPECT_TRUE(closed->TryRecv()) << "the open that came at 11 s is closed";
}

TEST_F(Trial, GameModeScoresByLatencyAndNeverParks) {
  writeState(R"({"tunnel":{"game_mode":true}})");
  Pages pages;
  d->trials().checks = pages.Env("/ok", &clock);
  transport::LatencyEnv lat;
  // Nothing is expected to listen on this port, so the UDP measurement fails and the score has to
  // carry the penalty for it.
  lat.udpTargets = {fmt::format("127.0.0.1:{}", netio::nettest::FreePort())};
  lat.page = pages.URL("/latency");
  lat.tls = pages.TLS();
  lat.probeTimeout = base::milliseconds(50);
  d->trials().latency = lat;
  core::Profile p;
  p.Name = "x";
  p.Protocol = "freedom";
  p.Transport = "xhttp";
  p.Address = "127.0.0.1";
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};

  path::Result r = d->try_(base::Context(), p);
  ASSERT_TRUE(r.OK) << r.Err.Message();
  // At least 1000 ms for the missing UDP and 10 ms for the xhttp transport; the measured ping and
  // jitter come on top, hence a lower bound.
  EXPECT_GE(r.RTT, base::seconds(1) + base::milliseconds(10)) << "no UDP, and not a UDP transport";
  EXPECT_NE(log().find("игра: x — UDP-замер не вышел"), std::string::npos);
  EXPECT_NE(log().find("UDP false, оценка "), std::string::npos);
  // The latency measurement used the transport up, so a game-mode trial closes it even on success.
  EXPECT_FALSE(std::get<2>(d->trials().warm.Take("x", kWarm)));

  // A quick trial checks as usual and parks.
  r = d->try_(withFastTry(base::Context()), p);
  ASSERT_TRUE(r.OK) << r.Err.Message();
  auto [tr, res, found] = d->trials().warm.Take("x", kWarm);
  ASSERT_TRUE(found);
  (void)tr->Close();
}

TEST(GameScore, AddsJitterLossTransportAndNoUDP) {
  core::Profile xhttp, awg;
  xhttp.Transport = "xhttp";
  awg.Transport = "awg";
  // The expected values spell out the sum: the ping, twice the jitter (5 ms gives 10), 10 ms for
  // xhttp but nothing for awg, 100 ms for one loss in five, and 1000 ms without UDP.
  struct Case {
    const char* name;
    transport::Latency l;
    const core::Profile& p;
    bool udp;
    base::Duration want;
  } cases[] = {
      {"xhttp without UDP",
       {{}, base::milliseconds(40), base::milliseconds(5), 0, 5},
       xhttp,
       false,
       base::milliseconds(40 + 10 + 10 + 1000)},
      {"awg, 1 of 5 lost",
       {{}, base::milliseconds(40), base::milliseconds(5), 1, 5},
       awg,
       true,
       base::milliseconds(40 + 10 + 100)},
      {"awg, clean", {{}, base::milliseconds(40), {}, 0, 5}, awg, true, base::milliseconds(40)},
  };
  for (const Case& c : cases) EXPECT_EQ(gameScore(c.l, c.p, c.udp), c.want) << c.name;
}

TEST_F(Trial, NodeAddressesFromTheCacheWhileFreshThenFromDNS) {
  auto one = [](const char* s) { return std::vector<base::IPAddr>{*base::ParseAddr(s)}; };
  // Room for eight names, more than this test asks for, so the resolver's Send does not block on
  // an unread entry.
  auto asked = std::make_shared<base::Chan<std::string>>(8);
  std::atomic<bool> dnsUp{true};
  d->trials().resolveHost = [&, asked](const base::Context&,
                                       const std::string& host) -> base::Result<resolve::Addrs> {
    asked->Send(host);
    if (!dnsUp) return base::Fail(base::Errorf("тайм-аут"));
    return resolve::Addrs{*base::ParseAddr("10.0.0.2")};
  };
  // Sets the address and its age together under mu, since nodeAddrs treats an entry as fresh only
  // when it has both.
  auto cache = [&](base::Duration age) {
    std::lock_guard lk(d->mu);
    d->nodes["h"] = one("10.0.0.1");
    d->trials().nodesAt["h"] = clock.Now() - age;
  };

  // Fresh: answered at once, refreshed behind.
  cache(base::minutes(4));
  auto a = d->nodeAddrs(base::Context(), "h");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, one("10.0.0.1"));
  // The answer above came from the cache; this waits for the request that the background refresh
  // sends.
  EXPECT_EQ(asked->Recv(), "h");
  // Joins the refresh, so that its new address is in the map and in the file before both are read.
  d->trials().idle();
  {
    std::lock_guard lk(d->mu);
    EXPECT_EQ(d->nodes["h"], one("10.0.0.2"));
  }
  EXPECT_EQ(state::LoadNodes()["h"], std::vector<std::string>{"10.0.0.2"});

  // Stale with DNS failing: the remembered addresses, said so.
  dnsUp = false;
  // 6 minutes is past the 5 minute limit, so this call asks DNS itself and turns to the remembered
  // address only after the failure.
  cache(base::minutes(6));
  a = d->nodeAddrs(base::Context(), "h");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, one("10.0.0.1"));
  EXPECT_NE(log().find("адрес ноды h: DNS не ответил (тайм-аут), беру запомненный [10.0.0.1]"),
            std::string::npos);

  // Nothing remembered.
  a = d->nodeAddrs(base::Context(), "n");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "адрес ноды n: тайм-аут");
}

TEST_F(Trial, ANodeNameWhoseAddressRefusesIsAskedAgainAtTheNextAttempt) {
  Node node;
  Pages pages;
  d->trials().checks = pages.Env("/ok", &clock);
  // The node's name answered first with an address where nothing listens
  // (the node listens on 127.0.0.1 only), then fixed.
  std::mutex mu;
  std::string answer = "127.0.0.2";
  int asked = 0;
  std::vector<std::string> forgotten;
  d->trials().resolveHost = [&](const base::Context&,
                                const std::string&) -> base::Result<resolve::Addrs> {
    std::lock_guard lk(mu);
    asked++;
    if (answer.empty()) return base::Fail(base::Errorf("тайм-аут"));
    return resolve::Addrs{*base::ParseAddr(answer)};
  };
  d->trials().forgetHost = [&](const std::string& host) {
    std::lock_guard lk(mu);
    forgotten.push_back(host);
  };
  core::Profile p = node.Profile("de");
  p.Address = "node.test";

  path::Result r = d->try_(base::Context(), p);
  ASSERT_FALSE(r.OK);
  // The address came straight from the resolver, so the error must not blame the cache.
  EXPECT_EQ(r.Err.Message().find("из кэша"), std::string::npos) << r.Err.Message();
  {
    std::lock_guard lk(mu);
    // The refused connection told the resolver to forget the name once; without that a real
    // resolver could repeat the bad address.
    EXPECT_EQ(forgotten, std::vector<std::string>{"node.test"});
    answer = "127.0.0.1";
  }
  r = d->try_(base::Context(), p);
  EXPECT_TRUE(r.OK) << r.Err.Message();
  d->trials().idle();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, 2) << "the second attempt asked DNS again";
  }
  auto [tr, res, found] = d->trials().warm.Take("de", kWarm);
  ASSERT_TRUE(found);
  (void)tr->Close();

  // Addresses that came from the cache say so, and are not fresh after.
  {
    std::lock_guard lk(mu);
    answer.clear();  // DNS down: the refresh behind the cache brings nothing
  }
  {
    std::lock_guard lk(d->mu);
    d->nodes["node.test"] = {*base::ParseAddr("127.0.0.2")};
    // A time of now makes the bad address fresh, so the trial takes it from the cache and its
    // failure has to say so.
    d->trials().nodesAt["node.test"] = clock.Now();
  }
  r = d->try_(base::Context(), p);
  ASSERT_FALSE(r.OK);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // wrapped connection error open.
  EXPECT_EQ(r.Err.Message().rfind(
                "адреса node.test [127.0.0.2] взяты из кэша — в следующий раз спрошу DNS заново: ",
                0),
            0u)
      << r.Err.Message();
  // The refresh behind the cached answer must be over before the map is checked. The resolver
  // fails now, so it does not put the time back.
  d->trials().idle();
  std::lock_guard lk(d->mu);
  EXPECT_FALSE(d->trials().nodesAt.contains("node.test"));
  EXPECT_EQ(d->nodes["node.test"].size(), 1u) << "kept as the fallback";
}

TEST_F(Trial, NodesFileWrittenOnlyWhenAddressesChange) {
  auto addrs = std::vector<base::IPAddr>{*base::ParseAddr("10.0.0.3")};
  d->rememberNode("h", addrs);
  ASSERT_EQ(state::LoadNodes()["h"], std::vector<std::string>{"10.0.0.3"});
  // With the file gone, its absence after the next call shows that nothing was written.
  std::filesystem::remove(std::string(std::getenv("JUX_STATE_DIR")) + "/nodes.json");
  d->rememberNode("h", addrs);
  EXPECT_TRUE(state::LoadNodes().empty()) << "the same list is not written again";
  d->rememberNode("h", {*base::ParseAddr("10.0.0.4")});
  EXPECT_EQ(state::LoadNodes()["h"], std::vector<std::string>{"10.0.0.4"});
}

TEST_F(Trial, SecondOpenFailureInARowMarksBroken) {
  core::Profile p;
  p.Name = "a";
  p.Address = "10.0.0.9";
  d->noteOpenFail(p);
  EXPECT_FALSE(d->history->IsBroken(key(), "a"));
  d->noteOpenFail(p);
  EXPECT_TRUE(d->history->IsBroken(key(), "a"));
  EXPECT_NE(log().find("путь a: гонку проходит, а открытие — нет (2 раза подряд)"),
            std::string::npos);
  // add returns the new count, so 1 shows that the mark cleared the two earlier failures.
  EXPECT_EQ(d->trials().openFails.add(key(), "a"), 1) << "the count starts again";
}

TEST_F(Trial, StandbyCheckAfterAMinuteOfTrafficOnOnePath) {
  core::Profile cur;
  cur.Name = "cur";
  // One case on each side of the limits: a second short of the minute, the minute without traffic,
  // and both conditions met.
  struct Case {
    base::Duration current;
    bool flowing;
    bool checks;
  } cases[] = {
      {base::seconds(59), true, false},
      {base::seconds(60), false, false},
      {base::seconds(60), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} s, traffic {}",
                             std::chrono::duration_cast<std::chrono::seconds>(c.current).count(),
                             c.flowing));
    renew();
    pathWatch& paths = d->trials().paths;
    paths.note("cur");
    // The time is split around a second note of the same path. If note restarted the clock, the
    // last case would reach only 30 s and no check would start.
    clock.Advance(c.current / 2);
    paths.note("cur");  // the same path keeps its start
    clock.Advance(c.current - c.current / 2);
    d->maybeStandby(base::Context(), c.flowing, cur);
    d->trials().idle();
    // A check that started holds the slot for 10 min.
    EXPECT_EQ(paths.sb.Begin(), !c.checks);
    EXPECT_EQ(paths.age("other"), base::Duration(0));
  }
}

TEST_F(Trial, SpareCheckedThroughARealNodeIsTakenOnce) {
  Node node;
  Pages pages;
  d->trials().checks = pages.Env("/ok", &clock);
  core::Profile cur = node.Profile("🇩🇪 cur");
  core::Profile far = node.Profile("🇳🇱 far");
  // Listed after far but with the flag of cur, so it can win only through the country preference.
  core::Profile spare = node.Profile("🇩🇪 spare");
  d->trials().paths.note(cur.Name);
  clock.Advance(base::seconds(60));
  {
    std::lock_guard lk(d->mu);
    d->profiles = {cur, far, spare};
    d->fetched = clock.Now();
  }
  d->maybeStandby(base::Context(), true, cur);
  d->trials().idle();
  auto [p, taken] = d->takeStandby({far, spare});
  ASSERT_TRUE(taken);
  EXPECT_EQ(p.Name, spare.Name) << "the dying path's country first";
  // The first take emptied the slot, so the same list now yields nothing.
  EXPECT_FALSE(d->takeStandby({far, spare}).second) << "a spare is taken once";
}

// Another entry of the subscription on the session's own keys is the
// session's peer under another name: a device opened for it beside the
// session would take the node's session from the tunnel. The check passes
// over it, however near its country, to a path of other keys.
TEST_F(Trial, SpareIsNeverTheSessionsOwnPeer) {
  Node node;
  Pages pages;
  d->trials().checks = pages.Env("/ok", &clock);
  core::Profile cur = testing::wgProfile("🇩🇪 cur", 1, 2);
  // The same key arguments as cur with a different address: the keys, not the address, make it the
  // session's peer.
  core::Profile twin = testing::wgProfile("🇩🇪 twin", 1, 2, "127.0.0.2:51821");
  core::Profile spare = node.Profile("🇳🇱 spare");
  std::mutex mu;
  std::vector<std::string> opened;
  // Records which profiles get a device; none is made for the WireGuard ones.
  d->trials().open = [&](std::string_view level,
                         const core::Profile& p) -> base::Result<transport::TransportPtr> {
    {
      std::lock_guard lk(mu);
      // Recorded before the refusal below, so even a failed attempt to open the twin would show up
      // in the list.
      opened.push_back(p.Name);
    }
    if (p.AWG) return base::Fail(base::Error::New("устройство не открыто"));
    return testing::openPlain(level, p);
  };
  d->trials().paths.note(cur.Name);
  clock.Advance(base::seconds(60));
  {
    std::lock_guard lk(d->mu);
    d->profiles = {cur, twin, spare};
    d->fetched = clock.Now();
  }
  d->maybeStandby(base::Context(), true, cur);
  d->trials().idle();
  {
    std::lock_guard lk(mu);
    // Exactly one open: the twin was dropped before ranking, although its country matches and the
    // spare's does not.
    EXPECT_EQ(opened, std::vector<std::string>{spare.Name});
  }
  auto [p, taken] = d->takeStandby({twin, spare});
  ASSERT_TRUE(taken);
  EXPECT_EQ(p.Name, spare.Name);
}

}  // namespace
}  // namespace jux::juxd
