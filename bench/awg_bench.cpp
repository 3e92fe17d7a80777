// Throughput of our device.
//
// BM_DeviceToDevice: two of our devices joined in memory: packets of a given
// size go into one device's packet device and are counted as they come out of
// the other's, so the cost is the devices' own (sealing, opening, routing,
// timers), with the socket layer reduced to a queue.
//
// BM_KernelTCPAgainstWireguardGo: the kernel's TCP through a real tunnel
// across two network namespaces, wireguard-go on one side; on the other either
// our device on a TUN device or wireguard-go again. Each iteration moves the
// same amount through both set-ups; the counter "ratio" is ours over
// wireguard-go against itself. Needs root and wireguard-go.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lib/awg/udp_bind.h"

#include "lib/awg/awg.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"

namespace {

using Datagram = std::pair<awg::Endpoint, std::vector<uint8_t>>;

// The inner side: a queue in, a counter out.
class BenchTun final : public awg::PacketDevice {
 public:
  BenchTun() : ctx_(base::WithCancel(base::Context::Background())) {}
  std::string Name() override { return "bench"; }
  int MTU() override { return 1420; }
  size_t BatchSize() override { return 1; }
  base::Chan<awg::Event>& Events() override { return events_; }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    auto p = in.Recv(ctx_.first);
    if (!p) return base::Fail(base::Errorf("closed"));
    memcpy(bufs[0].data() + offset, p->data(), p->size());
    sizes[0] = p->size();
    return size_t{1};
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    out_packets += bufs.size();
    return bufs.size();
  }
  void Close() override { ctx_.second(); }

  base::Chan<std::vector<uint8_t>> in{256};
  std::atomic<uint64_t> out_packets{0};

 private:
  base::Chan<awg::Event> events_{10};
  std::pair<base::Context, base::CancelFunc> ctx_;
};

// The outer side: each binder sends straight into the other's queue.
class BenchBind final : public awg::Bind {
 public:
  BenchBind(awg::Endpoint self) : self_(self) {}
  base::Result<Opened> Open(uint16_t) override {
    queue_ = std::make_shared<base::Chan<Datagram>>(1024);
    auto q = queue_;
    Opened o;
    o.port = self_.port;
    o.fns.push_back([q](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        std::span<awg::Endpoint> eps) -> base::Result<size_t> {
      auto d = q->Recv();
      if (!d) return base::Fail(awg::ErrBindClosed);
      memcpy(bufs[0].data(), d->second.data(), d->second.size());
      sizes[0] = d->second.size();
      eps[0] = d->first;
      return size_t{1};
    });
    return o;
  }
  base::Status Close() override {
    if (queue_) queue_->Close();
    return base::Ok();
  }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const awg::Endpoint&) override {
    for (auto b : bufs)
      peer->queue_->Send(Datagram{self_, std::vector<uint8_t>(b.begin(), b.end())});
    return base::Ok();
  }
  base::Result<awg::Endpoint> ParseEndpoint(std::string_view s) override {
    return awg::ParseAddrPort(s);
  }
  size_t BatchSize() override { return 1; }

  BenchBind* peer = nullptr;

 private:
  awg::Endpoint self_;
  std::shared_ptr<base::Chan<Datagram>> queue_;
};

std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size, 0x42);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  const uint8_t src[4] = {192, 168, 4, 1}, dst[4] = {192, 168, 4, 2};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  return p;
}

