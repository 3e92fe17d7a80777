// A daemon in process for the tests of its operations: its own state
// folder, a manual clock, an in-memory history and the log in a file; and
// the loopback peers a trial reaches: check pages and a real node.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/juxd/daemon.h"
#include "internal/core/awg_config.h"
#include "internal/guard/guard.h"
#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"

namespace jux::juxd::testing {

namespace fs = std::filesystem;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juxd-d-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/state");
    ::setenv("JUX_STATE_DIR", (dir_ + "/state").c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ + "/win").c_str(), 1);
    log_ = std::tmpfile();
    base::logging::SetOutput(log_);
    renew();
  }
  // A new daemon in the same folder.
  void renew() {
    drop();
    Options opts;
    opts.clock = &clock;
    auto journal = guard::Open("");
    ASSERT_TRUE(journal) << journal.error().Message();
    d = std::make_unique<Daemon>(opts, "juxt0", 1420, *journal);
    d->history = path::History::LoadHistory("", clock);
  }
  void TearDown() override {
    drop();
    base::logging::SetOutput(nullptr);
    std::fclose(log_);
    fs::remove_all(dir_);
  }

  // The daemon's background tasks use its lock and history, which go before
  // the record that waits for them.
  void drop() {
    if (d) d->trials().idle();
    d.reset();
  }

  void writeState(const std::string& json) { std::ofstream(dir_ + "/state/state.json") << json; }
  std::string stateFile(const std::string& name) {
    std::ifstream f(dir_ + "/state/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string log() {
    std::fflush(log_);
    std::rewind(log_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) out.append(buf, n);
    return out;
  }

  base::ManualClock clock;
  std::unique_ptr<Daemon> d;

 private:
  std::string dir_;
  std::FILE* log_ = nullptr;
};

// Check pages on loopback: "/ok" answers 204, "/slow" 5 ms later; "/once"
// 204 the first time and 503 after; "/down" is the download, whole, stalled
// after 20 KiB until the server goes, or answered 500, as set.
class Pages {
 public:
  enum class Down { Whole, Stall, Error };

  Pages() {
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) { serve(w, r); });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  ~Pages() {
    gone_.Close();
    server_->server().Close();
  }

  std::string URL(std::string_view path) const { return server_->URL() + std::string(path); }
  transport::CheckEnv Env(std::string_view page, base::Clock* clock) const {
    transport::CheckEnv env;
    env.pages = {URL(page)};
    env.bulkURL = URL("/down");
    env.tls = server_->ClientTLS();
    env.clock = clock;
    return env;
  }
  netio::TLSConfig TLS() const { return server_->ClientTLS(); }
  std::atomic<Down> down{Down::Whole};

 private:
  void serve(netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path == "/once") {
      w.WriteHeader(once_++ == 0 ? 204 : 503);
    } else if (r.path == "/down") {
      switch (down.load()) {
        case Down::Whole:
          (void)w.Write(std::string(65536, 'x'));
          break;
        case Down::Stall:
          (void)w.Write(std::string(20480, 'x'));
          (void)w.Flush();
          gone_.Recv(r.ctx);
          break;
        case Down::Error:
          w.WriteHeader(500);
          break;
      }
    } else if (r.path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the path's delay
      w.WriteHeader(204);
    } else {
      w.WriteHeader(204);
    }
  }

  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  std::atomic<int> once_{0};
  base::Chan<int> gone_{1};
};

// Debian's v2ray as a VLESS node on loopback; its freedom outbound reaches
// the loopback pages. A redirect sends what is asked of an address ("ip")
// to another ("host:port") instead.
class Node {
 public:
  static constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

  explicit Node(const std::map<std::string, std::string>& redirects = {}) {
    char tmpl[] = "/tmp/juxd-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = netio::nettest::FreePort();
    nlohmann::json server = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kUUID}}}}, {"decryption", "none"}}},
           {"streamSettings", {{"network", "tcp"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    for (const auto& [ip, to] : redirects) {
      std::string tag = "to-" + ip;
      server["outbounds"].push_back(
          {{"protocol", "freedom"}, {"tag", tag}, {"settings", {{"redirect", to}}}});
      server["routing"]["rules"].push_back(
          {{"type", "field"}, {"ip", {ip}}, {"outboundTag", tag}});
    }
    std::ofstream(dir_ + "/v2ray.json") << server.dump();
    auto p = netio::nettest::Process::Start({"v2ray", "-config", dir_ + "/v2ray.json"});
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_ = std::make_unique<netio::nettest::Process>(std::move(*p));
    EXPECT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port_)))
        << proc_->Output();
  }
  ~Node() {
    proc_.reset();
    fs::remove_all(dir_);
  }

  core::Profile Profile(const std::string& name) const {
    nlohmann::json out = {{"tag", "proxy"},
                          {"protocol", "vless"},
                          {"settings",
                           {{"vnext",
                             {{{"address", "127.0.0.1"},
                               {"port", port_},
                               {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}},
                          {"streamSettings", {{"network", "tcp"}}}};
    core::Profile p;
    p.Name = name;
    p.Protocol = "vless";
    p.Transport = "tcp";
    p.Address = "127.0.0.1";
    p.Port = port_;
    p.Outbound = base::RawJSON{out.dump()};
    return p;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<netio::nettest::Process> proc_;
};

// A WireGuard profile as a configuration file gives it; own and node are
// the bytes of the device's own key and of the node's key. Two such
// profiles with the same two bytes are one peer to the node, whatever
// their names and endpoints.
inline core::Profile wgProfile(const std::string& name, char own, char node,
                               const std::string& endpoint = "127.0.0.1:51820") {
  auto p = core::ParseAWGConf(
      fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.8.0.2/32\n\n[Peer]\n"
                  "PublicKey = {}\nEndpoint = {}\nAllowedIPs = 0.0.0.0/0\n",
                  base::Base64Encode(std::string(32, own)),
                  base::Base64Encode(std::string(32, node)), endpoint),
      name);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : core::Profile{};
}

// Opens profiles through the engine, as the service does, without the
// service's socket mark and interface.
inline base::Result<transport::TransportPtr> openPlain(std::string_view level,
                                                       const core::Profile& p) {
  transport::OpenOptions o;
  o.LogLevel = std::string(level);
  return transport::Open(p, o);
}

}  // namespace jux::juxd::testing
