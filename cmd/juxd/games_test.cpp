// Game mode in process: a stand-in engine state, session and node race on
// the manual clock.
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/games.h"
#include "lib/netio/socket.h"

namespace jux::juxd::testing {
namespace {

// Drives game mode with its hooks replaced: engine state, session, running games, scan, switching
// and node trials come from fields of the Games fixture. Most tests call one daemon method on the
// test's own thread and then look at the log, the tried and switched names or the stored watch.
// The Watcher tests run the real loop on a second thread and step it with the manual clock and a
// channel. The fixture's fields are guarded by m, the daemon's record by its mu. The last tests
// check the direct-path verdict without a daemon.
const std::string kDE = "\U0001F1E9\U0001F1EA";
// Flags are pairs of regional indicator letters, here N and L. The flag in a profile's name is
// what gives the node its country in these tests.
const std::string kNL = "\U0001F1F3\U0001F1F1";
const std::string kFR = "\U0001F1EB\U0001F1F7";

// The name carries the country and the transport decides the penalty and the direct-path test; the
// remaining fields are the same for each profile.
core::Profile prof(const std::string& name, const std::string& transport = "tcp") {
  core::Profile p;
  p.Name = name;
  p.Protocol = "vless";
  p.Transport = transport;
  p.Address = "127.0.0.1";
  p.Port = 443;
  return p;
}

// A transport that reaches nothing.
class DeadTransport : public transport::Transport {
 public:
  base::Status Close() override { return base::Ok(); }
  // Fails at once for UDP and TCP alike, so a measurement through it ends in an error without
  // waiting for a time-out.
  base::Result<netio::ConnPtr> Dial(const base::Context&, std::string_view,
                                    std::string_view) override {
    return base::Fail(base::Error::New("нет пути"));
  }
  std::string Kind() const override { return "proxy"; }
};

// Replaces what game mode reads and does with plain fields, so a test sets them, calls the daemon
// and compares what was recorded.
class Games : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // An empty state leaves game mode off and nothing selected; tests that need more write or pass
    // their own.
    writeState("{}");
    GamesState& g = d->gamesState();
    g.snapshot = [this] {
      engine::Snapshot s;
      base::Duration takes{};
      {
        std::lock_guard lk(m);
        s.State = engineState;
        s.Profile.Name = current.Name;
        // Taken once: the first snapshot after slowPass is set uses it up, and later snapshots
        // cost no time.
        takes = std::exchange(slowPass, base::Duration{});
      }
      // Advances after m is released, since timers that come due may run code that needs the
      // fixture's fields. The time passes inside the pass, because gamesPass reads the snapshot
      // near its start.
      if (takes > base::Duration{}) clock.Advance(takes);
      return s;
    };
    g.running = [this] {
      std::lock_guard lk(m);
      return running;
    };
    g.scan = [this](const std::string&) {
      std::lock_guard lk(m);
      scans++;
      return installed;
    };
    // Called with the daemon's mu held and takes m, so the order is mu first, then m. A test must
    // not lock mu while it holds m.
    g.session = [this]() -> std::optional<GameSession> {
      std::lock_guard lk(m);
      // An empty name stands for no session.
      if (current.Name.empty()) return std::nullopt;
      GameSession s;
      s.profile = current;
      s.tr = tr;
      s.bytes = [this] {
        // Locks m when the counters are read, which must be after the surrounding hook has
        // returned and released it.
        std::lock_guard lk(m);
        return std::pair{up, down};
      };
      s.nodeIPs = {*base::ParseAddr("127.0.0.1")};
      return s;
    };
    // Records the name and reports success but leaves current as it is, so later judgements in the
    // same test still see the old node.
    g.switchTo = [this](const base::Context&, const std::string& name) {
      std::lock_guard lk(m);
      switched.push_back(name);
      return base::Error();
    };
    g.trading = [this] {
      std::lock_guard lk(m);
      return trading;
    };
    g.jittery = [this](const base::Context&, const std::vector<base::IPAddr>&, int) {
      std::lock_guard lk(m);
      directTests++;
      return directUneven;
    };
    // The scores map decides who answers: a profile without an entry fails its trial. The name is
    // recorded in both cases, so tried shows who was raced and not who replied.
    d->races().trial = [this](const base::Context&, core::Profile p) {
      std::lock_guard lk(m);
      tried.push_back(p.Name);
      auto it = scores.find(p.Name);
      if (it == scores.end()) return path::Result{false, {}, base::Error::New("молчит")};
      return path::Result{true, it->second, {}};
    };
  }

