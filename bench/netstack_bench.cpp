// Throughput of one TCP connection: between two stack instances over an
// in-memory link, from a stack instance to the kernel through a TUN device,
// and (the reference) from the kernel to itself over a veth pair between two
// namespaces. Compare the bytes_per_second of the three; the TUN and veth
// cases need root. Also short connections per second through the TCP
// forwarder (the TUN pump polls, so this is latency-bound).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/tun_link.h"

namespace {

using namespace netstack;
constexpr size_t kChunk = 4 << 20;

void WaitFor(const std::atomic<uint64_t>& counter, uint64_t want) {
  while (counter.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

// Two instances whose links are joined by one pump task per direction.
struct MemoryPair {
  HostStack a, b;
  std::vector<std::thread> pumps;
  explicit MemoryPair(TcpOptions tcp) {
    Options o;
    o.tcp = tcp;
    a = *NewHostStack({Address::V4(10, 0, 0, 1)}, 1500, 1024, o);
    b = *NewHostStack({Address::V4(10, 0, 0, 2)}, 1500, 1024, o);
    pumps.emplace_back([this] { pump(*a.link, *b.link); });
    pumps.emplace_back([this] { pump(*b.link, *a.link); });
  }
  ~MemoryPair() {
    a.link->Close();
    b.link->Close();
    for (auto& t : pumps) t.join();
    a.stack->Close();
    b.stack->Close();
  }
  static void pump(LinkEndpoint& from, LinkEndpoint& to) {
    while (auto p = from.Read()) {
      to.Inject(*p);
      while (auto q = from.TryRead()) to.Inject(*q);  // drain without waking per packet
    }
  }
};

void RunStackSender(benchmark::State& state, netio::Conn& c, std::atomic<uint64_t>& received) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!c.Write(buf)) {
      state.SkipWithError("write failed");
      break;
    }
    sent += buf.size();
    WaitFor(received, sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void BM_TcpStackToStackMemory(benchmark::State& state) {
  TcpOptions tcp;
  if (state.range(0) == 1) LowMemoryTCP(tcp);
  MemoryPair p(tcp);
  auto l = p.b.stack->ListenTCP(*AddrPort::Parse("10.0.0.2:5000"));
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      received.fetch_add(*n, std::memory_order_release);
    }
  });
  auto c = p.a.stack->DialContext(base::Context(), "tcp", "10.0.0.2:5000");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    (void)(*l)->Close();
    reader.join();
    return;
  }
  RunStackSender(state, **c, received);
  (void)(*c)->Close();
  reader.join();
}
BENCHMARK(BM_TcpStackToStackMemory)->Arg(0)->Arg(1)->ArgName("lowmem")->UseRealTime()->MinTime(2);

// A kernel socket in `ns` that accepts one connection on port and counts.
std::thread KernelSink(const std::string& ns, const char* ip, uint16_t port,
                       std::atomic<uint64_t>& received, std::atomic<int>& listening) {
  return std::thread([=, &received, &listening] {
    testing::TunLink::JoinAndRun(ns, [&] {
      int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip, &a.sin_addr);
      if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
        listening = -1;
        return;
      }
      listening = 1;
      int fd = accept(l, nullptr, nullptr);
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.fetch_add(n, std::memory_order_release);
      }
      close(fd);
      close(l);
    });
  });
}

void BM_TcpStackToKernelTun(benchmark::State& state) {
  testing::TunLink k;
  if (auto up = k.Up(); !up) {
    state.SkipWithError(up.error().Message().c_str());
    return;
  }
  std::atomic<uint64_t> received{0};
  std::atomic<int> listening{0};
  std::thread sink = KernelSink(k.Namespace(), "10.77.0.1", 5001, received, listening);
  while (listening == 0) std::this_thread::yield();
  auto c = k.stack().DialContext(base::Context(), "tcp", "10.77.0.1:5001");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    k.stack().Close();
    sink.join();
    return;
  }
  RunStackSender(state, **c, received);
  (void)(*c)->Close();
  sink.join();
}
BENCHMARK(BM_TcpStackToKernelTun)->UseRealTime()->MinTime(2);

// Short connections through the TCP forwarder: a kernel client in the
// namespace opens a connection to a foreign address, the handler completes
// it and closes, the client reads the end and closes.
void BM_ForwardedConnectionsPerSecond(benchmark::State& state) {
  testing::TunLink k;
  if (auto up = k.Up(); !up) {
    state.SkipWithError(up.error().Message().c_str());
    return;
  }
  (void)k.stack().SetPromiscuousMode(1, true);
  (void)k.stack().SetSpoofing(1, true);
  (void)k.stack().SetTCPForwarder(kForwarderMaxInFlight, [](std::unique_ptr<TCPRequest> r) {
    if (auto c = r->Complete()) (void)(*c)->Close();
  });
  k.InNamespace([&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "10.77.0.99", &a.sin_addr);
    for (auto _ : state) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        state.SkipWithError("connect failed");
        break;
      }
      char b;
      (void)!recv(fd, &b, 1, 0);
      close(fd);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForwardedConnectionsPerSecond)->UseRealTime()->MinTime(2);

// The reference: the kernel talking to itself across a veth pair.
void BM_TcpKernelToKernelVeth(benchmark::State& state) {
  std::string a = testing::UniqueName("jxva"), b = testing::UniqueName("jxvb");
  std::string va = "jv" + a.substr(4), vb = "jv" + b.substr(4);
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      testing::RunQuiet("ip netns del " + a);
      testing::RunQuiet("ip netns del " + b);
    }
  } cleanup{a, b};
  for (const std::string& cmd :
       {"ip netns add " + a, "ip netns add " + b,
        "ip link add " + va + " type veth peer name " + vb, "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b, "ip -n " + a + " addr add 10.78.0.1/24 dev " + va,
        "ip -n " + b + " addr add 10.78.0.2/24 dev " + vb, "ip -n " + a + " link set " + va + " up",
        "ip -n " + b + " link set " + vb + " up"}) {
    if (testing::RunQuiet(cmd) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
  }
  std::atomic<uint64_t> received{0};
  std::atomic<int> listening{0};
  std::thread sink = KernelSink(b, "10.78.0.2", 5002, received, listening);
  while (listening == 0) std::this_thread::yield();
  testing::TunLink::JoinAndRun(a, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5002);
    inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      state.SkipWithError("connect failed");
      close(fd);
      return;
    }
    std::vector<uint8_t> buf(kChunk, 0x5a);
    uint64_t sent = 0;
    for (auto _ : state) {
      for (size_t off = 0; off < buf.size();) {
        ssize_t n = send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      sent += buf.size();
      WaitFor(received, sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    close(fd);
  });
  sink.join();
}
BENCHMARK(BM_TcpKernelToKernelVeth)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
