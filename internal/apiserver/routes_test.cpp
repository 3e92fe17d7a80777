/*
 * Runs the routes over a real loopback server and checks both the reply bytes and what reached the
 * backend. A test creates a fake backend with backend<T>(), sets its fields, calls serve() and
 * then sends requests; serve() needs the backend to exist. The fakes record arguments under a
 * mutex on the server's tasks, and gates let the test thread wait for a point inside a call.
 * TearDown releases a held call before it closes the server.
 */
#include <atomic>
#include <optional>

#include "internal/apiserver/server.h"
#include "internal/apiserver/server_fixture_test.h"

namespace jux::apiserver {
namespace {

// The required backend alone. Each call records what it was given; a test
// may make Connect or Profiles wait.
class Stand : public Backend {
 public:
  base::Result<std::string> Connect(const base::Context& ctx, const ConnectRequest& req) override {
    {
      // The lock ends before the wait below, so a test can read the recorded context while Connect
      // is held.
      std::lock_guard lk(mu);
      connectCtx = ctx;
      connectReq = req;
    }
    // Opened after the recording, so a test woken by it finds connectCtx set.
    connectEntered.Open();
    if (holdConnect) release.Wait();
    connectReturned.Open();
    if (connectErr) return base::Fail(connectErr);
    return std::string("🇩🇪 Frankfurt");
  }
  base::Status Disconnect(const base::Context& ctx) override {
    std::lock_guard lk(mu);
    disconnectCtx = ctx;
    if (disconnectErr) return base::Fail(disconnectErr);
    return base::Ok();
  }
  base::Result<std::vector<core::Profile>> Profiles(const base::Context& ctx,
                                                    bool refresh) override {
    {
      std::lock_guard lk(mu);
      profilesCtx = ctx;
      refreshes.push_back({refresh, IsUserRefresh(ctx)});
    }
    if (holdProfiles) {
      profilesEntered.Open();
      // Returns when the client leaves or the 30 s limit runs out; Err() tells the two apart.
      ctx.WaitDone();
      profilesReturned.Open();
      return base::Fail(ctx.Err());
    }
    if (profilesErr) return base::Fail(profilesErr);
    return profiles;
  }
  apiserver::Status Status() override { return status; }

  std::mutex mu;  // guards the recorded calls
  base::Context connectCtx, disconnectCtx, profilesCtx;
  std::optional<ConnectRequest> connectReq;
  std::vector<std::pair<bool, bool>> refreshes;  // flag, context mark

