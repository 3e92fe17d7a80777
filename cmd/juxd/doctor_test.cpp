// The doctor's checks on the emulated host with a stand-in engine, the
// diagnosis of failed attempts, the doctor's routes, the hints and the
// repair after sleep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/doctor.h"
#include "cmd/juxd/hints.h"
#include "cmd/juxd/session.h"
#include "internal/guard/journal.h"
#include "internal/netrepair/emulated_host_test.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/socket.h"

namespace jux::juxd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a profile and opens nothing, so an engine built on it counts as connected without any
// traffic of its own. Profile() hands out a copy, and Close() succeeds at once.
class StandIn final : public engine::Session {
 public:
  explicit StandIn(core::Profile p) : p_(std::move(p)) {}
  base::Error Close() override { return {}; }
  core::Profile Profile() override { return p_; }

 private:
  core::Profile p_;
};

// A loopback port with nothing listening on it.
std::string deadAddress() {
  // Port 0 lets the system pick a free port. The listener is closed before the address is handed
  // out, so a dial there is refused at once instead of waiting for a timeout.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  // Copied while the listener is still open, since the port is known only through it.
  std::string a = (*l)->Addr().address;
  (void)(*l)->Close();
  return a;
}

// A loopback HTTP server that answers every request with status and body.
struct Page {
  Page(int status, std::string body) {
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0", {});
    EXPECT_TRUE(s);
    server = std::move(*s);
    // status and body are captured by value because the handler runs after the constructor's
    // parameters are gone.
    server->Start([status, body](netio::ResponseWriter& w, const netio::ServerRequest&) {
      w.WriteHeader(status);
      (void)w.Write(body);
    });
  }
  ~Page() { server->Close(); }
  // The path is appended as it stands, so it has to begin with a slash; an empty one gives the
  // bare base address that the state file takes.
  std::string url(std::string_view path) { return "http://" + server->Addr().address + std::string(path); }

  std::unique_ptr<netio::Server> server;
};

