// The emulated host the session tests work on: an Ethernet adapter holding
// the IPv4 default route via 192.168.1.1 and the tunnel adapter "jux0" (both
// families), an empty filtering platform, juxd at its usual path and a
// journal file in a folder of the test's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/guard/guard.h"
#include "lib/base/log.h"
#include "lib/win/dns_client.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/module.h"

namespace jux::guard {

// P and A are for literals known to parse: the value is taken without a look at the error.
inline base::Prefix P(std::string_view s) { return base::ParsePrefix(s).value(); }
inline base::IPAddr A(std::string_view s) { return base::ParseAddr(s).value(); }

class HostTest : public ::testing::Test {
 protected:
  using Host = win::EmulatedIpHelperRoutes;
  // SetUp gives this path to the emulated module, so a connection checked with it counts as the
  // service's own; kOther stands for some other program.
  static constexpr const char* kJuxd = "C:\\Program Files\\JUX\\juxd.exe";
  static constexpr const char* kOther = "C:\\Games\\game.exe";

  // The emulators, the call table and the tracked routes are shared by the whole process, so they
  // are reset before the host is built and nothing from an earlier test shows through.
  void SetUp() override {
    host.Clear();
    fwp.Clear();
    win::EmulatedHostDnsClient().Clear();
    win::EmulatedHostModule().SetPath(kJuxd);
    win::EmulatedHostModule().Fail(win::kNoError);
    sys() = defaultCalls();
    tracked().routes.clear();
    tracked().borrowed.clear();
    AppSplitter().Enable(false);
    // The writer keeps a pointer to this fixture, so TearDown has to take it away before the
    // fixture is destroyed. Lines may arrive from other threads, hence the lock.
    base::logging::SetWriter([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    });

    Host::Interface eth;
    eth.index = 7;
    eth.alias = "Ethernet";
    eth.addresses = {"192.168.1.10/24"};
    eth.v6 = {true};
    host.AddInterface(eth);
    // Index 7 ties the route to the Ethernet adapter added just above.
    ASSERT_TRUE(host.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 0}));
    Host::Interface tun;
    tun.index = 9;
    tun.alias = "jux0";
    tun.type = win::kIfTypeOther;
    tun.v6 = {true};
    host.AddInterface(tun);
    ethLuid = Host::MakeLuid(win::kIfTypeEthernet, 7);
    tunLuid = Host::MakeLuid(win::kIfTypeOther, 9);

    // Process id and test name keep test processes running side by side out of each other's
    // folders; leftovers from an earlier run are removed first.
    dir = (std::filesystem::temp_directory_path() /
           ("guard-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = dir + "/netjournal.json";
    // No file exists yet, so the journal opens empty.
    journal = Open(path).value();
  }
  void TearDown() override {
    base::logging::SetWriter(nullptr);
    sys() = defaultCalls();
    tracked().routes.clear();
    tracked().borrowed.clear();
    AppSplitter().Enable(false);
    fwp.Clear();
    host.Clear();
    std::filesystem::remove_all(dir);
  }

  // A failed ASSERT ends only this helper, not the test that called it.
  void addIPv6Default() { ASSERT_TRUE(host.AddRoute({"::/0", "fe80::1", 7, 0})); }

  // Addresses, name servers and routes of every interface, and the
  // filtering platform's objects: what a rollback must give back.
  struct State {
    std::map<std::string, std::vector<std::string>> addrs, dns;
    std::vector<std::string> routes;
    win::FwpState fwp;
    bool operator==(const State&) const = default;
  };
  State state() {
    State s;
    for (const auto& i : host.Interfaces()) {
      s.addrs[i.alias] = i.addresses;
      s.dns[i.alias] = i.dnsServers;
    }
    for (const auto& r : host.Routes()) {
      s.routes.push_back(std::to_string(r.interfaceLuid) + " " + r.destinationPrefix.String() +
                         "/" + std::to_string(r.prefixLength) + " " + r.nextHop.String());
    }
    s.fwp = fwp.State();
    return s;
  }
  // The interface is copied into found, so the pointer shows a snapshot, and the next successful
  // call overwrites what it points to. Null when no interface has the alias.
  const Host::Interface* iface(const std::string& alias) {
    for (const auto& i : host.Interfaces()) {
      if (i.alias == alias) return &(found = i);
    }
    return nullptr;
  }
  // Asks through the table, so a test that replaced routeExists gets its own answer back.
  bool routed(Luid luid, std::string_view dst, std::string_view via) {
    return sys().routeExists(luid, P(dst), A(via));
  }
  // Counts only filters in the guard's sublayer; each comparison adds 0 or 1.
  int ownFilters() {
    int n = 0;
    for (const auto& [id, f] : fwp.State().filters) n += f.subLayerKey == kSublayerKey;
    return n;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(logMu);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The connection is taken by value, so setting the program leaves the caller's copy alone and
  // one connection can be tried for several programs.
  std::string verdict(const char* program, win::FwpConnection c) {
    c.appId = win::EmulatedFilteringPlatform::AppIdOf(program);
    return fwp.Evaluate(c).block ? "block" : "permit";
  }
  static win::FwpConnection udp(const char* ip, uint16_t local, uint16_t remote) {
    // Protocol numbers are the IP header's: 17 for UDP here, 6 for TCP below.
    win::FwpConnection c;
    c.remote = A(ip);
    c.protocol = 17;
    c.localPort = local;
    c.remotePort = remote;
    return c;
  }
  static win::FwpConnection tcp(const char* ip, uint16_t port) {
    win::FwpConnection c;
    c.remote = A(ip);
    c.protocol = 6;
    // Any client port would do; 50000 lies in the range Windows hands out for outgoing
    // connections.
    c.localPort = 50000;
    c.remotePort = port;
    return c;
  }

  Host& host = win::EmulatedHostIpHelperRoutes();
  win::EmulatedFilteringPlatform& fwp = win::EmulatedHostFilteringPlatform();
  Luid ethLuid = 0, tunLuid = 0;
  std::string dir, path;
  std::shared_ptr<Journal> journal;
  Host::Interface found;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace jux::guard
