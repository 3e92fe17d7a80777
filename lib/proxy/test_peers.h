// Loopback peers for the engine's tests: a TCP echo server, a UDP echo
// server and a DNS server that answers A queries from a table. Each runs on
// its own task until destroyed.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/netio/socket.h"
#include "lib/proxy/address.h"

namespace proxy::testing {

class TcpEcho {
 public:
  TcpEcho() {
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept(ctx_);
        if (!c) return;
        accepted++;
        std::shared_ptr<netio::Conn> conn(std::move(*c));
        conns_.push_back(conn);
        workers_.emplace_back([conn] {
          std::vector<uint8_t> buf(65536);
          while (true) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (!conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)conn->CloseWrite();
        });
      }
    });
  }
  ~TcpEcho() {
    cancel_();
    (void)listener_->Close();
    acceptor_.join();
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string Address() const { return listener_->Addr().address; }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread acceptor_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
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
        auto pipe = [](std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to) {
          std::vector<uint8_t> buf(65536);
          while (true) {
            auto n = from->Read(buf);
            if (!n || *n == 0) break;
            if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          (void)to->Close();
          (void)from->Close();
        };
        workers_.emplace_back(pipe, a, b);
        workers_.emplace_back(pipe, b, a);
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

 private:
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

// Writes s and reads back exactly as many bytes.
inline std::string RoundTrip(netio::Conn& c, const std::string& s) {
  if (!c.Write(s)) return "<write failed>";
  std::string got(s.size(), '\0');
  if (!netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    return "<read failed>";
  return got;
}

}  // namespace proxy::testing
