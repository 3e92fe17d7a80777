/*
 * Checks the reporter against a scripted site and a clock that the tests move by hand: how
 * outcomes are named and profiles ranked, and how events, networks and hints are queued, cached,
 * sent and forgotten. The two free functions are tested on plain values; the rest goes through a
 * fixture whose Reporter gets its clock, network detection, route interface and sign-in state from
 * the test. Detection and the sending task run on other threads, so a test waits for them with
 * waitDetect, waitRequests, Wait or Close before it checks what they did.
 */
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/api/testing/endpoints.h"
#include "internal/path/history.h"
#include "lib/base/chan.h"
#include "lib/base/timefmt.h"
#include "lib/netio/conn.h"

namespace jux::telemetry {
namespace {

using base::seconds;

core::Profile profile(std::string name, std::string transport) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = std::move(transport);
  return p;
}

std::vector<std::string> names(const std::vector<core::Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

// The cases fix the boundaries and the precedence. 3 s exactly is still "ok" and 3.001 s is
// "throttled"; a 499 counts as an answer while a 503 is "blocked" however fast it came. A wrapped
// time-out error wins over the text, so "connection reset" around netio::ErrTimeout is "timeout".
// Text is matched without regard to case.
TEST(OutcomeTest, Table) {
  struct Case {
    const char* what;
    probe::Result r;
    const char* want;
  } cases[] = {
      {"499 at exactly 3 s", {.TTFB = seconds(3), .Status = 499}, "ok"},
      {"204 at 3.001 s", {.TTFB = base::milliseconds(3001), .Status = 204}, "throttled"},
      {"503 fast", {.TTFB = base::milliseconds(10), .Status = 503}, "blocked"},
      {"no status, no error", {}, "handshake_failed"},
      {"deadline", {.Err = base::Error::New("dial").Wrap(base::ErrDeadlineExceeded)}, "timeout"},
      {"network time-out whatever its text",
       {.Err = base::Error::New("connection reset").Wrap(netio::ErrTimeout)},
       "timeout"},
      {"reset", {.Err = base::Error::New("read tcp: connection RESET by peer")}, "blocked"},
      {"refused", {.Err = base::Error::New("connect: connection refused")}, "blocked"},
      {"no route", {.Err = base::Error::New("connect: no route to host")}, "blocked"},
      {"timeout in the text", {.Err = base::Error::New("socks: Timeout")}, "timeout"},
      {"other", {.Err = base::Error::New("tls: bad certificate")}, "handshake_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.r), c.want) << c.what;
}

// Six profiles with distinct names make the stable sort visible: xhttp1 and xhttp2 share a rank
// and must keep their input order, though one spells its transport in capitals.
TEST(OrderTest, RanksByHints) {
  std::vector<core::Profile> ps = {profile("tcp", "tcp"),     profile("grpc", "grpc"),
                                   profile("xhttp1", "xhttp"), profile("ws", "ws"),
                                   profile("xhttp2", "XHTTP"), profile("none", "")};
  // Absent hints and empty hints must both leave the order untouched.
  EXPECT_EQ(names(Order(ps, std::nullopt)), names(ps));
  EXPECT_EQ(names(Order(ps, api::Hints{})), names(ps));

  api::Hints h;
  h.Order = {"XHTTP", "ws", "tcp", "ws"};  // ws keeps its later place
  h.Avoid = {"Tcp", "grpc"};               // ordered and avoided: avoided
  // The profile with no transport is not named by the hints, so it falls between the ordered ones
  // and the avoided ones. tcp and grpc share the last rank and keep their input order, whatever
  // their places in Avoid.
  EXPECT_EQ(names(Order(ps, h)),
            (std::vector<std::string>{"xhttp1", "xhttp2", "ws", "none", "tcp", "grpc"}));
}

class ReporterTest : public api::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    make(true);
  }
  // The reporter goes first because its threads call back into the fixture. Left to the
  // destructor, mu_, detected_ and routeDev_ would be destroyed before reporter_, which is
  // declared above them, while a detection could still be using them.
  void TearDown() override {
    reporter_.reset();
    EndpointTest::TearDown();
  }

  // Ends the previous reporter before building the next, so that two never share the fixture's
  // callbacks.
  void make(bool enabled) {
    reporter_.reset();
    Options o;
    o.clock = &clock_;
    // Runs on the reporter's detection thread, hence the atomic counter and the lock around the
    // result. The counter lets a test tell a cached network from a fresh detection.
    o.detect = [this](const base::Context&) {
      detects_++;
      std::lock_guard l(mu_);
      return detected_;
    };
    o.routeDev = [this] {
      std::lock_guard l(mu_);
      return routeDev_;
    };
    reporter_ = std::make_unique<Reporter>(
        [this]() -> std::optional<Site> {
          // Read anew at each call, so a test can sign out in mid-course by clearing the flag.
          if (!signedIn_) return std::nullopt;
          return Site{client_, "tok", "hw1"};
        },
        "1.4.0", "windows", enabled, o);
  }

  // Sets what the next detection finds and which interface the default route uses. Giving a device
  // other than the cached network's makes that network stale at once, whatever its age.
  void detects(netinfo::Info info, std::string dev) {
    std::lock_guard l(mu_);
    detected_ = std::move(info);
    routeDev_ = std::move(dev);
  }
  // A useful detection cached.
  void network() {
    // Network only starts the detection and returns, so waitDetect must come before the cache is
    // read. A failed ASSERT here leaves this helper only, not the test that called it.
    detects({"wifi", "wlan0", 12389, "RU"}, "wlan0");
    reporter_->Network(ctx_);
    reporter_->waitDetect();
    ASSERT_EQ(reporter_->CachedNetwork().Kind, "wifi");
  }
  // Folds the cached network into one string for comparison: "wifi/12389/RU" for a full one,
  // "ethernet/0/" when number and country are missing, and "unknown" when nothing useful is
  // cached.
  std::string key() {
    netinfo::Info n = reporter_->CachedNetwork();
    return path::Key(n.Kind, n.ASN, n.Country);
  }

  // A single event keeps the host as given; several get a number from 0, so record("e", 700)
  // queues e0 to e699 and a test can tell which ones were dropped or sent.
  void record(const std::string& host, int n = 1) {
    for (int i = 0; i < n; i++) {
      Event e;
      e.Host = n == 1 ? host : host + std::to_string(i);
      e.Protocol = "vless";
      e.Transport = "xhttp";
      e.Outcome = "ok";
      reporter_->Record(ctx_, e);
    }
  }
  // The events of the i-th request.
  nlohmann::json events(size_t i) {
    // An index past the end fails the expectation and yields an empty array, so the vector is
    // never read out of range.
    auto all = seen();
    EXPECT_LT(i, all.size());
    if (i >= all.size()) return nlohmann::json::array();
    return nlohmann::json::parse(all[i].body)["events"];
  }
  // Polls in real time, because the requests come from the reporter's own thread and moving the
  // test clock does not wait for them.
  void waitRequests(size_t n) {
    while (requests() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  base::Context ctx_;
  std::unique_ptr<Reporter> reporter_;
  std::atomic<int> detects_{0};
  std::atomic<bool> signedIn_{true};
  std::mutex mu_;  // guards detected_ and routeDev_
  netinfo::Info detected_;
  std::string routeDev_;
};

// The same reply serves batches of any size: Flush succeeds on a batch of one or two events
// although the site says it accepted 60.
const std::map<std::string, api::Scripted> kAccepted = {
    {"POST /api/public/app/telemetry", {200, R"({"accepted":60})"}}};

// network() comes first so that both events carry the cached network. The clock stands still
// during the test, so the expected text can use clock_.Now() for both times.
TEST_F(ReporterTest, RecordStampsAndDescribesTheNetwork) {
  network();
  script(kAccepted);
  record("a");
  core::Profile own = profile("mine", "tcp");
  // The user's own profile must leave no trace: three outcomes are recorded, two are pending.
  own.Own = true;
  reporter_->RecordProbe(ctx_, own, {.Status = 204});
  // 1999900 microseconds must go out as 1999 ms: the fraction is cut off, not rounded up.
  reporter_->RecordProbe(ctx_, profile("NL-1", "grpc"),
                         {.TTFB = base::microseconds(1999900), .Status = 204});
  EXPECT_EQ(reporter_->Pending(), 2u);
  ASSERT_TRUE(reporter_->Flush(ctx_));
  ASSERT_EQ(requests(), 1u);
  expectSent(seen()[0], {"POST", "/api/public/app/telemetry", {}, std::string(
      R"({"events":[{"at":")" + base::FormatRFC3339Nano(clock_.Now()) +
      R"(","host":"a","protocol":"vless","transport":"xhttp","masked":false,"outcome":"ok",)"
      R"("network":"wifi","asn":12389,"country":"RU","clientVersion":"1.4.0","platform":"windows"},)"
      R"({"at":")" + base::FormatRFC3339Nano(clock_.Now()) +
      R"(","host":"NL-1","protocol":"vless","transport":"grpc","masked":false,"outcome":"ok",)"
      R"("rttMs":1999,"network":"wifi","asn":12389,"country":"RU","clientVersion":"1.4.0",)"
      R"("platform":"windows"}]})")});
}

