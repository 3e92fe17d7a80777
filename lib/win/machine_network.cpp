/*
 * Copies the calling thread's view of the network into the emulated IP Helper. Interfaces come
 * from getifaddrs and are gathered by name first, since it lists one entry per address. Rows of
 * the kernel's route table are then kept only if their interface was gathered, and the first
 * default route decides which interface receives the nameservers. Interfaces are handed over
 * before the routes that refer to them by index.
 */
#include "lib/win/machine_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/base/text.h"

namespace win {

namespace {

int prefixLength(const sockaddr* mask) {
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    while (m & 0x80000000u) {
      bits++;
      m <<= 1;
    }
  } else if (mask->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; i++) {
      // Stops at the first zero bit of this byte, while the outer loop goes on; in a contiguous
      // mask the later bytes are zero and add nothing. Eight bytes of 0xff give 64.
      for (int j = 7; j >= 0 && (b[i] >> j & 1); j--) bits++;
    }
  }
  return bits;
}

// Any family but AF_INET is read as IPv6, so callers must pass one of the two.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string hexIPv4(const std::string& hex) {
  uint32_t v = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  in_addr a{};
  a.s_addr = v;  // the kernel writes it in network order already
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

void SeedFromMachine(EmulatedIpHelperRoutes& iph) {
  std::map<std::string, EmulatedIpHelperRoutes::Interface> byName;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
      // An interface with several addresses comes up several times and is merged here. One without
      // an IP address still gets an entry from its link-layer record.
      auto& iface = byName[i->ifa_name];
      iface.alias = i->ifa_name;
      iface.description = i->ifa_name;
      if (i->ifa_addr && i->ifa_netmask &&
          (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
        iface.addresses.push_back(addrText(i->ifa_addr) + "/" +
                                  std::to_string(prefixLength(i->ifa_netmask)));
        if (i->ifa_addr->sa_family == AF_INET6) iface.v6.present = true;
      }
    }
    ::freeifaddrs(list);
  }
  std::string defaultDev;
  std::vector<EmulatedIpHelperRoutes::Route> routes;
  // The calling thread's namespace, which /proc/net (the process's) may not be.
  std::ifstream rt("/proc/thread-self/net/route");
  std::string line;
  std::getline(rt, line);  // the heading
  while (std::getline(rt, line)) {
    auto f = base::Fields(line);
    if (f.size() < 8 || !byName.count(f[0])) continue;
    try {
      std::string dst = hexIPv4(f[1]), gw = hexIPv4(f[2]), mask = hexIPv4(f[7]);
      in_addr m{};
      inet_pton(AF_INET, mask.c_str(), &m);
      // Counting bits does not depend on byte order, so the mask needs no ntohl.
      int bits = __builtin_popcount(m.s_addr);
      EmulatedIpHelperRoutes::Route r;
      r.prefix = dst + "/" + std::to_string(bits);
      // A zero gateway marks a directly connected network, passed on as an empty next hop.
      r.nextHop = gw == "0.0.0.0" ? "" : gw;
      r.metric = static_cast<uint32_t>(std::stoul(f[6]));
      r.interfaceIndex = ::if_nametoindex(f[0].c_str());
      routes.push_back(r);
      // With several default routes the first one listed wins, whatever its metric.
      if (bits == 0 && defaultDev.empty()) defaultDev = f[0];
    } catch (...) {
      continue;
    }
  }
  std::vector<std::string> resolvers;
  std::ifstream rc("/etc/resolv.conf");
  while (std::getline(rc, line)) {
    auto f = base::Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") resolvers.push_back(f[1]);
  }
  for (auto& [name, iface] : byName) {
    iface.index = ::if_nametoindex(name.c_str());
    // Index 0 means the name no longer resolves, as when the interface vanished after it was
    // listed.
    if (iface.index == 0) continue;
    if (name == defaultDev) iface.dnsServers = resolvers;
    iph.AddInterface(iface);
  }
  for (const auto& r : routes) iph.AddRoute(r);
}

}  // namespace win