// Builds a daemon on the emulated host, with its settings, hooks, clock and log in the test's
// hands. SetUp leaves everything but the network itself in a state where the offline checks pass;
// a test then adds adapters, a connected engine or a session and breaks the one thing it is about.
class Doctor : public netrepair::EmulatedHost {
 protected:
  // The directory and its two environment variables come first, so that whatever the journal and
  // the daemon read from the environment when they are created already points into this test's own
  // directory. The site page comes before the state file, because the file holds the page's port.
  void SetUp() override {
    EmulatedHost::SetUp();
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/juxd-doctor-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("JUX_STATE_DIR", (dir_ + "/state").c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ + "/win").c_str(), 1);
    fs::create_directories(dir_ + "/state");
    opts_.clock = &clock_;
    // Looks in env_ at each call, so a test can still change a setting after the daemon is built,
    // as connectedBehindExitPage does. A name that is not set gives nullopt, which is distinct
    // from an empty value.
    opts_.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Nothing below may leave the machine.
    env_["JUX_CHECK_HOST1"] = deadAddress();
    env_["JUX_CHECK_HOST2"] = deadAddress();
    env_["JUX_CHECK_TCP_URL"] = "http://" + deadAddress() + "/";
    env_["JUX_EXITIP_URL"] = "http://" + deadAddress() + "/cdn-cgi/trace";
    // Shared with the daemon, so changes that a test enters in this journal are the ones the
    // "leftovers" check counts.
    journal_ = std::shared_ptr<guard::Journal>(*guard::Open(""));
    d_ = std::make_unique<Daemon>(opts_, "jux0", 1420, journal_);
    hooks_ = std::make_shared<DoctorHooks>();
    // Answers without a DNS query; the address comes back in the detail of the "dns" finding.
    hooks_->lookup = [](const base::Context&, const std::string&) -> base::Result<resolve::Addrs> {
      return resolve::Addrs{base::IPAddr::V4(203, 0, 113, 10)};
    };
    hooks_->spoof = [](const base::Context&) { return resolve::Spoof{false, "ответы честные"}; };
    // An observation that holds the host and nothing else passes as an ordinary certificate in the
    // "site_certs" finding.
    hooks_->observe = [](const base::Context&, std::string_view h) {
      return trust::Observation{.host = std::string(h)};
    };
    hooks_->systemLookup = [](const base::Context&, const std::string&) -> base::Result<std::string> {
      return std::string("142.250.1.1");
    };
    // The daemon gets the same object and not a copy, so a hook that a test sets later, such as
    // openNode or resumeRepaired, takes effect as well.
    d_->doctorHooks = hooks_;
    // The lock is needed because the daemon can also log from its background work, such as the
    // repair after sleep, while the test reads log_.
    base::logging::SetWriter([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
    });
    // The site answers, so only what a test breaks fails.
    site_ = std::make_unique<Page>(200, "[]");
    writeState(R"({"base_url":")" + site_->url("") + R"("})");
  }
  void TearDown() override {
    // Comes first because the writer holds this fixture. Members are destroyed in reverse order,
    // so log_ and logMu_ go before d_, and a line logged while the daemon is destroyed must no
    // longer reach them.
    base::logging::SetWriter(nullptr);
    // The engine exists only in tests that called connectedTo.
    if (d_->eng) d_->eng->Stop();
    if (server_) server_->Close();
    site_.reset();
    fs::remove_all(dir_);
    EmulatedHost::TearDown();
  }

  // Replaces the whole file, so a key that the new text leaves out is gone: a test that writes
  // just last_profile also drops the base_url of SetUp. The temporary stream closes at the end of
  // the statement, so the text is on disk when the method returns.
  void writeState(const std::string& json) { std::ofstream(dir_ + "/state/state.json") << json; }

  // A machine on a home network: Ethernet with its router, which answers.
  void homeNetwork() {
    win::EmulatedIpHelperRoutes::Interface eth;
    eth.index = 7;
    eth.alias = "Ethernet";
    eth.description = "Intel(R) Ethernet Connection";
    eth.addresses = {"192.168.1.10/24"};
    eth.dnsServers = {"192.168.1.1"};
    ipHelper.AddInterface(eth);
    // The default route has to name index 7, the Ethernet adapter's, for the gateway to be tied to
    // that adapter. A fatal assertion in a helper like this one ends the helper and not the test
    // that called it.
    ASSERT_TRUE(ipHelper.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 0}));
    // Tests of a silent router turn this off again after calling homeNetwork.
    programs.SetPingReply("192.168.1.1", true);
  }
  // The tunnel adapter with its half default routes and DNS servers.
  void tunnelAdapter(std::vector<std::string> dns) {
    win::EmulatedIpHelperRoutes::Interface tun;
    tun.index = 9;
    tun.alias = "jux0";
    tun.description = "JUX Tunnel";
    tun.type = win::kIfTypeOther;
    tun.addresses = {"198.18.0.1/15"};
    tun.dnsServers = std::move(dns);
    ipHelper.AddInterface(tun);
    // The two /1 routes together cover all of IPv4 and are more specific than the home network's
    // /0 route. They win over it without removing it, so the default gateway can still be found
    // while the tunnel is up. tunnelRouted looks for this first half.
    ASSERT_TRUE(ipHelper.AddRoute({"0.0.0.0/1", "", 9, 0}));
    ASSERT_TRUE(ipHelper.AddRoute({"128.0.0.0/1", "", 9, 0}));
  }

  // A stand-in engine that connects to p (offline when p has no name).
  void connectedTo(const core::Profile& p) {
    engine::Deps deps;
    // The list holds p alone, which Choose then takes as its front; the engine therefore always
    // ends up on the profile the test passed.
    deps.Profiles = [p](const base::Context&, bool) -> base::Result<engine::Profiles> {
      return engine::Profiles{p};
    };
    deps.Choose = [](const base::Context&, const engine::Profiles& l,
                     const std::string&) -> base::Result<core::Profile> { return l.front(); };
    deps.Open = [](const base::Context&, const core::Profile& p,
                   bool) -> base::Result<std::shared_ptr<engine::Session>> {
      return std::make_shared<StandIn>(p);
    };
    deps.Verify = [](const base::Context&) { return base::Error(); };
    deps.Repairs = d_->repairs();
    // Has to follow the assignment of the daemon's repairs, which would overwrite it. With the
    // counter in place a test can tell whether the doctor's fix route ran a repair at all.
    deps.Repairs["flush_dns"] = [this](const base::Context&) {
      repairs_++;
      return base::Error();
    };
    deps.Clock = &clock_;
    d_->eng = engine::Engine::New(deps);
    // Connect returns an error that converts to true on failure, so false here means connected.
    ASSERT_FALSE(d_->eng->Connect(base::Context::Background(), "", false));
  }

  // Connected at home; JUX_EXITIP_URL names a page that answers body.
  std::unique_ptr<Page> connectedBehindExitPage(std::string body) {
    // The caller has to keep the returned page for as long as it runs checks: its destructor
    // closes the server, and the exit check would then find a dead port.
    homeNetwork();
    tunnelAdapter({"198.18.0.2"});
    auto page = std::make_unique<Page>(200, std::move(body));
    env_["JUX_EXITIP_URL"] = page->url("/ip");
    connectedTo({.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1});
    return page;
  }

  // The daemon's current session as the repairs and checks see it.
  std::shared_ptr<Session> session(bool killSwitch, std::vector<base::IPAddr> nodes,
                                   std::vector<std::string> dns) {
    // The fields are filled in before the session is published under the daemon's lock. The daemon
    // shares the returned object, so a test can still set its profile or path afterwards, as long
    // as no check is running.
    auto s = std::make_shared<Session>(*d_);
    s->killSwitch = killSwitch;
    s->nodeIPs = std::move(nodes);
    s->sysDNS = std::move(dns);
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = s;
    return s;
  }
  // The adapter's IPv4 DNS servers.
  std::vector<std::string> adapterDNS(const std::string& alias) {
    for (const auto& i : ipHelper.Interfaces()) {
      if (i.alias != alias) continue;
      std::vector<std::string> v4;
      // A colon marks an IPv6 server. An adapter with nothing but a site-local IPv6 server
      // therefore gives an empty list.
      for (const std::string& s : i.dnsServers) {
        if (s.find(':') == std::string::npos) v4.push_back(s);
      }
      return v4;
    }
    // A value that no server list can equal, so an expectation of "no servers" does not pass just
    // because the adapter is absent.
    return {"нет адаптера"};
  }
  // Our filters of that name.
  int filters(std::u16string_view name) {
    int n = 0;
    // Each comparison adds 0 or 1, so the result is the number of filters whose display name
    // matches exactly.
    for (const auto& [id, f] : fwp.State().filters) n += f.displayData.name == name;
    return n;
  }

  // Keeps the order of the report, so comparing the result with a list also fixes the order in
  // which the checks run.
  std::vector<std::string> ids(const doctor::Report& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Findings) out.push_back(f.ID);
    return out;
  }
  // The pointer leads into r, so it is good only until r is destroyed or assigned anew; after a
  // second diagnosis it has to be looked up again. nullptr means the report has no such finding,
  // which differs from a check that failed.
  const doctor::Finding* find(const doctor::Report& r, std::string_view id) {
    for (const auto& f : r.Findings) {
      if (f.ID == id) return &f;
    }
    return nullptr;
  }
  std::vector<std::string> logged(std::string_view part) {
    std::lock_guard lk(logMu_);
    // Matching lines are copied under the lock, so the caller can read them while the daemon goes
    // on logging.
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::string dir_;
  // Time stands still until a test advances it. Declared before d_, whose options point to it, so
  // it outlives the daemon.
  base::ManualClock clock_;
  Options opts_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<guard::Journal> journal_;
  std::unique_ptr<Daemon> d_;
  std::shared_ptr<DoctorHooks> hooks_;
  std::unique_ptr<Page> site_;
  std::unique_ptr<netio::Server> server_;
  // Counts runs of the replaced flush_dns repair; atomic because the fix route calls it from the
  // server's side and not from the test's own thread.
  std::atomic<int> repairs_{0};
  std::mutex logMu_;  // guards log_
  std::vector<std::string> log_;
};

