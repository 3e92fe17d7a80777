// The local API as the daemon wires it: the router's fallback, the status
// reply over a real engine, the telemetry route and the small rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/juxd/api.h"
#include "cmd/juxd/daemon.h"
#include "internal/guard/journal.h"
#include "internal/netreport/netreport.h"
#include "lib/netio/http_client.h"

namespace jux::juxd {
namespace {

namespace fs = std::filesystem;

// The smallest session the status can be filled from: it holds the profile the engine chose and
// hands it back, and Close reports no error. The tests compare that profile's fields with those of
// Daemon::Status.
class ProfileSession final : public engine::Session {
 public:
  explicit ProfileSession(core::Profile p) : p_(std::move(p)) {}
  base::Error Close() override { return {}; }
  core::Profile Profile() override { return p_; }

 private:
  core::Profile p_;
};

// Each test gets a daemon of its own over a fresh temporary directory, a manual clock and a map in
// place of the environment. SetUp starts neither a server nor an engine: a test calls serve()
// before call(), and engineThat() before it uses d_->eng.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/juxd-api-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("JUX_STATE_DIR", (dir_ + "/state").c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ + "/win").c_str(), 1);
    fs::create_directories(dir_ + "/state");
    opts_.clock = &clock_;
    // Variables come from env_ and not from the process, so the machine's own settings can't
    // change a result. The map is searched at each call, which lets a test set a variable after
    // SetUp.
    opts_.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    d_ = std::make_unique<Daemon>(opts_, "jux0", 1420, *guard::Open(""));
    d_->split = std::make_unique<split::Table>(dir_ + "/state/split.json", clock_);
    telemetry::Options to;
    to.clock = &clock_;
    // Telemetry learns the network from net_ as it is when a detection runs. The lock is needed
    // because a detection can run beside the test, which is why the tests call waitDetect before
    // they rely on its answer.
    to.detect = [this](const base::Context&) {
      std::lock_guard lk(netMu_);
      return net_;
    };
    d_->tel = std::make_unique<telemetry::Reporter>([] { return std::nullopt; }, "0.4.49",
                                                    "windows", true, to);
  }
  void TearDown() override {
    // What may still use the state directory is stopped first and the directory is removed last. A
    // test may have made no engine or no server, hence the two checks.
    if (d_->eng) d_->eng->Stop();
    d_->tel->Close();
    if (server_) server_->Close();
    fs::remove_all(dir_);
  }

  // Serves the daemon's router on loopback.
  void serve() {
    ASSERT_TRUE(d_->prepareToken());
    mux_ = d_->routes(ring_);
    // Port 0 lets the system pick a free port, so runs side by side don't collide; call() reads
    // the real address back from the server.
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0", {});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    server_->Start(mux_->AsHandler());
  }
  // Sends one request to the served router, with the daemon's token unless told otherwise. A
  // request that gets no response is recorded as a failure and returned as status 0 with an empty
  // body, so the test can go on without touching a missing response.
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   bool token = true, const std::string& body = "") {
    auto req = netio::Request::New(base::Context::Background(), method,
                                   "http://" + server_->Addr().address + path, body);
    if (token) req->header.Set("X-Jux-Token", d_->token());
    auto resp = client_.Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, ""};
    return {resp->status, *resp->ReadBody()};
  }

  // An engine whose attempts end as the test says.
  void engineThat(std::function<base::Result<core::Profile>()> choose) {
    // Only the choice differs between tests: the profile list is empty, opening succeeds with a
    // ProfileSession and verifying gives no error. An attempt therefore connects when choose
    // returns a profile and fails with its error otherwise. The engine set here replaces the
    // former one, which a test should stop first.
    engine::Deps deps;
    deps.Profiles = [](const base::Context&, bool) -> base::Result<engine::Profiles> {
      return engine::Profiles{};
    };
    deps.Choose = [choose](const base::Context&, const engine::Profiles&, const std::string&) {
      return choose();
    };
    deps.Open = [](const base::Context&, const core::Profile& p,
                   bool) -> base::Result<std::shared_ptr<engine::Session>> {
      return std::make_shared<ProfileSession>(p);
    };
    deps.Verify = [](const base::Context&) { return base::Error(); };
    deps.Clock = &clock_;
    d_->eng = engine::Engine::New(deps);
  }

  std::mutex netMu_;  // guards net_
  // The network key the checks below expect is built from these three fields: "ethernet/12389/RU".
  netinfo::Info net_{.Kind = "ethernet", .ASN = 12389, .Country = "RU"};
  std::string dir_;
  base::ManualClock clock_;
  Options opts_;
  std::map<std::string, std::string> env_;
  // Declared after the clock and env_, and so destroyed before them: the daemon's parts hold
  // pointers to the clock, and its environment hook reads the map.
  std::unique_ptr<Daemon> d_;
  apiserver::LogRing ring_{500};
  std::shared_ptr<netio::ServeMux> mux_;
  std::unique_ptr<netio::Server> server_;
  netio::Client client_;
};

