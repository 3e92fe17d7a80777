// The automatic choice and the replacement of a dead path over scripted
// trials, the game-mode helpers, and the ping probe route.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/profiles.h"
#include "internal/apiserver/server.h"
#include "internal/path/order.h"
#include "lib/netio/http_client.h"

namespace jux::juxd {
namespace {

using testing::Pages;

// The country comes from the flag in the name, so the name alone places a profile. All of these
// share one address and still do not count as peers of each other, as tests below race one to
// replace another.
core::Profile profile(const std::string& name) {
  core::Profile p;
  p.Name = name;
  p.Protocol = "vless";
  p.Address = "127.0.0.1";
  return p;
}

// A trial that answers from a script and remembers whom it tried, and with
// which fragmentation choice.
struct Script {
  // Trials may run on several threads at once, so the lists need the lock, and a test reads them
  // through names() or under mu.
  std::mutex mu;  // guards tried, frags
  std::vector<std::string> tried;
  std::vector<std::optional<bool>> frags;
  // Left unset where no trial is expected: calling an empty std::function throws, so a stray trial
  // would not pass unseen.
  std::function<path::Result(const base::Context&, const core::Profile&)> answer;

  // The returned function keeps references to this script and to the daemon, so both must outlive
  // every race that uses it.
  path::Try trial(Daemon& d) {
    return [this, &d](const base::Context& ctx, core::Profile p) {
      {
        // The daemon's lock is taken first, then the script's; code that needs both must keep this
        // order. Both are released before answer runs, so an answer may take either.
        std::lock_guard lk(d.mu);
        std::lock_guard mk(mu);
        tried.push_back(p.Name);
        // Read under the daemon's mu because the ladder's setter in fastest writes it under the
        // same lock.
        frags.push_back(d.fragOverride);
      }
      return answer(ctx, p);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    return tried;
  }
};

// The 10 ms is far under the races' good-enough limit of 900 ms.
path::Result ok() { return {true, base::milliseconds(10), {}}; }
path::Result fail() { return {false, {}, base::Errorf("молчит")}; }

class Race : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // races() installs the real trial when first called, so the script has to replace it after
    // that call.
    d->races().trial = script.trial(*d);
  }
  Script script;
};

TEST(RaceTables, NetworkKeyAndEntryFallbackDelay) {
  struct Case {
    netinfo::Info n;
    std::string key;
    base::Duration after;
  } cases[] = {
      {{"wifi", "", 0, "DE"}, "wifi/0/DE", {}},
      {{"", "", 12389, "RU"}, "/12389/RU", base::seconds(8)},
      {{"", "", 0, "RU"}, "unknown", base::seconds(8)},
      {{"mobile", "", 8359, "ru"}, "mobile/8359/ru", base::seconds(6)},
      {{"mobile", "", 3320, "DE"}, "mobile/3320/DE", {}},
  };
  // A kind or a network number is enough for a key: "wifi" with number 0 keeps its key, while a
  // country alone gives "unknown". The key preserves the letter case that the delay ignores, and
  // the delay still applies to the unknown network.
  for (const Case& c : cases) {
    EXPECT_EQ(path::Key(c.n.Kind, c.n.ASN, c.n.Country), c.key);
    EXPECT_EQ(ruEntryAfter(c.n), c.after) << c.key;
  }
}

TEST(GameHelpers, CountriesAndTargets) {
  std::vector<core::Profile> list = {profile("🇩🇪 A"), profile("B"), profile("🇳🇱 C"),
                                     profile("🇩🇪 D"), profile("🇫🇮 E")};
  // B has no flag and adds nothing, and the second German path adds no second DE. The order is
  // that of first appearance.
  EXPECT_EQ(availableCountries(list), (std::vector<std::string>{"DE", "NL", "FI"}));
  std::vector<std::string> avail = {"DE", "NL", "FI"};
  // US is not available and NL comes twice. DE is available as well, yet the result ends after two
  // countries.
  EXPECT_EQ(targetCountries({"US", "NL", "NL", "FI", "DE"}, avail),
            (std::vector<std::string>{"NL", "FI"}));
  EXPECT_TRUE(targetCountries({"US"}, avail).empty());
  EXPECT_TRUE(relevantGames({}, {"not-a-catalog-game"}).empty());
}

TEST_F(Race, PostQuantumWithoutCapablePathsFailsWithoutARace) {
  writeState(R"({"tunnel":{"pq":true}})");
  // The other path is left after the dead one is removed, but the post-quantum filter drops it.
  // The error must come before any race, which the empty list of trials shows.
  auto r = d->alternative(base::Context(), {profile("🇩🇪 dead"), profile("🇩🇪 other")},
                          profile("🇩🇪 dead"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), transport::ErrPQ)) << r.error().Message();
  EXPECT_TRUE(script.names().empty());
}