// The two lists share the checks of the machine itself. Offline, the run asks DNS and the site
// directly; once connected, the node, the tunnel and the exit address take the place of those.
TEST_F(Doctor, OfflineRunsTheBareNetworkChecksAndConnectedTheTunnelOnes) {
  homeNetwork();
  doctor::Report off = d_->diagnose(base::Context::Background());
  EXPECT_EQ(ids(off), (std::vector<std::string>{"network", "gateway", "foreign_vpn", "leftovers",
                                                "dns", "dns_spoof", "state_ca", "site_certs",
                                                "site", "vpn_leftovers", "foreign_filters"}))
      << "no current profile: no node check";
  EXPECT_EQ(off.Summary, "Всё в порядке");
  EXPECT_EQ(find(off, "network")->Detail, "интерфейс Ethernet");
  EXPECT_EQ(find(off, "gateway")->Detail, "192.168.1.1");
  EXPECT_EQ(find(off, "dns")->Detail, "jux.example → 203.0.113.10");
  EXPECT_EQ(find(off, "site")->Detail, "код 200");
  EXPECT_EQ(find(off, "site_certs")->Detail,
            "jux.example, www.google.com, www.youtube.com — сертификаты сайтов обычные");
  EXPECT_EQ(find(off, "vpn_leftovers")->Detail, "чисто");
  EXPECT_EQ(find(off, "foreign_filters")->Detail, "нет");

  tunnelAdapter({"198.18.0.2"});
  // Port 1 on loopback is expected to have no listener, so the node check fails at once and its
  // detail still shows how the node's name and address are written.
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  connectedTo(p);
  doctor::Report on = d_->diagnose(base::Context::Background());
  EXPECT_EQ(ids(on), (std::vector<std::string>{"network", "gateway", "foreign_vpn", "leftovers",
                                               "state_ca", "node", "tunnel", "tunnel_dns",
                                               "tunnel_traffic", "ipv6_leak", "exit_ip",
                                               "vpn_leftovers", "foreign_filters"}))
      << "no session wants the kill switch: no kill-switch check";
  // The report carries the engine's epoch, which the fix route later compares to refuse a repair
  // based on an outdated report.
  EXPECT_EQ(on.Epoch, d_->eng->Snapshot().Epoch);
  EXPECT_TRUE(find(on, "tunnel")->OK);
  EXPECT_EQ(find(on, "tunnel")->Detail, "jux0, маршруты на месте");
  // This passes although the node and the traffic checks fail: a failed check further down the
  // list does not stop the run, unlike a failed network or gateway.
  EXPECT_EQ(find(on, "tunnel_dns")->Detail, "через jux0 → 142.250.1.1");
  EXPECT_FALSE(find(on, "tunnel_traffic")->OK) << "the check pages are dead ports";
  EXPECT_FALSE(find(on, "node")->OK);
  EXPECT_TRUE(find(on, "node")->Detail.starts_with("Германия 127.0.0.1:1: "))
      << find(on, "node")->Detail;
  EXPECT_EQ(find(on, "exit_ip")->Action, "");
  EXPECT_FALSE(find(on, "exit_ip")->OK);

  // A session opened with the kill switch adds its check.
  auto s = std::make_shared<juxd::Session>(*d_);
  // The session wants the kill switch but no filter was ever installed, so the check appears,
  // fails and offers the repair.
  s->killSwitch = true;
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = s;
  }
  on = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(on, "kill_switch"), nullptr);
  EXPECT_EQ(find(on, "kill_switch")->Detail, "защита снята");
  EXPECT_EQ(find(on, "kill_switch")->Action, "restore_killswitch");
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = nullptr;
  }
}

TEST_F(Doctor, TheNodeCheckTakesTheLastProfileAmongTheCachedOnes) {
  homeNetwork();
  core::Profile p{.Name = "Финляндия", .Protocol = "vless", .Address = "::1", .Port = 1};
  {
    std::lock_guard lk(d_->mu);
    d_->profiles = {p};
  }
  // Builds the list of checks without running any of them and reads the node check's Skip flag.
  // The list is built anew at each call, so it follows the latest state file. Without a node check
  // the result is false, which fails the two expectations of a skip.
  auto skipped = [&] {
    for (const auto& c : d_->checks()) {
      if (c.ID == "node") return c.Skip;
    }
    return false;
  };
  EXPECT_TRUE(skipped()) << "the state names no last profile";
  writeState(R"({"last_profile":"Швеция"})");
  EXPECT_TRUE(skipped()) << "not among the cached ones";
  // base_url is written again because writeState replaces the whole file.
  writeState(R"({"last_profile":"Финляндия","base_url":")" + site_->url("") + R"("})");
  EXPECT_FALSE(skipped());
  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(r, "node"), nullptr);
  // The profile's address is "::1" and its port 1, so the text has to read "[::1]:1"; without
  // brackets the port could not be told from the address.
  EXPECT_TRUE(find(r, "node")->Detail.starts_with("Финляндия [::1]:1: ")) << find(r, "node")->Detail;
  EXPECT_EQ(find(r, "node")->Action, "switch_node");
}

// A path that dials straight out, counting its dials and closes.
struct PathCounts {
  // Kept apart from the path that counts into it: a path opened for a check is destroyed when the
  // check is done, while the test still reads its counts.
  std::atomic<int> dials{0}, closes{0};
};
class CountingPath final : public transport::Transport {
 public:
  explicit CountingPath(std::shared_ptr<PathCounts> n) : n_(std::move(n)) {}
  base::Status Close() override {
    // Closing is only counted, so the test can prove both that the check closed its own path and
    // that it left the session's path alone.
    n_->closes++;
    return base::Ok();
  }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    // Counted before the dial, so an attempt that the dead port refuses counts too.
    n_->dials++;
    return netio::Dial(ctx, network, address);
  }
  // The same for the session's path in all three cases, so the kind that a path reports cannot be
  // what tells the cases apart.
  std::string Kind() const override { return "awg"; }

 private:
  std::shared_ptr<PathCounts> n_;
};