TEST_F(Api, RootAnswersNothingUnlessThePageIsAskedFor) {
  // The page is served for the value "1" alone. The first round leaves the variable unset and the
  // second sets "true"; both must look the same from outside, a 401 with an empty body for the
  // root and for an unknown path.
  for (const char* webui : {"", "true"}) {
    if (*webui) env_["JUX_WEBUI"] = webui;
    serve();
    for (const char* path : {"/", "/api/nope"}) {
      auto [st, body] = call("GET", path, false);
      EXPECT_EQ(st, 401) << webui << path;
      EXPECT_EQ(body, "") << webui << path;
    }
    server_->Close();
    server_.reset();
  }
  env_["JUX_WEBUI"] = "1";
  serve();
  auto [st, body] = call("GET", "/", false);
  EXPECT_EQ(st, 200);
  EXPECT_NE(body.find("<html"), std::string::npos);
  // Turning the page on opens the root only: the API still refuses a call without the token, now
  // with an empty JSON object as the body.
  auto [st2, body2] = call("GET", "/api/status", false);
  EXPECT_EQ(st2, 401);
  EXPECT_EQ(body2, "{}\n");
}

TEST_F(Api, StatusFollowsTheEngineAndTheStateFile) {
  engineThat([] { return base::Result<core::Profile>(base::Fail(base::Error::New("нет узлов"))); });
  // Taken before any attempt and without a state file, so this pins the defaults: the kill switch
  // is wanted, nobody is logged in, and being offline is not shown as an error.
  apiserver::Status s = d_->Status();
  EXPECT_TRUE(s.KillSwitchWanted) << "no state file";
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Device, "");
  EXPECT_EQ(s.Hwid, "");
  EXPECT_EQ(s.State, "offline");
  EXPECT_EQ(s.Version, "0.4.49");
  EXPECT_EQ(s.Error, "");

  std::ofstream(dir_ + "/state/state.json")
      << R"({"app_token":"t","device_name":"Ноутбук","hwid":"h","kill_switch_off":true,)"
         R"("tunnel":{"pq":true}})";
  (void)d_->eng->Connect(base::Context::Background(), "", false);
  // The attempt is meant to fail, so Connect's result is dropped; waiting for the engine to be
  // idle makes sure the status is read after the attempt has ended. The same daemon now shows the
  // state file written since the first status.
  d_->eng->WaitIdle();
  s = d_->Status();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_FALSE(s.KillSwitchWanted);
  EXPECT_EQ(s.Device, "Ноутбук");
  EXPECT_EQ(s.State, "offline");
  EXPECT_FALSE(s.Reason.empty());
  EXPECT_EQ(s.Error, s.Detail) << "a failed attempt shows its detail";
  EXPECT_TRUE(s.PQMode);
  EXPECT_EQ(s.PQTries, 5);
  EXPECT_FALSE(s.Connected);

  d_->eng->Stop();
  core::Profile p;
  p.Name = "Германия";
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = "de.example";
  p.Port = 443;
  engineThat([p] { return base::Result<core::Profile>(p); });
  // Connect returns an error object that is false when there was no error, so ASSERT_FALSE here
  // asserts success.
  ASSERT_FALSE(d_->eng->Connect(base::Context::Background(), "", false));
  s = d_->Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Profile, "Германия");
  EXPECT_EQ(s.Protocol, "vless");
  EXPECT_EQ(s.Transport, "tcp");
  // The manual clock has not moved since the connection was made, so the two times must match
  // exactly.
  EXPECT_EQ(s.Since, base::FormatRFC3339(clock_.Now()));
  EXPECT_EQ(s.Error, "");

  (void)d_->eng->Disconnect(base::Context::Background());
  s = d_->Status();
  EXPECT_EQ(s.Reason, "stopped");
  EXPECT_EQ(s.Error, "") << "a user's disconnect is no error";
}

