// Verification through the system against real loopback servers: which
// probe passes, which text names the failed layer, and that nothing slower
// than the first answer is waited for.
#include "cmd/juxd/verify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/chan.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::juxd {
namespace {

using namespace std::chrono_literals;

// Answers each path with its status; a 302 points at a page that would
// answer 204, so following it would pass.
netio::Handler statusHandler(std::map<std::string, int> statuses) {
  // The map is captured by value because the handler outlives this call. A path missing from it
  // answers 204, so a test lists only the paths that should answer something else.
  return [statuses](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    auto it = statuses.find(r.path);
    int status = it == statuses.end() ? 204 : it->second;
    if (status == 302) w.header().Set("Location", "/ok");
    w.WriteHeader(status);
  };
}

// Takes connections and never answers; counts the ones that were opened and
// the ones the client closed.
class Silent {
 public:
  Silent() {
    ln_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    accepter_ = std::thread([this] {
      // Accept blocks until a client connects; the loop ends when it fails, which the destructor
      // brings about by closing the listener.
      while (auto c = ln_->Accept(base::Context::Background())) {
        // Shared so that the reader thread can own the connection: it stays open until that reader
        // is done, even though this loop has gone on to the next one.
        std::shared_ptr<netio::Conn> conn = std::move(*c);
        {
          std::lock_guard lk(mu_);
          opened_++;
          cv_.notify_all();
        }
        // Only this thread adds to readers_, and the destructor touches it after joining this
        // thread, so it needs no lock.
        readers_.emplace_back([this, conn] {
          uint8_t buf[512];
          // Whatever the client sends is thrown away. Read blocks while the client waits for an
          // answer and gives zero or an error once the client has closed, which is what closed_
          // counts.
          for (auto n = conn->Read(buf); n && *n > 0; n = conn->Read(buf)) {
          }
          std::lock_guard lk(mu_);
          closed_++;
          cv_.notify_all();
        });
      }
    });
  }
  // The order matters: closing the listener ends the accept loop, and joining its thread fixes the
  // set of readers. Each reader ends only when its client closes, so this blocks while a probe
  // still holds a connection.
  ~Silent() {
    ln_->Close();
    accepter_.join();
    for (auto& t : readers_) t.join();
  }
  std::string URL(std::string_view scheme) const {
    // The listener speaks no TLS whatever the scheme says, so an https request connects and then
    // hangs in its handshake.
    return std::string(scheme) + "://" + ln_->Addr().address + "/generate_204";
  }
  void WaitOpened(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return opened_ >= n; });
  }
  void WaitClosed(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ >= n; });
  }

 private:
  std::unique_ptr<netio::Listener> ln_;
  std::thread accepter_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0, closed_ = 0;
};

// A loopback port with nobody behind it.
std::string refusedURL(std::string_view scheme) {
  // Port 0 lets the system pick a free port. The address has to be read before the listener
  // closes; a connection to it is refused afterwards.
  auto ln = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
  std::string addr = ln->Addr().address;
  ln->Close();
  return std::string(scheme) + "://" + addr + "/generate_204";
}

class Verify : public ::testing::Test {
 protected:
  // Sets every address and the lookup anew, so a test that wants a broken one must change c_ after
  // this call. In a loop it also undoes what the previous round broke.
  void serve(std::map<std::string, int> plain, std::map<std::string, int> tls) {
    http_ = std::move(*netio::Server::Bind("tcp", "127.0.0.1:0"));
    http_->Start(statusHandler(std::move(plain)));
    https_ = std::move(*netio::nettest::HTTPSServer::Start(statusHandler(std::move(tls))));
    c_.probe1 = "http://" + http_->Addr().address + "/one";
    c_.probe2 = "http://" + http_->Addr().address + "/two";
    c_.probe3 = https_->URL() + "/three";
    c_.tcp = https_->URL() + "/";
    // The HTTPS server's certificate comes from the test's own CA, which the system does not know.
    c_.roots = https_->CA().Pool();
    c_.lookup = [](const base::Context&, std::string_view) { return base::Ok(); };
  }
  void TearDown() override {
    // Probes can outlive the call that started them, so they are waited for before the servers and
    // c_ go away.
    WaitProbes();
    if (http_) http_->Close();
  }

  std::unique_ptr<netio::Server> http_;
  std::unique_ptr<netio::nettest::HTTPSServer> https_;
  SystemChecks c_;
};

TEST_F(Verify, OneProbeOfThreeIsEnoughAndRedirectsFailThePlainProbes) {
  // Both plain probes get a redirect and only the third passes. An Error is true when something
  // failed, so EXPECT_FALSE below means that the check passed.
  serve({{"/one", 302}, {"/two", 302}}, {{"/three", 200}});
  EXPECT_FALSE(verifyThroughSystem(base::Context::Background(), c_));

  // The plain probes alone: a captive redirect is no pass, even to a 204.
  base::Error err = systemGetStatus(base::Context::Background(), c_, c_.probe1, 4s, 204);
  EXPECT_EQ(err.Message(), "код ответа 302, ждали 204");
  EXPECT_FALSE(systemGet(base::Context::Background(), c_, c_.probe1, 4s));
}