// A WireGuard node keeps one session per client key: while the session runs
// on the profile's keys, the node check asks the node through the session's
// own path, which it leaves open. A second device on those keys would take
// the node from the session. Other paths still get a path of their own.
TEST_F(Doctor, TheNodeCheckAsksAWireGuardNodeThroughTheSessionsOwnDevice) {
  homeNetwork();
  tunnelAdapter({"198.18.0.2"});
  // Makes a key of 32 equal bytes from the first letter of priv, which must not be empty. The
  // node's public key and endpoint stay the same, so "a" and "b" describe one node reached with
  // two different client keys.
  auto wireguard = [](std::string priv) {
    core::Profile p{
        .Name = "Финляндия", .Protocol = "wireguard", .Address = "127.0.0.1", .Port = 1};
    core::AWGConfig c;
    c.PrivateKey = base::Base64Encode(std::string(32, priv[0]));
    c.PublicKey = base::Base64Encode(std::string(32, 'n'));
    c.Endpoint = "127.0.0.1:1";
    p.AWG = std::make_shared<core::AWGConfig>(std::move(c));
    return p;
  };
  const core::Profile wg = wireguard("a");
  // session is the profile the daemon's current session runs on; the engine stays connected to wg
  // throughout, so wg is the node being checked in each case.
  struct Case {
    std::string what;
    core::Profile session;
    bool throughSession;
  };
  const std::vector<Case> cases = {
      {"the session's keys", wg, true},
      {"the node, another own key", wireguard("b"), false},
      {"another kind of path",
       {.Name = "Финляндия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1},
       false},
  };
  connectedTo(wg);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto own = std::make_shared<PathCounts>();
    // A new session with new counters for each case, so no count carries over from the one before.
    auto s = session(false, {}, {});
    s->profile = tc.session;
    s->tr = std::make_shared<CountingPath>(own);
    std::vector<std::shared_ptr<PathCounts>> opened;
    hooks_->openNode = [&opened](const core::Profile&) -> base::Result<transport::TransportPtr> {
      opened.push_back(std::make_shared<PathCounts>());
      return std::make_unique<CountingPath>(opened.back());
    };
    doctor::Report r = d_->diagnose(base::Context::Background());
    ASSERT_NE(find(r, "node"), nullptr);
    // Port 1 refuses the dial on either route, so the finding begins the same way; the counters
    // below show which route was taken.
    EXPECT_TRUE(find(r, "node")->Detail.starts_with("Финляндия 127.0.0.1:1: "))
        << find(r, "node")->Detail;
    if (tc.throughSession) {
      EXPECT_TRUE(opened.empty()) << "a second device on the session's keys";
      EXPECT_EQ(own->dials, 1);
    } else {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0]->dials, 1);
      // A path that the check opened for itself is also closed by it, exactly once.
      EXPECT_EQ(opened[0]->closes, 1);
      EXPECT_EQ(own->dials, 0);
    }
    EXPECT_EQ(own->closes, 0) << "the session's path stays open";
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = nullptr;
  }
}

// The emulated host starts without a default route because homeNetwork is not called. A failed
// network check ends the run, since the later checks would only repeat the same failure.
TEST_F(Doctor, WithoutADefaultRouteTheRunStopsAtTheNetwork) {
  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_FALSE(r.Findings[0].OK);
  EXPECT_EQ(r.Findings[0].Detail, "нет подключения к сети: Wi-Fi или провод не подключены");
  EXPECT_EQ(r.Problem, "Сеть");
  // The cause that the doctor finds replaces the reason the engine gave: "tunnel_failed" goes in
  // and "no_network" comes out. The detail is the finding's title, a colon and its own detail.
  auto [reason, detail] = d_->diagnoseFailure(base::Context::Background(), "tunnel_failed");
  EXPECT_EQ(reason, "no_network");
  EXPECT_EQ(detail, "Сеть: нет подключения к сети: Wi-Fi или провод не подключены");
  EXPECT_EQ(d_->netFingerprint(), "");
}

TEST_F(Doctor, ARouterThatDropsPingButIsInTheARPTablePasses) {
  homeNetwork();
  // Overrides the answering router of homeNetwork. Many routers drop echo requests, so silence
  // alone does not fail the check; an ARP entry with a real hardware address proves that the
  // router is on the link.
  programs.SetPingReply("192.168.1.1", false);
  programs.SetNeighbor("192.168.1.1", "00-1a-2b-3c-4d-5e");
  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(r, "gateway"), nullptr);
  EXPECT_TRUE(find(r, "gateway")->OK);
  EXPECT_EQ(find(r, "gateway")->Detail, "192.168.1.1 (на ping не отвечает, но на связи)");
  ASSERT_EQ(logged("проверка: роутер").size(), 1u);
  // The four spaces before "Packets" belong to ping's own last line and stay in the message, so
  // the expected text has to keep them.
  EXPECT_NE(logged("проверка: роутер")[0].find(
                "проверка: роутер 192.168.1.1 молчит на ping (    Packets: Sent = 1, Received = 0, "
                "Lost = 1 (100% loss),), но на связи (ARP)"),
            std::string::npos)
      << "the last line of ping's output";

  // Both programs ran from the system folder, each argument on its own.
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : programs.Runs()) {
    if (c.program == "C:\\Windows\\System32\\PING.EXE" ||
        c.program == "C:\\Windows\\System32\\ARP.EXE") {
      runs.push_back(c.args);
    }
  }
  // Ping runs first, and ARP follows when it gets no reply. The runs are compared before the
  // second diagnosis, which starts both programs again.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"-n", "1", "-w", "2000", "192.168.1.1"},
                                                         {"-a", "192.168.1.1"}}));

  // An unresolved entry means that the router did not answer ARP either, so now the gateway check
  // fails and the run ends there.
  programs.SetNeighbor("192.168.1.1", "incomplete");
  r = d_->diagnose(base::Context::Background());
  EXPECT_EQ(ids(r), std::vector<std::string>({"network", "gateway"})) << "the run stops";
  EXPECT_EQ(r.Summary, "Роутер: 192.168.1.1: не отвечает");
  // Adapter name, gateway and own address without its prefix length, joined by bars. It is built
  // from the configuration, so it stays the same while the router is silent.
  EXPECT_EQ(d_->netFingerprint(), "Ethernet|192.168.1.1|192.168.1.10");
}