TEST_F(ReporterTest, TenBatchesAMinute) {
  script(kAccepted);
  // 700 events against a queue of 300 leave e400 to e699, which fill five batches of 60.
  record("e", 700);
  EXPECT_EQ(reporter_->Pending(), 300u);  // the oldest went beyond 300

  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(events(0)[0]["host"], "e400");
  EXPECT_EQ(events(4).size(), 60u);

  // Another 300 events use up the other five batches, and the window now stands at its ten. It is
  // counted across Flush calls, not per call.
  record("f", 300);
  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 10u);
  EXPECT_EQ(reporter_->Pending(), 0u);
  record("g", 100);
  // The window is spent: nothing goes and nothing fails until it rolls.
  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 10u);
  EXPECT_EQ(reporter_->Pending(), 100u);
  // One second short of the 60 s window still sends nothing; the next second opens a new one, and
  // the 100 waiting events go as batches of 60 and 40, requests 11 and 12.
  clock_.Advance(kWindow - seconds(1));
  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 10u);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 12u);
  EXPECT_EQ(events(11).size(), 40u);
  EXPECT_EQ(reporter_->Pending(), 0u);
}

TEST_F(ReporterTest, RateLimitedBatchGoesBackAndTheOldestGo) {
  record("e", 300);
  std::atomic<int> calls{0};
  // Recording from inside the handler works only because the reporter does not hold its lock
  // during a request; otherwise record would wait for the very Flush that waits for this reply.
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    if (calls++ == 0) {
      // 40 more arrive while the first batch is on its way.
      record("n", 40);
      api::reply(w, 429, R"({"error":"rate_limited"})");
      return;
    }
    api::reply(w, 200, R"({"accepted":60})");
  });
  auto st = reporter_->Flush(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), api::ErrRateLimited)) << st.error().Message();
  // The first batch leaves 240 queued, the 40 new ones make 280, and the 60 put back make 340. The
  // oldest 40 are cut from the front, so e40 now leads.
  EXPECT_EQ(reporter_->Pending(), 300u);

  ASSERT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 6u);
  // Request 0 was the refused one, so requests 1 to 5 carry the 300 events in order, from e40 to
  // the last one recorded during the refusal.
  EXPECT_EQ(events(1)[0]["host"], "e40");
  EXPECT_EQ(events(5)[59]["host"], "n39");
}