TEST_F(Verify, TheFailureNamesTheLayer) {
  struct Case {
    const char* name;
    bool tcpUp;
    bool dnsUp;
    // Compared as a prefix, since the TCP text ends in ": " and is followed by a cause that
    // varies.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only the check pages", true, true,
       "через туннель идут адреса, но сайты проверки не открываются"},
      {"dns", true, false, "TCP через туннель идёт, а DNS через него не отвечает"},
      {"tcp", false, true, "TCP через туннель не идёт: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All three probes fail here, with 404, 302 and 503, while "/" answers 200. The verdict then
    // depends only on the TCP address and the lookup, which the next lines may break.
    serve({{"/one", 404}, {"/two", 302}}, {{"/three", 503}, {"/", 200}});
    if (!tc.tcpUp) c_.tcp = refusedURL("https");
    if (!tc.dnsUp) {
      c_.lookup = [](const base::Context&, std::string_view name) -> base::Status {
        return base::Fail(base::Errorf("lookup {}: no such host", name));
      };
    }
    base::Error err = verifyThroughSystem(base::Context::Background(), c_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, tc.want.size()), tc.want);
    http_->Close();
  }
  // A server error fails the redirect-following request too.
  EXPECT_EQ(systemGet(base::Context::Background(), c_, c_.probe3, 8s).Message(), "код ответа 503");
}

TEST_F(Verify, TheCallersDeadlineGivesTheLastProbesOwnError) {
  base::ManualClock clock;
  Silent silent;
  c_.probe1 = silent.URL("http");
  c_.probe2 = silent.URL("http");
  c_.probe3 = silent.URL("https");
  c_.tcp = refusedURL("https");
  c_.clock = &clock;
  // This deadline runs on the manual clock, so it passes only when the thread below advances it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s, clock);
  // The test's own thread is blocked in the check, so another one moves the clock, and only after
  // all three probes have connected.
  std::thread deadline([&, ctx = ctx] {
    silent.WaitOpened(3);
    clock.Advance(2s);
  });
  base::Error err = verifyThroughSystem(ctx, c_);
  deadline.join();
  WaitProbes();  // the probes the deadline cut still read this test's clock
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  // Each text that names a layer contains these words, so their absence shows that the probe's
  // error came back without a diagnosis.
  EXPECT_EQ(err.Message().find("через туннель"), std::string::npos) << err.Message();
}

TEST_F(Verify, TheFirstPassAnswersAtOnceAndClosesTheRest) {
  Silent silent;
  base::ManualClock clock;  // no limit ends by itself
  // Room for one value lets the lookup finish its Send before the test gets round to receiving.
  base::Chan<bool> lookupEnded(1);
  // The fast probe answers only once the slow ones hold their connections.
  auto fast = std::move(*netio::Server::Bind("tcp", "127.0.0.1:0"));
  // The three connections are the second probe, the third probe and the TCP check. The test would
  // hang here if the TCP check started only after the probes had failed.
  fast->Start([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    silent.WaitOpened(3);
    w.WriteHeader(204);
  });
  c_.probe1 = "http://" + fast->Addr().address + "/generate_204";
  c_.probe2 = silent.URL("http");
  c_.probe3 = silent.URL("https");
  c_.tcp = silent.URL("https");
  c_.clock = &clock;
  c_.lookup = [&](const base::Context& ctx, std::string_view) -> base::Status {
    // Returns only when the check cancels its context, so a value in lookupEnded proves the
    // cancellation reached the lookup.
    ctx.WaitDone();
    lookupEnded.Send(true);
    return base::Fail(ctx.Err());
  };
  EXPECT_FALSE(verifyThroughSystem(base::Context::Background(), c_));
  // The clock never moves, so these connections close only because the first pass cancelled them.
  silent.WaitClosed(3);
  EXPECT_TRUE(lookupEnded.Recv());
  WaitProbes();  // they read this test's clock
  fast->Close();
}

TEST_F(Verify, QuickConfirmNeedsOneOfTheTwoPlainProbes) {
  // The first probe is refused below, so the pass has to come from "/two".
  serve({{"/two", 204}, {"/moved", 302}}, {});
  c_.probe1 = refusedURL("http");
  EXPECT_FALSE(quickConfirm(base::Context::Background(), c_));

  // Both failing: the error is a probe's own.
  c_.probe2 = "http://" + http_->Addr().address + "/moved";
  base::Error err = quickConfirm(base::Context::Background(), c_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("через туннель"), std::string::npos) << err.Message();
}

TEST(SystemChecksSettings, HostsFromTheEnvironment) {
  std::map<std::string, std::string, std::less<>> env = {
      {"JUX_CHECK_HOST1", "check.example:8080"},
      {"JUX_CHECK_HOST2", "other.example"},
      {"JUX_CHECK_TCP_URL", "https://192.0.2.1/"}};
  SystemChecks c = SystemChecks::FromEnv([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // The first host serves three settings: the plain probe keeps port 8080, while the HTTPS probe
  // and the DNS name drop it.
  EXPECT_EQ(c.probe1, "http://check.example:8080/generate_204");
  EXPECT_EQ(c.probe3, "https://check.example/generate_204");
  EXPECT_EQ(c.dnsName, "check.example");
  EXPECT_EQ(c.probe2, "http://other.example/generate_204");
  EXPECT_EQ(c.tcp, "https://192.0.2.1/");
  SystemChecks d = SystemChecks::FromEnv([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(d.tcp, "https://1.1.1.1/");
  EXPECT_EQ(d.probe3.substr(0, 8), "https://");
}

}  // namespace
}  // namespace jux::juxd
