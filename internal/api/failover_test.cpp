// The failover layer over two loopback sites A (primary) and B, with the
// process's domain store pointed at a registry signed by a test key.
#include "internal/api/failover.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/api/internal.h"
#include "internal/domains/domains.h"
#include "internal/domains/testing.h"

namespace jux::api {
namespace {

using domains::testing::Gate;
using domains::testing::Key;
using domains::testing::Site;
using domains::testing::TempDir;

// Each test gets a fresh domain store, clock and gate; the sites, the key and the directory live
// as long as the fixture object. The store is the process-wide one, which is why both ends of a
// test reset it.
class ApiFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    domains::Options o;
    o.dir = dir.path();
    o.key = key.Public();
    // Only A is built in, which makes it the primary; B becomes known through the registry below.
    o.builtin = {a.URL()};
    o.mirrors = std::vector<std::string>{};
    o.txt = std::vector<domains::txtFunc>{};
    o.clock = &clock;
    domains::Default().Reset(o);
    reg = key.Registry(8, {a.URL(), b.URL()});
    a.Serve(reg);
    b.Serve(reg);
    ASSERT_TRUE(domains::Default().adopt(reg));
    // All traffic passes the gate, so a test can cut off one host without stopping its server. The
    // failover layer sits above it, and its store fetches meet the same gate.
    gate = std::make_shared<Gate>(domains::testing::TrustingTransport({&a, &b, &other}));
    client = domains::testing::ClientOver(std::make_shared<failoverTransport>(gate));
  }
  void TearDown() override {
    // Background fetches and probes use the sites and the directory, so they must end before these
    // are destroyed.
    domains::Default().Wait();
    domains::Options o;
    // Without a directory the store no longer depends on the temporary one.
    o.noDir = true;
    // Empty in place: GCC 12 with the sanitizers sees a moved-in empty
    // vector as maybe uninitialized.
    o.txt.emplace();
    o.mirrors.emplace();
    domains::Default().Reset(o);
  }
  base::Result<netio::Response> send(const std::string& method, const std::string& url,
                                     std::string body = {},
                                     base::Context ctx = base::Context::Background()) {
    auto req = netio::Request::New(ctx, method, url, std::move(body));
    if (!req) return base::Fail(req.error());
    return client->Do(std::move(*req));
  }
  std::string status(base::Result<netio::Response> r) {
    if (!r) return "error";
    auto body = r->ReadBody();
    return std::to_string(r->status) + " " + siteOf(r->url);
  }
  std::string current() { return domains::Current(); }

 public:
  Key key;
  TempDir dir;
  base::ManualClock clock;
  Site a, b, other;
  std::string reg;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<netio::Client> client;
};

TEST_F(ApiFailover, TransportFailureOrGatewayDownMovesToTheNextSite) {
  struct Case {
    std::string name;
    std::function<void(ApiFailover&)> breakA;
  };
  std::vector<Case> cases = {
      {"transport", [](ApiFailover& t) { t.gate->Down(t.a.Host()); }},
      {"502", [](ApiFailover& t) { t.a.SetStatus("/v1/x", 502); }},
      {"524", [](ApiFailover& t) { t.a.SetStatus("/v1/x", 524); }},
  };
  for (const auto& c : cases) {
    // Each case starts again from A: the store is reset and the saved files are removed, or the
    // site chosen in the previous case would carry over.
    TearDown();
    std::filesystem::remove_all(dir.path());
    SetUp();
    // The sites outlive SetUp, so their counters are compared with a starting value.
    int fetches = b.Hits(std::string(domains::kWellKnown));
    c.breakA(*this);
    EXPECT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL()) << c.name;
    EXPECT_EQ(b.Hits(std::string(domains::kWellKnown)), fetches + 1) << c.name;  // fetched first
    TearDown();
    // The gate is rebuilt by SetUp, but a status set on A stays until it is put back.
    a.SetStatus("/v1/x", 200);
  }
}

TEST_F(ApiFailover, AfterAFailoverRequestsGoToTheNewSite) {
  gate->Down(a.Host());
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL());
  EXPECT_EQ(current(), b.URL());
  // The choice is also written to disk.
  EXPECT_EQ(dir.Read("site-current"), b.URL() + "\n");
  EXPECT_EQ(status(send("POST", a.URL() + "/v1/x", "{}")), "200 " + b.URL());
  EXPECT_EQ(b.Requests().back(), "POST /v1/x");
  domains::Default().Wait();
  // A was cut off at the gate, and the later POST went straight to B.
  EXPECT_EQ(a.Hits("/v1/x"), 0);
}

TEST_F(ApiFailover, OtherStatusesAndCancelledRequestsStay) {
  a.SetStatus("/v1/busy", 503);
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/busy")), "503 " + a.URL());
  a.SetStatus("/v1/bad", 500);
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/bad")), "500 " + a.URL());

  gate->Down(a.Host());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before sending, so the failure must not be taken for a dead site: B gets no ping and
  // A stays current.
  cancel();
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/x", {}, ctx)), "error");
  EXPECT_EQ(b.Hits("/api/public/ping"), 0);
  EXPECT_EQ(current(), a.URL());
}