TEST_F(ReporterTest, RefusedBatchIsDropped) {
  record("e", 100);
  script({{"POST /api/public/app/telemetry", {400, R"({"error":"bad_request"})"}}});
  // The error stops the flush after one request: the 60 events of that batch are gone, and the
  // other 40 stay queued without having been tried.
  EXPECT_FALSE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(reporter_->Pending(), 40u);

  // Not signed in: no error, the queue waits.
  signedIn_ = false;
  EXPECT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(reporter_->Pending(), 40u);
}

TEST_F(ReporterTest, HintsLiveAtLeastFiveMinutes) {
  script({{"GET /api/public/app/hints",
           {200, R"({"order":["xhttp"],"avoid":["grpc"],"ttlSec":60,"basedOn":7})"}}});
  // No network yet: nothing to ask for, but a detection starts.
  detects({"wifi", "wlan0", 12389, "RU"}, "wlan0");
  EXPECT_FALSE(reporter_->Hints(ctx_));
  EXPECT_EQ(requests(), 0u);
  reporter_->waitDetect();
  ASSERT_EQ(key(), "wifi/12389/RU");

  auto h = reporter_->Hints(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Order, std::vector<std::string>{"xhttp"});
  ASSERT_EQ(requests(), 1u);
  expectSent(seen()[0], {"GET", "/api/public/app/hints?asn=12389&country=RU&network=wifi", {},
                         std::nullopt});
  // The site asked for 60 s, but the floor of 300 s applies: at 299 s the cached hints still
  // serve, at 300 s they are fetched again.
  clock_.Advance(kHintsAtLeast - seconds(1));
  EXPECT_TRUE(reporter_->Hints(ctx_));
  EXPECT_EQ(requests(), 1u);
  clock_.Advance(seconds(1));
  script({{"GET /api/public/app/hints",
           {200, R"({"order":["ws"],"avoid":[],"ttlSec":3600,"basedOn":7})"}}});
  EXPECT_EQ(reporter_->Hints(ctx_)->Order, std::vector<std::string>{"ws"});
  EXPECT_EQ(requests(), 2u);
  // Now the site's own 3600 s is above the floor and counts. The network has passed its 15 minutes
  // by then, so Hints also starts a detection, which the test waits for below.
  clock_.Advance(base::seconds(3599));
  EXPECT_EQ(reporter_->CachedHints()->TTLSec, 3600);
  EXPECT_TRUE(reporter_->Hints(ctx_));
  EXPECT_EQ(requests(), 2u);
  reporter_->waitDetect();

  // A failed fetch caches nothing: the next call asks again.
  clock_.Advance(base::seconds(1));
  script({});
  // The hints are now 3600 s old, so they are fetched again. Both calls must reach the site, which
  // brings the requests from 2 to 4.
  EXPECT_FALSE(reporter_->Hints(ctx_));
  reporter_->waitDetect();
  EXPECT_FALSE(reporter_->Hints(ctx_));
  EXPECT_EQ(requests(), 4u);
}

