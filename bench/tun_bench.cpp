// The tunnel on a real TUN device against the kernel, alternately in one
// run (bench/compare.h). Ours: a kernel client in a namespace whose default
// route is the tunnel's TUN device; the adapter, the stack and the
// forwarders take its connections to a node dialer whose connections count
// and discard what they get. The reference: the same client across a veth
// pair to a kernel server in another namespace that counts and discards.
// Bulk upload and download over one connection, and short connections (connect, the server
// closes, close) per second. Needs root. ROUNDS and SECONDS in the environment change the
// defaults; CASES="upload,download,connections" picks cases (all by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "bench/compare.h"
#include "internal/tun/tunnel.h"

namespace {

using namespace jux::tun;
using Clock = std::chrono::steady_clock;

const int kRounds = bench::EnvInt("ROUNDS", 5);
const double kSeconds = bench::EnvInt("SECONDS", 2);

// What the tunnel's connections delivered, all of them together.
std::atomic<uint64_t> delivered{0};

// Counts and swallows writes; reads wait until Close, or end at once for a
// server that closes as soon as it accepts.
class discardConn : public netio::Conn {
 public:
  explicit discardConn(bool ended) : ended_(ended) {}
  base::Result<size_t> Read(std::span<uint8_t>) override {
    if (ended_) return size_t{0};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::unexpected(netio::ErrClosed);
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    delivered.fetch_add(b.size(), std::memory_order_relaxed);
    return b.size();
  }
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
  const bool ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A server that sends for kSeconds from when it was dialled, then ends.
class sourceConn : public discardConn {
 public:
  sourceConn() : discardConn(false) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override {
    if (Clock::now() >= until_) return size_t{0};
    std::fill(b.begin(), b.end(), 0x5a);
    return b.size();
  }

 private:
  Clock::time_point until_ =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
};

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a task inside the namespace.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  t.join();
}

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The tunnel in namespace ns.
struct TunnelLab {
  std::string ns = "jxtb" + std::to_string(getpid());
  std::unique_ptr<win::LinuxTunWintun> wintun;
  std::shared_ptr<Tunnel> tun;
  bool ok = false;

