// Loopback peers for the engine's tests: a TCP echo server, a UDP echo
// server and a DNS server that answers A queries from a table, each running
// on its own task until destroyed; and what the tests against real servers
// share: their certificate, outbounds, a started engine, a long transfer.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/address.h"
#include "lib/proxy/proxy.h"

namespace proxy::testing {

// A loopback TCP listener that serves each connection on a thread of its
// own. Destroyed, it stops taking connections, closes those still open and
// joins every thread: declared after what serve touches.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(netio::Conn&)> serve) : serve_(std::move(serve)) {
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept(ctx_);
        if (!c) return;
        accepted++;
        std::shared_ptr<netio::Conn> conn(std::move(*c));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] { serve_(*conn); });
      }
    });
  }
  ~TcpServer() {
    cancel_();
    (void)listener_->Close();
    acceptor_.join();
    // Not under mu_: a connection's serve may take locks of its own owner's.
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  std::string Address() const { return listener_->Addr().address; }
  uint16_t Port() const { return SplitHostPort(Address())->second; }
  std::atomic<int> accepted{0};

 private:
  std::function<void(netio::Conn&)> serve_;
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_ while the acceptor runs
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
};

// Sends back what each connection sends, then ends its sending.
class TcpEcho {
 public:
  std::string Address() const { return server_.Address(); }

 private:
  TcpServer server_{[](netio::Conn& conn) {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto n = conn.Read(buf);
      if (!n || *n == 0) break;
      if (!conn.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)conn.CloseWrite();
  }};
};

// Forwards every TCP connection to `target` and counts them.
class TcpForward {
 public:
  explicit TcpForward(std::string target) : target_(std::move(target)) {
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept(ctx_);
        if (!c) return;
        auto up = netio::Dial(ctx_, "tcp", target_);
        if (!up) continue;
        accepted++;
        std::shared_ptr<netio::Conn> a(std::move(*c)), b(std::move(*up));
        conns_.push_back(a);
        conns_.push_back(b);
        auto pipe = [this](std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to,
                           bool client) {
          std::vector<uint8_t> buf(65536);
          for (bool first = client;; first = false) {
            auto n = from->Read(buf);
            if (!n || *n == 0) break;
            if (first) {
              std::lock_guard lk(mu_);
              firstReads_.emplace_back(reinterpret_cast<char*>(buf.data()), *n);
            }
            if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)to->Close();
          (void)from->Close();
        };
        workers_.emplace_back(pipe, a, b, true);
        workers_.emplace_back(pipe, b, a, false);
      }
    });
  }
  ~TcpForward() {
    cancel_();
    (void)listener_->Close();
    acceptor_.join();
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  uint16_t Port() const { return SplitHostPort(listener_->Addr().address)->second; }
  std::atomic<int> accepted{0};
  // What each client sent in its first read, in the order they came.
  std::vector<std::string> FirstReads() {
    std::lock_guard lk(mu_);
    return firstReads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> firstReads_;
  std::string target_;
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread acceptor_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
};

class UdpEcho {
 public:
  UdpEcho() {
    pc_ = std::move(*netio::ListenPacket("udp", "127.0.0.1:0"));
    worker_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (true) {
        auto r = pc_->ReadFrom(buf);
        if (!r) return;
        std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf.data()), r->first);
        (void)pc_->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                           r->second);
      }
    });
  }
  ~UdpEcho() {
    (void)pc_->Close();
    worker_.join();
  }
  std::string Address() const { return pc_->LocalAddr().address; }

 private:
  netio::PacketConnPtr pc_;
  std::thread worker_;
};

