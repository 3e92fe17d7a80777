#include "lib/win/linux_probes.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace win {
namespace {

using Steady = std::chrono::steady_clock;

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::chrono::milliseconds> LinuxMachineProbes::Echo(
    const base::Context& ctx, const base::IPAddr& address, std::chrono::milliseconds timeout) {
  bool v4 = address.Is4() || address.Is4In6();
  int family = v4 ? AF_INET : AF_INET6;
  int proto = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  // A ping socket where the system allows one; a raw socket needs the rights
  // the service has anyway.
  Fd s;
  bool raw = false;
  s.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (s.fd < 0) {
    s.fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
    raw = true;
  }
  if (s.fd < 0) return std::nullopt;

  static std::atomic<uint16_t> nextSeq{1};
  uint16_t seq = nextSeq++;
  uint16_t id = static_cast<uint16_t>(::getpid());
  std::array<uint8_t, 8 + 32> req{};
  req[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  req[4] = id >> 8;
  req[5] = id & 0xff;
  req[6] = seq >> 8;
  req[7] = seq & 0xff;
  for (size_t i = 8; i < req.size(); i++) req[i] = static_cast<uint8_t>('a' + (i - 8) % 23);
  if (v4) {
    uint16_t c = checksum(req.data(), req.size());
    req[2] = c >> 8;
    req[3] = c & 0xff;
  }  // ICMPv6's checksum covers a pseudo-header: the kernel fills it

  sockaddr_storage to{};
  socklen_t toLen;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    auto b = address.As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    toLen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    auto b = address.As16();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    toLen = sizeof *a;
  }
  auto start = Steady::now();
  if (::sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen) < 0) {
    return std::nullopt;
  }
  auto deadline = start + timeout;
  std::array<uint8_t, 1500> buf;
  for (;;) {
    auto now = Steady::now();
    if (now >= deadline || ctx.Done()) return std::nullopt;
    // Short waits, so that the caller's context ends a long time-out.
    auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                             std::chrono::milliseconds(1),
                         std::chrono::milliseconds(100));
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n <= 0) continue;
    const uint8_t* icmp = buf.data();
    size_t len = static_cast<size_t>(n);
    if (raw && v4) {  // a raw IPv4 socket hands the IP header too
      size_t ihl = size_t{buf[0] & 0x0fu} * 4;
      if (len < ihl) continue;
      icmp += ihl;
      len -= ihl;
    }
    if (len < 8) continue;
    bool reply = icmp[0] == (v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY);
    uint16_t gotSeq = uint16_t(icmp[6] << 8 | icmp[7]);
    uint16_t gotId = uint16_t(icmp[4] << 8 | icmp[5]);
    // A ping socket's identifier is the kernel's; a raw socket sees every
    // echo reply of the machine, so it checks ours.
    if (!reply || gotSeq != seq || (raw && gotId != id)) continue;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  }
}

std::optional<std::string> LinuxMachineProbes::Neighbor(const base::IPAddr& address) {
  if (!address.Is4() && !address.Is4In6()) return std::nullopt;
  // The calling task's namespace: /proc/net follows the process's first task.
  std::ifstream in("/proc/thread-self/net/arp");
  std::string line;
  std::getline(in, line);  // the heading
  std::string want = address.Unmap().String();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ip, hwType, flags, hw;
    if (!(f >> ip >> hwType >> flags >> hw) || ip != want) continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if ((fl & 0x2) == 0) return "incomplete";  // ATF_COM: the address is resolved
    std::replace(hw.begin(), hw.end(), ':', '-');
    return hw;
  }
  return std::nullopt;
}

}  // namespace win