TEST(NeighborKnown, OnlyARealHardwareAddressCounts) {
  // The heading that arp prints has dashes, a hex index and the words "Physical Address" but no
  // hardware address, so it must not count by itself, as the "incomplete" case shows.
  const std::string head =
      "\r\nInterface: 192.168.1.10 --- 0x7\r\n  Internet Address      Physical Address      Type\r\n";
  struct Case {
    std::string out;
    bool known;
  } cases[] = {
      {head + "  192.168.1.1           00-1a-2b-3c-4d-5e     dynamic\r\n", true},
      {head + "  192.168.1.1           00:1A:2B:3C:4D:5E     dynamic\r\n", true},
      {head + "  192.168.1.1           incomplete            invalid\r\n", false},
      {"No ARP Entries Found.\r\n", false},
      {head + "  192.168.1.1           00-00-00-00-00-00     invalid\r\n", false},
      {head + "  192.168.1.1           ff-ff-ff-ff-ff-ff     static\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(neighborKnown(c.out), c.known) << c.out;
  // The blank lines at the end are dropped before the last line is taken, and so are the two
  // spaces after it.
  EXPECT_EQ(lastLine("\r\nfirst\r\nlast line  \r\n\r\n"), "last line");
}

TEST_F(Doctor, TheDiagnosisTakesTheFirstFailureWithAReason) {
  homeNetwork();
  // The site fails: its reason counts only for an engine that itself saw
  // no subscription.
  writeState(R"({"base_url":"http://)" + deadAddress() + R"("})");
  // The site is the only thing that fails, and it does not explain an unreachable node. Both
  // results are empty, which means the doctor has no better reason than the engine's own.
  auto [r1, d1] = d_->diagnoseFailure(base::Context::Background(), "node_unreachable");
  EXPECT_EQ(r1, "");
  EXPECT_EQ(d1, "");
  auto [r2, d2] = d_->diagnoseFailure(base::Context::Background(), "no_subscription");
  EXPECT_EQ(r2, "no_subscription");
  EXPECT_TRUE(d2.starts_with("Связь с JUX: ")) << d2;

  // A node that does not open stands for the engine's failed tunnel.
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  {
    std::lock_guard lk(d_->mu);
    d_->profiles = {p};
  }
  writeState(R"({"last_profile":"Германия"})");
  auto [r3, d3] = d_->diagnoseFailure(base::Context::Background(), "tunnel_failed");
  EXPECT_EQ(r3, "node_unreachable");
  EXPECT_TRUE(d3.starts_with("Сервер: Германия 127.0.0.1:1: ")) << d3;

  // Another program's tunnel comes first in the list.
  win::EmulatedIpHelperRoutes::Interface wg;
  wg.index = 12;
  wg.alias = "wg0";
  wg.description = "WireGuard Tunnel";
  wg.type = win::kIfTypeOther;
  ipHelper.AddInterface(wg);
  auto [r4, d4] = d_->diagnoseFailure(base::Context::Background(), "tunnel_failed");
  EXPECT_EQ(r4, "system_conflict");
  EXPECT_EQ(d4, "Другое приложение-туннель: wg0: перехватывает трафик (WireGuard или AmneziaWG)");
}

TEST_F(Doctor, LeftoversCountWhatTheJournalStillHolds) {
  homeNetwork();
  // The transaction is neither committed nor undone while the counts are read, so its entries stay
  // in the journal as they would after a run that was cut short.
  auto tx = journal_->Begin("connect");
  // The step itself does nothing; what counts is the undo record of kind "wfp_off" that the
  // journal keeps for it.
  ASSERT_TRUE(tx->Do("kill switch", [] { return base::Ok(); }, {.Kind = "wfp_off"}));
  writeState(R"({"wanted":true})");
  // Packs the finding into one string: the bare detail for a pass, a leading "!" for a failure and
  // "?" when the report has no such finding.
  auto detail = [&] {
    doctor::Report r = d_->diagnose(base::Context::Background());
    const doctor::Finding* f = find(r, "leftovers");
    return f ? (f->OK ? "" : "!") + f->Detail : std::string("?");
  };
  EXPECT_EQ(detail(), "нет") << "the kill switch held for a wanted tunnel";
  ASSERT_TRUE(tx->Do("DNS", [] { return base::Ok(); }, {.Kind = "dns_off"}));
  ASSERT_TRUE(tx->Do("route", [] { return base::Ok(); }, {.Kind = "route_del"}));
  writeState(R"({"wanted":false})");
  // With the tunnel no longer wanted the kill switch counts as well: wfp_off, dns_off and
  // route_del make 3.
  EXPECT_EQ(detail(), "!остались изменения сети: 3");
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = std::make_shared<juxd::Session>(*d_);
  }
  EXPECT_EQ(detail(), "нет") << "an open session's own changes";
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = nullptr;
  }
}

// Windows lists site-local fec0 addresses on adapters that were given no DNS server, so they do
// not count as one. An adapter that has nothing else is reported as having no DNS, and the finding
// offers to set the servers again.
TEST_F(Doctor, TunnelDNSOnlySiteLocalIsNoDNS) {
  homeNetwork();
  tunnelAdapter({"fec0:0:0:ffff::1"});
  EXPECT_EQ(tunnelDNSSet("jux0").Message(), "у адаптера jux0 нет DNS");
  EXPECT_EQ(tunnelDNSSet("jux9").Message(), "адаптера jux9 нет");
  EXPECT_TRUE(tunnelRouted("jux0"));
  // Ethernet has a default route, but it is the whole /0; only the tunnel's half route counts.
  EXPECT_FALSE(tunnelRouted("Ethernet"));
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  connectedTo(p);
  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(r, "tunnel_dns"), nullptr);
  EXPECT_FALSE(find(r, "tunnel_dns")->OK);
  EXPECT_EQ(find(r, "tunnel_dns")->Detail, "у адаптера jux0 нет DNS");
  EXPECT_EQ(find(r, "tunnel_dns")->Action, "reapply_dns");
}

TEST_F(Doctor, ExitAddressFromATraceOrAnAddressAlone) {
  // In the first trace both lines occur twice and the later pair wins, giving the address that
  // ends in .7 with NL. A trace without an "ip=" line fails even when it has a country, and an
  // address inside HTML is not an address alone.
  const struct {
    std::string body;
    std::string want;  // "!" and the failure's text for a failure
  } cases[] = {
      {"fl=1\nip=198.51.100.1\nloc=DE\nip=198.51.100.7\nloc=NL\nh=x\n", "198.51.100.7 NL"},
      {"fl=1\nloc=DE\n", "!не удалось узнать"},
      // What juxctl's checks read from JUX_EXITIP_URL.
      {"198.51.100.9\n", "198.51.100.9"},
      {" 2001:db8::5 ", "2001:db8::5"},
      {"<html>198.51.100.9</html>", "!не удалось узнать"},
      {"", "!не удалось узнать"},
  };
  for (const auto& c : cases) {
    Page page(200, c.body);
    auto r = exitAddress(base::Context::Background(), page.url("/ip"));
    // The "!" keeps a failure apart from an answer, so an error text can never pass for an
    // address.
    EXPECT_EQ(r ? *r : "!" + r.error().Message(), c.want) << c.body;
  }
  Page none(200, "");
  auto s = headStatus(base::Context::Background(), none.url("/x"));
  ASSERT_TRUE(s);
  Page teapot(418, "");
  // An error status still proves that the server was reached, which is what the check asks.
  EXPECT_EQ(*headStatus(base::Context::Background(), teapot.url("/x")), "код 418");
}

