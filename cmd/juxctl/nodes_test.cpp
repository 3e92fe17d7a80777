// probe and run of the built juxctl against real nodes: Debian's v2ray
// (VLESS over TCP and over WebSocket), trojan and ss-server, one node behind
// a relay that holds its replies back longer than any node tried before it
// took, and one whose port is closed.
// The test first enters a network namespace of its own, so that the site,
// the check page, the nodes and juxctl share a loopback where the fixed
// ports of probe and run cannot meet another test's.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/juxctl/testing/run.h"
#include "internal/probe/probe.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/proxy/test_servers.h"

namespace jux::juxctl {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Servers;
using testing::Started;
using testing::Transcript;

using Steady = std::chrono::steady_clock;

// Forwards each connection to target; the reply waits until hold, asked
// with the time the connection came, has passed since then.
class SlowRelay {
 public:
  SlowRelay(std::string target, std::function<base::Duration(Steady::time_point)> hold)
      : target_(std::move(target)), hold_(std::move(hold)) {
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        Steady::time_point came = Steady::now();
        Steady::time_point until = came + hold_(came);
        auto up = netio::Dial(base::Context::Background(), "tcp", target_);
        if (!up) continue;
        std::shared_ptr<netio::Conn> a(std::move(*c)), b(std::move(*up));
        std::lock_guard lk(mu_);
        conns_.push_back(a);
        conns_.push_back(b);
        workers_.emplace_back(pipe, a, b, came);
        workers_.emplace_back(pipe, b, a, until);
      }
    });
  }
  ~SlowRelay() {
    (void)listener_->Close();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  int Port() const { return std::stoi(netio::SplitHostPort(listener_->Addr().address)->second); }

 private:
  static void pipe(std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to,
                   Steady::time_point until) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      std::this_thread::sleep_until(until);
      if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)to->Close();
    (void)from->Close();
  }

  std::string target_;
  std::function<base::Duration(Steady::time_point)> hold_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
};

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

constexpr const char* kFast = "🇩🇪 Германия (fast)";
constexpr const char* kWs = "🇳🇱 Нидерланды WS";
constexpr const char* kTrojan = "🇫🇮 Финляндия Trojan";
constexpr const char* kSS = "🇸🇪 Швеция SS";
constexpr const char* kSlow = "🇵🇱 Польша медленная";
constexpr const char* kDead = "🇱🇻 Латвия закрыта";

class JuxctlNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace";
    // This task and everything it starts from here on (servers, nodes,
    // juxctl) live in the namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    servers_ = new Servers;
    servers_->SetUp();
  }
  static void TearDownTestSuite() {
    if (servers_) servers_->TearDown();
    delete servers_;
    servers_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(servers_ && servers_->vlessTcp) << "the nodes did not start";
    char tmpl[] = "/tmp/juxctl-nodes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    blob_.resize(1 << 20);
    RAND_bytes(reinterpret_cast<uint8_t*>(blob_.data()), static_cast<int>(blob_.size()));

    auto plain = netio::Server::Bind("tcp", "127.0.0.1:0");
    ASSERT_TRUE(plain);
    blobServer_ = std::move(*plain);
    blobServer_->Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest&) { (void)w.Write(blob_); });

    slow_ = std::make_unique<SlowRelay>(fmt::format("127.0.0.1:{}", servers_->vlessTcp),
                                        [this](Steady::time_point now) { return slowHold(now); });
    int closed = netio::nettest::FreePort();
    auto vless = [](int port, const std::string& query, const char* name) {
      return fmt::format("vless://{}@127.0.0.1:{}?{}#{}", proxy::testing::kVlessID, port, query,
                         name);
    };
    // Nodes are tried in this order; the slow one last, so that its hold
    // can outlast every other (slowHold).
    subscription_ = vless(servers_->vlessTcp, "type=tcp&security=none", kFast) + "\n" +
                    vless(closed, "type=tcp&security=none", kDead) + "\n" +
                    vless(servers_->vlessWs, "type=ws&path=%2Fws&security=none", kWs) + "\n" +
                    fmt::format("trojan://{}@127.0.0.1:{}?security=tls&sni=test.local#{}",
                                proxy::testing::kPassword, servers_->trojanGfw, kTrojan) +
                    "\n" +
                    fmt::format("ss://{}@127.0.0.1:{}#{}",
                                base::RawURLEncoding.Encode(std::string("chacha20-ietf-poly1305:") +
                                                            proxy::testing::kPassword),
                                servers_->ssLibev, kSS) +
                    "\n" + vless(slow_->Port(), "type=tcp&security=none", kSlow) + "\n";
    // The site's tasks read the subscription without a lock: it is written
    // before they start.
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) { site(w, r); });
    ASSERT_TRUE(s) << s.error().Message();
    site_ = std::move(*s);
    site_->SetChain("", {.hosts = {"127.0.0.1"}});
    std::ofstream(dir_ + "/ca.pem") << site_->CA().RootPEM() << servers_->rootPEM;

    env_ = {{"JUX_STATE_DIR", dir_ + "/state"},
            {"JUX_WIN_HOST", dir_ + "/win"},
            {"SSL_CERT_FILE", dir_ + "/ca.pem"},
            {"JUX_CHECK_URL", site_->URL() + "/generate_204"},
            {"JUX_EXITIP_URL", site_->URL() + "/ip"}};
    Transcript t = run({"login", "--site", site_->URL(), "--key", "k"});
    ASSERT_EQ(t.code, 0) << t.err;
  }
  void TearDown() override {
    site_.reset();
    if (blobServer_) blobServer_->Close();
    slow_.reset();
    fs::remove_all(dir_);
  }

  void site(netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/generate_204" || r.path == "/ip") {
      // Noted before the answer, which the node's trial waits for.
      std::lock_guard lk(mu_);
      seen_.push_back({Steady::now(), r.path == "/generate_204"});
    }
    if (r.path == "/generate_204") {
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/ip") {
      (void)w.Write(netio::SplitHostPort(r.remote_addr.address)->first + "\n");
      return;
    }
    w.header().Set("content-type", "application/json");
    if (r.path == "/api/public/app/token") {
      (void)w.Write(R"({"token":"tok-1"})");
    } else if (r.path == "/api/public/app/device/register") {
      (void)w.Write("{}");
    } else if (r.path == "/api/public/app/config") {
      w.header().Set("content-type", "text/plain");
      (void)w.Write(subscription_);
    } else if (r.path == "/api/public/app/telemetry") {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      size_t n = j.is_discarded() ? 0 : j["events"].size();
      {
        std::lock_guard lk(mu_);
        for (const auto& e : j["events"]) events_.push_back(e);
      }
      (void)w.Write(fmt::format(R"({{"accepted":{}}})", n));
    } else if (r.path == "/api/public/app/hints") {
      {
        std::lock_guard lk(mu_);
        hintQueries_.push_back(r.raw_query);
      }
      (void)w.Write(R"({"order":["awg","vless"],"avoid":["hysteria2"],"ttlSec":600,"basedOn":31})");
    } else {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":"no_route"})");
    }
  }

  // A juxctl about to start: the slow node's hold is measured anew.
  void starting() {
    std::lock_guard lk(mu_);
    runStart_ = Steady::now();
    seen_.clear();
    hold_.reset();
  }

  // How long the slow node holds its replies in this run: longer than any
  // node tried before it took, however slow the machine. Trials run one at
  // a time, so the trial of a check that reached the site began after the
  // site's request before it (or the run's start) and ended before the
  // site's next request, or before the slow node's first connection (now).
  // Fixed at that connection, so that the slow node's own requests do not
  // lengthen it.
  base::Duration slowHold(Steady::time_point now) {
    std::lock_guard lk(mu_);
    if (hold_) return *hold_;
    base::Duration hold = base::milliseconds(300);
    for (size_t i = 0; i < seen_.size(); i++) {
      if (!seen_[i].check) continue;
      Steady::time_point from = i > 0 ? seen_[i - 1].at : runStart_;
      Steady::time_point to = i + 1 < seen_.size() ? seen_[i + 1].at : now;
      hold = std::max(hold, std::chrono::duration_cast<base::Duration>(to - from));
    }
    hold_ = hold;
    return hold;
  }

  Transcript run(std::vector<std::string> args) {
    starting();
    return testing::runJuxctl(args, env_);
  }
  nlohmann::json state() {
    return nlohmann::json::parse(testing::slurp(dir_ + "/state/state.json"));
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> hintQueries() {
    std::lock_guard lk(mu_);
    return hintQueries_;
  }

  // The body of the blob page fetched through the SOCKS5 port.
  base::Result<std::string> fetchThrough(int64_t socks) {
    netio::TransportOptions to;
    to.dial = [socks](const base::Context& ctx, std::string_view, std::string_view address) {
      return probe::socksDial(ctx, socks, address, base::seconds(10));
    };
    to.disable_keep_alives = true;
    netio::Client c({.transport = std::make_shared<netio::Transport>(std::move(to)),
                     .timeout = base::seconds(60)});
    ASSIGN_OR_RETURN(auto resp, c.Get(base::Context::Background(),
                                      "http://" + blobServer_->Addr().address + "/blob"));
    return resp.ReadBody();
  }

  static inline Servers* servers_ = nullptr;
  std::string dir_;
  std::string blob_;
  std::string subscription_;
  std::unique_ptr<netio::nettest::HTTPSServer> site_;
  std::unique_ptr<netio::Server> blobServer_;
  std::unique_ptr<SlowRelay> slow_;
  std::map<std::string, std::string> env_;
  std::mutex mu_;  // guards events_, hintQueries_, runStart_, seen_ and hold_
  std::vector<nlohmann::json> events_;
  std::vector<std::string> hintQueries_;
  struct Seen {
    Steady::time_point at;
    bool check;  // the check page; else the exit address
  };
  Steady::time_point runStart_ = Steady::now();
  std::vector<Seen> seen_;  // the site's check and exit-address requests
  std::optional<base::Duration> hold_;
};

