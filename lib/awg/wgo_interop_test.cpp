// Our device against Debian's wireguard-go, which runs on a TUN device in a
// network namespace made by the test. Our device lives in the test process
// with its sockets opened inside that namespace, reaching wireguard-go over
// the namespace's loopback; its packet device is fed by the test, so packets
// built here cross the tunnel to wireguard-go's kernel and the kernel's
// answers come back decrypted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/awg/awg.h"
#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/packets.h"
#include "lib/awg/testing/tun_device.h"
#include "lib/awg/udp_bind.h"
#include "lib/base/testing/netns.h"

namespace awg {
namespace {

// Runs cmd through the shell with its output discarded and returns system()'s raw status, in which
// 0 means success.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// One UAPI exchange with wireguard-go over its unix socket.
std::string uapi(const std::string& sock, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // A reply ends with an errno= line and a blank line, and may arrive in pieces, so both are
  // looked for. If the other side closes early, whatever came is returned.
  while (out.find("errno=") == std::string::npos || !out.ends_with("\n\n")) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// Starts wireguard-go on ifname inside ns. It gets the parent-death signal,
// so a test or benchmark that aborts leaves no peer running.
pid_t spawnWireguardGo(const std::string& ns, const std::string& ifname) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // If the parent died before prctl took effect, the signal would never come; the changed parent
    // pid reveals that case and the child exits.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // ip and env each replace themselves with the next program, so the pid returned is
    // wireguard-go's own and TearDown can signal it. WG_PROCESS_FOREGROUND=1 keeps it from moving
    // to a background process with another pid.
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", "WG_PROCESS_FOREGROUND=1",
           "wireguard-go", ifname.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Runs fn on a task inside the namespace, so sockets it opens live there.
template <typename F>
void inNamespace(const std::string& ns, F fn) {
  // setns changes only the calling thread, so a short-lived one enters the namespace and the
  // test's own stays outside. Sockets keep the namespace they were created in after the thread
  // ends. A failed ASSERT inside fn ends only fn, so callers check results they depend on.
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  }).join();
}

class WireguardGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_EQ(run("command -v wireguard-go"), 0) << "wireguard-go is not installed";
    pid_ = getpid();
    // The pid keeps names apart between test processes. Interface names may have 15 characters;
    // wgt and a 7-digit pid take 10.
    ns_ = fmt::format("awgt{}", pid_);
    ifname_ = fmt::format("wgt{}", pid_);
    sock_ = "/var/run/wireguard/" + ifname_ + ".sock";
    ASSERT_EQ(run("ip netns add " + ns_), 0);
    ASSERT_EQ(run("ip -n " + ns_ + " link set lo up"), 0);

    wg_pid_ = spawnWireguardGo(ns_, ifname_);
    ASSERT_GT(wg_pid_, 0);
    // Waits at most 500 times 10 ms, about 5 seconds, for the control socket to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(sock_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(sock_)) << "wireguard-go did not start";

    peer_ = GenerateKeyPair();
    self_ = GenerateKeyPair();
    // The peer gets no endpoint for us, so it learns one from our first authenticated packet.
    std::string reply =
        uapi(sock_, fmt::format("set=1\nprivate_key={}\nlisten_port={}\npublic_key={}\n"
                                "allowed_ip=10.77.0.2/32\nallowed_ip=fd77::2/128\n\n",
                                peer_.private_hex, kPeerPort, self_.public_hex));
    ASSERT_EQ(reply, "errno=0\n\n");
    ASSERT_EQ(run(fmt::format("ip -n {} addr add 10.77.0.1/24 dev {}", ns_, ifname_)), 0);
    ASSERT_EQ(run(fmt::format("ip -n {} addr add fd77::1/64 dev {} nodad", ns_, ifname_)), 0);
    ASSERT_EQ(run(fmt::format("ip -n {} link set {} mtu 1420 up", ns_, ifname_)), 0);
    // The kernel adds the IPv6 address's local route after "ip addr add"
    // returns; an echo request before it is dropped.
    ASSERT_EQ(testns::WaitLocal(ns_, "fd77::1"), "");

