// Our AmneziaWG device against wireguard-go, alternately in one run
// (bench/compare.h). Two namespaces joined by a veth pair; wireguard-go in
// the first with a kernel TCP server behind it (10.79.0.1). In the second,
// either wireguard-go again (the reference pair, with the kernel's TCP
// client), our device on a TUN device (the kernel's TCP client), or our
// device with the user-space stack inside it, as the product runs it (the
// stack's TCP client). One connection per round moves data up (to the
// server) or down for SECONDS; CPU counts this process and the wireguard-go
// processes of the set-up. Needs root and wireguard-go. ROUNDS and SECONDS
// in the environment change the defaults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bench/compare.h"
#include "internal/transport/awg_stack.h"
#include "lib/awg/awg.h"
#include "lib/awg/testing/tun_device.h"
#include "lib/awg/udp_bind.h"

namespace {

const int kRounds = bench::EnvInt("ROUNDS", 5);
const double kSeconds = bench::EnvInt("SECONDS", 2);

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
    // exec, not a child of `ip`: the pid is wireguard-go's own, for its CPU.
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(127);
    setenv("WG_PROCESS_FOREGROUND", "1", 1);
    execlp("wireguard-go", "wireguard-go", ifname.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// One UAPI set over wireguard-go's unix socket; true on "errno=0".
bool setUapi(const std::string& sock, const std::string& req) {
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

sockaddr_in serverAddr() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9001);
  inet_pton(AF_INET, "10.79.0.1", &sa.sin_addr);
  return sa;
}

enum class Side { kWireguardGo, kOursOnTun, kOursWithStack };

class Lab {
 public:
  Lab(const std::string& tag, Side side) : side_(side) {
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
    pids_.push_back(spawnWireguardGo(ns_a_, if_a));
    ok_ = pids_[0] > 0 &&
          setUapi("/var/run/wireguard/" + if_a + ".sock",
                  fmt::format("set=1\nprivate_key={}\nlisten_port=51820\npublic_key={}\n"
                              "allowed_ip=10.79.0.2/32\n\n",
                              ka.private_hex, kb.public_hex));
    sh(fmt::format("ip -n {} addr add 10.79.0.1/24 dev {}", ns_a_, if_a));
    sh(fmt::format("ip -n {} link set {} mtu 1420 up", ns_a_, if_a));
    std::string peer_lines = fmt::format(
        "public_key={}\nendpoint=10.201.0.1:51820\nallowed_ip=10.79.0.0/24\n", ka.public_hex);
    std::string own = fmt::format("private_key={}\n", kb.private_hex);
    switch (side) {
      case Side::kWireguardGo:
        pids_.push_back(spawnWireguardGo(ns_b_, if_b));
        ok_ = ok_ && pids_[1] > 0 &&
              setUapi("/var/run/wireguard/" + if_b + ".sock", "set=1\n" + own + peer_lines + "\n");
        break;
      case Side::kOursOnTun: {
        std::unique_ptr<awg::PacketDevice> tun;
        inNamespace(ns_b_, [&] {
          if (auto t = awg::testing::OpenTun(if_b, 1420)) tun = std::move(*t);
        });
        if (!tun) {
          ok_ = false;
          return;
        }
        dev_ = awg::NewDevice(std::move(tun), awg::NewUDPBind(), awg::Logger{});
        break;
      }
      case Side::kOursWithStack: {
        auto s = jux::transport::newAWGStack({*base::ParseAddr("10.79.0.2")}, 1420, false);
        if (!s) {
          ok_ = false;
          return;
        }
        stack_ = *s;
        // Its tasks (and the sockets they open on the queued "up") belong
        // to the namespace of the task that makes it.
        inNamespace(ns_b_, [&] {
          dev_ = awg::NewDevice(stack_->Device(stack_), awg::NewUDPBind(), awg::Logger{});
        });
        break;
      }
    }
    if (dev_) {
      ok_ = ok_ && bool(dev_->IpcSet(own + peer_lines));
      inNamespace(ns_b_, [&] { ok_ = ok_ && bool(dev_->Up()); });
    }
    if (side != Side::kOursWithStack) {
      sh(fmt::format("ip -n {} addr add 10.79.0.2/24 dev {}", ns_b_, if_b));
      sh(fmt::format("ip -n {} link set {} mtu 1420 up", ns_b_, if_b));
    }
    inNamespace(ns_a_, [&] { server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa = serverAddr();
    ok_ = ok_ && bind(server_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(server_, 4) == 0;
    // The first connection waits for the handshake; measure after it.
    auto warm = connect();
    ok_ = ok_ && warm.first.close && warm.second.close;
    if (warm.first.close) warm.first.close();
    if (warm.second.close) warm.second.close();
  }
  ~Lab() {
    if (dev_) dev_->Close();
    for (pid_t p : pids_) {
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

  // Moves data over one new connection: up from the client side, or down.
  bench::Sample Move(bool up) {
    // wireguard-go's processes: the far one always, the near one for the pair.
    return bench::Measure(pids_, [&] {
      auto [client, server] = connect();
      if (!client.close || !server.close) return 0.0;
      return up ? bench::Transfer(client, server, kSeconds)
                : bench::Transfer(server, client, kSeconds);
    });
  }

 private:
  // A connection from the second namespace to the server: client and server ends.
  std::pair<bench::End, bench::End> connect() {
    int accepted = -1;
    std::thread acc([&] { accepted = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC); });
    bench::End client;
    if (side_ == Side::kOursWithStack) {
      auto c = stack_->DialContext(base::Context(), "tcp", "10.79.0.1:9001");
      if (c) {
        client = bench::ConnEnd(std::shared_ptr<netio::Conn>(std::move(*c)));
      } else {
        std::printf("awg_bench: dial through the stack: %s\n", c.error().Message().c_str());
      }
    } else {
      int fd = -1;
      inNamespace(ns_b_, [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
      sockaddr_in sa = serverAddr();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        client = bench::KernelEnd(fd);
      } else {
        close(fd);
      }
    }
    if (!client.close) shutdown(server_, SHUT_RD);  // wakes the accept
    acc.join();
    if (accepted < 0) return {client, {}};
    return {client, bench::KernelEnd(accepted)};
  }

  Side side_;
  bool ok_ = false;
  std::string ns_a_, ns_b_;
  std::vector<pid_t> pids_;
  int server_ = -1;
  std::shared_ptr<jux::transport::AWGStack> stack_;
  std::unique_ptr<awg::Device> dev_;
};

void Compare(const char* title, Lab& ours, Lab& ref, bool up) {
  bench::Comparison c(title, "ours", "wireguard-go pair", true);
  c.Run(kRounds, [&] { return ours.Move(up); }, [&] { return ref.Move(up); });
  c.Print();
}

}  // namespace

int main() {
  if (geteuid() != 0 || sh("command -v wireguard-go") != 0) {
    std::printf("awg_bench: needs root and wireguard-go\n");
    return 0;
  }
  Lab ref("r", Side::kWireguardGo);
  if (!ref.ok()) {
    std::printf("awg_bench: the wireguard-go pair did not come up\n");
    return 1;
  }
  {
    Lab stack("s", Side::kOursWithStack);
    if (!stack.ok()) {
      std::printf("awg_bench: our device with the stack did not come up\n");
    } else {
      Compare("awg with the stack inside, upload: stack -> awg -> wireguard-go -> kernel", stack,
              ref, true);
      Compare("awg with the stack inside, download: kernel -> wireguard-go -> awg -> stack",
              stack, ref, false);
    }
  }
  Lab tun("t", Side::kOursOnTun);
  if (!tun.ok()) {
    std::printf("awg_bench: our device on TUN did not come up\n");
    return 1;
  }
  Compare("awg on TUN, sending: kernel -> TUN -> awg -> wireguard-go -> kernel", tun, ref, true);
  Compare("awg on TUN, receiving: kernel -> wireguard-go -> awg -> TUN -> kernel", tun, ref,
          false);
  return 0;
}