// Each "%4d" field of the milliseconds masked as "####"; a field narrower
// than four characters fails the match.
std::string maskMs(const std::string& out) {
  static const std::regex field("(соединение|ответ) ( *[0-9]+) мс");
  std::string result;
  auto it = std::sregex_iterator(out.begin(), out.end(), field);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    result += out.substr(last, m.position(0) - last);
    std::string num = m[2].str();
    result += m[1].str() + " " + (num.size() == 4 ? "####" : "<" + num + ">") + " мс";
    last = m.position(0) + m.length(0);
  }
  return result + out.substr(last);
}

std::string pad(const std::string& name) { return base::PadRight(name, 26); }

TEST_F(JuxctlNodes, ProbeRanksTheNodesAndReportsEachRow) {
  Transcript t = run({"probe", "--exit-ip"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  std::vector<std::string> lines = base::Split(maskMs(t.out), "\n");
  ASSERT_EQ(lines.size(), 7u) << t.out;
  EXPECT_EQ(lines.back(), "");
  auto working = [](const char* name, const char* proto) {
    return pad(name) + " " + base::PadRight(proto, 9) +
           " код 204  соединение #### мс  ответ #### мс  выход 127.0.0.1";
  };
  // The four fast nodes in any order among themselves, then the slow one,
  // then the dead one.
  std::set<std::string> fast(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(fast, (std::set<std::string>{working(kFast, "vless"), working(kWs, "vless"),
                                         working(kTrojan, "trojan"), working(kSS, "shadowsocks")}))
      << t.out;
  EXPECT_EQ(lines[4], working(kSlow, "vless")) << t.out;
  EXPECT_TRUE(lines[5].starts_with(pad(kDead) + " vless     ошибка: ")) << t.out;
  EXPECT_GT(lines[5].size(), (pad(kDead) + " vless     ошибка: ").size()) << t.out;

  // Ordered by the reply time.
  std::regex ttfb("ответ +([0-9]+) мс");
  std::vector<int> times;
  for (const std::string& l : base::Split(t.out, "\n")) {
    std::smatch m;
    if (std::regex_search(l, m, ttfb)) times.push_back(std::stoi(m[1]));
  }
  ASSERT_EQ(times.size(), 5u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << t.out;
  EXPECT_GE(times[4], 300) << "the relay holds the reply back";

  // One event per row, in subscription order.
  auto sent = events();
  ASSERT_EQ(sent.size(), 6u);
  std::vector<std::string> hosts, outcomes;
  for (const auto& e : sent) {
    hosts.push_back(e.value("host", ""));
    outcomes.push_back(e.value("outcome", ""));
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{kFast, kDead, kWs, kTrojan, kSS, kSlow}));
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_NE(outcomes[1], "ok");

  // Statistics off: nothing goes to the site.
  ASSERT_EQ(run({"telemetry", "--off"}).code, 0);
  t = run({"probe"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(base::Split(t.out, "\n").size(), 7u) << t.out;
  EXPECT_EQ(t.out.find("выход"), std::string::npos);
  EXPECT_EQ(events().size(), 6u);
}

// A namespace with loopback alone has no network to name: the detection
// finds no facts, and no hints are asked for.
TEST_F(JuxctlNodes, NetWithoutANetwork) {
  Transcript t = run({"net"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "сеть: тип неизвестен (интерфейс неизвестен)\n"
            "оператор: не определён\n"
            "подсказка: сайт её не дал (не вошли или точка недоступна)\n");
  EXPECT_TRUE(hintQueries().empty());
}

// The namespace's own way out, a link with the default route: juxctl reads
// it from the kernel, names the link and its kind, and asks the site for its
// hint on that kind of network.
TEST_F(JuxctlNodes, NetNamesTheDefaultRouteAndGivesTheSitesHint) {
  struct Uplink {
    Uplink() {
      ok = std::system(
               "ip link add wan0 type veth peer name wan1 && "
               "ip addr add 192.0.2.2/24 dev wan0 && ip link set wan1 up && "
               "ip link set wan0 up && ip route add default via 192.0.2.1") == 0;
    }
    ~Uplink() { (void)std::system("ip link del wan0 2>/dev/null"); }
    bool ok = false;
  } wan;
  ASSERT_TRUE(wan.ok);
  Transcript t = run({"net"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "сеть: ethernet (wan0)\n"
            "оператор: не определён\n"
            "порядок попыток: awg, vless\n"
            "обычно не работает: hysteria2\n"
            "по 31 событиям\n");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(hintQueries(), std::vector<std::string>{"network=ethernet"});
}

TEST_F(JuxctlNodes, RunServesTheProfileUntilInterrupted) {
  Started r({"run", "--name", "германия (FAST)", "--socks", "10899"}, env_);
  ASSERT_TRUE(r.WaitForOutput("остановка: Ctrl+C\n")) << r.Out() << r.Err();
  EXPECT_EQ(std::regex_replace(r.Out(), std::regex("ответ [0-9]+ мс"), "ответ N мс"),
            std::string("подключено: ") + kFast +
                " (vless/tcp), SOCKS5 127.0.0.1:10899, ответ N мс\n"
                "остановка: Ctrl+C\n");
  EXPECT_EQ(state().value("last_profile", ""), kFast);

  auto body = fetchThrough(10899);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(sha256(*body), sha256(blob_));

  ASSERT_EQ(::kill(r.pid(), SIGINT), 0);
  Transcript t = r.Ended();
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.ends_with("остановка: Ctrl+C\nостанавливаю ядро\n")) << t.out;
  EXPECT_EQ(t.err, "");
  EXPECT_FALSE(netio::Dial(base::Context::Background(), "tcp", "127.0.0.1:10899"))
      << "the SOCKS port is closed";

  // Without a name: the profile run last, by its exact name; SIGTERM ends it too.
  Started again({"run"}, env_);
  ASSERT_TRUE(again.WaitForOutput("остановка: Ctrl+C\n")) << again.Out() << again.Err();
  EXPECT_TRUE(again.Out().starts_with(std::string("подключено: ") + kFast +
                                      " (vless/tcp), "
                                      "SOCKS5 127.0.0.1:10808, "))
      << again.Out();
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Ended().code, 0);
}

TEST_F(JuxctlNodes, RunAutoPicksAFastNode) {
  starting();
  Started r({"run", "--auto"}, env_);
  ASSERT_TRUE(r.WaitForOutput("остановка: Ctrl+C\n")) << r.Out() << r.Err();
  std::string out = r.Out();
  EXPECT_EQ(out.find(kSlow), std::string::npos) << out;
  EXPECT_EQ(out.find(kDead), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("подключено: ")) << out;
  ASSERT_EQ(::kill(r.pid(), SIGINT), 0);
  EXPECT_EQ(r.Ended().code, 0);
}

TEST_F(JuxctlNodes, RunOfADeadNodeFailsAndKeepsTheLastProfile) {
  nlohmann::json before = state();
  Transcript t = run({"run", "--name", "латвия"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.out, "");
  // The engine's warning about the failed dial may come first; the error is
  // the last line.
  std::string last = t.err.substr(0, t.err.size() - 1);
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_TRUE(t.err.ends_with("\n")) << t.err;
  EXPECT_TRUE(last.starts_with(std::string("ошибка: подключение \"") + kDead + "\" не работает: "))
      << t.err;
  EXPECT_EQ(state().value("last_profile", ""), before.value("last_profile", ""));
  EXPECT_FALSE(netio::Dial(base::Context::Background(), "tcp", "127.0.0.1:10808"))
      << "the instance is closed";

  t = run({"run", "--name", "Франция"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "ошибка: подключение с именем \"Франция\" не найдено\n");
}

}  // namespace
}  // namespace jux::juxctl
