// A name whose addresses all failed to connect is asked again, against a
// real DNS server on loopback (dnsmasq) that first lies and is then fixed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/netx/netx.h"
#include "internal/resolve/resolve.h"
#include "lib/netio/testing/process.h"

namespace jux::resolve {
namespace {

namespace fs = std::filesystem;
using netio::nettest::Process;

LookupFunc down() {
  return [](const base::Context&, const std::string&) -> base::Result<Addrs> {
    return base::Fail(base::Error::New("down"));
  };
}

class LyingThenFixed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("resolve-unfresh-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = "127.0.0.1:" + std::to_string(netio::nettest::FreePort());
    answer("198.51.100.7");  // the lie: nothing answers there
    start();
  }
  void TearDown() override {
    dns_.reset();
    fs::remove_all(dir_);
  }

  void start() {
    auto p = Process::Start({"dnsmasq", "-k", "--conf-file=/dev/null",
                             "--port=" + server_.substr(server_.find(':') + 1),
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                             "--no-hosts", "--addn-hosts=" + (dir_ / "hosts").string(),
                             "--pid-file=", "--user=root", "--log-facility=-"});
    ASSERT_TRUE(p) << p.error().Message();
    dns_ = std::make_unique<Process>(std::move(*p));
    ASSERT_TRUE(netio::nettest::WaitForListener(server_)) << dns_->Output();
  }
  // What the server answers for node.test from now on.
  void answer(const std::string& ip) {
    std::ofstream(dir_ / "hosts") << ip << " node.test\n";
    if (!dns_) return;
    ::kill(dns_->pid(), SIGHUP);
    // The server re-reads its file when it gets to the signal.
    auto ask = tcpDNS(server_, [](base::Duration d) { return netx::Dialer(d); });
    for (int i = 0; i < 1000; i++) {
      auto got = ask(base::Context(), "node.test");
      if (got && got->size() == 1 && got->front().String() == ip) return;
    }
    FAIL() << "the server never took the new answer";
  }
  // A resolver that asks only the server (as an answer that is kept), with
  // the cache file in dir_.
  std::unique_ptr<Resolver> resolver() {
    Options o;
    o.system = o.json2 = o.tcp1 = o.tcp2 = down();
    o.json1 = tcpDNS(server_, [](base::Duration d) { return netx::Dialer(d); });
    auto r = std::make_unique<Resolver>(std::move(o));
    r->SetCacheFile((dir_ / "dns-cache.json").string());
    return r;
  }
  static std::string text(const base::Result<Addrs>& r) {
    if (!r) return r.error().Message();
    std::string out;
    for (const auto& ip : *r) out += (out.empty() ? "" : " ") + ip.String();
    return out;
  }

  fs::path dir_;
  std::string server_;
  std::unique_ptr<Process> dns_;
};

TEST_F(LyingThenFixed, AnUnreachedNameIsAskedAgainAndItsLieStaysOnlyAsTheFallback) {
  auto r = resolver();
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.7");
  answer("198.51.100.8");
  // Still fresh: the lie holds until the caller says it did not connect.
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.7");
  r->Unfresh("node.test");
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.8");

  // The same across a restart: the file keeps the entry, not its freshness.
  answer("198.51.100.7");
  r = resolver();
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.8");  // fresh again
  r->Unfresh("node.test");
  r.reset();
  answer("198.51.100.9");
  r = resolver();
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.9");

  // With the server gone, the unfresh entry is still the answer of last resort.
  r->Unfresh("node.test");
  dns_.reset();
  EXPECT_EQ(text(r->Lookup(base::Context(), "node.test")), "198.51.100.9");
  auto c = r->CachedAt("node.test");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->IPs.size(), 1u);
  // Unfresh of a name never asked, or asked twice, changes nothing.
  r->Unfresh("other.test");
  r->Unfresh("node.test");
  EXPECT_FALSE(r->CachedAt("other.test"));
  EXPECT_EQ(r->CachedAt("node.test"), c);
}

}  // namespace
}  // namespace jux::resolve
