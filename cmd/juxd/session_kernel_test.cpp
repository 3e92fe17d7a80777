// A real session: the adapter is a TUN device in a network namespace of the
// test's own, the node is Debian's v2ray on loopback, and a kernel client in
// the namespace reaches a loopback server through both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cmd/juxd/session_fixture_test.h"
#include "internal/transport/health.h"
#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/testing/process.h"

namespace jux::juxd {
namespace {

using testing::Node;
using testing::Pages;

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a task that has entered the namespace.
bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (ok) fn();
  });
  t.join();
  return ok;
}

// The address the namespace's clients ask for; the node sends it to the site.
constexpr const char* kSiteIP = "203.0.113.10";

class SessionKernel : public testing::SessionTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace and /dev/net/tun";
    SessionTest::SetUp();
    ns_ = "jxs" + std::to_string(::getpid());
    ASSERT_EQ(run("ip netns add " + ns_), 0);
    made_ = true;
    ASSERT_EQ(run("ip -n " + ns_ + " link set lo up"), 0);
    tunWintun_ = std::make_unique<win::LinuxTunWintun>(ns_);

    site_ = std::move(*netio::Server::Bind("tcp", "127.0.0.1:0"));
    site_->Start([](netio::ResponseWriter& w, const netio::ServerRequest&) {
      (void)w.Write("through jux0");
    });
    node_ = std::make_unique<Node>(std::map<std::string, std::string>{
        {kSiteIP, site_->Addr().address}});

    SessionSteps& s = d->sessions().steps;
    s.open = [this](std::string_view level, const core::Profile& p) {
      return d->openTransport(level, p);
    };
    s.check = [this](const base::Context& ctx, transport::Transport& t, base::Duration limit) {
      return transport::CheckAny(ctx, t, limit, pages_.Env("/ok", nullptr));
    };
    s.startTunnel = [this](const base::Context& ctx, tun::DialerPtr dialer, tun::Config cfg) {
      cfg.Name = dev_;
      cfg.Wintun = tunWintun_.get();
      return tun::Tunnel::Start(ctx, std::move(dialer), cfg);
    };
    // The routes into the adapter, as the system's configuration makes them.
    s.bringUp = [this](guard::Tx& tx, guard::Setup setup) -> base::Status {
      std::string ip = "ip -n " + ns_ + " ";
      return tx.Do(
          "адрес и маршрут в " + setup.Name,
          [&]() -> base::Status {
            for (const std::string& c :
                 {ip + "addr add 198.18.0.1/30 dev " + setup.Name,
                  ip + "link set " + setup.Name + " mtu " + std::to_string(setup.MTU) + " up",
                  ip + "route add default dev " + setup.Name}) {
              if (run(c) != 0) return base::Fail(base::Errorf("{}: не вышло", c));
            }
            return base::Ok();
          },
          {"tun_route", {{"dev", setup.Name}}, "адрес и маршрут в " + setup.Name});
    };
    s.verify = [this](const base::Context& ctx) { return fetch(ctx); };
  }
  void TearDown() override {
    if (site_) site_->Close();
    node_.reset();
    if (made_) run("ip netns del " + ns_);
    SessionTest::TearDown();
  }

  // A kernel client of the namespace asks the site.
  base::Error fetch(const base::Context& ctx) {
    base::Error err;
    std::string body;
    bool entered = inNamespace(ns_, [&] {
      netio::Client client;
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
      auto resp = client.Get(c, fmt::format("http://{}:80/", kSiteIP));
      if (!resp) {
        err = resp.error();
        return;
      }
      auto b = resp->ReadBody();
      if (!b) {
        err = b.error();
        return;
      }
      body = *b;
      cancel();
    });
    if (!entered) return base::Error::New("namespace");
    if (!err && body != "through jux0") err = base::Errorf("ответ {}", body);
    fetched = body;
    return err;
  }

  std::string fetched;
  std::string dev_ = "jxs" + std::to_string(::getpid());

 private:
  std::string ns_;
  bool made_ = false;
  std::unique_ptr<win::LinuxTunWintun> tunWintun_;
  std::unique_ptr<netio::Server> site_;
  std::unique_ptr<Node> node_;
  Pages pages_;

 protected:
  core::Profile nodeProfile() { return node_->Profile("v2ray"); }
  bool linkExists() { return run("ip -n " + ns_ + " link show " + dev_) == 0; }
};

TEST_F(SessionKernel, TrafficOfTheMachineCrossesTheNode) {
  int lanPort = netio::nettest::FreePort();
  writeState(fmt::format(
      R"({{"lan_proxy":{{"enabled":true,"port":{},"user":"lan","pass":"s3cret-word"}}}})",
      lanPort));
  d->sessions().lanOptions.allowLoopback = true;
  auto s = open(nodeProfile());
  ASSERT_TRUE(s) << s.error().Message() << "\n" << log();
  EXPECT_EQ(current().get(), s->get());
  EXPECT_EQ(fetched, "through jux0");
  EXPECT_TRUE(d->journal->Has("tun_route"));
  EXPECT_TRUE(linkExists());
  std::string lg = log();
  EXPECT_NE(lg.find("proxy работает: ответ за"), std::string::npos) << lg;
  EXPECT_NE(lg.find("туннель работает: " + dev_), std::string::npos) << lg;

  // Another device of the network, through the LAN proxy and the node.
  auto out = netio::nettest::Run({"curl", "-s", "--max-time", "20", "--socks5",
                                  fmt::format("127.0.0.1:{}", lanPort), "--proxy-user",
                                  "lan:s3cret-word", fmt::format("http://{}/", kSiteIP)});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->second, "through jux0");

  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(d->journal->Pending().empty());
  EXPECT_FALSE(linkExists());
}

}  // namespace
}  // namespace jux::juxd