  // Stores a round trip of 40 ms over 5 samples, so the figure in these tests is 40 ms plus twice
  // the jitter. The flag is set separately, because setGameLatency leaves it alone when it is
  // given a value.
  void setLatency(base::Duration jitter, int lost, bool noUDP) {
    d->setGameLatency(transport::Latency{{}, base::milliseconds(40), jitter, lost, 5});
    std::lock_guard lk(d->mu);
    d->gamesState().gameNoUDP = noUDP;
  }
  // Returns a copy made under mu, so the checks can read it without the lock.
  GameWatch watch() {
    std::lock_guard lk(d->mu);
    return d->gamesState().gw;
  }
  std::vector<std::string> triedNow() {
    std::lock_guard lk(m);
    return tried;
  }
  std::vector<std::string> switchedNow() {
    std::lock_guard lk(m);
    return switched;
  }

  std::mutex m;  // guards everything below, which the daemon's hooks read
  engine::State engineState{engine::Connected};
  base::Duration slowPass{};  // how long the next pass takes
  core::Profile current;
  std::shared_ptr<transport::Transport> tr;
  uint64_t up = 0, down = 0;
  std::vector<std::string> running;
  std::map<std::string, games::Local> installed;
  int scans = 0;
  std::vector<std::string> switched;
  std::vector<std::string> tried;
  std::map<std::string, base::Duration> scores;
  std::string trading;
  bool directUneven = false;
  int directTests = 0;
};

