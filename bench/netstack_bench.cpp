// The stack against the kernel, alternately in one run (bench/compare.h):
// one TCP connection's throughput from a stack instance to the kernel
// through a TUN device and back, against the kernel talking to itself over a
// veth pair between two namespaces; and short connections per second, a
// kernel client's connection to a foreign address completed by the stack's
// TCP forwarder and closed, against a kernel server across the veth pair.
// Each case starts on a stack of its own, made fresh for it, and its first
// round counts in the medians: it is a user's first transfer after a
// connect; its ratio is printed beside them. The defaults (13 rounds of one
// second a side) gave medians within 20% of each other in two runs on a
// machine with load 13-26. Needs root. ROUNDS and SECONDS (per side and
// round) in the environment change them; CASES="send,receive,connections"
// picks cases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "bench/compare.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/tun_link.h"

namespace {

using namespace netstack;
using Clock = std::chrono::steady_clock;

const int kRounds = bench::EnvInt("ROUNDS", 13);
const double kSeconds = bench::EnvInt("SECONDS", 1);

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TCP socket made inside ns (it stays there, usable from any task).
int socketIn(const std::string& ns) {
  int fd = -1;
  testing::TunLink::JoinAndRun(ns, [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  return fd;
}

int listenIn(const std::string& ns, const char* ip, uint16_t port) {
  int fd = socketIn(ns);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = v4(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The kernel's side of the veth pair: namespaces a (10.78.0.1) and b (10.78.0.2).
struct Veth {
  std::string a = testing::UniqueName("jxva"), b = testing::UniqueName("jxvb");
  bool ok = false;
  Veth() {
    std::string va = "jv" + a.substr(4), vb = "jv" + b.substr(4);
    ok = true;
    for (const std::string& cmd :
         {"ip netns add " + a, "ip netns add " + b,
          "ip link add " + va + " type veth peer name " + vb, "ip link set " + va + " netns " + a,
          "ip link set " + vb + " netns " + b, "ip -n " + a + " addr add 10.78.0.1/24 dev " + va,
          "ip -n " + b + " addr add 10.78.0.2/24 dev " + vb, "ip -n " + a + " link set " + va + " up",
          "ip -n " + b + " link set " + vb + " up", "ip -n " + a + " link set lo up",
          "ip -n " + b + " link set lo up"})
      ok = ok && testing::RunQuiet(cmd) == 0;
  }
  ~Veth() {
    testing::RunQuiet("ip netns del " + a);
    testing::RunQuiet("ip netns del " + b);
  }
};

// Accepts one connection on l while connect runs; both ends, or -1s.
std::pair<int, int> kernelPair(int l, const std::string& ns, const char* ip, uint16_t port) {
  int server = -1;
  std::thread acc([&] { server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC); });
  int c = socketIn(ns);
  sockaddr_in a = v4(ip, port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    c = -1;
    shutdown(l, SHUT_RD);  // wakes the accept
  }
  acc.join();
  return {c, server};
}

bench::Sample kernelToKernel(int l, const Veth& v) {
  return bench::Measure({}, [&] {
    auto [c, s] = kernelPair(l, v.a, "10.78.0.2", 5002);
    if (c < 0 || s < 0) return 0.0;
    return bench::Transfer(bench::KernelEnd(c), bench::KernelEnd(s), kSeconds);
  });
}

void Send(testing::TunLink& k, const Veth& v) {
  int veth_l = listenIn(v.b, "10.78.0.2", 5002);
  int tun_l = listenIn(k.Namespace(), "10.77.0.1", 5001);
  if (veth_l < 0 || tun_l < 0) {
    std::printf("send: listeners failed\n");
    return;
  }
  bench::Comparison send("netstack send: stack -> TUN -> kernel", "stack to kernel",
                         "kernel to kernel over veth", true);
  send.Run(
      kRounds,
      [&] {
        return bench::Measure({}, [&] {
          int s = -1;
          std::thread acc([&] { s = accept4(tun_l, nullptr, nullptr, SOCK_CLOEXEC); });
          auto c = k.stack().DialContext(base::Context(), "tcp", "10.77.0.1:5001");
          if (!c) shutdown(tun_l, SHUT_RD);
          acc.join();
          if (!c || s < 0) return 0.0;
          return bench::Transfer(bench::ConnEnd(std::shared_ptr<netio::Conn>(std::move(*c))),
                                 bench::KernelEnd(s), kSeconds);
        });
      },
      [&] { return kernelToKernel(veth_l, v); });
  send.Print();
  close(veth_l);
  close(tun_l);
}

void Receive(testing::TunLink& k, const Veth& v) {
  int veth_l = listenIn(v.b, "10.78.0.2", 5002);
  auto stack_l = k.stack().ListenTCP(*AddrPort::Parse("10.77.0.2:5003"));
  if (veth_l < 0 || !stack_l) {
    std::printf("receive: listeners failed\n");
    return;
  }
  bench::Comparison recv("netstack receive: kernel -> TUN -> stack", "kernel to stack",
                         "kernel to kernel over veth", true);
  recv.Run(
      kRounds,
      [&] {
        return bench::Measure({}, [&] {
          std::shared_ptr<netio::Conn> s;
          std::thread acc([&] {
            if (auto a = (*stack_l)->Accept()) s = std::move(*a);
          });
          int c = socketIn(k.Namespace());
          sockaddr_in a = v4("10.77.0.2", 5003);
          bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          acc.join();
          if (!ok || !s) {
            close(c);
            return 0.0;
          }
          return bench::Transfer(bench::KernelEnd(c), bench::ConnEnd(s), kSeconds);
        });
      },
      [&] { return kernelToKernel(veth_l, v); });
  recv.Print();
  close(veth_l);
  (void)(*stack_l)->Close();
}

// Connects, reads to the end, closes, for kSeconds; the count.
double shortConnections(const std::string& ns, const char* ip, uint16_t port) {
  double n = 0;
  testing::TunLink::JoinAndRun(ns, [&] {
    sockaddr_in a = v4(ip, port);
    auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
    while (Clock::now() < until) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        n = 0;
        return;
      }
      char b;
      (void)!recv(fd, &b, 1, 0);
      close(fd);
      n++;
    }
  });
  return n;
}

void ConnectionRate(testing::TunLink& k, const Veth& v) {
  (void)k.stack().SetPromiscuousMode(1, true);
  (void)k.stack().SetSpoofing(1, true);
  (void)k.stack().SetTCPForwarder(kForwarderMaxInFlight, [](std::unique_ptr<TCPRequest> r) {
    if (auto c = r->CompleteEarly()) (void)(*c)->Close();
  });
  int l = listenIn(v.b, "10.78.0.2", 80);
  if (l < 0) {
    std::printf("connections: listener failed\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) break;
      close(s);
    }
  });
  bench::Comparison cps("netstack short connections: kernel -> TUN -> forwarder",
                        "through the stack's forwarder", "kernel to kernel over veth", false);
  cps.Run(
      kRounds,
      [&] { return bench::Measure({}, [&] { return shortConnections(k.Namespace(), "10.77.0.99", 80); }); },
      [&] { return bench::Measure({}, [&] { return shortConnections(v.a, "10.78.0.2", 80); }); });
  cps.Print();
  stop = true;
  shutdown(l, SHUT_RD);
  server.join();
  close(l);
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("netstack_bench: needs root (namespaces, TUN, veth)\n");
    return 0;
  }
  Veth v;
  if (!v.ok) {
    std::printf("netstack_bench: set-up of the veth pair failed\n");
    return 1;
  }
  // OFFLOADS=0: the TUN device without its TCP offloads (one packet per MTU).
  bool offloads = bench::EnvInt("OFFLOADS", 1) != 0;
  bool said = false;
  // Each case on a stack made for it.
  auto run = [&](const char* name, void (*fn)(testing::TunLink&, const Veth&)) {
    if (!bench::Wanted(name)) return true;
    testing::TunLink k(testing::Faults{}, 1500, offloads);
    if (auto up = k.Up(); !up) {
      std::printf("netstack_bench: set-up failed: %s\n", up.error().Message().c_str());
      return false;
    }
    if (!said) std::printf("TUN offloads: %s\n", k.Offloads() ? "on (64 KiB segments)" : "off");
    said = true;
    fn(k, v);
    return true;
  };
  if (!run("send", Send) || !run("receive", Receive) || !run("connections", ConnectionRate))
    return 1;
  return 0;
}