  // Read without mu: tests set these and the results below before serve() or between calls that
  // have returned.
  bool holdConnect = false, holdProfiles = false;
  Gate connectEntered, connectReturned, release, profilesEntered, profilesReturned;
  base::Error connectErr, disconnectErr, profilesErr;
  std::vector<core::Profile> profiles;
  apiserver::Status status;
};

// And one that offers every optional interface too.
class FullStand : public Stand, public Switcher, public ConnLister, public OwnLister,
                  public HistoryLister {
 public:
  base::Result<std::string> Switch(const base::Context& ctx, const std::string& name) override {
    std::lock_guard lk(mu);
    switchCtx = ctx;
    switchedTo = name;
    if (connectErr) return base::Fail(connectErr);
    // An empty name answers "auto", while switchedTo keeps the empty string the route passed.
    return name.empty() ? std::string("auto") : name;
  }
  std::vector<Conn> Connections() override { return conns; }
  std::vector<OwnServer> OwnServers() override { return own; }
  void ClearHistory() override { cleared++; }
  std::vector<Visit> History() override { return visits; }

  base::Context switchCtx;
  std::optional<std::string> switchedTo;
  std::vector<Conn> conns;
  std::vector<OwnServer> own;
  std::vector<Visit> visits;
  // Atomic because ClearHistory counts without taking mu.
  std::atomic<int> cleared{0};
};

// The service's catch-all: 401 with an empty body.
void fallback401(netio::ResponseWriter& w, const netio::ServerRequest&) { w.WriteHeader(401); }

class RoutesTest : public ServerFixture {
 protected:
  // The fixture holds the backend: a request may still be in it after the
  // test body, until TearDown has released and closed the server.
  template <class T>
  T& backend() {
    auto b = std::make_unique<T>();
    T& ref = *b;
    backend_ = std::move(b);
    return ref;
  }
  void serve() {
    Register(mux_, tokenFunc(), *backend_);
    // Its empty body tells an unregistered path from Guard's 401, which carries {}.
    mux_.HandleFallback(fallback401);
    start();
  }
  void TearDown() override {
    // A test that stopped early may have left Connect waiting on release, and its request could
    // not finish.
    if (backend_) backend_->release.Open();
    ServerFixture::TearDown();
  }
  // Destroyed before the base class's server_, so TearDown must have closed the server by then.
  std::unique_ptr<Stand> backend_;
};

TEST_F(RoutesTest, ConnectOutlivesItsClientAndProfilesDoNot) {
  Stand& b = backend<Stand>();
  b.holdConnect = true;
  b.holdProfiles = true;
  serve();

  {
    auto rc = netio::nettest::RawClient::Dial(addr_);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(request("POST", "/api/connect", R"({"name":"x"})")));
    b.connectEntered.Wait();
  }  // the client hangs up
  // Waits until the server has noticed the hang-up; without it the Done() check could pass too
  // early.
  gone_.Wait();
  {
    std::lock_guard lk(b.mu);
    EXPECT_FALSE(b.connectCtx.Done());
    auto left = b.connectCtx.Remaining();
    ASSERT_TRUE(left);
    // Between 170 and 180 s left: the 180 s limit applies, with 10 s allowed for a slow run.
    EXPECT_GT(*left, std::chrono::seconds(170));
    EXPECT_LE(*left, kConnectLimit);
  }
  EXPECT_FALSE(b.connectReturned.IsOpen());
  b.release.Open();
  b.connectReturned.Wait();

  {
    auto rc = netio::nettest::RawClient::Dial(addr_);
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->Send(request("GET", "/api/profiles")));
    b.profilesEntered.Wait();
  }
  // gone_ is open already from the first client, so the backend's own gate shows that this call
  // ended.
  b.profilesReturned.Wait();
  std::lock_guard lk(b.mu);
  // Canceled, not timed out: the hang-up ended the fetch, not the 30 s limit.
  EXPECT_TRUE(base::Is(b.profilesCtx.Err(), base::ErrCanceled));
}

TEST_F(RoutesTest, ProfilesRefreshOnlyWhenTheUserAsksWithOne) {
  Stand& b = backend<Stand>();
  core::Profile p;
  p.Name = "🇳🇱 Amsterdam";
  p.Protocol = "vless";
  p.Transport = "xhttp";
  p.Address = "nl.example.net";
  p.Port = 443;
  p.Own = true;
  b.profiles = {p};
  serve();

  // Of a repeated key the first value counts: refresh=1&refresh=0 is a refresh.
  for (const char* target : {"/api/profiles?refresh=1", "/api/profiles?refresh=true",
                             "/api/profiles", "/api/profiles?refresh=1&refresh=0"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body,
              R"({"profiles":[{"name":"🇳🇱 Amsterdam","protocol":"vless","transport":"xhttp",)"
              R"("address":"nl.example.net","port":443,"masked":false,"own":true}]})"
              "\n");
  }
  std::lock_guard lk(b.mu);
  // In request order. Both halves of a pair must agree: the flag argument and the mark on the
  // context.
  EXPECT_EQ(b.refreshes, (std::vector<std::pair<bool, bool>>{
                             {true, true}, {false, false}, {false, false}, {true, true}}));
  auto left = b.profilesCtx.Remaining();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, kProfilesLimit);
}