TEST_F(Race, OnlyTheDeadPathIsRacedOnceMoreThenNoReplacement) {
  script.answer = [](const base::Context& ctx, const core::Profile&) {
    EXPECT_TRUE(fastTry(ctx)) << "replacement races are quick";
    return fail();
  };
  core::Profile dead = profile("🇩🇪 X");
  // Removing X leaves nothing usable, so X is raced once more through the branch for small
  // subscriptions. It stays silent and no new list arrives, hence the message about no replacement
  // and exactly one trial.
  auto r = d->alternative(base::Context(), {dead}, dead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "сервер 🇩🇪 X не отвечает, замены нет");
  EXPECT_EQ(script.names(), std::vector<std::string>{"🇩🇪 X"});
}

TEST_F(Race, PickedCountryRacedFirstAndKeptOrLeftForAutomatic) {
  core::Profile dead = profile("🇩🇪 A");
  std::vector<core::Profile> list = {dead, profile("🇳🇱 N"), profile("🇩🇪 B")};

  // Picking the dead path by hand makes its country the picked one, which alternative works out
  // from the name.
  d->setPick(true, dead.Name, "");
  script.answer = [](const base::Context&, const core::Profile&) { return ok(); };
  auto r = d->alternative(base::Context(), list, dead);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "🇩🇪 B");
  // The usable paths are N and B, of which only B is German, so the country's race runs with B
  // alone. N would have answered too, so its absence proves that the general race did not start.
  EXPECT_EQ(script.names(), std::vector<std::string>{"🇩🇪 B"}) << "the German race alone";
  EXPECT_TRUE(d->pickManual());
  // The pick still names the dead path: a replacement within the country does not rewrite it.
  EXPECT_EQ(pickNow(), dead.Name);

  // The picked country is silent: the choice goes automatic from it.
  script.answer = [](const base::Context&, const core::Profile& p) {
    return path::Country(p.Name) == "DE" ? fail() : ok();
  };
  // B fails the country's race, the dead path has no entries to try, and the general race finds N.
  // As NL differs from DE, the pick is dropped and DE is remembered as the country left.
  r = d->alternative(base::Context(), list, dead);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "🇳🇱 N");
  EXPECT_FALSE(d->pickManual());
  EXPECT_EQ(autoFromNow(), "DE");
  EXPECT_NE(log().find("выбранная страна DE не отвечает — перешёл на автовыбор"),
            std::string::npos);
}

