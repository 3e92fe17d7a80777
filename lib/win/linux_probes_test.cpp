/*
 * Runs the machine probes against a real kernel network instead of seeded answers. The fixture
 * builds the two namespaces with ip commands and notes the far end's hardware address. Each test
 * body then runs through inNear, on a thread that has joined the near side, because the probes
 * answer for the calling thread's namespace. The first test calls the probes directly; the second
 * reaches them through the emulated ping and arp programs. In both, the echo has to come before
 * the neighbour lookup, since it is the echo that makes the kernel resolve the address.
 */
#include "lib/win/linux_probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lib/win/dns_client.h"
#include "lib/win/filesystem.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/service_manager.h"
#include "lib/base/testing/shell.h"

namespace win {
namespace {

using testsh::Sh;
using testsh::ShOut;

base::IPAddr probeIP(const char* text) { return base::ParseAddr(text).value(); }

// Two namespaces of the test's own over a veth pair: "near" (10.9.9.2, where
// the probes run) and "far" (10.9.9.1, the neighbour that answers).
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    // The process id in the names keeps test processes running at the same time apart.
    near_ = fmt::format("jxpn{}", ::getpid());
    far_ = fmt::format("jxpf{}", ::getpid());
    for (auto& ns : {near_, far_}) {
      // Clears a namespace left under the same name by an earlier run. The result is ignored
      // because usually there is none to delete.
      Sh("ip netns del " + ns);
      ASSERT_EQ(Sh("ip netns add " + ns), 0);
      ASSERT_EQ(Sh("ip -n " + ns + " link set lo up"), 0);
    }
    // TearDown also runs after a skipped SetUp; this flag, still false then, keeps it from running
    // any command.
    made_ = true;
    for (std::string c : {"ip -n " + near_ + " link add jp0 type veth peer name jp1 netns " + far_,
                          "ip -n " + near_ + " addr add 10.9.9.2/24 dev jp0",
                          "ip -n " + near_ + " link set jp0 up",
                          "ip -n " + far_ + " addr add 10.9.9.1/24 dev jp1",
                          "ip -n " + far_ + " link set jp1 up"}) {
      ASSERT_EQ(Sh(c), 0) << c;
    }
    // Takes the second word of "link/ether 02:00:00:00:00:01", drops the newline the shell output
    // ends with, and turns colons into dashes, giving 02-00-00-00-00-01, the form the probes and
    // arp are compared with.
    farMac_ = ShOut("ip -n " + far_ + " -o link show jp1 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2");
    while (!farMac_.empty() && farMac_.back() == '\n') farMac_.pop_back();
    std::replace(farMac_.begin(), farMac_.end(), ':', '-');
  }
  void TearDown() override {
    if (!made_) return;
    Sh("ip netns del " + near_);
    Sh("ip netns del " + far_);
  }
  // Runs fn on a task that has joined the near namespace.
  template <typename F>
  void inNear(F fn) {
    // setns moves only the calling thread, so a thread of its own leaves the test's main thread in
    // its original namespace. A failed ASSERT returns from the lambda alone: fn is then not run,
    // and the failure still counts against the test.
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    // Joining before the return keeps everything captured by reference alive while fn uses it.
    t.join();
  }

  std::string near_, far_, farMac_;
  bool made_ = false;
};

TEST_F(Probes, EchoAndNeighbourComeFromTheNamespace) {
  inNear([&] {
    LinuxMachineProbes probes;
    base::Context ctx;
    EXPECT_TRUE(probes.Echo(ctx, probeIP("10.9.9.1"), std::chrono::milliseconds(2000)));
    EXPECT_TRUE(probes.Echo(ctx, probeIP("127.0.0.1"), std::chrono::milliseconds(2000)));
    EXPECT_TRUE(probes.Echo(ctx, probeIP("::1"), std::chrono::milliseconds(2000)));
    // Nobody at .77: no reply within the time-out, and no resolved neighbour.
    EXPECT_FALSE(probes.Echo(ctx, probeIP("10.9.9.77"), std::chrono::milliseconds(300)));
    auto nobody = probes.Neighbor(probeIP("10.9.9.77"));
    // The message dereferences nobody only when the check has failed, and that can happen only
    // when it holds a value.
    EXPECT_TRUE(!nobody || *nobody == "incomplete") << *nobody;

    ASSERT_FALSE(farMac_.empty());
    EXPECT_EQ(probes.Neighbor(probeIP("10.9.9.1")), farMac_);
    // Nothing was sent to .200, so the kernel has no entry for it, unlike .77, which was at least
    // tried.
    EXPECT_EQ(probes.Neighbor(probeIP("10.9.9.200")), std::nullopt);
  });
}

TEST_F(Probes, PingAndArpOfTheSystemFolderAnswerFromTheProbes) {
  EmulatedIpHelperRoutes iph;
  EmulatedServiceManager services;
  EmulatedFilteringPlatform fwp;
  EmulatedDnsClient dns;
  EmulatedFileSystem fs("/nonexistent");
  LinuxMachineProbes probes;
  inNear([&] {
    EmulatedChildPrograms programs(iph, services, fwp, dns, fs);
    // The programs get a pointer to probes, which is declared outside the lambda and so outlives
    // them.
    programs.UseMachineProbes(&probes);
    base::Context ctx;
    ChildResult up = programs.Run(ctx, {PingPath(programs), {"-n", "1", "-w", "2000", "10.9.9.1"}});
    EXPECT_EQ(up.exitStatus, 0) << up.out;
    EXPECT_NE(up.out.find("Reply from 10.9.9.1: bytes=32 time"), std::string::npos) << up.out;
    ChildResult down =
        programs.Run(ctx, {PingPath(programs), {"-n", "1", "-w", "300", "10.9.9.66"}});
    EXPECT_EQ(down.exitStatus, 1);
    EXPECT_NE(down.out.find("Request timed out."), std::string::npos) << down.out;
    ChildResult arp = programs.Run(ctx, {ArpPath(programs), {"-a", "10.9.9.1"}});
    EXPECT_EQ(arp.exitStatus, 0) << arp.out;
    EXPECT_NE(arp.out.find(farMac_), std::string::npos) << arp.out;
    EXPECT_NE(arp.out.find("dynamic"), std::string::npos) << arp.out;

    // Without the probes the seeded answers come back.
    programs.UseMachineProbes(nullptr);
    // The far end is still up and answered this address a moment ago, so exit status 1 shows that
    // the earlier reply came through the probes.
    EXPECT_EQ(programs.Run(ctx, {PingPath(programs), {"-n", "1", "-w", "300", "10.9.9.1"}})
                  .exitStatus,
              1);
  });
}

}  // namespace
}  // namespace win