TEST_F(Api, TelemetryRoute) {
  serve();
  std::ofstream(dir_ + "/state/state.json") << R"({"telemetry_on":true,"device_name":"X"})";
  // A body without the choice counts as off: "{}" disables telemetry, writes telemetry_off and
  // drops or clears the older telemetry_on, while unrelated fields of the state file stay.
  auto [st, body] = call("POST", "/api/telemetry", true, "{}");
  EXPECT_EQ(st, 200);
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["pending"], 0);
  EXPECT_FALSE(j.contains("hints"));
  std::ifstream f(dir_ + "/state/state.json");
  auto saved = nlohmann::json::parse(f);
  EXPECT_EQ(saved.value("telemetry_off", false), true);
  EXPECT_FALSE(saved.value("telemetry_on", false));
  EXPECT_EQ(saved.value("device_name", ""), "X") << "the rest of the state stays";

  // JSON that can't be parsed is answered with 400 and a text for the user, and changes nothing:
  // the GET that follows still shows telemetry off.
  auto [st2, body2] = call("POST", "/api/telemetry", true, "{");
  EXPECT_EQ(st2, 400);
  EXPECT_EQ(nlohmann::json::parse(body2)["error"], "некорректный запрос");

  auto [st3, body3] = call("GET", "/api/telemetry");
  EXPECT_EQ(st3, 200);
  EXPECT_EQ(nlohmann::json::parse(body3)["enabled"], false);
  EXPECT_FALSE(d_->tel->Enabled());
}

TEST_F(Api, NetworkCheckOncePerNetworkAndDayWhileOffline) {
  // No test step connects this engine, so it stays offline, which is the state the check runs in.
  // The hook below counts runs and stamps each report with the manual clock, from which the
  // report's age follows.
  engineThat([] { return base::Result<core::Profile>(base::Fail(base::Error::New("нет"))); });
  int runs = 0;
  d_->netcheckRun = [&](const base::Context&) {
    runs++;
    netcheck::Report r;
    r.At = clock_.Now();
    r.MITM = {"a.example", "b.example"};
    return r;
  };
  auto bg = base::Context::Background();
  // Asking for the network may start a detection in the background; waiting for it here gives the
  // next tick a settled network key.
  auto detect = [&] {
    (void)d_->tel->Network(bg);
    d_->tel->waitDetect();
  };
  detect();
  d_->netcheckTick(bg);
  EXPECT_EQ(runs, 1);
  clock_.Advance(std::chrono::hours(23));
  detect();
  d_->netcheckTick(bg);
  EXPECT_EQ(runs, 1) << "a report younger than a day stands";
  // 23 hours and 1 more make the report exactly 24 hours old, and that is already enough for a
  // second run.
  clock_.Advance(std::chrono::hours(1));
  d_->netcheckTick(bg);
  EXPECT_EQ(runs, 2);

  // The check's own look at the network, begun on the old one, ends
  // first: still running, it would stand for the detection below.
  d_->tel->waitDetect();
  {
    std::lock_guard lk(netMu_);
    net_ = {.Kind = "wifi", .ASN = 8359, .Country = "RU"};
  }
  // The last report is only 16 minutes old, so the third run can come only from the change of
  // network, not from age.
  clock_.Advance(std::chrono::minutes(16));
  detect();
  d_->netcheckTick(bg);
  EXPECT_EQ(runs, 3);
  // Reports are stored by network key, one for each: three runs leave two entries, because the
  // second ethernet run took the place of the first.
  auto all = netcheck::LoadAll(netcheckPath());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count("ethernet/12389/RU"), 1u);
  EXPECT_EQ(all["wifi/8359/RU"].Network, "wifi");
  EXPECT_EQ(all["wifi/8359/RU"].ClientVersion, "0.4.49");

  d_->tel->SetEnabled(false);
  // 25 hours make the last report old enough for a new run, so telemetry being off is the only
  // thing left that can hold the check back.
  clock_.Advance(std::chrono::hours(25));
  d_->netcheckTick(bg);
  EXPECT_EQ(runs, 3) << "no check with telemetry off";
}