// The session of a dead path may not be quite dead: its device is still
// open under the tunnel. Another entry of the subscription on the same keys
// (a twin under another name, or an entry of the dead path to the same node)
// is the session's peer, and a trial of it would open a second device on
// those keys beside the session's and take the node's session from it. No
// race of a replacement tries one; with nothing else of a small
// subscription left, the site is asked for a replacement.
TEST_F(Race, AReplacementIsNeverTheSessionsOwnPeer) {
  // The two numbers select the keys: profiles with the same pair are peers whatever their name or
  // address.
  core::Profile dead = testing::wgProfile("🇩🇪 A", 1, 2);
  core::Profile twin = testing::wgProfile("🇩🇪 A2", 1, 2, "127.0.0.2:51821");
  core::Profile de = testing::wgProfile("🇩🇪 B", 3, 4, "127.0.0.4:51820");
  core::Profile nl = profile("🇳🇱 N");
  // The dead path's entries carry its name: one on its own keys, one on
  // another key of the same node.
  core::Profile entries = dead;
  // The first entry shares both keys with the dead path and must be filtered out; the second
  // differs in one of them and may be tried.
  entries.EntryFallbacks = {testing::wgProfile("🇩🇪 A", 1, 2, "127.0.0.5:51820"),
                            testing::wgProfile("🇩🇪 A", 5, 2, "127.0.0.6:51820")};
  struct Case {
    std::string what;
    std::vector<core::Profile> list;
    core::Profile dead;
    bool picked;  // the dead path's country was picked by hand
    bool nFails;
    std::vector<std::string> tried;
    std::string won, err;
  } cases[] = {
      {"automatic, the dead path's country first",
       {dead, twin, nl},
       dead,
       false,
       false,
       {"🇳🇱 N@127.0.0.1"},
       "🇳🇱 N@127.0.0.1",
       ""},
      {"the picked country's race",
       {dead, twin, de, nl},
       dead,
       true,
       false,
       {"🇩🇪 B@127.0.0.4"},
       "🇩🇪 B@127.0.0.4",
       ""},
      {"the dead path's entries, once the others failed",
       {entries, nl},
       entries,
       false,
       true,
       {"🇳🇱 N@127.0.0.1", "🇩🇪 A@127.0.0.6"},
       "🇩🇪 A@127.0.0.6",
       ""},
      {"a node of the session alone",
       {dead, twin},
       dead,
       false,
       false,
       {},
       "",
       "сервер 🇩🇪 A не отвечает, замены нет"},
  };
  // The address is part of the label because the entries carry the dead path's own name and could
  // not be told apart by it.
  auto at = [](const core::Profile& p) { return p.Name + "@" + p.Address; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;  // guards tried
    std::vector<std::string> tried;
    script.answer = [&](const base::Context&, const core::Profile& p) {
      std::lock_guard lk(mu);
      tried.push_back(at(p));
      return c.nFails && p.Name == nl.Name ? fail() : ok();
    };
    // Set for each case, as the daemon is shared and a pick from an earlier case would change the
    // route taken.
    d->setPick(c.picked, c.picked ? c.dead.Name : "", "");
    auto r = d->alternative(base::Context(), c.list, c.dead);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(at(*r), c.won);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
    std::lock_guard lk(mu);
    // The order counts here: in the third case N must be tried before the entry.
    EXPECT_EQ(tried, c.tried);
    // The answer refers to this pass's mutex, list and case, so it must not outlive them.
    script.answer = nullptr;
  }
}

// A switch by hand while the session runs: no entry on the session's own
// keys is tried, neither its own profile nor a twin of it under another
// name, as a trial would open a second device on them beside the session's.
// The user on a node of the country he asks for is told so when the country
// has no other node, or none of the others answers; the choice never falls
// back to another country then. A twin named by hand is taken untried: the
// switch to it replaces the session's device.
TEST_F(Race, ASwitchNeverTriesTheSessionsOwnPeer) {
  core::Profile cur = testing::wgProfile("🇩🇪 A", 1, 2);
  core::Profile twin = testing::wgProfile("🇩🇪 A2", 1, 2, "127.0.0.2:51821");
  core::Profile de = testing::wgProfile("🇩🇪 B", 3, 4, "127.0.0.4:51820");
  core::Profile nl = profile("🇳🇱 N");
  auto session = std::make_shared<Session>(*d);
  // The session needs no more than its profile here. With no session passed in, the filter finds
  // the peers through liveProfile, which reads the session set below.
  session->profile = cur;
  {
    std::lock_guard lk(d->mu);
    d->sessions().cur = session;
  }
  struct Case {
    std::string what;
    std::vector<core::Profile> list;
    std::string name;
    std::set<std::string> answering;
    std::set<std::string> tried;
    std::string won, err;
  } cases[] = {
      {"another node of the country",
       {cur, twin, de, nl},
       "country:DE",
       {cur.Name, twin.Name, de.Name, nl.Name},
       {de.Name},
       de.Name,
       ""},
      {"the session's node alone in the country",
       {cur, twin, nl},
       "country:DE",
       {cur.Name, twin.Name, nl.Name},
       {},
       "",
       "уже подключено к \"🇩🇪 A\": других серверов страны DE в подписке нет"},
      {"the country's other node silent",
       {cur, twin, de, nl},
       "country:DE",
       {cur.Name, twin.Name, nl.Name},
       {de.Name},
       "",
       "уже подключено к \"🇩🇪 A\", остальные серверы страны DE: ни один путь не ответил"},
      {"the twin by name", {cur, twin, de, nl}, twin.Name, {}, {}, twin.Name, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(script.mu);
      // Trials gather over the whole fixture, so each case starts from an empty list.
      script.tried.clear();
    }
    script.answer = [&c](const base::Context&, const core::Profile& p) {
      return c.answering.contains(p.Name) ? ok() : fail();
    };
    auto r = d->choose(base::Context(), c.list, c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Name, c.won);
    } else {
      ASSERT_FALSE(r) << r->Name;
      EXPECT_EQ(r.error().Message(), c.err);
    }
    std::vector<std::string> tried = script.names();
    // Compared as sets, since parallel trials have no fixed order and the same path may be tried
    // more than once.
    EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()), c.tried);
  }
  // The answer holds a reference to a case of the finished loop. The session is also taken out of
  // the daemon before teardown.
  script.answer = nullptr;
  std::lock_guard lk(d->mu);
  d->sessions().cur.reset();
}