// The exit check asks the page that JUX_EXITIP_URL names, as juxctl's do.
TEST_F(Doctor, ExitCheckFollowsTheExitAddressSetting) {
  // Held in a variable so that the page keeps answering until the diagnosis is over.
  auto echo = connectedBehindExitPage("198.51.100.9\n");
  doctor::Report r = d_->diagnose(base::Context::Background());
  const doctor::Finding* f = find(r, "exit_ip");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->OK) << f->Detail;
  // A page that answers with an address alone names no country, so the detail is the address by
  // itself.
  EXPECT_EQ(f->Detail, "198.51.100.9");
}

TEST_F(Doctor, BugReportLinesHideThePublicAddress) {
  auto trace = connectedBehindExitPage("ip=198.51.100.7\nloc=NL\n");
  std::vector<std::string> lines = d_->bugReportDoctorLines(base::Context::Background());
  // The address is masked while the country stays, and the line keeps its title and result, so the
  // report still says whether the exit works.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Внешний адрес: ок — <адрес> NL"), lines.end())
      << base::Join(lines, "\n");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Сеть: ок — интерфейс Ethernet"), lines.end());
}

TEST_F(Doctor, TheRoutesAnswerTheReportAndRefuseAStaleEpoch) {
  homeNetwork();
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  connectedTo(p);
  d_->split = std::make_unique<split::Table>(dir_ + "/state/split.json", clock_);
  d_->tel = std::make_unique<telemetry::Reporter>([] { return std::nullopt; }, "0.4.49",
                                                  "windows", false, telemetry::Options{});
  // Has to come before the first request, because call() sends the token in the X-Jux-Token
  // header.
  ASSERT_TRUE(d_->prepareToken());
  apiserver::LogRing ring(500);
  auto mux = d_->routes(ring);
  auto s = netio::Server::Bind("tcp", "127.0.0.1:0", {});
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  server_->Start(mux->AsHandler());
  netio::Client client;
  // Parses each answer as JSON, refusals included, so an answer of another form throws and fails
  // the test.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto req = netio::Request::New(base::Context::Background(), method,
                                   "http://" + server_->Addr().address + path, body);
    req->header.Set("X-Jux-Token", d_->token());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp);
    return std::make_pair(resp->status, nlohmann::json::parse(*resp->ReadBody()));
  };
  uint64_t epoch = d_->eng->Snapshot().Epoch;
  auto [st, rep] = call("POST", "/api/doctor", "");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(rep["epoch"], epoch);
  EXPECT_EQ(rep["findings"][0]["id"], "network");

  // Sends the current epoch plus 5, which stands for a report from another connection. The route
  // answers 409 with the epoch that is in force, and the counter stays at 0 because the repair was
  // not started.
  auto [st2, stale] = call("POST", "/api/doctor/fix",
                           R"({"action":"flush_dns","epoch":)" + std::to_string(epoch + 5) + "}");
  EXPECT_EQ(st2, 409);
  EXPECT_EQ(stale["epoch"], epoch);
  EXPECT_EQ(repairs_, 0);
  d_->tel->Close();
}

TEST_F(Doctor, KillSwitchAndDNSRepairsActOnTheCurrentSession) {
  homeNetwork();
  tunnelAdapter({"fec0:0:0:ffff::1"});
  // Taken from the daemon directly, without an engine, so the repairs run here with no epoch check
  // before them.
  auto repairs = d_->repairs();
  const base::Context bg = base::Context::Background();
  // Without a current session there is nothing to restore to, so both repairs refuse, and the two
  // expectations below show that they changed neither the filters nor the adapter.
  for (const char* action : {"restore_killswitch", "reapply_dns"}) {
    base::Error err = repairs[action](bg);
    ASSERT_TRUE(err) << action;
    EXPECT_EQ(err.Message(), "туннель выключен") << action;
  }
  EXPECT_FALSE(guard::KillSwitchActive());
  EXPECT_TRUE(adapterDNS("jux0").empty());

  // The kill switch goes back with the session's node let through; once in
  // force it is left alone.
  session(true, {base::IPAddr::V4(203, 0, 113, 7)}, {});
  base::Error err = repairs["restore_killswitch"](bg);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(guard::KillSwitchActive());
  EXPECT_GT(filters(u"JUX: ноды"), 0);
  EXPECT_GT(filters(u"JUX: туннель"), 0);
  // The full filter state is compared and not just the count, so the second run is shown to have
  // neither added, removed nor rewritten a filter.
  auto before = fwp.State();
  EXPECT_FALSE(repairs["restore_killswitch"](bg));
  EXPECT_TRUE(fwp.State() == before);

  // A session without DNS servers of its own gets the public pair.
  err = repairs["reapply_dns"](bg);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(adapterDNS("jux0"), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // Replaces the current session. Its own server now takes the place of the public pair set just
  // before, so the repair overwrites and does not append.
  session(true, {}, {"198.18.0.2"});
  EXPECT_FALSE(repairs["reapply_dns"](bg));
  EXPECT_EQ(adapterDNS("jux0"), std::vector<std::string>{"198.18.0.2"});

  // Without the adapter the repair says so.
  ipHelper.RemoveInterface(9);
  EXPECT_TRUE(repairs["reapply_dns"](bg));
}

TEST_F(Doctor, TheFixRouteRestoresTheKillSwitchAndTheTunnelsDNS) {
  homeNetwork();
  tunnelAdapter({"fec0:0:0:ffff::1"});
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  connectedTo(p);
  session(true, {base::IPAddr::V4(203, 0, 113, 7)}, {"198.18.0.2"});
  d_->split = std::make_unique<split::Table>(dir_ + "/state/split.json", clock_);
  d_->tel = std::make_unique<telemetry::Reporter>([] { return std::nullopt; }, "0.4.49",
                                                  "windows", false, telemetry::Options{});
  ASSERT_TRUE(d_->prepareToken());
  apiserver::LogRing ring(500);
  auto mux = d_->routes(ring);
  auto s = netio::Server::Bind("tcp", "127.0.0.1:0", {});
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  server_->Start(mux->AsHandler());
  netio::Client client;
  // Reads the epoch anew for each request, so the request is not refused as stale. A repair's
  // failure would show in the "error" field of the answer, which the callers look at.
  auto fix = [&](const std::string& action) {
    auto req = netio::Request::New(
        base::Context::Background(), "POST", "http://" + server_->Addr().address + "/api/doctor/fix",
        R"({"action":")" + action + R"(","epoch":)" + std::to_string(d_->eng->Snapshot().Epoch) +
            "}");
    req->header.Set("X-Jux-Token", d_->token());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    return nlohmann::json::parse(*resp->ReadBody());
  };
  // Searches the report that the fix route returns with its answer. An unknown id gives a null
  // value, on which ["ok"] is again null, so the comparison with true fails without a crash.
  auto finding = [](const nlohmann::json& rep, std::string_view id) {
    for (const auto& f : rep["report"]["findings"]) {
      if (f["id"] == id) return f;
    }
    return nlohmann::json();
  };

  ASSERT_FALSE(guard::KillSwitchActive());
  nlohmann::json ks = fix("restore_killswitch");
  EXPECT_FALSE(ks.contains("error")) << ks.dump();
  EXPECT_EQ(finding(ks, "kill_switch")["ok"], true) << ks.dump();
  EXPECT_EQ(finding(ks, "kill_switch")["detail"], "правила на месте");
  EXPECT_TRUE(guard::KillSwitchActive());

  nlohmann::json dns = fix("reapply_dns");
  EXPECT_FALSE(dns.contains("error")) << dns.dump();
  EXPECT_EQ(finding(dns, "tunnel_dns")["ok"], true) << dns.dump();
  EXPECT_EQ(adapterDNS("jux0"), std::vector<std::string>{"198.18.0.2"});

  // Both in place: the route runs no repair again.
  EXPECT_EQ(fix("restore_killswitch")["skipped"], true);
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur.reset();
  }
  d_->tel->Close();
}