TEST_F(ReporterTest, SwitchingOffForgetsEverything) {
  network();
  script({{"GET /api/public/app/hints",
           {200, R"({"order":["xhttp"],"avoid":[],"ttlSec":60,"basedOn":7})"}}});
  ASSERT_TRUE(reporter_->Hints(ctx_));
  record("e", 5);
  reporter_->SetEnabled(false);
  EXPECT_FALSE(reporter_->Enabled());
  EXPECT_EQ(reporter_->Pending(), 0u);
  EXPECT_FALSE(reporter_->CachedHints());
  EXPECT_EQ(key(), "unknown");

  // Taken after switching off, so that any later rise comes from a call made while the reporter
  // was off.
  int before = detects_;
  record("e", 5);
  EXPECT_EQ(reporter_->Pending(), 0u);
  EXPECT_FALSE(reporter_->Hints(ctx_));
  EXPECT_EQ(reporter_->Network(ctx_).Kind, "");
  EXPECT_TRUE(reporter_->Flush(ctx_));
  EXPECT_EQ(detects_, before);
  EXPECT_EQ(requests(), 1u);

  // On again: empty caches, a new detection.
  reporter_->SetEnabled(true);
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, before + 1);
  EXPECT_EQ(key(), "wifi/12389/RU");
}

TEST_F(ReporterTest, ClosedGateNeverDetects) {
  detects({"wifi", "wlan0", 12389, "RU"}, "wlan0");
  std::atomic<int> asked{0};
  reporter_->SetDetectGate([&] {
    asked++;
    return false;
  });
  for (int i = 0; i < 3; i++) {
    reporter_->Network(ctx_);
    record("e");
    clock_.Advance(base::minutes(20));
  }
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 0);
  // Network and Record each ask the gate in every round, so three rounds give at least six
  // questions. The 20 minutes between rounds rule out freshness as the reason for not detecting.
  EXPECT_GE(asked, 6);
  EXPECT_EQ(key(), "unknown");
}