TEST_F(Race, CheckedSpareTakenWithoutARace) {
  script.answer = [](const base::Context&, const core::Profile&) { return ok(); };
  core::Profile dead = profile("dead"), spare = profile("spare"), other = profile("other");
  // The spare was checked five minutes ago on the current network, which still counts as recent
  // enough. The key must match, so it is taken from the daemon and not written out.
  d->trials().paths.sb.Put("spare", d->netKey(), clock.Now() - base::minutes(5));
  auto r = d->alternative(base::Context(), {dead, other, spare}, dead);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "spare");
  // Every path would answer, so a race would have left names here.
  EXPECT_TRUE(script.names().empty());
  EXPECT_NE(log().find("запасной путь spare проверен"), std::string::npos);
}

TEST_F(Race, GameModeWakesTheGamesWatcherAfterAReplacement) {
  writeState(R"({"tunnel":{"game_mode":true}})");
  script.answer = [](const base::Context&, const core::Profile&) { return ok(); };
  core::Profile dead = profile("dead");
  auto r = d->alternative(base::Context(), {dead, profile("other")}, dead);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "other");
  // Nothing is sent at once: the wake hangs on the test's clock and comes only when that has moved
  // by the full 15 s.
  EXPECT_FALSE(d->gamesState().gamesKick.TryRecv());
  clock.Advance(base::seconds(15));
  EXPECT_TRUE(d->gamesState().gamesKick.TryRecv());
  clock.Advance(base::seconds(15));
  EXPECT_FALSE(d->gamesState().gamesKick.TryRecv()) << "one wake per replacement";
}

TEST_F(Race, FastestFollowsAFreshProbeOverTheLastGoodPath) {
  script.answer = [](const base::Context&, const core::Profile&) { return ok(); };
  std::string key = d->netKey();
  // Two successes make A the last good path of this network, which the probe then has to outweigh.
  for (int i = 0; i < 2; i++) d->history->Record(key, "A", true, base::milliseconds(300));
  std::vector<pathpolicy::ProbeRow> rows(2);
  rows[0].Name = "A";
  rows[0].RTT = 300;
  rows[1].Name = "B";
  // B at 40 ms against A at 300 ms is the gap that moves the choice away from A.
  rows[1].RTT = 40;
  d->races().probes.Remember(key, rows);
  core::Profile won = d->fastest(base::Context(), {profile("A"), profile("B")});
  // Both paths answer and race side by side, so either may win. The reorder is checked through the
  // log instead.
  EXPECT_FALSE(won.Name.empty());
  EXPECT_NE(log().find("выбор: по пингу проверки B быстрее прежнего A — гонка по пингу"),
            std::string::npos);

  // Taken in another network, or too long ago: no reorder.
  clock.Advance(base::minutes(16));
  // The log still holds the message of the first choice, so only the text added after this point
  // is searched.
  std::string before = log();
  (void)d->fastest(base::Context(), {profile("A"), profile("B")});
  EXPECT_EQ(log().substr(before.size()).find("по пингу"), std::string::npos);
}

