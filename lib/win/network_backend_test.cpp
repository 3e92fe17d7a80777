/*
 * Tests how the backend is chosen, that names survive a round trip, and what a read-only install
 * leaves alone. The environment and the installed facilities belong to the whole process, so tests
 * that change them put them back.
 */
#include "lib/win/network_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/processes.h"

namespace win {
namespace {

class NetBackendEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("JUX_WIN_NET");
    had_ = v != nullptr;
    // Copied into a string, because the setenv calls in the tests may invalidate the pointer
    // getenv returned.
    if (had_) old_ = v;
  }
  void TearDown() override {
    if (had_)
      ::setenv("JUX_WIN_NET", old_.c_str(), 1);
    else
      ::unsetenv("JUX_WIN_NET");
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(NetBackendEnv, VariableDecidesAndUnsetFollowsTheRights) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<NetBackend> want;
  };
  // Worked out from the rights at hand, so the test holds both with and without CAP_NET_ADMIN.
  const std::optional<NetBackend> byRights = HasNetAdmin() ? NetBackend::kLinux : NetBackend::kMemory;
  // "Linux" with a capital names no backend, since the match is exact; the empty string counts as
  // unset.
  const Case cases[] = {
      {"linux", NetBackend::kLinux}, {"memory", NetBackend::kMemory}, {nullptr, byRights},
      {"", byRights},                {"Linux", std::nullopt},         {"nft", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("JUX_WIN_NET", c.value, 1);
    else
      ::unsetenv("JUX_WIN_NET");
    EXPECT_EQ(ChosenNetBackend(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(NetBackend, NamesRoundTrip) {
  for (NetBackend b : {NetBackend::kMemory, NetBackend::kLinux})
    EXPECT_EQ(ParseNetBackend(NetBackendName(b)), b);
}

// A program that only looks at the network reads the namespace's own (its
// loopback, which no emulation holds), and nothing that changes the machine
// comes with it.
TEST(NetBackend, AReaderReadsTheNamespaceAndChangesNothing) {
  InstallNetReader();
  std::vector<IpAdapterAddresses> adapters;
  uint32_t code = SystemIpHelperRoutes().GetAdaptersAddresses(0, &adapters);
  bool lo = false;
  for (const auto& a : adapters) lo = lo || Utf8(a.friendlyName) == "lo";
  // Both states are read before InstallNetBackend below, which clears the flag and resets the
  // filter itself and would make the checks pass whatever the reader had done.
  const bool real = LinuxNetInstalled();
  const bool emulatedFilter = &SystemFilteringPlatform() == &EmulatedHostFilteringPlatform();
  InstallNetBackend(NetBackend::kMemory);
  EXPECT_EQ(code, kNoError);
  EXPECT_TRUE(lo);
  EXPECT_FALSE(real);
  EXPECT_TRUE(emulatedFilter);
}

TEST(NetBackend, RootHoldsNetAdmin) {
  // Other users may or may not hold the capability, so nothing can be expected of them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(HasNetAdmin());
}

}  // namespace
}  // namespace win