// Answers A queries for the names in `table`; other names get no answer
// (NXDOMAIN), and with `silent` nothing is answered at all. Every query's
// name is announced on `queries`.
class FakeDNS {
 public:
  FakeDNS(std::map<std::string, std::string> table, bool silent = false)
      : table_(std::move(table)) {
    pc_ = std::move(*netio::ListenPacket("udp", "127.0.0.1:0"));
    worker_ = std::thread([this, silent] {
      std::vector<uint8_t> buf(4096);
      while (true) {
        auto r = pc_->ReadFrom(buf);
        if (!r) return;
        std::span<const uint8_t> q(buf.data(), r->first);
        if (q.size() < 12) continue;
        // The question's name, label by label.
        std::string name;
        size_t p = 12;
        while (p < q.size() && q[p] != 0) {
          if (!name.empty()) name += '.';
          name.append(reinterpret_cast<const char*>(&q[p + 1]), q[p]);
          p += q[p] + 1;
        }
        size_t qend = p + 5;  // zero label, type, class
        if (qend > q.size()) continue;
        uint16_t type = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
        queries.TrySend(name);
        if (silent) continue;
        std::vector<uint8_t> a(q.begin(), q.begin() + static_cast<long>(qend));
        a[2] = 0x81;
        a[3] = 0x80;
        auto it = table_.find(name);
        auto ip = it == table_.end() ? std::nullopt : IP::Parse(it->second);
        if (!ip) {
          a[3] = 0x83;  // NXDOMAIN
        } else if (type == 1 && ip->v4) {
          a[7] = 1;  // one answer
          std::vector<uint8_t> rr{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          rr.insert(rr.end(), ip->bytes.begin(), ip->bytes.begin() + 4);
          a.insert(a.end(), rr.begin(), rr.end());
        }
        (void)pc_->WriteTo(a, r->second);
      }
    });
  }
  ~FakeDNS() {
    (void)pc_->Close();
    worker_.join();
  }
  std::string Address() const { return pc_->LocalAddr().address; }
  base::Chan<std::string> queries{64};

 private:
  std::map<std::string, std::string> table_;
  netio::PacketConnPtr pc_;
  std::thread worker_;
};

// The user id the tests' VLESS servers know.
inline constexpr const char* kVlessID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A VLESS outbound tagged "proxy" to address:port over stream.
inline nlohmann::json VlessOutbound(int port, nlohmann::json stream,
                                    const std::string& id = kVlessID,
                                    const std::string& address = "127.0.0.1") {
  return {{"tag", "proxy"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", address},
               {"port", port},
               {"users", {{{"id", id}, {"encryption", "none"}}}}}}}}},
          {"streamSettings", std::move(stream)}};
}

// A Trojan outbound tagged "proxy" to 127.0.0.1:port over stream.
inline nlohmann::json TrojanOutbound(int port, nlohmann::json stream, const std::string& password) {
  return {{"tag", "proxy"},
          {"protocol", "trojan"},
          {"settings",
           {{"servers", {{{"address", "127.0.0.1"}, {"port", port}, {"password", password}}}}}},
          {"streamSettings", std::move(stream)}};
}

// A Shadowsocks outbound tagged "proxy" to 127.0.0.1:port.
inline nlohmann::json SsOutbound(int port, const std::string& method, const std::string& password) {
  return {{"tag", "proxy"},
          {"protocol", "shadowsocks"},
          {"settings",
           {{"servers",
             {{{"address", "127.0.0.1"},
               {"port", port},
               {"method", method},
               {"password", password}}}}}},
          {"streamSettings", {{"network", "tcp"}}}};
}

