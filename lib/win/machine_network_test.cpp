/*
 * Checks the seeding against a namespace whose contents the test itself lays out with ip commands.
 * A separate thread joins that namespace and fills the emulation; once it has ended, the main
 * thread reads the result back through the emulated adapter and route calls.
 */
#include "lib/win/machine_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace win {
namespace {

// Returns the raw status of std::system, which is used only by comparing it with 0 for success.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A namespace with a veth pair, one end with an address and the default
// route: the seeded host shows both ends, that address and that route, and
// nothing of loopback.
TEST(MachineNetwork, SeedsInterfacesAndRoutesOfTheNamespace) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces";
  std::string ns = fmt::format("winseed{}", ::getpid());
  sh("ip netns del " + ns);
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  // Deletes the namespace on every way out, including the early return of a failed ASSERT.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { sh("ip netns del " + ns); }
  } cleanup{ns};
  // Loopback is brought up on purpose: were it down, its absence below would not show that
  // loopback itself is filtered out.
  ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
  ASSERT_EQ(sh("ip -n " + ns + " link add seed0 type veth peer name seed1"), 0);
  ASSERT_EQ(sh("ip -n " + ns + " addr add 10.9.8.7/24 dev seed0"), 0);
  ASSERT_EQ(sh("ip -n " + ns + " link set seed0 up"), 0);
  ASSERT_EQ(sh("ip -n " + ns + " link set seed1 up"), 0);
  ASSERT_EQ(sh("ip -n " + ns + " route add default via 10.9.8.1 dev seed0 metric 7"), 0);

  EmulatedIpHelperRoutes iph;
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    SeedFromMachine(iph);
  }).join();

  std::vector<IpAdapterAddresses> adapters;
  ASSERT_EQ(iph.GetAdaptersAddresses(0, &adapters), 0u);
  ASSERT_EQ(adapters.size(), 2u) << "loopback is left out";
  const IpAdapterAddresses* seed0 = nullptr;
  for (const auto& a : adapters) {
    // Points into adapters, which must not change while seed0 is in use.
    if (a.friendlyName == u"seed0") seed0 = &a;
  }
  ASSERT_NE(seed0, nullptr);
  bool v4 = false;
  for (const auto& p : seed0->unicastAddresses) v4 = v4 || p.String() == "10.9.8.7/24";
  EXPECT_TRUE(v4);

  std::vector<MibIpForwardRow2> routes;
  ASSERT_EQ(iph.GetIpForwardTable2(kAfInet, &routes), 0u);
  bool found = false;
  for (const auto& r : routes) {
    if (r.prefixLength == 0) {
      found = true;
      EXPECT_EQ(r.nextHop.String(), "10.9.8.1");
      EXPECT_EQ(r.interfaceIndex, seed0->ifIndex);
    }
  }
  // Without this, a table lacking a default route would pass, as the checks in the loop would
  // never run.
  EXPECT_TRUE(found) << "the default route";
}

}  // namespace
}  // namespace win