    auto tun = testing::NewChanTun();
    queues_ = tun.queues;
    Logger log;
    log.error = [this](std::string_view l) {
      std::lock_guard lk(log_mu_);
      log_.emplace_back(l);
    };
    dev_ = NewDevice(std::move(tun.device), NewUDPBind(), log);
  }

  // Also runs when SetUp failed partway, hence the checks for what was created. The namespace goes
  // last, after both ends of the tunnel have stopped.
  void TearDown() override {
    if (dev_) dev_->Close();
    if (wg_pid_ > 0) {
      kill(wg_pid_, SIGTERM);
      int status = 0;
      waitpid(wg_pid_, &status, 0);
    }
    std::filesystem::remove(sock_);
    if (!ns_.empty()) run("ip netns del " + ns_);
  }

  // Configures first, then calls Up inside the namespace so that the UDP sockets are opened there.
  // self_ is read at this moment, so a test can swap the key beforehand.
  void upWithEndpoint(const std::string& endpoint) {
    ASSERT_TRUE(
        dev_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\n"
                                 "allowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64\n",
                                 self_.private_hex, peer_.public_hex, endpoint)));
    inNamespace(ns_, [&] { ASSERT_TRUE(dev_->Up()); });
  }

  // Sends an echo request through the tunnel and waits for the reply.
  void ping(bool v6, uint16_t seq) {
    auto req = v6 ? testing::Echo6("fd77::2", "fd77::1", 0x4242, seq)
                  : testing::Echo4("10.77.0.2", "10.77.0.1", 0x4242, seq);
    queues_->to_device.Send(req);
    // Packets other than the expected reply are skipped, and each one restarts the 10 seconds.
    for (;;) {
      auto got = queues_->from_device.RecvFor(std::chrono::seconds(10));
      ASSERT_TRUE(got) << "no echo reply";
      const auto& p = *got;
      // After a 20-byte IPv4 header, byte 9 is the protocol (1, ICMP), byte 20 the ICMP type (0,
      // echo reply) and bytes 26 and 27 the sequence number: seq 2 arrives as 0, 2.
      if (!v6 && p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0) {
        EXPECT_EQ(p[12], 10);
        EXPECT_EQ(p[15], 1);  // from 10.77.0.1
        EXPECT_EQ(p[26] << 8 | p[27], seq);
        return;
      }
      // The IPv6 header is 40 bytes: next header 58 is ICMPv6, type 129 is an echo reply, and the
      // sequence number starts at byte 46.
      if (v6 && p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129) {
        EXPECT_EQ(p[46] << 8 | p[47], seq);
        return;
      }
    }
  }

  std::string peerState() { return uapi(sock_, "get=1\n\n"); }

  static constexpr int kPeerPort = 51820;
  pid_t pid_ = 0, wg_pid_ = 0;
  std::string ns_, ifname_, sock_;
  KeyPair peer_, self_;
  std::shared_ptr<testing::ChanTunQueues> queues_;
  std::unique_ptr<Device> dev_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(WireguardGoTest, PingAndUDPOverIPv4) {
  upWithEndpoint(fmt::format("127.0.0.1:{}", kPeerPort));
  ping(false, 1);
  ping(false, 2);

  // A UDP datagram to a socket on wireguard-go's side, and its answer back.
  int fd = -1;
  inNamespace(ns_, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7777);
    inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  ASSERT_GE(fd, 0);
  // Turns a lost datagram into a failure after 5 seconds: n is then -1, and the clamp to 0
  // compares an empty string.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  queues_->to_device.Send(testing::UDP4("10.77.0.2", "10.77.0.1", 5555, 7777, "over the tunnel"));
  char buf[256];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "over the tunnel");
  EXPECT_EQ(ntohs(from.sin_port), 5555);
  ASSERT_EQ(sendto(fd, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), fl), 6);
  close(fd);
  for (;;) {
    auto got = queues_->from_device.RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(got) << "no UDP answer";
    // Protocol 17 is UDP, and the payload starts at 28, after 20 bytes of IPv4 header and 8 of
    // UDP.
    if (got->size() >= 28 && (*got)[9] == 17) {
      EXPECT_EQ(std::string(got->begin() + 28, got->end()), "answer");
      break;
    }
  }

  std::string state = peerState();
  EXPECT_EQ(state.find("last_handshake_time_sec=0\n"), std::string::npos) << state;
  std::string ours = *dev_->IpcGet();
  EXPECT_EQ(ours.find("last_handshake_time_sec=0\n"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("rx_bytes=0\n"), std::string::npos);
}

// The outer transport is IPv6; an IPv6 and an IPv4 ping both travel inside it.
TEST_F(WireguardGoTest, PingOverIPv6Underlay) {
  upWithEndpoint(fmt::format("[::1]:{}", kPeerPort));
  ping(true, 1);
  ping(false, 2);
}

TEST_F(WireguardGoTest, RoamsAfterRebindToAnotherPort) {
  upWithEndpoint(fmt::format("127.0.0.1:{}", kPeerPort));
  ping(false, 1);
  // A new local port, as after a network change: wireguard-go follows.
  inNamespace(ns_, [&] { ASSERT_TRUE(dev_->IpcSet("listen_port=53111\n")); });
  // wireguard-go takes a new endpoint from the source of an authenticated packet, so this ping
  // must come before its state is read.
  ping(false, 2);
  EXPECT_NE(peerState().find("endpoint=127.0.0.1:53111\n"), std::string::npos) << peerState();
  // And a plain rebind keeps working.
  inNamespace(ns_, [&] { ASSERT_TRUE(dev_->BindUpdate()); });
  ping(false, 3);
}