  TunnelLab() {
    if (sh("ip netns add " + ns) != 0) return;
    wintun = std::make_unique<win::LinuxTunWintun>(ns);
    Config cfg;
    cfg.Name = "jb" + std::to_string(getpid());
    cfg.Wintun = wintun.get();
    auto t = Tunnel::Start(base::Context(),
                           DialerFunc([](const base::Context&, std::string_view,
                                         std::string_view address) -> base::Result<netio::ConnPtr> {
                             if (address.ends_with(":11"))
                               return netio::ConnPtr(std::make_unique<sourceConn>());
                             return netio::ConnPtr(
                                 std::make_unique<discardConn>(address.ends_with(":10")));
                           }),
                           cfg);
    if (!t) return;
    tun = *t;
    std::string ip = "ip -n " + ns + " ";
    ok = sh(ip + "addr add 198.18.0.1/30 dev " + cfg.Name) == 0 &&
         sh(ip + "link set " + cfg.Name + " mtu 1420 up") == 0 &&
         sh(ip + "route add default dev " + cfg.Name) == 0;
  }
  ~TunnelLab() {
    if (tun) tun->Close();
    sh("ip netns del " + ns);
  }
};

int listenIn(const std::string& ns, uint16_t port) {
  int fd = -1;
  inNamespace(ns, [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = v4("10.78.0.2", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The reference: namespaces a (10.78.0.1) and b (10.78.0.2, the server).
struct VethLab {
  std::string a = "jxta" + std::to_string(getpid()), b = "jxtc" + std::to_string(getpid());
  // port 9 reads what comes, port 10 closes at once, port 11 sends for kSeconds
  int listener = -1, closer = -1, source = -1;
  std::thread server, server2, server3;
  bool ok = false;

  VethLab() {
    std::string va = "va" + std::to_string(getpid()), vb = "vb" + std::to_string(getpid());
    ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
         sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) ==
             0 &&
         sh("ip -n " + a + " addr add 10.78.0.1/24 dev " + va) == 0 &&
         sh("ip -n " + b + " addr add 10.78.0.2/24 dev " + vb) == 0 &&
         sh("ip -n " + a + " link set " + va + " mtu 1420 up") == 0 &&
         sh("ip -n " + b + " link set " + vb + " mtu 1420 up") == 0;
    if (!ok) return;
    listener = listenIn(b, 9);
    closer = listenIn(b, 10);
    source = listenIn(b, 11);
    ok = listener >= 0 && closer >= 0 && source >= 0;
    if (!ok) return;
    server3 = std::thread([this] {
      for (int c; (c = accept4(source, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::vector<uint8_t> chunk(256 << 10, 0x5a);
        auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
        while (Clock::now() < until && send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        close(c);
      }
    });
    server2 = std::thread([this] {
      for (int c; (c = accept4(closer, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(c);
    });
    // Each connection is read to its end on a task of its own, and counted.
    server = std::thread([this] {
      for (;;) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::vector<uint8_t> buf(256 << 10);
          for (ssize_t n; (n = recv(c, buf.data(), buf.size(), 0)) > 0;)
            delivered.fetch_add(uint64_t(n), std::memory_order_relaxed);
          close(c);
        }).detach();
      }
    });
  }
  ~VethLab() {
    for (int l : {listener, closer, source})
      if (l >= 0) shutdown(l, SHUT_RDWR);
    for (auto* t : {&server, &server2, &server3})
      if (t->joinable()) t->join();
    for (int l : {listener, closer, source})
      if (l >= 0) close(l);
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// One connection from ns writing for kSeconds; the bytes, once all were
// delivered (0 if they were not within a while).
double upload(const std::string& ns, const char* ip) {
  double moved = 0;
  inNamespace(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = v4(ip, 9);
    uint64_t start = delivered.load();
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return;
    }
    bench::End c = bench::KernelEnd(fd);
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
    uint64_t sent = 0;
    while (Clock::now() < until && c.write(chunk)) sent += chunk.size();
    c.closeWrite();
    auto give_up = Clock::now() + std::chrono::seconds(30);
    while (delivered.load() - start < sent && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    c.close();
    if (delivered.load() - start >= sent) moved = double(sent);
  });
  return moved;
}

// One connection from ns reading what the server sends until it ends; the bytes.
double download(const std::string& ns, const char* ip) {
  double got = 0;
  inNamespace(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = v4(ip, 11);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return;
    }
    std::vector<uint8_t> buf(256 << 10);
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += double(n);
    close(fd);
  });
  return got;
}

// Connections opened and closed from ns for kSeconds.
double connections(const std::string& ns, const char* ip) {
  double n = 0;
  inNamespace(ns, [&] {
    sockaddr_in sa = v4(ip, 10);
    auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
    while (Clock::now() < until) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      char b;
      if (ok) (void)!recv(fd, &b, 1, 0);  // the server closes first: TIME-WAIT is its
      close(fd);
      if (!ok) {
        n = 0;
        return;
      }
      n++;
    }
  });
  return n;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("tun_bench: needs root (namespaces, TUN, veth)\n");
    return 0;
  }
  TunnelLab t;
  VethLab v;
  if (!t.ok || !v.ok) {
    std::printf("tun_bench: set-up failed\n");
    return 1;
  }
  if (bench::Wanted("upload")) {
    bench::Comparison up("tunnel upload: kernel -> TUN -> tunnel -> dialer", "through the tunnel",
                         "kernel to kernel over veth", true);
    up.Run(
        kRounds, [&] { return bench::Measure({}, [&] { return upload(t.ns, "203.0.113.5"); }); },
        [&] { return bench::Measure({}, [&] { return upload(v.a, "10.78.0.2"); }); });
    up.Print();
  }
  if (bench::Wanted("download")) {
    bench::Comparison down("tunnel download: dialer -> tunnel -> TUN -> kernel",
                           "through the tunnel", "kernel to kernel over veth", true);
    down.Run(
        kRounds, [&] { return bench::Measure({}, [&] { return download(t.ns, "203.0.113.5"); }); },
        [&] { return bench::Measure({}, [&] { return download(v.a, "10.78.0.2"); }); });
    down.Print();
  }
  if (bench::Wanted("connections")) {
    bench::Comparison cps("tunnel short connections: connect and close", "through the tunnel",
                          "kernel to kernel over veth", false);
    cps.Run(
        kRounds,
        [&] { return bench::Measure({}, [&] { return connections(t.ns, "203.0.113.5"); }); },
        [&] { return bench::Measure({}, [&] { return connections(v.a, "10.78.0.2"); }); });
    cps.Print();
  }
  return 0;
}