TEST_F(Api, NetworkCheckWatcherFirstTicksAfterTwoMinutes) {
  engineThat([] { return base::Result<core::Profile>(base::Fail(base::Error::New("нет"))); });
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0, ticks = 0;
  // Both hooks are called from the watcher's side while the test waits, so the counters are
  // guarded by mu and the end of a tick is signalled through cv.
  d_->netcheckRun = [&](const base::Context&) {
    std::lock_guard lk(mu);
    runs++;
    netcheck::Report r;
    r.At = clock_.Now();
    return r;
  };
  d_->netcheckTicked = [&] {
    std::lock_guard lk(mu);
    ticks++;
    cv.notify_all();
  };
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  d_->watchNetcheck(root);
  clock_.Advance(std::chrono::seconds(119));
  // 119 s and 1 s make the two minutes of the first tick. The clock then stands still, so exactly
  // one tick is awaited.
  clock_.Advance(std::chrono::seconds(1));
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ticks == 1; });
  EXPECT_EQ(runs, 1);
  // The lock is let go before the cancel, so a hook that needs mu is not held up while the watcher
  // winds down.
  lk.unlock();
  cancel();
}

TEST_F(Api, AddressCheckEventsOnlyForTheCurrentNetwork) {
  (void)d_->tel->Network(base::Context::Background());
  d_->tel->waitDetect();
  // The event list belongs to the whole process and may hold events of other tests, so the count
  // is compared with the one before and not with zero.
  size_t before = netreport::Default.Events().size();
  d_->reportAddr("wifi/1/XX", "203.0.113.5", 443, "addr_silent");
  EXPECT_EQ(netreport::Default.Events().size(), before) << "a report for a network left behind";
  d_->reportAddr(d_->netKey(), "203.0.113.5", 443, "scout_quiet");
  auto events = netreport::Default.Events();
  ASSERT_EQ(events.size(), before + 1);
  const netreport::Event& e = events.back();
  EXPECT_EQ(e.Node, "203.0.113.5");
  EXPECT_EQ(e.Port, 443);
  EXPECT_EQ(e.Via, "direct");
  EXPECT_EQ(e.Class, "scout_quiet");
  EXPECT_EQ(e.App, "0.4.49");
}

TEST(ApiRules, StateCAStoresAreReadAtMostEveryTenMinutes) {
  // The cached stores are shared by the process; without this an earlier test's answer could stand
  // in for the first read.
  forgetStateCAStores();
  base::ManualClock clock;
  int reads = 0;
  auto read = [&] {
    reads++;
    return std::vector<std::string>{"LocalMachine\\Root"};
  };
  EXPECT_EQ(stateCAStores(clock, read).size(), 1u);
  clock.Advance(std::chrono::minutes(9));
  stateCAStores(clock, read);
  EXPECT_EQ(reads, 1);
  // 9 and 1 make 10 minutes since the first read, which is enough to read again. The call at 9
  // minutes did not renew the time, or this one would still get the old answer.
  clock.Advance(std::chrono::minutes(1));
  stateCAStores(clock, read);
  EXPECT_EQ(reads, 2);
}

TEST(ApiRules, ExitAddressRedactionAndStuckOnline) {
  EXPECT_EQ(redactExitIP("1.2.3.4"), "<адрес>");
  EXPECT_EQ(redactExitIP("1.2.3.4 NL"), "<адрес> NL");
  EXPECT_EQ(redactExitIP("1.2.3.4 (Южная Корея)"), "<адрес> (Южная Корея)");
  EXPECT_EQ(redactExitIP("2001:db8::7 (Соединённые Штаты Америки)"),
            "<адрес> (Соединённые Штаты Америки)");

  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  engine::Snapshot snap;
  snap.State = engine::Racing;
  // The limit is strict: 12 s in the same state is not stuck yet, 12.001 s is. Time in a state
  // counts while racing but not while offline, whereas a silent site counts even when offline.
  snap.Changed = now - std::chrono::seconds(12);
  EXPECT_FALSE(stuckOnline({}, now, snap));
  snap.Changed = now - std::chrono::milliseconds(12001);
  EXPECT_TRUE(stuckOnline({}, now, snap));
  snap.State = engine::Offline;
  EXPECT_FALSE(stuckOnline({}, now, snap));
  EXPECT_TRUE(stuckOnline(std::chrono::milliseconds(12001), now, snap));
  EXPECT_FALSE(stuckOnline(std::chrono::seconds(12), now, snap));
}

