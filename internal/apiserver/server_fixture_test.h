// A real netio server on loopback serving one router the way the service
// serves the local API, with raw requests sent through nettest::RawClient.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/apiserver/server.h"
#include "lib/base/log.h"
#include "lib/netio/testing/raw_client.h"

namespace jux::apiserver {

// A reply body as the server writes it: the JSON text and a line break.
inline std::string body(const char* json) { return std::string(json) + "\n"; }
// The body of an error reply.
inline std::string errorBody(const std::string& text) {
  return base::EncodeJSON(base::Json{{"error", text}}) + "\n";
}
// The site client's error as the account hands it on: wrapped once more.
inline base::Error wrapped(const base::Error& e) { return base::Errorf("аккаунт").Wrap(e); }

// A one-shot signal.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::logging::SetWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += line;
    });
  }
  ~LogCapture() { base::logging::SetWriter(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Take() {
    std::lock_guard lk(mu_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mu_;  // guards log_
  std::string log_;
};

struct RawReply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

inline RawReply parseReply(const std::string& raw) {
  RawReply r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// A netio server on loopback with the options the service uses for the
// local API, serving h; none (after a test failure) when it cannot bind.
inline std::unique_ptr<netio::Server> serveLocal(netio::Handler h) {
  auto s = netio::Server::Bind("tcp", "127.0.0.1:0", LocalServerOptions());
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  (*s)->Start(std::move(h));
  return std::move(*s);
}

// A request from the user interface: loopback host, the given token, a
// length for every body and for every POST.
inline std::string localRequest(const std::string& token, const std::string& method,
                                const std::string& target, const std::string& body = "",
                                const std::string& extra = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8777\r\n" +
                    "X-Jux-Token: " + token + "\r\n" + extra;
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// Sends raw on a new connection and reads one reply; untilClose reads
// until the server closes instead (a HEAD reply has no body to wait for).
inline RawReply roundTrip(const std::string& addr, const std::string& raw,
                          bool untilClose = false) {
  auto rc = netio::nettest::RawClient::Dial(addr);
  EXPECT_TRUE(rc);
  if (!rc) return {};
  EXPECT_TRUE(rc->Send(raw));
  auto out = untilClose ? rc->ReadUntilClose() : rc->ReadResponse();
  EXPECT_TRUE(out) << out.error().Message();
  return out ? parseReply(*out) : RawReply{};
}

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Close();
  }

  // Serves mux_. Every request's context opens gone_ when its client goes
  // away.
  void start() {
    server_ = serveLocal([this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      uint64_t id = r.ctx.OnDone([this] { gone_.Open(); });
      mux_.Serve(w, r);
      r.ctx.RemoveOnDone(id);
    });
    ASSERT_TRUE(server_);
    addr_ = server_->Addr().address;
  }

  TokenFunc tokenFunc() {
    return [this] {
      std::lock_guard lk(mu_);
      return token_;
    };
  }
  void setToken(std::string t) {
    std::lock_guard lk(mu_);
    token_ = std::move(t);
  }

  std::string request(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& extra = "") {
    return localRequest(kToken, method, target, body, extra);
  }

  RawReply send(const std::string& raw) { return roundTrip(addr_, raw); }
  RawReply call(const std::string& method, const std::string& target,
                const std::string& body = "") {
    return send(request(method, target, body));
  }
  RawReply head(const std::string& target) {
    return roundTrip(addr_, request("HEAD", target, "", "Connection: close\r\n"), true);
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

  netio::ServeMux mux_;
  std::unique_ptr<netio::Server> server_;
  std::string addr_;
  Gate gone_;
  std::mutex mu_;  // guards token_
  std::string token_ = kToken;
};

}  // namespace jux::apiserver