void BM_DeviceToDevice(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto ka = awg::GenerateKeyPair(), kb = awg::GenerateKeyPair();
  auto ep_a = *awg::ParseAddrPort("10.0.0.1:1"), ep_b = *awg::ParseAddrPort("10.0.0.2:2");
  auto tun_a = std::make_unique<BenchTun>(), tun_b = std::make_unique<BenchTun>();
  auto bind_a = std::make_unique<BenchBind>(ep_a), bind_b = std::make_unique<BenchBind>(ep_b);
  bind_a->peer = bind_b.get();
  bind_b->peer = bind_a.get();
  BenchTun* in = tun_a.get();
  BenchTun* out = tun_b.get();
  auto a = awg::NewDevice(std::move(tun_a), std::move(bind_a), awg::Logger{});
  auto b = awg::NewDevice(std::move(tun_b), std::move(bind_b), awg::Logger{});
  if (!a->IpcSet("private_key=" + ka.private_hex + "\npublic_key=" + kb.public_hex +
                 "\nendpoint=10.0.0.2:2\nallowed_ip=192.168.4.2/32\n") ||
      !b->IpcSet("private_key=" + kb.private_hex + "\npublic_key=" + ka.public_hex +
                 "\nendpoint=10.0.0.1:1\nallowed_ip=192.168.4.1/32\n") ||
      !a->Up() || !b->Up()) {
    state.SkipWithError("device setup failed");
    return;
  }
  const std::vector<uint8_t> p = packet(size);
  // The first packet waits for the handshake.
  in->in.Send(p);
  while (out->out_packets.load() < 1) std::this_thread::yield();

  constexpr int kBurst = 256;
  uint64_t sent = 1;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; k++) in->in.Send(p);
    sent += kBurst;
    while (out->out_packets.load() < sent) std::this_thread::yield();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(size));
  a->Close();
  b->Close();
}
BENCHMARK(BM_DeviceToDevice)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

template <typename F>
void inNamespace(const std::string& ns, F fn) {
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) fn();
    if (fd >= 0) close(fd);
  }).join();
}

pid_t spawnWireguardGo(const std::string& ns, const std::string& ifname) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", "WG_PROCESS_FOREGROUND=1",
           "wireguard-go", ifname.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// A TUN device for our device's inner side.