// An engine of doc, started; null (and the test failed) when it cannot be.
inline std::unique_ptr<Instance> StartWith(const nlohmann::json& doc, InstanceOptions opts = {}) {
  auto cfg = LoadConfig(doc.dump());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto inst = Instance::New(*cfg, opts);
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst || !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

// An engine with this one outbound and logging off (or at loglevel), started.
inline std::unique_ptr<Instance> StartWithOutbound(const nlohmann::json& outbound,
                                                   const char* loglevel = "none",
                                                   InstanceOptions opts = {}) {
  return StartWith({{"log", {{"loglevel", loglevel}}}, {"outbounds", {outbound}}}, opts);
}

// A SOCKS inbound tagged "socks" on a free loopback port, without auth.
inline nlohmann::json SocksInbound() {
  return {{"tag", "socks"},
          {"listen", "127.0.0.1"},
          {"port", 0},
          {"protocol", "socks"},
          {"settings", {{"auth", "noauth"}}}};
}

// A server certificate for hosts from a new test CA, written to dir as
// cert.pem and key.pem; the CA's root as PEM ("" and the test failed when
// that fails).
inline std::string WriteServerCertificate(const std::filesystem::path& dir,
                                          std::vector<std::string> hosts) {
  auto ca = netio::nettest::TestCA::New();
  EXPECT_TRUE(ca);
  if (!ca) return "";
  auto leaf = (*ca)->Issue({.hosts = std::move(hosts)});
  EXPECT_TRUE(leaf);
  if (!leaf) return "";
  std::ofstream(dir / "cert.pem") << leaf->cert_pem;
  std::ofstream(dir / "key.pem") << leaf->key_pem;
  return (*ca)->RootPEM();
}

// "tlsSettings" for serverName that trust rootPEM.
inline nlohmann::json TrustingTLS(const std::string& rootPEM, const std::string& serverName,
                                  std::vector<std::string> alpn = {}) {
  nlohmann::json lines = nlohmann::json::array();
  std::istringstream in(rootPEM);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  nlohmann::json t = {{"serverName", serverName},
                      {"certificates", {{{"usage", "verify"}, {"certificate", lines}}}}};
  if (!alpn.empty()) t["alpn"] = std::move(alpn);
  return t;
}

// How long an echoed transfer may stand still before it counts as stuck.
inline constexpr base::Duration kEchoStall = base::seconds(30);

// Writes blob through conn to an echo server, on a task of its own, while
// reading it back whole; compared byte for byte. The transfer may take as
// long as it likes while the echo keeps coming: only one that stands still
// for `stall` fails, so a slow or busy machine passes.
inline void EchoExact(netio::Conn& conn, const std::string& blob,
                      base::Duration stall = kEchoStall) {
  base::Status wrote = base::Ok();
  std::thread writer([&] {
    if (auto w = conn.Write(blob); !w) wrote = base::Fail(w.error());
  });
  std::string got(blob.size(), '\0');
  base::Status read = base::Ok();
  for (size_t off = 0; off < got.size();) {
    (void)conn.SetReadDeadline(base::RealClock().Now() + stall);
    auto n = conn.Read(std::span(reinterpret_cast<uint8_t*>(got.data()) + off, got.size() - off));
    if (!n || *n == 0) {
      auto at = base::Errorf("echo: after {} of {} bytes", off, got.size());
      read = base::Fail(n ? at.Wrap(netio::ErrUnexpectedEOF) : at.Wrap(n.error()));
      (void)conn.Close();  // the writer may wait for room that never comes
      break;
    }
    off += *n;
  }
  writer.join();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(got == blob) << "the echoed stream differs";
}

// Built with a sanitizer, where every byte a test carries costs about ten
// times as much: the volume tests carry less, though still more than each
// window and buffer they are there to cross.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// bytes (8 MiB at most) each way at once through a new connection to echo,
// compared byte for byte.
inline void TransferBothWays(Instance& inst, const std::string& echo, size_t bytes = 8 << 20) {
  static const std::string blob = [] {
    std::string b(8 << 20, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()));
    return b;
  }();
  auto conn = inst.Dial(base::Context(), "tcp", echo);
  ASSERT_TRUE(conn) << conn.error().Message();
  EchoExact(**conn, bytes < blob.size() ? blob.substr(0, bytes) : blob);
  (void)(*conn)->Close();
}

// Writes s and reads back exactly as many bytes.
inline std::string RoundTrip(netio::Conn& c, const std::string& s) {
  if (!c.Write(s)) return "<write failed>";
  std::string got(s.size(), '\0');
  if (!netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    return "<read failed>";
  return got;
}

// An HTTP head, read a byte at a time up to its blank line; what came when
// the stream ends first.
inline std::string ReadHead(netio::Conn& c) {
  std::string head;
  uint8_t b;
  while (!head.ends_with("\r\n\r\n")) {
    auto n = c.Read(std::span(&b, 1));
    if (!n || *n == 0) break;
    head.push_back(static_cast<char>(b));
  }
  return head;
}

// The process log's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::logging::SetWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { base::logging::SetWriter(nullptr); }
  std::vector<std::string> Matching(std::string_view part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace proxy::testing