TEST_F(Race, FastestFlipsFragmentationThenTakesAPathThatOnlyAnswered) {
  script.answer = [](const base::Context& ctx, const core::Profile& p) {
    // B notes a soft answer and then fails the strict trial, so the races find no winner but
    // BestSoft finds B.
    if (p.Name == "B") path::NoteSoft(ctx, p.Name, base::milliseconds(70));
    return fail();
  };
  core::Profile won = d->fastest(base::Context(), {profile("A"), profile("B")});
  EXPECT_EQ(won.Name, "B");
  EXPECT_NE(log().find("выбор: строгие проверки не прошёл ни один путь — беру ответивший B"),
            std::string::npos);
  {
    std::lock_guard lk(script.mu);
    // Each race tries both A and B: the first pair runs with no override and the second with
    // fragmentation on. Only the first and last records are compared.
    ASSERT_EQ(script.frags.size(), 4u) << "two races of two";
    EXPECT_EQ(script.frags[0], std::nullopt);
    EXPECT_EQ(script.frags[3], true) << "the second race fragments";
  }
  std::lock_guard lk(d->mu);
  // The ladder must clear its override through the setter, or later trials would keep the setting
  // of this race.
  EXPECT_EQ(d->fragOverride, std::nullopt) << "cleared after the race";
}

TEST_F(Race, CancelledChoiceTakesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture makes a named copy of cancel, as capturing a structured binding directly is
  // not accepted by every compiler.
  script.answer = [cancel = cancel](const base::Context& c, const core::Profile& p) {
    path::NoteSoft(c, p.Name, base::milliseconds(70));
    cancel();
    return fail();
  };
  // The soft answer was noted before the cancel, so without the check of the parent context A
  // would be returned.
  EXPECT_EQ(d->fastest(ctx, {profile("A")}).Name, "");
}

TEST_F(Race, ProbeRowLeavesOutTheLatencyItDidNotMeasure) {
  Pages pages;
  d->trials().open = testing::openPlain;
  d->trials().checks = pages.Env("/ok", &clock);
  transport::LatencyEnv lat;
  // The UDP target and the page both point at ports that were just found free, so nothing is
  // expected to answer and the latency measurement fails. The check uses the working test page and
  // still passes.
  lat.udpTargets = {fmt::format("127.0.0.1:{}", netio::nettest::FreePort())};
  lat.page = fmt::format("https://127.0.0.1:{}/", netio::nettest::FreePort());
  lat.probeTimeout = base::milliseconds(50);
  d->trials().latency = lat;
  core::Profile p;
  p.Name = "x";
  p.Protocol = "freedom";
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  pathpolicy::ProbeRow row = d->probeOne(base::Context(), p);
  EXPECT_EQ(row.Status, 204);
  EXPECT_EQ(row.Error, "");
  auto j = nlohmann::json::parse(base::EncodeJSON(apiserver::jsonOf(row)));
  EXPECT_EQ(j["name"], "x");
  // A latency that was not measured leaves its key out of the JSON. A zero there would read as a
  // perfect path.
  EXPECT_FALSE(j.contains("rtt"));
  EXPECT_FALSE(j.contains("jitter"));
  EXPECT_FALSE(j.contains("error"));

  core::Profile broken = p;
  broken.Name = "y";
  broken.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"nonsense"})"};
  // Only the protocol differs from the working profile. The failure has to appear in the row as an
  // error with status zero, not stop the probe.
  row = d->probeOne(base::Context(), broken);
  EXPECT_NE(row.Error, "");
  EXPECT_EQ(row.Status, 0);
}

// The probe route behind the local API's guard, as the router serves it.
class ProbeRoute : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The token must exist before the route is built, because the guard's lambda takes a copy of
    // it.
    ASSERT_TRUE(d->prepareToken());
    auto mux = std::make_shared<netio::ServeMux>();
    Daemon* dp = d.get();
    mux->Handle("/api/probe",
                apiserver::Guard([t = d->token()] { return t; },
                                 [dp](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                                   dp->handleProbe(w, r);
                                 }));
    mux_ = mux;
    // Port 0 lets the system choose a free port; the requests read the real address back from the
    // server.
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0", {});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    server_->Start(mux_->AsHandler());
  }
  void TearDown() override {
    // The engine is stopped first, so that an attempt still held open by a test ends before the
    // server and the daemon go.
    if (d->eng) d->eng->Stop();
    server_->Close();
    DaemonTest::TearDown();
  }
  std::pair<int, nlohmann::json> probe() {
    auto req = netio::Request::New(base::Context::Background(), "GET",
                                   "http://" + server_->Addr().address + "/api/probe");
    // The route sits behind the guard, so the request carries the daemon's token.
    req->header.Set("X-Jux-Token", d->token());
    auto resp = netio::Client().Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, {}};
    // With exceptions off, a body that is not JSON gives a discarded value, and the test fails on
    // its own checks rather than on a throw.
    return {resp->status, nlohmann::json::parse(*resp->ReadBody(), nullptr, false)};
  }

  std::shared_ptr<netio::ServeMux> mux_;
  std::unique_ptr<netio::Server> server_;
};

