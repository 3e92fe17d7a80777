// A scripted site for tests of the site client and its users: a real HTTPS server on loopback
// with a test CA, whose handler the test sets, and which records what it got.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/internal.h"
#include "internal/netx/netx.h"
#include "lib/base/clock.h"
#include "lib/netio/testing/https_server.h"

namespace jux::api {

struct Seen {
  int version = 0;  // 11, or 20 for HTTP/2
  std::string method;
  std::string target;
  std::string host;
  netio::Header header;
  std::string body;
};

// Tests written with TEST_P run twice: over HTTP/1.1 and over HTTP/2 (the
// parameter); tests written with TEST_F run over HTTP/1.1.
class ApiSiteTest : public ::testing::TestWithParam<bool> {
 protected:
  bool http2() const {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info && info->value_param() && GetParam();
  }

  void SetUp() override {
    SetClock(&clock_);
    resetSiteState();
    PolicyRevHook = nullptr;
    PolicyRevNotifyHook = nullptr;
    StallHook = nullptr;
    SiteDialHook = [this](const base::Context& ctx, std::string_view network,
                          std::string_view address) {
      dials_++;
      return netx::DialContext(ctx, network, address);
    };
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          {
            std::lock_guard l(mu_);
            seen_.push_back({r.version, r.method, r.target, r.host, r.header, r.body});
          }
          std::function<void(netio::ResponseWriter&, const netio::ServerRequest&)> h;
          {
            std::lock_guard l(mu_);
            h = handler_;
          }
          if (h) {
            h(w, r);
          } else {
            w.WriteHeader(200);
          }
        },
        "127.0.0.1:0", nullptr, http2());
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->SetChain("", {.hosts = {"127.0.0.1", "localhost"}});
    server_->SetChain("localhost", {.hosts = {"127.0.0.1", "localhost"}});
    client_ = New(server_->URL(), "JuxTest/1", Options{&clock_, server_->CA().Pool()});
  }

  void TearDown() override {
    for (const Seen& s : seen()) EXPECT_EQ(s.version, http2() ? 20 : 11) << s.target;
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
      (void)server_->server().Shutdown(ctx);
      cancel();
    }
    SiteDialHook = nullptr;
    StallHook = nullptr;
    PolicyRevHook = nullptr;
    SetClock(nullptr);
  }

  void handle(std::function<void(netio::ResponseWriter&, const netio::ServerRequest&)> h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t requests() {
    std::lock_guard l(mu_);
    return seen_.size();
  }
  // The server's "host:port".
  std::string port() const {
    std::string a = server_->Address();
    return a.substr(a.rfind(':') + 1);
  }

  base::ManualClock clock_;
  std::atomic<int> dials_{0};
  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  Client client_;

 private:
  std::mutex mu_;  // guards handler_ and seen_
  std::function<void(netio::ResponseWriter&, const netio::ServerRequest&)> handler_;
  std::vector<Seen> seen_;
};

// Writes status, the given headers and body.
inline void reply(netio::ResponseWriter& w, int status, std::string_view body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  for (auto& [k, v] : headers) w.header().Set(k, v);
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

// Names the two runs of a test.
inline std::string protocolName(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "HTTP2" : "HTTP11";
}

}  // namespace jux::api