// A firewall read that the test holds and lets go of; it answers what the
// firewall was when it began.
class HeldRead {
 public:
  // The answer is taken before the wait, so a Set during a held read doesn't change it. Counting
  // and notifying come first too, which lets WaitReads see a read that has begun but not ended;
  // the wait frees mu_ for the other methods.
  bool operator()() {
    std::unique_lock lk(mu_);
    bool v = firewall_;
    reads_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    return v;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Let() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void Set(bool firewall) {
    std::lock_guard lk(mu_);
    firewall_ = firewall;
  }
  // Counts every read since the object was made, finished or not: with one read done, WaitReads(2)
  // returns once the second has begun.
  void WaitReads(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, firewall_ = false;
  int reads_ = 0;
};

TEST(KillSwitchCacheTest, OneSlowReadHoldsUpNoOtherStatus) {
  base::ManualClock clock;
  HeldRead fw;
  KillSwitchCache cache(clock, [&] { return fw(); });
  fw.Set(true);
  EXPECT_TRUE(cache.Get("online|"));
  clock.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(cache.Get("online|"));
  EXPECT_EQ(fw.Reads(), 1);

  // Stale by time: one caller reads again while every other gets the last answer.
  clock.Advance(std::chrono::seconds(2));
  // 9 and 2 make 11 s, past the cache's 10 s. The read is held and the firewall changed before the
  // reader starts, so it will get false while the stored answer is still true; that tells the two
  // kinds of caller apart.
  fw.Hold();
  fw.Set(false);
  std::thread reader([&] { EXPECT_FALSE(cache.Get("online|")); });
  fw.WaitReads(2);
  auto others = std::async(std::launch::async, [&] {
    bool all = true;
    // Get stands first in the expression so that it is called in all 100 rounds, even after one
    // has given false.
    for (int i = 0; i < 100; i++) all = cache.Get("online|") && all;
    return all;
  });
  // Only a failure waits this long.
  bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The read is released before the result is checked, so a failure also lets both threads finish
  // instead of hanging the test.
  fw.Let();
  reader.join();
  EXPECT_TRUE(answered) << "status calls waited for another caller's firewall read";
  EXPECT_TRUE(others.get());
  EXPECT_FALSE(cache.Get("online|"));
  EXPECT_EQ(fw.Reads(), 2);
}

TEST(KillSwitchCacheTest, AChangeOrAForgetWaitsForAReadBegunAfterIt) {
  base::ManualClock clock;
  HeldRead fw;
  KillSwitchCache cache(clock, [&] { return fw(); });
  EXPECT_FALSE(cache.Get("offline|stopped"));

  // The state changes while a read of the old one is under way: the new
  // state's caller is answered by a read of its own.
  clock.Advance(std::chrono::seconds(11));
  fw.Hold();
  std::thread old([&] { EXPECT_FALSE(cache.Get("offline|stopped")); });
  fw.WaitReads(2);
  // This caller may arrive while read 2 is held or just after it; in both cases that read belongs
  // to the old state and a third is needed. The firewall turns on after read 2 took its answer, so
  // only a read of its own can give true.
  auto changed = std::async(std::launch::async, [&] { return cache.Get("online|"); });
  fw.Set(true);
  fw.Let();
  old.join();
  EXPECT_TRUE(changed.get());
  EXPECT_EQ(fw.Reads(), 3);

  // A kill switch turned off while a read is under way: that read's answer
  // is not kept.
  clock.Advance(std::chrono::seconds(11));
  fw.Hold();
  std::thread before([&] { EXPECT_TRUE(cache.Get("online|")); });
  fw.WaitReads(4);
  // Read 4 began before the Forget, so its true goes to its own caller and is not stored. The next
  // Get starts read 5 and sees false, and the one after it is served from that answer without a
  // sixth read.
  cache.Forget();
  fw.Set(false);
  fw.Let();
  before.join();
  EXPECT_FALSE(cache.Get("online|"));
  EXPECT_EQ(fw.Reads(), 5);
  EXPECT_FALSE(cache.Get("online|"));
  EXPECT_EQ(fw.Reads(), 5);
}

}  // namespace
}  // namespace jux::juxd