TEST_F(RoutesTest, FailuresMapToStatusAndReason) {
  FullStand& b = backend<FullStand>();
  serve();
  // The Error with code 409 sits under two plain wraps, so it is found by walking the chain, while
  // the message joins the texts of all layers.
  auto twice = base::Errorf("подключение не удалось")
                   .Wrap(MakeError(409, "system_conflict",
                                   base::Errorf("в системе другой VPN")));
  twice = base::Errorf("движок").Wrap(twice);
  b.connectErr = twice;
  for (const char* path : {"/api/connect", "/api/switch"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body,
              R"({"error":"движок: подключение не удалось: в системе другой VPN",)"
              R"("reason":"system_conflict"})"
              "\n");
  }
  b.connectErr = base::Errorf("boom");
  auto plain = call("POST", "/api/connect");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"error":"boom","reason":""})" "\n");
  // An Error without a code keeps the route's own status.
  b.connectErr = MakeError(0, "tunnel_failed", base::Errorf("нет"));
  auto nocode = call("POST", "/api/connect");
  EXPECT_EQ(nocode.status, 500);
  EXPECT_EQ(nocode.body, R"({"error":"нет","reason":"tunnel_failed"})" "\n");

  b.disconnectErr = MakeError(409, "x", base::Errorf("занят"));
  auto d = call("POST", "/api/disconnect");
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, R"({"error":"занят"})" "\n");
  b.profilesErr = base::Errorf("api: сервис временно недоступен");
  auto p = call("GET", "/api/profiles");
  EXPECT_EQ(p.status, 502);
  EXPECT_EQ(p.body, R"({"error":"api: сервис временно недоступен"})" "\n");
}

TEST_F(RoutesTest, ConnectAndSwitchTakeNoBodyAsEmptyAndRefuseABrokenOne) {
  FullStand& b = backend<FullStand>();
  serve();
  // A body and the request Connect must receive. The rows cover white space taken as no body, a
  // key matched despite its case, text after the first JSON value ignored, and a null killSwitch,
  // which stays nullopt and so differs from false.
  struct Case {
    std::string body;
    ConnectRequest want;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {R"({"name":"de","auto":true})", {"de", true, std::nullopt}},
      {R"({"Name":"de","killSwitch":true} trailing)", {"de", false, true}},
      {R"({"killSwitch":false})", {"", false, false}},
      {R"({"killSwitch":null})", {"", false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/connect", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"connected":true,"profile":"🇩🇪 Frankfurt"})" "\n");
    // Taken after call() has returned: Connect locks mu itself, so holding it across the request
    // would deadlock.
    std::lock_guard lk(b.mu);
    EXPECT_EQ(b.connectReq, c.want);
  }

  // Nothing of a body that does not decode is acted on.
  EXPECT_EQ(call("POST", "/api/connect", R"({"name":"de","auto":"yes"})").status, 400);
  for (const char* path : {"/api/connect", "/api/switch"}) {
    for (const char* broken : {"not json", R"({"name":"de")", R"({"name":5})"}) {
      SCOPED_TRACE(std::string(path) + " " + broken);
      {
        std::lock_guard lk(b.mu);
        // Clears what the earlier cases recorded; otherwise a leftover request would look like a
        // call.
        b.connectReq.reset();
        b.switchedTo = "untouched";
      }
      auto r = call("POST", path, broken);
      std::lock_guard lk(b.mu);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, R"({"error":"некорректный запрос","reason":""})" "\n");
      EXPECT_FALSE(b.connectReq);
      EXPECT_EQ(b.switchedTo, "untouched");
    }
  }

  auto s = call("POST", "/api/switch", R"({"name":"🇫🇮 Helsinki"})");
  EXPECT_EQ(s.body, R"({"connected":true,"profile":"🇫🇮 Helsinki"})" "\n");
  // A GET with no body passes too: the route does not check the method.
  auto empty = call("GET", "/api/switch");
  EXPECT_EQ(empty.body, R"({"connected":true,"profile":"auto"})" "\n");
  {
    std::lock_guard lk(b.mu);
    EXPECT_EQ(b.switchedTo, "");
    auto left = b.switchCtx.Remaining();
    ASSERT_TRUE(left);
    // More than 30 s left shows that switch runs under the connect limit, not the disconnect one.
    EXPECT_GT(*left, kDisconnectLimit);
  }

  auto d = call("GET", "/api/disconnect");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"connected":false})" "\n");
  std::lock_guard lk(b.mu);
  auto left = b.disconnectCtx.Remaining();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, kDisconnectLimit);
}