TEST_F(ApiFailover, HostsOutsideTheRegistryPassUntouched) {
  other.Serve(reg);
  // A registry notice from a host outside the registry must be ignored.
  other.SetHeader("x-jux-domains", "v=99");
  EXPECT_EQ(status(send("GET", other.URL() + "/x")), "200 " + other.URL());
  gate->Down(other.Host());
  EXPECT_EQ(status(send("GET", other.URL() + "/x")), "error");
  domains::Default().Wait();
  EXPECT_EQ(a.Hits(std::string(domains::kWellKnown)), 0);  // no notice, refresh or failover
  EXPECT_EQ(b.Hits(std::string(domains::kWellKnown)), 0);
  EXPECT_FALSE(autoBase(other.URL()));
  EXPECT_TRUE(autoBase(""));
  // Trailing slashes do not matter; the scheme does, as the next check shows.
  EXPECT_TRUE(autoBase(b.URL() + "//"));
  EXPECT_FALSE(autoBase("http://" + a.Host()));
}

TEST_F(ApiFailover, ASecondFailureDuringAFailoverFailsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, fetching = false;
  // Holds the first request inside its failover by blocking B's registry fetch until the test lets
  // go.
  b.OnRequest([&](const std::string& path) {
    if (path != domains::kWellKnown) return;
    std::unique_lock lk(mu);
    fetching = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  gate->Down(a.Host());
  std::string first;
  std::thread t([&] { first = status(send("GET", a.URL() + "/v1/x")); });
  {
    std::unique_lock lk(mu);
    // Waits until the failover is really under way; otherwise the second request could start one
    // of its own.
    cv.wait(lk, [&] { return fetching; });
  }
  // Must return while the first is still held. If it waited for the running failover, the test
  // would hang here, as release is set only afterwards.
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/y")), "error");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(first, "200 " + b.URL());
}

TEST_F(ApiFailover, ProbeBackAndTheLifetimeReturnToThePrimary) {
  gate->Down(a.Host());
  ASSERT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL());
  gate->Down(a.Host(), false);

  // Success on B starts a probe of A, at most every 10 min.
  a.SetStatus(std::string(domains::kPingPath), 404);  // any answer counts
  // Lets a probe started by the first request finish, so the count below covers only the next one.
  domains::Default().Wait();
  int pings = a.Hits(std::string(domains::kPingPath));
  // Reaches the ten-minute spacing, so the next success on B may probe again.
  clock.Advance(base::minutes(10));
  ASSERT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL());
  domains::Default().Wait();
  EXPECT_EQ(a.Hits(std::string(domains::kPingPath)), pings + 1);
  EXPECT_EQ(current(), a.URL());
  // A bare newline stands for the primary.
  EXPECT_EQ(dir.Read("site-current"), "\n");
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + a.URL());

  // 24 h after B was chosen, A is used again without a probe.
  clock.Advance(base::minutes(3));
  gate->Down(a.Host());
  ASSERT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL());
  gate->Down(a.Host(), false);
  domains::Default().Wait();
  // One second past the 24 hours, with no request in between that could have started a probe.
  clock.Advance(base::hours(24) + base::seconds(1));
  EXPECT_EQ(current(), a.URL());
}

TEST_F(ApiFailover, MirrorsRefuseOfPostsIsResentToThePrimary) {
  gate->Down(a.Host());
  ASSERT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + b.URL());
  // A is reachable again but B is still current, so the POST goes to B first and gets the 405.
  gate->Down(a.Host(), false);
  b.SetStatus("/v1/post", 405);
  a.SetStatus("/v1/post", 201);
  auto r = send("POST", a.URL() + "/v1/post", "payload");
  EXPECT_EQ(status(std::move(r)), "201 " + a.URL());
  auto reqs = a.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), "POST /v1/post");
  // A GET that gets 405 is returned as it is.
  b.SetStatus("/v1/get", 405);
  // The resend is for methods other than GET.
  EXPECT_EQ(status(send("GET", b.URL() + "/v1/get")), "405 " + b.URL());
}

TEST_F(ApiFailover, TheAnnouncedRegistryIsFetchedOnce) {
  std::string v9 = key.Registry(9, {a.URL(), b.URL()});
  a.Serve(v9);
  a.SetHeader("x-jux-domains", "x=1; v=9");
  // Notice and daily refresh now fall on the same answer.
  clock.Advance(base::hours(25));  // the daily refresh is due as well
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + a.URL());
  domains::Default().Wait();
  EXPECT_EQ(domains::Version(), 9);
  EXPECT_EQ(dir.Read("jux-domains.json"), v9);
  int hits = a.Hits(std::string(domains::kWellKnown));
  a.SetHeader("x-jux-domains", "v=10");
  // No time has passed since the last fetch, so a newer version number alone must not start
  // another.
  EXPECT_EQ(status(send("GET", a.URL() + "/v1/x")), "200 " + a.URL());
  domains::Default().Wait();
  EXPECT_EQ(a.Hits(std::string(domains::kWellKnown)), hits);
}

}  // namespace
}  // namespace jux::api