TEST_F(WireguardGoTest, WrongKeyNeverCompletes) {
  // wireguard-go knows another key for us: it drops our initiations.
  self_ = GenerateKeyPair();
  // SetUp registered the previous public key with wireguard-go, so only our side uses the new one.
  upWithEndpoint(fmt::format("127.0.0.1:{}", kPeerPort));
  queues_->to_device.Send(testing::Echo4("10.77.0.2", "10.77.0.1", 1, 1));
  EXPECT_FALSE(queues_->from_device.RecvFor(std::chrono::milliseconds(500)));
  EXPECT_NE(dev_->IpcGet()->find("last_handshake_time_sec=0\n"), std::string::npos);
}

// The kernel's TCP on both ends: our device sits on a real TUN device in a
// second namespace, joined to wireguard-go's by a veth pair.
TEST_F(WireguardGoTest, KernelTCPThroughOurTunDevice) {
  dev_->Close();  // this test makes its own, on a TUN device
  const std::string ns_b = fmt::format("awgu{}", pid_);
  const std::string veth_a = fmt::format("awva{}", pid_), veth_b = fmt::format("awvb{}", pid_);
  const std::string tun_name = fmt::format("awtu{}", pid_);
  // Declared before tun and dev, so it is destroyed after them, on a failed ASSERT as well.
  // Deleting the namespace also removes the veth pair.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { run("ip netns del " + ns); }
  } cleanup{ns_b};
  ASSERT_EQ(run("ip netns add " + ns_b), 0);
  ASSERT_EQ(run(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", veth_a, ns_,
                            veth_b, ns_b)),
            0);
  ASSERT_EQ(run(fmt::format("ip -n {} addr add 10.200.0.1/24 dev {}", ns_, veth_a)), 0);
  ASSERT_EQ(run(fmt::format("ip -n {} addr add 10.200.0.2/24 dev {}", ns_b, veth_b)), 0);
  ASSERT_EQ(run(fmt::format("ip -n {} link set {} up", ns_, veth_a)), 0);
  ASSERT_EQ(run(fmt::format("ip -n {} link set {} up", ns_b, veth_b)), 0);
  ASSERT_EQ(run(fmt::format("ip -n {} link set lo up", ns_b)), 0);

  std::unique_ptr<PacketDevice> tun;
  // A TUN interface is created in the namespace of the thread that opens it, so the opening
  // happens there.
  inNamespace(ns_b, [&] {
    auto t = testing::OpenTun(tun_name, 1420);
    ASSERT_TRUE(t) << t.error().Message();
    tun = std::move(*t);
  });
  ASSERT_TRUE(tun);
  ASSERT_EQ(run(fmt::format("ip -n {} addr add 10.77.0.2/24 dev {}", ns_b, tun_name)), 0);
  ASSERT_EQ(run(fmt::format("ip -n {} link set {} mtu 1420 up", ns_b, tun_name)), 0);
  std::unique_ptr<Device> dev = NewDevice(std::move(tun), NewUDPBind(), Logger{});
  ASSERT_TRUE(
      dev->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=10.200.0.1:{}\n"
                              "allowed_ip=10.77.0.0/24\n",
                              self_.private_hex, peer_.public_hex, kPeerPort)));
  inNamespace(ns_b, [&] { ASSERT_TRUE(dev->Up()); });

  int server = -1, client = -1;
  // Only creation has to happen inside the namespaces; later calls from any thread still act in
  // the socket's own namespace.
  inNamespace(ns_, [&] { server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  inNamespace(ns_b, [&] { client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9000);
  inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server, 1), 0);
  timeval tv{20, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  constexpr size_t kSize = 8 << 20;
  std::vector<uint8_t> data(kSize);
  // Multiplying by 7 alone repeats every 256 bytes. The shifted term changes the pattern from one
  // 4096-byte block to the next, so swapped neighbours show: byte 0 is 0, byte 4096 is 1.
  for (size_t k = 0; k < kSize; k++) data[k] = uint8_t(k * 7 + (k >> 12));
  std::vector<uint8_t> received;
  std::thread srv([&] {
    int c = accept(server, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    // Echo the count back, so the reverse direction carries data too.
    std::string answer = std::to_string(received.size());
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  size_t off = 0;
  while (off < kSize) {
    ssize_t n = write(client, data.data() + off, kSize - off);
    ASSERT_GT(n, 0) << strerror(errno);
    off += size_t(n);
  }
  // Ends only the sending half: the server's read returns 0 and its loop stops, while its answer
  // can still come back.
  shutdown(client, SHUT_WR);
  char answer[32] = {};
  ssize_t n = read(client, answer, sizeof answer - 1);
  // The server thread fills received, so it is joined before the comparison below.
  srv.join();
  close(client);
  close(server);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(answer), std::to_string(kSize));
  EXPECT_TRUE(received == data);
  dev->Close();
}

}  // namespace
}  // namespace awg
