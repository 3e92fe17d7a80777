// The far side of an AmneziaWG tunnel for tests: one of our devices on UDP
// with a user-space stack of its own, on which the tests run a TCP echo, a
// small HTTP server, a DNS-over-TCP server and the node's key service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/profile.h"
#include "internal/transport/awg_stack.h"
#include "internal/transport/awg_transport.h"
#include "internal/transport/pq.h"
#include "lib/awg/awg.h"
#include "lib/awg/udp_bind.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/mlkem/mlkem.h"
#include "lib/netio/conn.h"

namespace jux::transport::testutil {

inline constexpr std::string_view kServerIP = "10.9.0.1";
inline constexpr std::string_view kClientIP = "10.9.0.2";

inline std::string b64OfHex(const std::string& hex) {
  return base::Base64Encode(*base::HexDecode(hex));
}

// A minimal HTTP/1.1 exchange on one connection: the request head and a
// body of Content-Length bytes in, the handler's answer out, then close.
struct HTTPRequest {
  std::string method, path, body;
};
struct HTTPReply {
  int status = 200;
  std::string body;
};
using HTTPHandler = std::function<HTTPReply(const HTTPRequest&)>;

inline void serveHTTP(netio::Conn& c, const HTTPHandler& h) {
  std::string in;
  uint8_t buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        auto head = base::ToLowerASCII(in.substr(0, headEnd));
        auto at = head.find("content-length:");
        if (at != std::string::npos) want = std::stoul(head.substr(at + 15));
      }
    }
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
    auto n = c.Read(buf);
    if (!n || *n == 0) return;
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  HTTPRequest req;
  auto line = in.substr(0, in.find("\r\n"));
  auto parts = base::Fields(line);
  if (parts.size() >= 2) {
    req.method = parts[0];
    req.path = parts[1];
  }
  req.body = in.substr(headEnd + 4, want);
  HTTPReply rep = h(req);
  std::string out = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      rep.status, rep.body.size(), rep.body);
  (void)c.Write(out);
  (void)c.Close();
}

// The node: device, stack, and the services the tests start on it.
class Node {
 public:
  // extra: device-level lines (obfuscation values) shared with the client;
  // port: the UDP port it listens on (0: any free one).
  explicit Node(std::string extra = "", uint16_t port = 0) : extra_(std::move(extra)) {
    keys_ = awg::GenerateKeyPair();
    auto net =
        newAWGStack({*base::ParseAddr(kServerIP), *base::ParseAddr(kPQAddress)}, 1420, false);
    EXPECT_TRUE(net) << net.error().Message();
    net_ = *net;
    dev_ = awg::NewDevice(net_->Device(net_), awg::NewUDPBind(), awg::Logger{});
    EXPECT_TRUE(dev_->IpcSet(
        fmt::format("private_key={}\nlisten_port={}\n{}", keys_.private_hex, port, extra_)));
    EXPECT_TRUE(dev_->Up());
    auto state = *dev_->IpcGet();
    auto at = state.find("listen_port=");
    port_ = std::stoi(state.substr(at + 12));
  }
  ~Node() {
    for (auto& l : listeners_) (void)l->Close();
    dev_->Close();
    for (auto& t : tasks_) t.join();
  }

  // Accepts a client key with its tunnel address (and preshared key).
  void AddPeer(const std::string& pubHex, std::string_view ip, const std::string& pskHex = "") {
    std::string text = fmt::format("public_key={}\n", pubHex);
    if (!pskHex.empty()) text += fmt::format("preshared_key={}\n", pskHex);
    text += fmt::format("allowed_ip={}/32\n", ip);
    ASSERT_TRUE(dev_->IpcSet(text)) << text;
  }

  // A client profile for this node, its key accepted at kClientIP.
  core::Profile ClientProfile() {
    auto keys = awg::GenerateKeyPair();
    AddPeer(keys.public_hex, kClientIP);
    auto cfg = std::make_shared<core::AWGConfig>();
    cfg->PrivateKey = b64OfHex(keys.private_hex);
    cfg->PublicKey = b64OfHex(keys_.public_hex);
    cfg->Address = {std::string(kClientIP) + "/32"};
    cfg->DNS = {std::string(kServerIP)};
    cfg->Endpoint = fmt::format("127.0.0.1:{}", port_);
    cfg->AllowedIPs = {"10.0.0.0/8"};
    core::Profile p;
    p.Name = "node";
    p.Protocol = "awg";
    p.Transport = "awg";
    p.Address = "127.0.0.1";
    p.Port = port_;
    p.AWG = cfg;
    return p;
  }

  // Runs fn for every connection accepted at addr:port inside the tunnel.
  void Serve(std::string_view addr, uint16_t port, std::function<void(netio::Conn&)> fn) {
    auto l = net_->Stack().ListenTCP(netstack::AddrPort{*netstack::Address::Parse(addr), port});
    ASSERT_TRUE(l) << l.error().Message();
    auto* raw = l->get();
    std::lock_guard lk(mu_);
    listeners_.push_back(std::move(*l));
    tasks_.emplace_back([raw, fn] {
      while (true) {
        auto c = raw->Accept();
        if (!c) return;
        std::shared_ptr<netio::Conn> conn(std::move(*c));
        fn(*conn);
        (void)conn->Close();
      }
    });
  }