// ---- hints ----

TEST_F(Doctor, HintsKeepTheFailureAndAddDrWebsAdvice) {
  base::Error orig = base::Error::New("соединение сброшено");
  core::Profile p{.Name = "Германия", .Protocol = "vless", .Address = "127.0.0.1", .Port = 1};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the hints do not end with the caller
  base::Error same = interceptHint(ctx, orig, {p});
  // With no known antivirus installed the very same error comes back, not a copy with an equal
  // text.
  EXPECT_TRUE(same.SameAs(orig));
  EXPECT_FALSE(withOSNetworkHint(ctx, base::Error()));

  programs.SetAntivirusProducts({"Windows Defender", "Dr.Web Security Space"});
  base::Error hinted = withOSNetworkHint(ctx, orig);
  // The hint wraps the original error, so a caller that tests for a certain error still finds it
  // under the longer text.
  EXPECT_TRUE(base::Is(hinted, orig));
  std::string text = hinted.Message();
  EXPECT_TRUE(text.starts_with("соединение сброшено; установлен Dr.Web Security Space — его "
                               "сетевой фильтр может резать трафик. В Dr.Web"))
      << text;
  EXPECT_TRUE(text.ends_with("затем перезагрузите компьютер")) << text;
  EXPECT_NE(text.find("C:\\Program Files\\JUX\\juxd.exe"), std::string::npos);

  // Only "no path answered" while Dr.Web's services run gets a hint.
  drWebServicesAnswer().Reset();
  EXPECT_TRUE(connectHint(ctx, orig, {p}).SameAs(orig));
  base::Error noPath = pathpolicy::ErrNoPath;
  EXPECT_TRUE(connectHint(ctx, noPath, {p}).SameAs(noPath)) << "no Dr.Web service runs";
  services.SetState("DrWebNetFilter", win::kServiceRunning);
  // The answer "no service runs" was cached by the call before, so without the reset the service
  // just started would go unnoticed.
  drWebServicesAnswer().Reset();
  EXPECT_TRUE(connectHint(ctx, orig, {p}).SameAs(orig));
  base::Error withHint = connectHint(ctx, noPath, {p});
  EXPECT_TRUE(base::Is(withHint, pathpolicy::ErrNoPath));
  EXPECT_NE(withHint.Message().find("; установлен Dr.Web"), std::string::npos);
  // The cached answer is shared by the whole process; the reset keeps this test's "running" from
  // reaching the next one.
  drWebServicesAnswer().Reset();
}

TEST_F(Doctor, DrWebsAnswerIsCachedAndLoggedWhenItTurnsOn) {
  CachedAnswer& a = drWebServicesAnswer();
  a.Reset();
  // The answer ages by the test's clock, so a minute can pass without waiting.
  a.SetClock(&clock_);
  auto set = [&](bool on) {
    services.SetState("DrWebAVService", on ? win::kServiceRunning : win::kServiceStopped);
  };
  std::vector<bool> seen;
  // In each round the first question follows the service's new state. Then the service is switched
  // the other way and asked again, and the cached answer must still hold. The 61 s at the end
  // outlast the minute, so the next round asks afresh.
  for (bool on : {true, true, false, true}) {
    set(on);
    seen.push_back(drWebRunning());
    set(!on);
    EXPECT_EQ(drWebRunning(), on) << "asked again within a minute";
    clock_.Advance(61s);
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false, true}));
  // The rounds go on, on, off, on. The line is logged when the answer turns on, in the first and
  // the fourth round; the second round is already on and adds none.
  EXPECT_EQ(logged("Dr.Web: сетевые службы работают").size(), 2u);

  drWebFirewallAnswer().Reset();
  drWebFirewallAnswer().SetClock(&clock_);
  EXPECT_EQ(osFirewallAsk(), "");
  services.SetState("DrWebFwSvc", win::kServiceRunning);
  // The empty answer above was cached too, so the service just started is seen only after the
  // minute has passed.
  clock_.Advance(61s);
  EXPECT_EQ(osFirewallAsk(), "Dr.Web");
  // The cached answers outlive this fixture, so they must not keep a pointer to its clock.
  a.SetClock(nullptr);
  drWebFirewallAnswer().SetClock(nullptr);
}

// ---- the network repair ----