class Tun final : public awg::PacketDevice {
 public:
  Tun(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~Tun() override {
    close(fd_);
    close(wake_);
  }
  std::string Name() override { return "tun"; }
  int MTU() override { return 1420; }
  size_t BatchSize() override { return 1; }
  base::Chan<awg::Event>& Events() override { return events_; }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail(base::FromErrno(errno));
      if (fds[1].revents != 0) return base::Fail(base::Errorf("closed"));
      ssize_t n = read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n < 0) continue;
      sizes[0] = size_t(n);
      return size_t{1};
    }
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) (void)!write(fd_, b.data() + offset, b.size() - offset);
    return bufs.size();
  }
  void Close() override {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  static std::unique_ptr<Tun> Open(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<Tun>(fd, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

 private:
  int fd_, wake_;
  base::Chan<awg::Event> events_{10};
};

// Two namespaces joined by a veth pair; wireguard-go in the first (inner
// 10.79.0.1), and in the second either wireguard-go or our device (10.79.0.2).
class Lab {
 public:
  Lab(const std::string& tag, bool ours) {
    ns_a_ = fmt::format("awb{}a{}", tag, getpid());
    ns_b_ = fmt::format("awb{}b{}", tag, getpid());
    std::string if_a = fmt::format("wb{}a{}", tag, getpid()),
                if_b = fmt::format("wb{}b{}", tag, getpid());
    auto ka = awg::GenerateKeyPair(), kb = awg::GenerateKeyPair();
    ok_ = sh("ip netns add " + ns_a_) == 0 && sh("ip netns add " + ns_b_) == 0 &&
          sh(fmt::format("ip link add v{} netns {} type veth peer name v{} netns {}", if_a, ns_a_,
                         if_b, ns_b_)) == 0 &&
          sh(fmt::format("ip -n {} addr add 10.201.0.1/24 dev v{}", ns_a_, if_a)) == 0 &&
          sh(fmt::format("ip -n {} addr add 10.201.0.2/24 dev v{}", ns_b_, if_b)) == 0 &&
          sh(fmt::format("ip -n {} link set v{} up", ns_a_, if_a)) == 0 &&
          sh(fmt::format("ip -n {} link set v{} up", ns_b_, if_b)) == 0;
    if (!ok_) return;
    pid_a_ = spawnWireguardGo(ns_a_, if_a);
    sock_a_ = "/var/run/wireguard/" + if_a + ".sock";
    ok_ = pid_a_ > 0;
    ok_ = ok_ &&
          setUapi(sock_a_, fmt::format("set=1\nprivate_key={}\nlisten_port=51820\npublic_key={}\n"
                                       "allowed_ip=10.79.0.2/32\n\n",
                                       ka.private_hex, kb.public_hex));
    sh(fmt::format("ip -n {} addr add 10.79.0.1/24 dev {}", ns_a_, if_a));
    sh(fmt::format("ip -n {} link set {} mtu 1420 up", ns_a_, if_a));
    std::string peer_lines = fmt::format(
        "public_key={}\nendpoint=10.201.0.1:51820\nallowed_ip=10.79.0.0/24\n", ka.public_hex);
    if (ours) {
      std::unique_ptr<Tun> tun;
      inNamespace(ns_b_, [&] { tun = Tun::Open(if_b); });
      if (!tun) {
        ok_ = false;
        return;
      }
      dev_ = awg::NewDevice(std::move(tun), awg::NewUDPBind(), awg::Logger{});
      ok_ = bool(dev_->IpcSet(fmt::format("private_key={}\n", kb.private_hex) + peer_lines));
      inNamespace(ns_b_, [&] { ok_ = ok_ && bool(dev_->Up()); });
    } else {
      pid_b_ = spawnWireguardGo(ns_b_, if_b);
      sock_b_ = "/var/run/wireguard/" + if_b + ".sock";
      ok_ = ok_ && pid_b_ > 0 &&
            setUapi(sock_b_,
                    fmt::format("set=1\nprivate_key={}\n", kb.private_hex) + peer_lines + "\n");
    }
    sh(fmt::format("ip -n {} addr add 10.79.0.2/24 dev {}", ns_b_, if_b));
    sh(fmt::format("ip -n {} link set {} mtu 1420 up", ns_b_, if_b));
    inNamespace(ns_a_, [&] { server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa = addr();
    ok_ = ok_ && bind(server_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(server_, 4) == 0;
  }
  ~Lab() {
    if (dev_) dev_->Close();
    for (pid_t p : {pid_a_, pid_b_}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
    if (server_ >= 0) close(server_);
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
  }
  bool ok() const { return ok_; }

  // Moves size bytes over one TCP connection through the tunnel; false on failure.
  bool Transfer(size_t size) {
    int client = -1;
    inNamespace(ns_b_, [&] { client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa = addr();
    std::atomic<size_t> got{0};
    std::thread srv([&] {
      int c = accept(server_, nullptr, nullptr);
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) got += size_t(n);
      close(c);
    });
    bool ok = connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    std::vector<char> chunk(1 << 16, 'x');
    for (size_t off = 0; ok && off < size;) {
      ssize_t n = write(client, chunk.data(), std::min(chunk.size(), size - off));
      ok = n > 0;
      off += size_t(std::max<ssize_t>(n, 0));
    }
    shutdown(client, SHUT_WR);
    close(client);
    srv.join();
    return ok && got == size;
  }

 private:
  static sockaddr_in addr() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9001);
    inet_pton(AF_INET, "10.79.0.1", &sa.sin_addr);
    return sa;
  }
  // One UAPI set over wireguard-go's unix socket; true on "errno=0".
  static bool setUapi(const std::string& sock, const std::string& req) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      (void)!write(fd, req.data(), req.size());
      char buf[256];
      while (!out.ends_with("\n\n")) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
      }
    }
    close(fd);
    return out == "errno=0\n\n";
  }

  bool ok_ = false;
  std::string ns_a_, ns_b_, sock_a_, sock_b_;
  pid_t pid_a_ = 0, pid_b_ = 0;
  int server_ = -1;
  std::unique_ptr<awg::Device> dev_;
};

void BM_KernelTCPAgainstWireguardGo(benchmark::State& state) {
  if (geteuid() != 0 || sh("command -v wireguard-go") != 0) {
    state.SkipWithError("needs root and wireguard-go");
    return;
  }
  Lab ours("o", true), reference("r", false);
  if (!ours.ok() || !reference.ok()) {
    state.SkipWithError("namespace set-up failed");
    return;
  }
  const size_t size = size_t(state.range(0)) << 20;
  double ours_s = 0, ref_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ours.Transfer(size)) state.SkipWithError("transfer through our device failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!reference.Transfer(size)) state.SkipWithError("transfer through wireguard-go failed");
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    ref_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double total = double(size) * double(state.iterations());
  state.counters["ours_MBps"] = total / ours_s / 1e6;
  state.counters["wgo_MBps"] = total / ref_s / 1e6;
  state.counters["ratio"] = ref_s / ours_s;
}
BENCHMARK(BM_KernelTCPAgainstWireguardGo)->Arg(64)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