TEST_F(Games, UpdateStoresOnlyTheSwitchAndRefusesUnknownGames) {
  // A known id stands before the unknown one, to show that the update is refused as a whole and
  // not applied up to the bad entry.
  auto bad = d->UpdateGames({true, std::nullopt, std::vector<std::string>{"cs2", "nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "нет такой игры: nope");
  EXPECT_FALSE(state::Load()->Tunnel.GameMode) << "nothing stored";
  EXPECT_FALSE(d->gamesState().gamesKick.TryRecv()) << "no wake";

  auto ok = d->UpdateGames({true, false, std::vector<std::string>{"cs2"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Enabled);
  EXPECT_TRUE(ok->Auto) << "auto is not stored";
  EXPECT_TRUE(ok->Selected.empty()) << "nor the selection";
  EXPECT_TRUE(state::Load()->Tunnel.GameMode);
  // The kick is waiting in the channel because no watcher runs in this fixture to take it.
  EXPECT_TRUE(d->gamesState().gamesKick.TryRecv());
}

TEST_F(Games, InfoListsAreNeverNullAndTellWhetherTheNodeIsNear) {
  {
    std::lock_guard lk(m);
    installed = {{"rust", {true, "steam", ""}}, {"cs2", {true, "steam", "/icons/cs2.png"}}};
  }
  auto empty = d->GamesInfo();
  ASSERT_TRUE(empty);
  base::Json j;
  ASSERT_TRUE(base::ToJSONValue(*empty, j));
  // These lists are empty at this point and must still encode as arrays, not as null.
  for (const char* key : {"selected", "running", "countries", "available"}) {
    EXPECT_TRUE(j[key].is_array()) << key;
  }
  EXPECT_FALSE(j["catalog"].empty());

  // The third profile has no flag, so it adds no country to the available ones and can later serve
  // as a node that is not near.
  d->profiles = {prof(kDE + " Frankfurt"), prof(kNL + " Amsterdam"), prof("Без флага")};
  {
    std::lock_guard lk(m);
    running = {"cod"};
    current = prof(kNL + " Amsterdam");
  }
  auto near = d->GamesInfo();
  ASSERT_TRUE(near);
  EXPECT_EQ(near->Countries, (std::vector<std::string>{"DE", "NL", "GB", "FR"}));
  EXPECT_EQ(near->Available, (std::vector<std::string>{"DE", "NL"}));
  EXPECT_EQ(near->NodeCountry, "NL");
  // The game wants DE, NL, GB, FR and the list offers DE and NL, so both are targets and the node
  // in NL is near.
  EXPECT_TRUE(near->Near);
  EXPECT_EQ(near->Installed, (std::vector<std::string>{"cs2", "rust"})) << "catalog order";
  EXPECT_EQ(near->Icons, std::vector<std::string>{"cs2"});

  {
    std::lock_guard lk(m);
    current = prof("Без флага");
  }
  auto flagless = d->GamesInfo();
  EXPECT_EQ(flagless->NodeCountry, "");
  EXPECT_FALSE(flagless->Near);
  // The manual clock has not moved over the three calls, so the first scan served them all;
  // RescanGames then clears the stamp and the next call scans again.
  EXPECT_EQ(scans, 1) << "the scan is kept for a minute";
  d->RescanGames();
  (void)d->GamesInfo();
  EXPECT_EQ(scans, 2);
}

// One game was scanned but has no icon, the other is missing from the scan; both must fail.
TEST_F(Games, IconsOnlyOfScannedGamesWithAnIcon) {
  {
    std::lock_guard lk(m);
    installed = {{"rust", {true, "steam", ""}}};
  }
  EXPECT_FALSE(d->GameIcon("rust"));
  EXPECT_FALSE(d->GameIcon("cs2"));
}

// The three retargets share one log and one list of tried nodes, so the two that must race nothing
// come first. Paris has the best score but is no target, and would win if the country limit did
// not hold.
TEST_F(Games, RetargetMovesOnlyWhenNoNodeIsNearTheServers) {
  d->profiles = {prof(kFR + " Paris"), prof(kDE + " Frankfurt"), prof(kNL + " Amsterdam", "awg")};
  scores = {{kDE + " Frankfurt", base::milliseconds(30)}, {kNL + " Amsterdam", base::milliseconds(20)},
            {kFR + " Paris", base::milliseconds(1)}};

  current = prof(kNL + " Amsterdam");
  d->retargetGame(base::Context::Background(), {}, {"cod"});
  EXPECT_NE(log().find("игра Call of Duty: нода \"" + kNL + " Amsterdam\" уже рядом с серверами"),
            std::string::npos)
      << log();
  EXPECT_TRUE(triedNow().empty());

  d->retargetGame(base::Context::Background(), {}, {"gta"});
  EXPECT_NE(log().find("игра GTA Online: матч между игроками"), std::string::npos);
  EXPECT_TRUE(triedNow().empty()) << "peer-to-peer games keep the nearest node";

  // Wanted DE, NL, GB, FR: only DE and NL are targets, raced UDP first.
  current = prof(kFR + " Paris");
  d->retargetGame(base::Context::Background(), {}, {"cod"});
  std::vector<std::string> raced = triedNow();
  // Sorted because the race may start its trials side by side, which leaves the order of the
  // recorded names open.
  std::sort(raced.begin(), raced.end());
  EXPECT_EQ(raced, (std::vector<std::string>{kDE + " Frankfurt", kNL + " Amsterdam"}));
  // Amsterdam's 20 ms beats Frankfurt's 30 ms.
  EXPECT_EQ(switchedNow(), std::vector<std::string>{kNL + " Amsterdam"});
  EXPECT_NE(log().find("перехожу на \"" + kNL + " Amsterdam\" (страны DE, NL)"), std::string::npos)
      << log();
}

// An entry on the session's own keys listed in a country of the games'
// servers is the node the session is on: the retarget never tries it (its
// trial would open a second device on the keys beside the session's, and
// the switch would land on the same node), and with no other node there the
// tunnel is near already.
TEST_F(Games, TheRetargetNeverTriesTheSessionsOwnPeer) {
  // Finland is outside the game's target countries, so the node's own country cannot explain the
  // answer that it is near already; that has to come from the shared keys.
  const std::string kFI = "\U0001F1EB\U0001F1EE";
  current = wgProfile(kFI + " Helsinki", 1, 2);
  // Has the same key numbers as the session's profile, 1 and 2, under another name and address.
  core::Profile twin = wgProfile(kDE + " Frankfurt", 1, 2, "127.0.0.2:51821");
  core::Profile other = wgProfile(kNL + " Amsterdam", 3, 2);
  // The twin would win at 1 ms against 50 ms if it were tried, so leaving it out shows in the
  // result and not just in the list of trials.
  scores = {{current.Name, base::milliseconds(1)},
            {twin.Name, base::milliseconds(1)},
            {other.Name, base::milliseconds(50)}};
  struct Case {
    std::string what;
    std::vector<core::Profile> list;
    std::vector<std::string> tried, switched;
    std::string logged;
  } cases[] = {
      {"another node in the games' countries",
       {current, twin, other},
       {other.Name},
       {other.Name},
       "игра Call of Duty: перехожу на \"" + other.Name + "\" (страны DE, NL)"},
      {"only the session's node there",
       {current, twin},
       {},
       {},
       "игра Call of Duty: нода \"" + current.Name + "\" уже рядом с серверами"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(m);
      // The recorded names are cleared for each case. The log keeps growing, so each case looks
      // for a line that the other does not write.
      tried.clear();
      switched.clear();
    }
    d->profiles = c.list;
    d->retargetGame(base::Context::Background(), {}, {"cod"});
    EXPECT_EQ(triedNow(), c.tried);
    EXPECT_EQ(switchedNow(), c.switched);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

TEST_F(Games, AnOpenTradingProgramKeepsTheServer) {
  current = prof(kDE + " Frankfurt", "awg");
  d->profiles = {current, prof(kDE + " Berlin", "awg"), prof(kNL + " Amsterdam", "awg")};
  // Both other nodes answer in 1 ms, so a race would find a better one; the open program is what
  // holds the server.
  scores = {{kDE + " Berlin", base::milliseconds(1)}, {kNL + " Amsterdam", base::milliseconds(1)}};
  trading = "MetaTrader 5";
  // The node is already in Germany, yet the log must name the program: retargetGame asks about it
  // before it compares countries.
  d->retargetGame(base::Context::Background(), {}, {"lol"});
  EXPECT_NE(log().find("игра League of Legends: открыт MetaTrader 5 — сервер сам не меняю"),
            std::string::npos);
  setLatency(base::milliseconds(40), 0, false);
  d->gameQuality(base::Context::Background(), {});
  // Judged twice because a first uneven judgement races nothing, with or without an open program.
  d->gameQuality(base::Context::Background(), {});
  EXPECT_NE(log().find("игра: неровно, но открыт MetaTrader 5 — сервер сам не меняю"),
            std::string::npos);
  EXPECT_TRUE(triedNow().empty());
  EXPECT_TRUE(switchedNow().empty());
}

// The one listed node is in France, which is not among this game's countries, so the targets are
// empty and the retarget ends before any race.
TEST_F(Games, RetargetWithoutNodesInTheGamesCountries) {
  d->profiles = {prof(kFR + " Paris")};
  current = prof(kFR + " Paris");
  d->retargetGame(base::Context::Background(), {}, {"pubg"});
  EXPECT_NE(log().find("игра PUBG: Battlegrounds: нод в странах её серверов нет в подписке"),
            std::string::npos);
  EXPECT_TRUE(triedNow().empty());
}

// The watcher on its own task; each step waits for the pass it caused.
class Watcher : public Games {
 protected:
  // The state holds a manual choice for the watcher to clear at its start. The passed hook is set
  // before the thread begins, so the first signal is not lost.
  void SetUp() override {
    Games::SetUp();
    writeState(R"({"tunnel":{"game_mode":true},"games":{"selected":["cs2"]}})");
    d->gamesState().passed = [this] { waits.TrySend(1); };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the context rather than a reference to a
    // local of SetUp.
    task_ = std::thread([this, ctx = ctx] { d->watchGames(ctx); });
    // Once this arrives the choice has been cleared and the first beat is armed, so a test may
    // move the clock.
    ASSERT_TRUE(waits.Recv());
  }
  // Cancels and joins before the base fixture is torn down, because the thread uses the daemon and
  // the hooks until it ends.
  void TearDown() override {
    cancel_();
    task_.join();
    Games::TearDown();
  }
  // The signal comes when the watcher starts its next wait, which means that the pass caused by
  // this beat has finished and its results can be checked.
  void tick() {
    clock.Advance(base::seconds(5));
    ASSERT_TRUE(waits.Recv());
  }
  void wake() {
    // Needs no clock: the kick ends the wait by itself, and the pass it causes starts with a fresh
    // count and no remembered games.
    d->gamesState().gamesKick.TrySend(1);
    ASSERT_TRUE(waits.Recv());
  }

  // The hook uses TrySend, so the watcher is not held up by a test that is slow to read; 16 slots
  // keep the signals of several passes.
  base::Chan<int> waits{16};
  base::CancelFunc cancel_;
  std::thread task_;
};

// Nothing has to be awaited here, since SetUp returned after the watcher's first wait began and
// the choice is cleared before that.
TEST_F(Watcher, ClearsTheChoiceAtStart) {
  EXPECT_TRUE(state::Load()->Games.Selected.empty());
  EXPECT_NE(log().find("игры: ручной выбор снят"), std::string::npos);
}

TEST_F(Watcher, BeatsEveryFiveSecondsWhateverAPassTakes) {
  base::Time start = clock.Now();
  {
    std::lock_guard lk(m);
    // The pass itself moves the clock by 3 s: the beat comes at 5 s and the pass ends at 8 s.
    slowPass = base::seconds(3);
  }
  tick();
  EXPECT_EQ(clock.Now() - start, base::seconds(8));
  // The next beat is due 5 s after the last, not 5 s after the slow pass.
  clock.Advance(base::seconds(2));
  // The clock now stands at 10 s, where the second beat belongs. Counted from the end of the slow
  // pass it would be due at 13 s, and no signal would come.
  EXPECT_TRUE(waits.RecvFor(base::seconds(30))) << "no pass at the beat";
  // A wake is a pass of its own and moves no beat.
  wake();
  clock.Advance(base::seconds(5));
  EXPECT_TRUE(waits.RecvFor(base::seconds(30))) << "no pass at the beat after a wake";
  // One signal for the beat and none besides, so the wake did not add a beat of its own.
  EXPECT_FALSE(waits.TryRecv());
}

TEST_F(Watcher, DegradedMeasuresTrafficOnlyAndRetargetsOnAWake) {
  d->profiles = {prof(kDE + " Frankfurt"), prof(kFR + " Paris")};
  {
    std::lock_guard lk(m);
    scores = {{kDE + " Frankfurt", base::milliseconds(30)}};
    // Degraded counts as up but not as connected: the pass still reads traffic, but neither
    // measures latency nor moves the tunnel.
    engineState = std::string(engine::Degraded);
    current = prof(kFR + " Paris");
    running = {"pubg"};
    up = 1000;
  }
  // Stored beforehand, so that the pass visibly clears a value instead of finding none.
  setLatency(base::milliseconds(1), 0, false);
  tick();
  EXPECT_NE(watch().prevAt, base::Time{}) << "traffic measured";
  {
    std::lock_guard lk(d->mu);
    EXPECT_FALSE(d->gamesState().gameLat) << "no latency while degraded";
  }
  EXPECT_TRUE(triedNow().empty());

  {
    std::lock_guard lk(m);
    engineState = std::string(engine::Connected);
  }
  // The set was remembered during the degraded pass, so being connected again is not a change and
  // starts no race.
  tick();
  EXPECT_TRUE(triedNow().empty()) << "the same games: no retarget";

  // A wake forgets the remembered games, so the same set now leads to a retarget and the node in
  // Germany is tried.
  wake();
  EXPECT_EQ(triedNow(), std::vector<std::string>{kDE + " Frankfurt"});
  EXPECT_EQ(switchedNow(), std::vector<std::string>{kDE + " Frankfurt"});
}

TEST_F(Watcher, NoRelevantGameDropsTheMeasurementsAndTheWatch) {
  {
    std::lock_guard lk(m);
    current = prof(kDE + " Frankfurt");
    running = {"tanks"};  // meant to go direct
  }
  setLatency(base::milliseconds(30), 1, false);
  {
    std::lock_guard lk(d->mu);
    // A streak and a switch time are planted so that the reset can be told apart from untouched
    // defaults: the streak must go, the time must stay.
    d->gamesState().gw.badStreak = 3;
    d->gamesState().gw.lastSwitch = clock.Now();
  }
  tick();
  GameWatch w = watch();
  EXPECT_EQ(w.badStreak, 0);
  // The time was set before tick() moved the clock by 5 s, hence the difference.
  EXPECT_EQ(w.lastSwitch, clock.Now() - base::seconds(5)) << "kept across resets";
  std::lock_guard lk(d->mu);
  EXPECT_FALSE(d->gamesState().gameLat);
}

TEST_F(Games, StatusMemberOnlyInGameMode) {
  state::State st;
  EXPECT_FALSE(d->gameStatusCached(st));

  st.Tunnel.GameMode = true;
  auto none = d->gameStatusCached(st);
  ASSERT_TRUE(none);
  // The member is there but has no fields: game mode is on and no game runs. Without game mode
  // there is no member at all.
  EXPECT_EQ(base::EncodeJSON(*base::ToJSON(*none)), "{}");

  {
    std::lock_guard lk(m);
    running = {"cs2"};
  }
  setLatency(base::microseconds(12900), 1, false);
  // The empty answer from above is still served, although a game and a latency have appeared
  // since.
  EXPECT_EQ(d->gameStatusCached(st)->Running.size(), 0u) << "cached for 3 s";
  // Exactly 3 s is already too old, as the cache keeps an answer only while its age is below that.
  clock.Advance(base::seconds(3));
  auto some = d->gameStatusCached(st);
  EXPECT_EQ(some->Running, std::vector<std::string>{"Counter-Strike 2"});
  EXPECT_EQ(some->RttMs, 40);
  // 12.9 ms is cut to 12 and not rounded to 13.
  EXPECT_EQ(some->JitterMs, 12);
  EXPECT_EQ(some->Lost, 1);
  EXPECT_EQ(some->Samples, 5);
}

TEST_F(Games, AFailedMeasurementLeavesEveryExchangeLost) {
  {
    std::lock_guard lk(m);
    current = prof(kDE + " Frankfurt");
    tr = std::make_shared<DeadTransport>();
  }
  transport::LatencyEnv& env = d->trials().latency;
  // The addresses are placeholders for the measurement to ask for; the transport refuses each dial
  // before anything is sent.
  env.udpTargets = {"127.0.0.1:9"};
  env.page = "https://127.0.0.1:9/";
  d->measureGame(base::Context::Background());
  std::lock_guard lk(d->mu);
  ASSERT_TRUE(d->gamesState().gameLat);
  transport::Latency l = *d->gamesState().gameLat;
  EXPECT_EQ(l.RTT, base::Duration(0));
  EXPECT_EQ(l.Lost, 5);
  EXPECT_EQ(l.Samples, 5);
  // A failed measurement shows as five lost of five and does not also set the flag for missing
  // UDP.
  EXPECT_FALSE(d->gamesState().gameNoUDP);
}

// A real engine transport to loopback pages: UDP finds no answer, HTTPS does.
TEST_F(Games, MeasurementThroughTheSessionsTransport) {
  Pages pages;
  transport::LatencyEnv lat;
  // A port that was free a moment ago, so no one is expected to answer there and the UDP part
  // fails.
  lat.udpTargets = {fmt::format("127.0.0.1:{}", netio::nettest::FreePort())};
  lat.page = pages.URL("/latency");
  lat.tls = pages.TLS();
  // Shortens the wait for each unanswered probe, which keeps the real time spent on the failing
  // UDP part small.
  lat.probeTimeout = base::milliseconds(50);
  d->trials().latency = lat;
  core::Profile p = prof(kDE + " Frankfurt", "xhttp");
  p.Protocol = "freedom";
  // The freedom outbound connects directly, so the real engine reaches the loopback page without a
  // proxy server.
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  auto opened = openPlain("none", p);
  ASSERT_TRUE(opened) << opened.error().Message();
  {
    std::lock_guard lk(m);
    current = p;
    tr = std::move(*opened);
  }
  d->measureGame(base::Context::Background());
  {
    std::lock_guard lk(d->mu);
    ASSERT_TRUE(d->gamesState().gameLat);
    EXPECT_EQ(d->gamesState().gameLat->Samples, 5);
    EXPECT_EQ(d->gamesState().gameLat->Lost, 0);
    // The samples came over HTTPS with no loss, and the flag is what still tells that UDP did not
    // get through.
    EXPECT_TRUE(d->gamesState().gameNoUDP);
  }

  // Only a path that carries traffic is measured.
  {
    std::lock_guard lk(m);
    // Any state but connected makes measureGame clear the stored latency and, with it, the flag.
    engineState = std::string(engine::Switching);
  }
  d->measureGame(base::Context::Background());
  {
    std::lock_guard lk(d->mu);
    EXPECT_FALSE(d->gamesState().gameLat);
    EXPECT_FALSE(d->gamesState().gameNoUDP);
  }
  (void)tr->Close();
}

// The session's own record, without the stand-in of the other tests.
TEST_F(DaemonTest, GameModeMeasuresTheCurrentSession) {
  // Only the snapshot is replaced here, so measureGame goes through the daemon's own session hook
  // and reads sessions().cur.
  d->gamesState().snapshot = [] {
    engine::Snapshot s;
    s.State = std::string(engine::Connected);
    return s;
  };
  transport::LatencyEnv& env = d->trials().latency;
  env.udpTargets = {"127.0.0.1:9"};
  env.page = "https://127.0.0.1:9/";
  d->measureGame(base::Context::Background());
  {
    std::lock_guard lk(d->mu);
    EXPECT_FALSE(d->gamesState().gameLat) << "no session";
  }
  // The session gets a transport but no tunnel, so its byte counters stay empty and gameTraffic
  // takes no reading: prevAt remains zero.
  auto cur = std::make_shared<Session>(*d);
  cur->profile = prof(kDE + " Frankfurt");
  cur->tr = std::make_shared<DeadTransport>();
  {
    std::lock_guard lk(d->mu);
    d->sessions().cur = cur;
  }
  d->measureGame(base::Context::Background());
  d->gameTraffic();  // no tunnel: nothing to read
  std::lock_guard lk(d->mu);
  ASSERT_TRUE(d->gamesState().gameLat);
  EXPECT_EQ(d->gamesState().gameLat->Lost, 5);
  EXPECT_EQ(d->gamesState().gw.prevAt, base::Time{});
  // Takes the session out of the daemon under mu. The local cur still holds it and is destroyed
  // after lk, so the session goes away once the lock has been released.
  d->sessions().cur.reset();
}

TEST_F(Games, JudgementOfTheLatency) {
  // The transport keeps the direct-path test out of the way, so the streak depends on the latency
  // alone.
  current = prof(kDE + " Frankfurt", "awg");
  struct Case {
    const char* name;
    base::Duration jitter;
    int lost;
    bool noUDP;
    int streak;
  } cases[] = {
      {"24 ms of jitter is even", base::milliseconds(24), 0, false, 0},
      {"25 ms is uneven", base::milliseconds(25), 0, false, 1},
      {"one loss is uneven", base::milliseconds(1), 1, false, 1},
      {"no UDP is uneven", base::milliseconds(1), 0, true, 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(d->mu);
      // Reset for each case, since uneven judgements add up and a second one in a row would start
      // a race.
      d->gamesState().gw.badStreak = 0;
    }
    setLatency(c.jitter, c.lost, c.noUDP);
    d->gameQuality(base::Context::Background(), {});
    EXPECT_EQ(watch().badStreak, c.streak) << c.name;
  }
  EXPECT_EQ(directTests, 0) << "AmneziaWG adds no delay of its own";
  EXPECT_TRUE(triedNow().empty()) << "one uneven judgement races nothing";
}

TEST_F(Games, UnevenPathSwitchesOnlyForAClearGain) {
  current = prof(kDE + " Frankfurt", "awg");
  // Amsterdam is listed to show that this race stays in the session's country; it must not appear
  // among the tried nodes.
  d->profiles = {current, prof(kDE + " Berlin", "awg"), prof(kNL + " Amsterdam", "awg")};
  // Current figure: 40 ms + 2 × 25 ms = 90 ms.
  setLatency(base::milliseconds(25), 0, false);
  d->gameQuality(base::Context::Background(), {});
  EXPECT_TRUE(triedNow().empty()) << "the first uneven judgement";

  // 90 ms less 75 ms is exactly 15 ms, and the gain has to be greater than that to move.
  scores = {{kDE + " Berlin", base::milliseconds(75)}};
  d->gameQuality(base::Context::Background(), {});
  EXPECT_EQ(triedNow(), std::vector<std::string>{kDE + " Berlin"}) << "same country only";
  EXPECT_TRUE(switchedNow().empty()) << "exactly 15 ms better stays";
  EXPECT_NE(log().find("лучше не нашлось (\"" + kDE + " Berlin\" — 75 мс)"), std::string::npos);

  scores = {{kDE + " Berlin", base::milliseconds(74)}};
  // A race that moved nothing leaves the streak standing, so this one judgement is enough to race
  // again; at 74 ms the gain is 16 ms and the tunnel moves.
  d->gameQuality(base::Context::Background(), {});
  EXPECT_EQ(switchedNow(), std::vector<std::string>{kDE + " Berlin"});
  GameWatch w = watch();
  EXPECT_EQ(w.lastSwitch, clock.Now());
  EXPECT_EQ(w.badStreak, 0);

  // Within 180 s of the switch nothing is raced, however uneven.
  d->gameQuality(base::Context::Background(), {});
  d->gameQuality(base::Context::Background(), {});
  // Three uneven judgements have now come within 179 s of the switch, enough for a race by count,
  // and the number of trials is still 2.
  clock.Advance(base::seconds(179));
  d->gameQuality(base::Context::Background(), {});
  EXPECT_EQ(triedNow().size(), 2u);
  // Exactly 180 s after the switch the pause is over, and the next judgement races.
  clock.Advance(base::seconds(1));
  d->gameQuality(base::Context::Background(), {});
  EXPECT_EQ(triedNow().size(), 3u);
}

// Another entry of the subscription on the session's own keys is the
// session's peer: its trial would open a second device on them beside the
// tunnel, so the race leaves it out, however fast it would be.
TEST_F(Games, TheRaceLeavesOutTheSessionsOwnPeer) {
  current = testing::wgProfile(kDE + " Frankfurt", 1, 2);
  core::Profile twin = testing::wgProfile(kDE + " Frankfurt 2", 1, 2, "127.0.0.2:51821");
  core::Profile other = testing::wgProfile(kDE + " Berlin", 3, 2);
  d->profiles = {current, twin, other};
  scores = {{twin.Name, base::milliseconds(1)}, {other.Name, base::milliseconds(50)}};
  setLatency(base::milliseconds(25), 0, false);
  d->gameQuality(base::Context::Background(), {});
  d->gameQuality(base::Context::Background(), {});
  // The current profile is in the list as well and is left out along with its twin.
  EXPECT_EQ(triedNow(), std::vector<std::string>{other.Name});
  EXPECT_EQ(switchedNow(), std::vector<std::string>{other.Name});
}

TEST_F(Games, WithoutUDPTheFigureGetsASecondAndTheDirectPathIsNotTested) {
  current = prof(kDE + " Frankfurt", "xhttp");
  d->profiles = {current, prof(kDE + " Berlin", "awg")};
  // Slow in itself, but 152 ms better than the 1052 ms that the current path gets for its missing
  // UDP.
  scores = {{kDE + " Berlin", base::milliseconds(900)}};
  // An uneven direct path would keep the node, so the switch below also shows that the test was
  // not consulted.
  directUneven = true;
  setLatency(base::milliseconds(1), 0, true);
  d->gameQuality(base::Context::Background(), {});
  d->gameQuality(base::Context::Background(), {});
  EXPECT_EQ(directTests, 0);
  // 40 + 2 + 10 (XHTTP) + 1000 (no UDP).
  EXPECT_NE(log().find("(оценка 1052 мс) — перехожу на \"" + kDE + " Berlin\" (900 мс)"),
            std::string::npos)
      << log();
}

TEST_F(Games, AnUnevenDirectPathKeepsTheNode) {
  current = prof(kDE + " Frankfurt", "xhttp");
  d->profiles = {current, prof(kDE + " Berlin", "awg")};
  // A much better node is on offer, so staying put can only come from the direct path's verdict.
  scores = {{kDE + " Berlin", base::milliseconds(1)}};
  directUneven = true;
  setLatency(base::milliseconds(30), 0, false);
  d->gameQuality(base::Context::Background(), {});
  d->gameQuality(base::Context::Background(), {});
  // Tested at both uneven judgements, not just at the one that could have raced.
  EXPECT_EQ(directTests, 2);
  EXPECT_TRUE(watch().local);
  EXPECT_TRUE(triedNow().empty());
  EXPECT_NE(log().find("игра: неровно (±30 мс, потерь 0), но и прямой путь до ноды скачет"),
            std::string::npos);
}

TEST_F(Games, TrafficRatesAndACounterThatWentDown) {
  current = prof(kDE + " Frankfurt");
  d->gameTraffic();  // stores the counters only
  EXPECT_FALSE(watch().heavy);
  // 4,000,000 bytes are 32 Mbit, which over 10 s makes 3.2 Mbit/s.
  up = 4'000'000;  // 3.2 Mbit/s over 10 s
  clock.Advance(base::seconds(10));
  d->gameTraffic();
  EXPECT_TRUE(watch().heavy);
  // Another 4,000,000 bytes in 10 s keep the same rate, so the channel stays heavy and the log
  // must not repeat the line.
  up = 8'000'000;
  clock.Advance(base::seconds(10));
  d->gameTraffic();
  std::string l = log();
  size_t first = l.find("игра: тяжёлая загрузка на канале (отдача 3.2 Мбит/с, загрузка 0.0 Мбит/с)");
  ASSERT_NE(first, std::string::npos) << l;
  // Searches again from just past the first match; finding nothing means that the line was written
  // once.
  EXPECT_EQ(l.find("тяжёлая загрузка", l.find("тяжёлая загрузка") + 1), std::string::npos)
      << "logged once";

  // A new tunnel: its lower counters give no rate, and heavy stays as it was.
  up = 100;
  clock.Advance(base::seconds(10));
  d->gameTraffic();
  EXPECT_TRUE(watch().heavy);
  // The lower counter became the new starting point, so an unchanged 100 now gives a rate of zero
  // and heavy is cleared.
  clock.Advance(base::seconds(10));
  d->gameTraffic();
  EXPECT_FALSE(watch().heavy);
}

// ---- the direct path ----

TEST(DirectPath, Verdict) {
  using ms = std::chrono::milliseconds;
  using T = std::optional<base::Duration>;
  // Spreads of 38 and 40 ms lie on either side of the limit. Two failures out of five are uneven
  // by themselves, while a single one is tolerated if the remaining times are steady.
  struct Case {
    const char* name;
    std::vector<T> times;
    bool uneven;
  } cases[] = {
      {"two time-outs", {ms(10), std::nullopt, ms(10), std::nullopt, ms(10)}, true},
      {"spread of 40 ms", {ms(10), ms(50), ms(12), ms(11), ms(10)}, true},
      {"spread of 38 ms", {ms(10), ms(48), ms(12), ms(11), ms(10)}, false},
      {"one kept duration", {ms(10)}, false},
      {"one failure, steady", {ms(10), std::nullopt, ms(12), ms(11), ms(10)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(directVerdictOf(c.times), c.uneven) << c.name;
}

// Real loopback connects; the manual clock stands for the path's delay.
TEST(DirectPath, RefusedConnectsAreAnswers) {
  base::ManualClock clock;
  auto listener = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  std::string open = (*listener)->Addr().address;
  // Nobody is expected to listen on this port, so a connect to it is refused at once instead of
  // timing out.
  int closedPort = netio::nettest::FreePort();
  std::string closed = "127.0.0.1:" + std::to_string(closedPort);

  struct Step {
    std::string target;
    int delayMs;
  };
  auto run = [&](std::vector<Step> steps) {
    size_t i = 0;
    DirectConnect connect = [&](const base::Context& ctx, const std::string&) {
      // Each connect takes the next step and ignores the target it is given; the modulo starts
      // over if more connects come than steps.
      Step s = steps[i++ % steps.size()];
      // The clock moves by the step's delay before the real dial, so the duration on the manual
      // clock is exactly that delay, however long the loopback connect takes.
      clock.Advance(base::milliseconds(s.delayMs));
      return netio::Dial(ctx, "tcp", s.target);
    };
    return directVerdict(base::Context::Background(), connect, open, clock);
  };
  // The times run from 10 to 50 ms, a spread of 40 ms, with the refused connect counted as one of
  // them.
  EXPECT_TRUE(run({{closed, 10}, {open, 10}, {open, 50}, {open, 20}, {open, 30}}))
      << "a refused connect and answers spread 40 ms";
  // Three of the five are refused. Taken as failures they would make the path uneven; as answers
  // they leave a spread of just 2 ms.
  EXPECT_FALSE(run({{closed, 10}, {closed, 12}, {open, 11}, {open, 10}, {closed, 10}}));
}

}  // namespace
}  // namespace jux::juxd::testing