class Leftovers : public Doctor {
 protected:
  // One leftover of each of the six kinds.
  void seedAllKinds() {
    homeNetwork();
    win::EmulatedIpHelperRoutes::Interface eth = ipHelper.Interfaces().front();
    // The tunnel's DNS server is left on the Ethernet adapter ahead of the router's own, with no
    // tunnel adapter to answer it: this is the dead DNS.
    eth.dnsServers = {"198.18.0.2", "192.168.1.1"};
    ipHelper.AddInterface(eth);
    // An adapter that is down but still has a half default route to it, which makes the route
    // stale.
    win::EmulatedIpHelperRoutes::Interface gone;
    gone.index = 12;
    gone.alias = "tun0";
    gone.type = win::kIfTypeOther;
    gone.operStatus = win::kIfOperStatusDown;
    gone.v4.connected = false;
    ipHelper.AddInterface(gone);
    ASSERT_TRUE(ipHelper.AddRoute({"0.0.0.0/1", "", 12, 0}));
    programs.AddNrptRule({"{5A1B}", {".corp"}, {"10.66.0.1"}});
    programs.SetTeredoState("qualified");
    services.SetState("Dnscache", win::kServiceStopped);
    // The proxy is switched on in a user's hive and points to a loopback port where nothing
    // listens.
    registry.SetDword(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings, "ProxyEnable", 1);
    registry.SetString(win::Hive::kUsers, std::string("S-1-5-21-1") + kSettings, "ProxyServer",
                       deadAddress());
  }
  // Starts with a backslash because it is appended directly to the user's SID.
  static constexpr char kSettings[] =
      "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
};

TEST_F(Leftovers, AfterSleepOnlyTheFourKindsAreFixed) {
  seedAllKinds();
  auto issues = d_->netIssues(base::Context::Background());
  ASSERT_TRUE(issues) << issues.error().Message();
  std::set<std::string> kinds;
  // One kind can have several issues, so kinds are compared as a set while the log lines below are
  // counted against the number of issues.
  for (const auto& i : *issues) kinds.insert(i.Kind);
  ASSERT_EQ(kinds, (std::set<std::string>{"dead_proxy", "stale_route", "dead_dns", "dead_nrpt",
                                          "teredo", "dnscache_off"}));
  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(r, "vpn_leftovers"), nullptr);
  EXPECT_FALSE(find(r, "vpn_leftovers")->OK);
  EXPECT_EQ(find(r, "vpn_leftovers")->Action, "repair_network");

  // Room for one value, sent with TrySend, so the repair's thread does not wait for the test to
  // receive.
  base::Chan<bool> done(1);
  hooks_->resumeRepaired = [&done] { done.TrySend(true); };
  d_->afterResume();
  EXPECT_FALSE(done.TryRecv()) << "nothing before 10 s";
  // Advancing the clock starts the repair, which runs on its own; Recv then waits for it to end
  // before the log and the issues are read.
  clock_.Advance(10s);
  ASSERT_TRUE(done.Recv());
  auto lines = logged("лечение сети после сна: исправлено: ");
  // One log line for each issue fixed. Teredo and the stopped DNS cache, one issue each, are left
  // after sleep, hence the 2.
  EXPECT_EQ(lines.size(), issues->size() - 2) << base::Join(lines, "\n");
  auto left = d_->netIssues(base::Context::Background());
  ASSERT_TRUE(left);
  std::set<std::string> still;
  for (const auto& i : *left) still.insert(i.Kind);
  EXPECT_EQ(still, (std::set<std::string>{"teredo", "dnscache_off"}));

  ASSERT_FALSE(d_->repairNetwork(base::Context::Background()));
  auto after = d_->netIssues(base::Context::Background());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "the engine's repair fixes every kind";
}

TEST_F(Leftovers, TheWindowsChecksPassWhenTheyCannotLook) {
  homeNetwork();
  programs.Fail("Get-NetRoute", "Access is denied.");
  programs.Fail("netsh wfp", "The service has not been started.");
  base::Chan<bool> done(1);
  hooks_->resumeRepaired = [&done] { done.TrySend(true); };
  d_->afterResume();
  clock_.Advance(10s);
  ASSERT_TRUE(done.Recv());
  // The one line is the failure to look: with no list of issues there is nothing to report as
  // fixed.
  EXPECT_EQ(logged("лечение сети после сна: ").size(), 1u);
  EXPECT_TRUE(d_->repairNetwork(base::Context::Background()));

  doctor::Report r = d_->diagnose(base::Context::Background());
  ASSERT_NE(find(r, "vpn_leftovers"), nullptr);
  // A check that could not look has proved no fault, so it passes and says in its detail that it
  // could not check. The repair asked for directly above does return the error.
  EXPECT_TRUE(find(r, "vpn_leftovers")->OK);
  EXPECT_TRUE(find(r, "vpn_leftovers")->Detail.starts_with("не проверить: "))
      << find(r, "vpn_leftovers")->Detail;
  EXPECT_TRUE(find(r, "foreign_filters")->OK);
  EXPECT_TRUE(find(r, "foreign_filters")->Detail.starts_with("не проверить: "));
}

TEST_F(Leftovers, ForeignFiltersNameEachBlockingProgram) {
  homeNetwork();
  // Makes a blocking filter on an outgoing connect layer with one condition on the remote port.
  // The provider tells whose filter it is.
  auto filter = [](std::u16string name, const win::Guid& provider, const win::Guid& layer) {
    win::FwpmFilter0 f;
    f.displayData.name = std::move(name);
    f.providerKey = provider;
    f.layerKey = layer;
    f.actionType = win::kFwpActionBlock;
    f.filterCondition.push_back({win::kFwpmConditionIpRemotePort, win::kFwpMatchEqual, {}});
    return f;
  };
  const win::Guid a = win::MakeGuid(0x0A, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});
  const win::Guid b = win::MakeGuid(0x0B, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});
  win::FwpState state;
  uint64_t id = 1;
  for (auto f : {filter(u"A", a, win::kFwpmLayerAleAuthConnectV4),
                 filter(u"A6", a, win::kFwpmLayerAleAuthConnectV6),
                 filter(u"B", b, win::kFwpmLayerAleAuthConnectV4),
                 filter(u"A again", a, win::kFwpmLayerAleAuthConnectV4)}) {
    // The filter's own id and its key in the map have to agree, so the id is set before the
    // counter moves on.
    f.filterId = id;
    state.filters[id++] = f;
  }
  fwp.Seed(state);
  doctor::Report r = d_->diagnose(base::Context::Background());
  const doctor::Finding* f = find(r, "foreign_filters");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->OK);
  // Filters are grouped by provider and not by name: "A", "A6" and "A again" make 3 for the first
  // provider, IPv4 and IPv6 together, under the name of its first filter. The second provider has
  // 1.
  EXPECT_EQ(f->Detail, "чужие запреты: «A» (запретов: 3), «B» (запретов: 1)");
  EXPECT_EQ(f->Action, "user");
  EXPECT_EQ(f->Reason, "") << "never an engine reason";
}

}  // namespace
}  // namespace jux::juxd
