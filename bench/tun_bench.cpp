// The tunnel on a real TUN device in a network namespace: a kernel client's
// bulk throughput and connections per second through the adapter, the stack
// and the forwarders, to a node dialer that discards what it gets. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/tun/tunnel.h"
#include "lib/netio/socket.h"

namespace {

using namespace jux::tun;

// Swallows writes; reads wait until Close.
class discardConn : public netio::Conn {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::unexpected(netio::ErrClosed);
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status CloseWrite() override { return Close(); }
  base::Status SetReadDeadline(base::Time) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::Time) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Env {
  std::string ns = "jxtb" + std::to_string(getpid());
  std::unique_ptr<win::LinuxTunWintun> wintun;
  std::shared_ptr<Tunnel> tun;
  bool ok = false;

  Env() {
    if (std::system(("ip netns add " + ns).c_str()) != 0) return;
    wintun = std::make_unique<win::LinuxTunWintun>(ns);
    Config cfg;
    cfg.Name = "jb" + std::to_string(getpid());
    cfg.Wintun = wintun.get();
    auto t = Tunnel::Start(base::Context(),
                           DialerFunc([](const base::Context&, std::string_view,
                                         std::string_view) -> base::Result<netio::ConnPtr> {
                             return netio::ConnPtr(std::make_unique<discardConn>());
                           }),
                           cfg);
    if (!t) return;
    tun = *t;
    std::string ip = "ip -n " + ns + " ";
    for (const std::string& c :
         {ip + "addr add 198.18.0.1/30 dev " + cfg.Name,
          ip + "link set " + cfg.Name + " mtu 1420 up", ip + "route add default dev " + cfg.Name}) {
      if (std::system(c.c_str()) != 0) return;
    }
    ok = true;
  }
  ~Env() {
    if (tun) tun->Close();
    (void)!std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
  // Runs fn on a task inside the namespace.
  void In(const std::function<void()>& fn) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      bool joined = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (joined) fn();
    });
    t.join();
  }
};

void BM_TunnelBulkUpload(benchmark::State& state) {
  Env env;
  if (!env.ok) return state.SkipWithError("needs root, ip netns and /dev/net/tun");
  env.In([&] {
    auto c = netio::Dial(base::Context(), "tcp", "203.0.113.5:9");
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    std::vector<uint8_t> chunk(64 << 10, 0x5a);
    for (auto _ : state) {
      if (!(*c)->Write(chunk)) return state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
    (void)(*c)->Close();
  });
}
BENCHMARK(BM_TunnelBulkUpload)->UseRealTime();

void BM_TunnelConnectionsPerSecond(benchmark::State& state) {
  Env env;
  if (!env.ok) return state.SkipWithError("needs root, ip netns and /dev/net/tun");
  env.In([&] {
    for (auto _ : state) {
      auto c = netio::Dial(base::Context(), "tcp", "203.0.113.5:9");
      if (!c) return state.SkipWithError(c.error().Message().c_str());
      (void)(*c)->Close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
  });
}
BENCHMARK(BM_TunnelConnectionsPerSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