TEST_F(RoutesTest, AChunkedBodyPastTheCapIsRefusedAndNeverConnects) {
  Stand& b = backend<Stand>();
  serve();
  auto rc = netio::nettest::RawClient::Dial(addr_);
  ASSERT_TRUE(rc);
  // Chunked, so there is no declared length to refuse by; the cap must trip while the body is
  // read.
  std::string head = "POST /api/connect HTTP/1.1\r\nHost: localhost:8777\r\nX-Jux-Token: " +
                     std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A complete request first, then 12 MiB of padding: the body as a whole
  // did not arrive, so nothing of it counts.
  std::string first = R"({"name":"de","auto":true})";
  std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Sends on its own thread, since the reply may come before the whole body is out and a blocked
  // Send would keep the test from reading it.
  std::thread sender([&] {
    (void)rc->Send(head + fmt::format("{:x}\r\n{}\r\n", first.size(), first));
    // 12 * 16 = 192 chunks of 64 KiB make 12 MiB, past the 8 MiB cap.
    for (int i = 0; i < 12 * 16; i++) {
      // The server may close in mid-send, so a failure just ends the sender.
      if (!rc->Send(chunk)) return;
    }
    (void)rc->Send("0\r\n\r\n");
  });
  auto out = rc->ReadResponse();
  // Closed before the join so that a Send still blocked fails and the thread ends. The join comes
  // before the ASSERT, since leaving the scope with a joinable thread would terminate the program.
  rc->conn().Close();
  sender.join();
  ASSERT_TRUE(out) << out.error().Message();
  auto r = parseReply(*out);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"слишком большой запрос"})" "\n");
  std::lock_guard lk(b.mu);
  EXPECT_FALSE(b.connectReq);
}

TEST_F(RoutesTest, OptionalRoutesExistOnlyWithTheirInterfaces) {
  // Stand implements Backend alone, so the five paths reach the fallback for either method.
  backend<Stand>();
  serve();
  for (const char* path :
       {"/api/switch", "/api/connections", "/api/own", "/api/history", "/api/history/clear"}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = call(method, path);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body, "") << path;
    }
  }
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
}

TEST_F(RoutesTest, ListsAreNeverNullAndClearNeedsAPost) {
  FullStand& b = backend<FullStand>();
  serve();
  // The fake returns empty vectors here, which must encode as [] and not null.
  auto profiles = call("GET", "/api/profiles");
  EXPECT_EQ(profiles.body, R"({"profiles":[]})" "\n");
  EXPECT_EQ(call("GET", "/api/connections").body, R"({"connections":[]})" "\n");
  EXPECT_EQ(call("GET", "/api/own").body, R"({"servers":[]})" "\n");
  EXPECT_EQ(call("GET", "/api/history").body, R"({"visits":[]})" "\n");

  auto get = call("GET", "/api/history/clear");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{}\n");
  EXPECT_EQ(b.cleared, 0);
  auto post = call("POST", "/api/history/clear");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, R"({"ok":true})" "\n");
  EXPECT_EQ(b.cleared, 1);

  b.own = {OwnServer{.NodeID = 7,
                     .Name = "мой",
                     .State = "ready",
                     .Socks = OwnSocks5{.Host = "1.2.3.4", .Port = 1080, .User = "u",
                                        .Password = "p"}}};
  // Keys inside a server come in record order, not sorted like those of an Obj.
  EXPECT_EQ(call("GET", "/api/own").body,
            R"({"servers":[{"nodeId":7,"name":"мой","state":"ready",)"
            R"("socks":{"host":"1.2.3.4","port":1080,"user":"u","password":"p"}}]})"
            "\n");
}

TEST_F(RoutesTest, StatusOfAZeroBackend) {
  backend<Stand>();
  serve();
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"connected":false,"killSwitch":false,"killSwitchWanted":false,"loggedIn":false,)"
            R"("version":"","telemetry":false,"state":""})"
            "\n");
  EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos);
}

}  // namespace
}  // namespace jux::apiserver