TEST_F(ReporterTest, UselessDetectionIsRetriedTwoMinutesLater) {
  detects({"unknown", "", 0, ""}, "");
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 1);
  EXPECT_EQ(key(), "unknown");

  // A result without a known network is kept for two minutes instead of fifteen: at 119 s nothing
  // starts, at 120 s the second detection runs.
  clock_.Advance(kDetectRetry - seconds(1));
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 1);
  clock_.Advance(seconds(1));
  detects({"ethernet", "eth0", 0, ""}, "eth0");
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 2);
  EXPECT_EQ(key(), "ethernet/0/");

  // Fresh for 15 minutes, unless the default route moves to another interface.
  clock_.Advance(kNetworkFresh - seconds(1));
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 2);
  // The network is 899 s old and still fresh, so only the move from eth0 to wlan0 can cause the
  // third detection.
  detects({"wifi", "wlan0", 12389, "RU"}, "wlan0");
  reporter_->Network(ctx_);
  reporter_->waitDetect();
  EXPECT_EQ(detects_, 3);
  EXPECT_EQ(key(), "wifi/12389/RU");
}

TEST_F(ReporterTest, RunSendsEveryTwoMinutesAndOnceAtTheEnd) {
  network();
  script(kAccepted);
  record("a");
  // With no timer pending beforehand, the first one to appear must be the ticker of Run. Moving
  // the clock before it is armed would lose the tick.
  ASSERT_EQ(clock_.Pending(), 0u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  reporter_->Run(ctx);
  while (clock_.Pending() == 0) std::this_thread::yield();  // the ticker is armed
  clock_.Advance(kRunEvery);
  waitRequests(1);
  EXPECT_EQ(events(0)[0]["host"], "a");

  // The end may cut the tick's send short; the last flush then sends its
  // batch again, in front.
  record("b");
  cancel();
  waitRequests(2);
  // Looks at the last event instead of the first, since "a" may stand in front of "b" when its
  // first send was cut short.
  EXPECT_EQ(events(1).back()["host"], "b");
  reporter_->Close();
  EXPECT_EQ(requests(), 2u);
}

TEST_F(ReporterTest, WaitReturnsOnceTheLastFlushIsSent) {
  script(kAccepted);
  record("a");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  reporter_->Run(ctx);
  // The context ends right after the start, so the single request is the last flush and not a
  // tick. The second Wait below must return although the task has already ended.
  cancel();
  reporter_->Wait();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(reporter_->Pending(), 0u);
  reporter_->Wait();
  reporter_->Close();
}

// The service's shut-down gives the last flush what is left of its budget;
// a site that does not answer by then does not hold the process.
TEST_F(ReporterTest, WaitWithALimitCancelsTheLastFlushAtTheLimit) {
  // The handler may still be in Recv when the test ends: it shares the channel.
  auto release = std::make_shared<base::Chan<int>>(1);
  handle([release](netio::ResponseWriter& w, const netio::ServerRequest&) {
    (void)release->Recv();
    w.WriteHeader(200);
  });
  record("a");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  reporter_->Run(ctx);
  cancel();
  // The last flush must be held up in the handler before the waiter starts, or Wait could return
  // without needing its limit.
  waitRequests(1);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    reporter_->Wait(seconds(3));
    returned = true;
  });
  clock_.AwaitTimer(seconds(3));  // the wait's limit
  clock_.Advance(seconds(2));
  EXPECT_FALSE(returned);
  // Only 3 s have passed in all, well under the 10 s the last flush allows itself, so it is the
  // limit given to Wait that ends it.
  clock_.Advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(returned);
  // Frees the handler, which would otherwise stay blocked in Recv.
  release->TrySend(1);
  reporter_->Close();
}

TEST_F(ReporterTest, CloseEndsRunWithoutTheLastFlush) {
  script(kAccepted);
  record("a");
  // ctx_ is never cancelled here, so Close is what ends the task. The event stays in the queue,
  // and Pending still answers after Close.
  reporter_->Run(ctx_);
  reporter_->Close();
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(reporter_->Pending(), 1u);
}

}  // namespace
}  // namespace jux::telemetry
