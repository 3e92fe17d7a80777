// Shared fixtures of this package's tests: a direct engine transport and
// loopback peers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/transport/health.h"
#include "internal/transport/transport.h"
#include "lib/base/chan.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::transport::testutil {

inline core::Profile directProfile() {
  core::Profile p;
  p.Name = "direct";
  p.Protocol = "freedom";
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"freedom"})"};
  return p;
}

// A path whose node is the machine itself: the engine's direct outbound.
inline TransportPtr directTransport() {
  auto t = Open(directProfile(), OpenOptions{});
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

// An HTTPS server on loopback whose paths answer with a status, hang until
// released (or the client goes), or send part of a download and stall.
class Pages {
 public:
  Pages() {
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) { serve(w, r); });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  ~Pages() {
    release();
    server_->server().Close();
  }

  std::string URL(std::string_view path) const { return server_->URL() + std::string(path); }
  CheckEnv Env(std::vector<std::string> paths, base::Clock* clock = nullptr) const {
    CheckEnv env;
    for (const auto& p : paths) env.pages.push_back(URL(p));
    env.bulkURL = URL("/__down");
    env.tls = server_->ClientTLS();
    env.clock = clock;
    return env;
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  // Signalled with the path of every request as it arrives.
  base::Chan<std::string> arrived{64};
  void release() { released_.Close(); }

 private:
  void serve(netio::ResponseWriter& w, const netio::ServerRequest& r) {
    {
      std::lock_guard lk(mu_);
      hits_[r.path]++;
    }
    arrived.TrySend(r.path);
    if (r.path == "/hang") {
      released_.Recv(r.ctx);
      w.WriteHeader(204);
    } else if (r.path == "/503") {
      w.WriteHeader(503);
    } else if (r.path == "/404") {
      w.WriteHeader(404);
    } else if (r.path == "/__down") {
      // 20000 bytes, then (with stall=1 in the query) nothing until released.
      bool stall = r.raw_query.find("stall=1") != std::string::npos;
      (void)w.Write(std::string(20000, 'x'));
      if (stall) {
        (void)w.Flush();
        released_.Recv(r.ctx);
      }
    } else if (r.path == "/__down500") {
      w.WriteHeader(500);
    } else {
      w.WriteHeader(204);
    }
  }

  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  base::Chan<int> released_{1};
  std::mutex mu_;  // guards hits_
  std::map<std::string, int> hits_;
};

// A UDP responder on loopback that echoes each datagram after a delay, and
// drops the datagrams whose arrival number (from 0) is listed.
class Responder {
 public:
  Responder(base::Duration delay, std::set<int> drop) : delay_(delay), drop_(std::move(drop)) {
    auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc) << pc.error().Message();
    pc_ = std::move(*pc);
    task_ = std::jthread([this] {
      std::vector<uint8_t> buf(2048);
      for (int i = 0;; i++) {
        auto r = pc_->ReadFrom(buf);
        if (!r) return;
        {
          std::lock_guard lk(mu_);
          got_.emplace_back(buf.begin(), buf.begin() + r->first);
        }
        if (drop_.count(i)) continue;
        std::this_thread::sleep_for(delay_);  // the path's delay
        (void)pc_->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
      }
    });
  }
  ~Responder() {
    (void)pc_->Close();
    task_.join();
  }
  std::string Address() const { return pc_->LocalAddr().address; }
  std::vector<std::vector<uint8_t>> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  base::Duration delay_;
  std::set<int> drop_;
  netio::PacketConnPtr pc_;
  std::mutex mu_;  // guards got_
  std::vector<std::vector<uint8_t>> got_;
  std::jthread task_;
};

}  // namespace jux::transport::testutil