  // Closes the listeners at addr:port: connections there are refused from now on.
  void StopServing(std::string_view addr, uint16_t port) {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_) {
      if (l->Addr().addr.String() == addr && l->Addr().port == port) (void)l->Close();
    }
  }

  void ServeEcho() {
    Serve(kServerIP, 7, [](netio::Conn& c) {
      uint8_t buf[2048];
      while (true) {
        auto n = c.Read(buf);
        if (!n || *n == 0) return;
        if (!c.Write(std::span<const uint8_t>(buf, *n))) return;
      }
    });
  }

  void ServeHTTP(std::string_view addr, uint16_t port, HTTPHandler h) {
    Serve(addr, port, [h](netio::Conn& c) { serveHTTP(c, h); });
  }

  // DNS over TCP at kServerIP:53: A answers from the table, else no answer.
  void ServeDNS(std::map<std::string, std::string> table) {
    Serve(kServerIP, 53, [table](netio::Conn& c) {
      uint8_t len[2];
      if (!netio::ReadFull(c, len)) return;
      std::string q((size_t(len[0]) << 8) | len[1], '\0');
      if (!netio::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(q.data()), q.size())))
        return;
      // The question's name, label by label.
      std::string name;
      size_t i = 12;
      while (i < q.size() && q[i] != 0) {
        size_t l = uint8_t(q[i]);
        if (!name.empty()) name += ".";
        name += q.substr(i + 1, l);
        i += l + 1;
      }
      size_t qEnd = i + 5;
      std::string r = q.substr(0, qEnd);
      r[2] = char(0x81);
      r[3] = char(0x80);
      for (int k = 6; k < 12; k++) r[k] = 0;
      auto it = table.find(name);
      if (it != table.end()) {
        r[7] = 1;  // one answer
        auto ip = *base::ParseAddr(it->second);
        auto b = ip.Bytes();
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00", 11);
        r += char(b.size());
        r += b;
      } else {
        r[3] = char(0x83);  // NXDOMAIN
      }
      std::string out;
      out += char(r.size() >> 8);
      out += char(r.size() & 0xff);
      out += r;
      (void)c.Write(out);
    });
  }

  awg::Device& Dev() { return *dev_; }
  AWGStack& Net() { return *net_; }
  const awg::KeyPair& Keys() const { return keys_; }
  uint16_t Port() const { return port_; }

 private:
  std::string extra_;
  awg::KeyPair keys_;
  std::shared_ptr<AWGStack> net_;
  std::unique_ptr<awg::Device> dev_;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards listeners_ and tasks_
  std::vector<std::unique_ptr<netstack::TCPListener>> listeners_;
  std::vector<std::thread> tasks_;
};

// The node's key service: encapsulates against the client's key, accepts its
// new public key with the agreed secret at the address that `assign` gives
// for the n-th exchange (from 1), and answers with the ciphertext and that
// address (padded with blanks and empty items, which the client drops).
class KeyService {
 public:
  KeyService(Node& node, std::function<std::string(int n)> assign)
      : node_(node), assign_(std::move(assign)) {}

  HTTPReply operator()(const HTTPRequest& r) {
    requests++;
    if (r.method != "POST" || r.path != "/pq") return {404, "{}"};
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["pub"].is_string() || !j["ek"].is_string()) return {400, "{}"};
    auto pub = base::Base64Decode(j["pub"].get<std::string>());
    auto ek = base::Base64Decode(j["ek"].get<std::string>());
    if (!pub || pub->size() != 32 || !ek || ek->size() != mlkem::kEncapsulationKeySize) {
      return {400, "{}"};
    }
    auto enc = mlkem::Encapsulate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ek->data()), ek->size()));
    if (!enc) return {400, "{}"};
    std::string ip = assign_(++exchanges);
    std::string pubHex = base::HexEncode(*pub);
    node_.AddPeer(pubHex, ip, base::HexEncode(enc->shared_secret));
    {
      std::lock_guard lk(mu_);
      last_ = {pubHex, ip};
    }
    std::string ct(reinterpret_cast<const char*>(enc->ciphertext.data()), enc->ciphertext.size());
    nlohmann::json reply = {
        {"ct", base::Base64Encode(ct)}, {"address", fmt::format(" {} , ,", ip)}, {"extra", 1}};
    return {200, reply.dump()};
  }

  // The public key (hex) and address of the latest exchange.
  std::pair<std::string, std::string> Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

  std::atomic<int> requests{0};
  std::atomic<int> exchanges{0};  // keys accepted

 private:
  Node& node_;
  std::function<std::string(int)> assign_;
  std::mutex mu_;  // guards last_
  std::pair<std::string, std::string> last_;
};

// Open file descriptors of the process (devices hold sockets).
inline size_t openFDs() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    n++;
  return n;
}

}  // namespace jux::transport::testutil
