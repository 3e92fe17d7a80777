/*
 * Checks the proxy taken from the environment in two ways: real requests pass through a small
 * CONNECT proxy on loopback, and proxyFor is asked directly about a table of addresses. The proxy
 * runs one accepting thread plus two copying threads per tunnel, and its lists are shared with the
 * test under a mutex. Environment variables belong to the whole process, so a guard clears them
 * when the test using them ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/api/testing/site.h"
#include "lib/base/base64.h"
#include "lib/netio/socket.h"

namespace jux::api {
namespace {

// A CONNECT proxy on loopback that sends every tunnel to one target address,
// whatever host the client named, and records what it was asked.
class ConnectProxy {
 public:
  // Port 0 lets the system pick a free one, which Address() then reports. The thread starts last
  // because runAccept uses listener_, target_ and status_ right away.
  ConnectProxy(std::string target, int status) : target_(std::move(target)), status_(status) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    accept_ = std::thread([this] { runAccept(); });
  }
  // The order matters. Closing the listener makes Accept fail and ends runAccept; once that thread
  // is joined, no connection or pipe can be added. Closing the connections then wakes pipes
  // blocked in Read, so the final joins can finish.
  ~ConnectProxy() {
    (void)listener_->Close();
    accept_.join();
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : pipes_) t.join();
  }
  std::string Address() const { return listener_->Addr().String(); }
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void runAccept() {
    for (;;) {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      std::shared_ptr<netio::Conn> client(std::move(*c));
      std::string head;
      uint8_t b;
      // One byte at a time, so that whatever follows the blank line stays in the connection for
      // the pipe.
      while (!head.ends_with("\r\n\r\n")) {
        auto n = client->Read(std::span<uint8_t>(&b, 1));
        if (!n || *n == 0) break;
        head.push_back(static_cast<char>(b));
      }
      {
        // The head is stored before any answer is written, so a client whose call got an answer
        // finds it in heads().
        std::lock_guard l(mu_);
        heads_.push_back(head);
        conns_.push_back(client);
      }
      // A refusal is sent without dialling the target. Status 407 gives the line "HTTP/1.1 407
      // No", which the test looks for in the client's error.
      if (status_ != 200) {
        (void)client->Write(fmt::format("HTTP/1.1 {} No\r\nContent-Length: 0\r\n\r\n", status_));
        (void)client->Close();
        continue;
      }
      auto up = netio::Dial(base::Context::Background(), "tcp", target_);
      if (!up) {
        (void)client->Close();
        continue;
      }
      std::shared_ptr<netio::Conn> server(std::move(*up));
      (void)client->Write("HTTP/1.1 200 Connection established\r\n\r\n");
      std::lock_guard l(mu_);
      conns_.push_back(server);
      // Each direction has its own thread, and both lambdas hold both connections, so neither is
      // freed while the other side still copies.
      pipes_.emplace_back([client, server] { pipe(*client, *server); });
      pipes_.emplace_back([client, server] { pipe(*server, *client); });
    }
  }
  // Copies until the end of the stream or a failed read or write, then closes both ends, which
  // also stops the pipe running the other way.
  static void pipe(netio::Conn& from, netio::Conn& to) {
    uint8_t buf[16 << 10];
    for (;;) {
      auto n = from.Read(buf);
      if (!n || *n == 0 || !to.Write(std::span<const uint8_t>(buf, *n))) break;
    }
    (void)to.Close();
    (void)from.Close();
  }

  std::string target_;
  int status_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;  // guards heads_, conns_, pipes_
  std::vector<std::string> heads_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> pipes_;
};

struct EnvGuard {
  ~EnvGuard() {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("NO_PROXY");
  }
};

// The host is site.test because loopback names bypass the proxy. The variable is set before the
// client is made, and each status gets its own proxy and client.
TEST_P(ApiSiteTest, TheEnvironmentsProxyCarriesTheSiteThroughConnect) {
  EnvGuard guard;
  server_->SetChain("site.test", {.hosts = {"site.test"}});
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) { reply(w, 200, "{}"); });
  for (int status : {200, 407}) {
    SCOPED_TRACE(status);
    ConnectProxy proxy(server_->Address(), status);
    ::setenv("HTTPS_PROXY", ("http://user:pw@" + proxy.Address()).c_str(), 1);
    Client c =
        New("https://site.test:" + port(), "JuxTest/1", Options{&clock_, server_->CA().Pool()});
    int before = dials_.load();
    auto st = c.Do(base::Context::Background(), "GET", "/api/public/app/me", "t", "", std::nullopt);
    auto heads = proxy.heads();
    // Exactly one CONNECT is expected, also after a 407: the refusal must not be retried.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with(fmt::format("CONNECT site.test:{} HTTP/1.1\r\n", port())))
        << heads[0];
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " + base::Base64Encode("user:pw")),
              std::string::npos);
    EXPECT_EQ(dials_.load(), before + 1);  // the proxy is reached through the site dial
    if (status == 200) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrUnavailable));
      EXPECT_NE(st.error().Message().find("отказал: HTTP/1.1 407 No"), std::string::npos)
          << st.error().Message();
    }
  }
  // NO_PROXY and loopback addresses go direct.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("NO_PROXY", "other.example, site.test", 1);
  Client direct = New("https://site.test:" + port(), "", Options{&clock_, server_->CA().Pool()});
  // Ignores the requested address and leads straight to the server. HTTPS_PROXY is still set, so
  // the success below depends on the NO_PROXY entry, whose leading space has to be trimmed before
  // it matches.
  SiteDialHook = [this](const base::Context& ctx, std::string_view network, std::string_view) {
    dials_++;
    return netx::DialContext(ctx, network, server_->Address());
  };
  EXPECT_TRUE(direct.Do(base::Context::Background(), "GET", "/x", "", "", std::nullopt));
}

TEST(ApiProxy, ChoiceFollowsSchemeAndExceptions) {
  envProxy env{"http://p:3128", "proxy.local:8080",
               "*.corp.example, 10.0.0.0/8, skip.example:8443"};
  struct Case {
    std::string url;
    std::string want;  // "" for direct
  };
  const std::vector<Case> cases = {
      {"https://jux.example/a", "http://p:3128"},
      {"http://jux.example/a", "http://proxy.local:8080"},
      {"https://localhost:9/a", ""},
      {"https://127.0.0.2/a", ""},
      {"https://[::1]:8443/a", ""},
      {"https://a.corp.example/a", ""},
      {"https://corp.example/a", ""},
      {"https://10.1.2.3/a", ""},
      {"https://11.1.2.3/a", "http://p:3128"},
      {"https://skip.example:8443/a", ""},
      {"https://skip.example/a", "http://p:3128"},
  };
  for (const Case& c : cases) {
    auto u = netio::URL::Parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(proxyFor(*u, env).value_or(""), c.want) << c.url;
  }
  // With no proxy named there is nothing to choose, and "*" in the exceptions overrules a proxy
  // that is named.
  EXPECT_FALSE(proxyFor(*netio::URL::Parse("https://x.example/"), {"", "", ""}));
  EXPECT_FALSE(proxyFor(*netio::URL::Parse("https://x.example/"), {"http://p:1", "", "*"}));
}

}  // namespace

}  // namespace jux::api