TEST_F(ProbeRoute, OnlyWhileOffline) {
  // An engine held in its attempt: the open waits until the engine stops.
  engine::Deps deps;
  deps.Profiles = [](const base::Context&, bool) -> base::Result<engine::Profiles> {
    return engine::Profiles{profile("A")};
  };
  deps.Choose = [](const base::Context&, const engine::Profiles& l,
                   const std::string&) -> base::Result<core::Profile> { return l.front(); };
  // The open returns only once its context is done, which keeps the engine between offline and
  // connected for as long as the test needs.
  deps.Open = [](const base::Context& ctx, const core::Profile&,
                 bool) -> base::Result<std::shared_ptr<engine::Session>> {
    ctx.WaitDone();
    return base::Fail(ctx.Err());
  };
  deps.Verify = [](const base::Context&) { return base::Error(); };
  deps.Clock = &clock;
  d->eng = engine::Engine::New(deps);
  // Connect blocks in that open, so it needs its own thread. The test then waits until the state
  // has left Offline, or the probe could arrive too early and be allowed.
  std::thread connecting([this] { (void)d->eng->Connect(base::Context(), "", false); });
  while (d->eng->Snapshot().State == engine::Offline) std::this_thread::yield();

  auto [status, body] = probe();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, nlohmann::json({{"error", "сначала отключитесь"}}));
  // Stop must come before the join: it ends the context the open is waiting on, and the thread
  // could not finish otherwise.
  d->eng->Stop();
  connecting.join();
}

TEST_F(ProbeRoute, ProfilesThatDoNotLoadAnswer502) {
  // No profiles are put into the daemon here, so the load fails and its message becomes the error
  // of the reply.
  auto [status, body] = probe();
  EXPECT_EQ(status, 502);
  ASSERT_TRUE(body.is_object());
  EXPECT_FALSE(body.value("error", "").empty());
}

TEST_F(ProbeRoute, RemembersOnlyTheRowsThatMeasured) {
  Pages pages;
  d->trials().open = testing::openPlain;
  d->trials().checks = pages.Env("/ok", &clock);
  transport::LatencyEnv lat;
  lat.udpTargets = {fmt::format("127.0.0.1:{}", netio::nettest::FreePort())};
  // The UDP target is silent, so the latency has to come from this slow page, which gives a round
  // trip large enough to be seen in whole milliseconds.
  lat.page = pages.URL("/slow");
  lat.tls = pages.TLS();
  lat.probeTimeout = base::milliseconds(50);
  d->trials().latency = lat;
  core::Profile good;
  good.Name = "good";
  good.Protocol = "freedom";
  good.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  core::Profile bad = good;
  bad.Name = "bad";
  bad.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"nonsense"})"};
  {
    std::lock_guard lk(d->mu);
    // The failing profile comes first to show that it does not stop the next one, and that the
    // rows keep the order of the list.
    d->profiles = {bad, good};
    // The fetch time makes the planted list fresh, so the probe's unforced load takes it from the
    // cache.
    d->fetched = clock.Now();
  }
  auto [status, body] = probe();
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["results"].size(), 2u);
  EXPECT_EQ(body["results"][0]["name"], "bad");
  EXPECT_TRUE(body["results"][0].contains("error"));
  EXPECT_FALSE(body["results"][0].contains("rtt"));
  EXPECT_EQ(body["results"][1]["name"], "good");
  EXPECT_EQ(body["results"][1]["status"], 204);
  EXPECT_GE(body["results"][1].value("rtt", 0), 5);
  auto rtts = d->races().probes.Fresh(d->netKey());
  ASSERT_TRUE(rtts);
  // Both rows go to Remember, but only the one with a measured round trip is kept. A failed path
  // is thus absent from the next choice's timings and does not appear there with a zero.
  EXPECT_EQ(rtts->size(), 1u);
  EXPECT_TRUE(rtts->contains("good"));
}

}  // namespace
}  // namespace jux::juxd
