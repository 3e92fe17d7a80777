/*
 * Runs the Linux backend of the IP helper calls against a real kernel, inside a throwaway network
 * namespace that the fixture builds and drives with the `ip` command. Each test makes its own
 * backend from the fixture's options, which point it at that namespace and at a resolv.conf and
 * state folder under the temp directory. One test replays a table of operations on an emulation as
 * well; the others compare the backend with what `ip` shows, listen for change notifications, or
 * follow resolv.conf through setting and clearing DNS servers. Everything here needs root and is
 * skipped without it.
 */
#include "lib/win/linux_iphelper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/win/machine_network.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"
#include "lib/base/testing/shell.h"

namespace win {
namespace {

using testsh::Sh;
using testsh::ShOut;

// A file that cannot be opened reads as an empty string, so a caller that must tell "missing" from
// "empty" has to check for existence first, as snapshot() below does with lstat.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

base::IPAddr ip(const char* text) { return base::ParseAddr(text).value(); }

// A namespace of the test's own with a veth pair: jl0 (10.9.8.7/24, the
// default route through 10.9.8.1) and jl1.
class LinuxNet : public ::testing::Test {
 protected:
  // The process id in the names keeps test processes that run side by side apart. Any namespace
  // left under the same name is deleted first; that result is ignored because normally there is
  // none.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    ns_ = fmt::format("jxg6a{}", ::getpid());
    Sh("ip netns del " + ns_);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    // Set only after the namespace exists, since TearDown goes by it.
    made_ = true;
    for (const char* c :
         {"link set lo up", "link add jl0 type veth peer name jl1", "addr add 10.9.8.7/24 dev jl0",
          "link set jl0 up", "link set jl1 up", "route add default via 10.9.8.1 dev jl0"}) {
      ASSERT_EQ(Sh(ip_ + c), 0) << c;
    }
    // The counter separates the tests of one process: the first gets a folder ending in -1, the
    // next -2, so no test finds files of an earlier one.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("jxg6a-{}-{}", ::getpid(), ++seq_);
    std::filesystem::create_directories(dir_);
    opts_.netns = ns_;
    // Neither resolv.conf nor the state folder is created here. A test that needs one makes it,
    // and the "absent" case relies on there being no file.
    opts_.resolvConf = (dir_ / "resolv.conf").string();
    opts_.stateDir = (dir_ / "state").string();
    // With -o, `ip` prints one line such as "3: jl0@jl1: ...", and the part before the first colon
    // is the index.
    index0_ = std::stoul(ShOut(ip_ + "-o link show jl0 | cut -d: -f1"));
    index1_ = std::stoul(ShOut(ip_ + "-o link show jl1 | cut -d: -f1"));
  }
  // GoogleTest calls this even when SetUp skipped or failed half-way, hence the two guards.
  // Deleting the namespace takes the veth pair with it.
  void TearDown() override {
    if (made_) Sh("ip netns del " + ns_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Uses the emulation's own LUID layout, so comparing against it also checks that the Linux
  // backend forms the same LUIDs. The index need not exist: luidOf(999) serves as the missing
  // interface.
  Luid luidOf(uint32_t index) { return EmulatedIpHelperRoutes::MakeLuid(kIfTypeEthernet, index); }

  std::string ns_;
  // Initialised before SetUp has filled ns_, so the name is formatted a second time here; the two
  // patterns must stay equal. The trailing space lets commands be appended directly.
  std::string ip_ = "ip -n " + fmt::format("jxg6a{}", ::getpid()) + " ";
  bool made_ = false;
  std::filesystem::path dir_;
  LinuxNetOptions opts_;
  uint32_t index0_ = 0, index1_ = 0;
  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // start from 0 again.
  static inline int seq_ = 0;
};

// One operation applied to a backend, answering its code.
struct Op {
  const char* what;
  // Takes the common interface, so one closure drives both backends. Each call is handed a LUID
  // that exists and one that does not, and uses the one its case needs.
  std::function<uint32_t(IpHelperRoutes&, Luid jl0, Luid missing)> run;
  uint32_t want;
};

// Names the interface by LUID alone and leaves its index at the default, so a backend has to
// resolve the LUID itself.
MibIpForwardRow2 route(Luid luid, const char* dst, uint8_t bits, const char* via) {
  MibIpForwardRow2 r;
  r.interfaceLuid = luid;
  r.destinationPrefix = ip(dst);
  r.prefixLength = bits;
  r.nextHop = ip(via);
  return r;
}

MibUnicastIpAddressRow address(Luid luid, const char* addr, uint8_t bits) {
  MibUnicastIpAddressRow a;
  a.interfaceLuid = luid;
  a.address = ip(addr);
  a.onLinkPrefixLength = bits;
  return a;
}

// The same operations answer the same codes on the namespace's network and
// on the emulation seeded from it.
TEST_F(LinuxNet, AnswersAsTheEmulation) {
  // Someone else's route of the same prefix through another interface.
  ASSERT_EQ(Sh(ip_ + "route add 10.70.0.0/16 dev jl1"), 0);
  // The emulation is seeded after the foreign route was added and before any operation runs, so
  // both sides start from the same network.
  EmulatedIpHelperRoutes emulated;
  // setns moves just the calling thread into the namespace. Doing it on a short-lived thread
  // leaves the test's own thread where it was.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    SeedFromMachine(emulated);
  }).join();
  LinuxIpHelperRoutes real(opts_);

  const Op ops[] = {
      {"add route", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.50.0.0", 16, "10.9.8.1")); }, kNoError},
      {"add it again", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.50.1.2", 16, "10.9.8.1")); }, kErrorObjectAlreadyExists},
      {"read it", [](auto& h, Luid l, Luid) { auto r = route(l, "10.50.0.0", 16, "10.9.8.1"); return h.GetIpForwardEntry2(&r); }, kNoError},
      {"add on-link route", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.60.0.0", 24, "0.0.0.0")); }, kNoError},
      {"delete route", [](auto& h, Luid l, Luid) { return h.DeleteIpForwardEntry2(route(l, "10.50.0.0", 16, "10.9.8.1")); }, kNoError},
      {"delete it again", [](auto& h, Luid l, Luid) { return h.DeleteIpForwardEntry2(route(l, "10.50.0.0", 16, "10.9.8.1")); }, kErrorNotFound},
      {"read the deleted", [](auto& h, Luid l, Luid) { auto r = route(l, "10.50.0.0", 16, "10.9.8.1"); return h.GetIpForwardEntry2(&r); }, kErrorNotFound},
      {"delete on-link route", [](auto& h, Luid l, Luid) { return h.DeleteIpForwardEntry2(route(l, "10.60.0.0", 24, "0.0.0.0")); }, kNoError},
      {"beside another's route", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.70.0.0", 16, "10.9.8.1")); }, kNoError},
      {"delete ours of them", [](auto& h, Luid l, Luid) { return h.DeleteIpForwardEntry2(route(l, "10.70.0.0", 16, "10.9.8.1")); }, kNoError},
      {"ours is gone", [](auto& h, Luid l, Luid) { auto r = route(l, "10.70.0.0", 16, "10.9.8.1"); return h.GetIpForwardEntry2(&r); }, kErrorNotFound},
      {"route, no interface", [](auto& h, Luid, Luid m) { return h.CreateIpForwardEntry2(route(m, "10.50.0.0", 16, "10.9.8.1")); }, kErrorNotFound},
      {"delete, no interface", [](auto& h, Luid, Luid m) { return h.DeleteIpForwardEntry2(route(m, "10.50.0.0", 16, "10.9.8.1")); }, kErrorFileNotFound},
      {"prefix too long", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.50.0.0", 33, "10.9.8.1")); }, kErrorInvalidParameter},
      {"families mixed", [](auto& h, Luid l, Luid) { return h.CreateIpForwardEntry2(route(l, "10.50.0.0", 16, "fe80::1")); }, kErrorInvalidParameter},
      {"add address", [](auto& h, Luid l, Luid) { return h.CreateUnicastIpAddressEntry(address(l, "10.9.9.5", 24)); }, kNoError},
      {"add it again", [](auto& h, Luid l, Luid) { return h.CreateUnicastIpAddressEntry(address(l, "10.9.9.5", 16)); }, kErrorObjectAlreadyExists},
      {"add IPv6 address", [](auto& h, Luid l, Luid) { return h.CreateUnicastIpAddressEntry(address(l, "fd00:6a::5", 64)); }, kNoError},
      {"delete address", [](auto& h, Luid l, Luid) { return h.DeleteUnicastIpAddressEntry(address(l, "10.9.9.5", 0)); }, kNoError},
      {"delete it again", [](auto& h, Luid l, Luid) { return h.DeleteUnicastIpAddressEntry(address(l, "10.9.9.5", 24)); }, kErrorNotFound},
      {"delete IPv6 address", [](auto& h, Luid l, Luid) { return h.DeleteUnicastIpAddressEntry(address(l, "fd00:6a::5", 64)); }, kNoError},
      {"address, no interface", [](auto& h, Luid, Luid m) { return h.CreateUnicastIpAddressEntry(address(m, "10.9.9.5", 24)); }, kErrorNotFound},
      {"delete, no interface", [](auto& h, Luid, Luid m) { return h.DeleteUnicastIpAddressEntry(address(m, "10.9.9.5", 24)); }, kErrorFileNotFound},
      {"if entry, no interface", [](auto& h, Luid, Luid m) { MibIfRow2 r; r.interfaceLuid = m; return h.GetIfEntry2(&r); }, kErrorFileNotFound},
      {"ip interface, no interface", [](auto& h, Luid, Luid m) { MibIpInterfaceRow r; r.interfaceLuid = m; return h.GetIpInterfaceEntry(&r); }, kErrorNotFound},
      {"ip interface", [](auto& h, Luid l, Luid) { MibIpInterfaceRow r; r.interfaceLuid = l; return h.GetIpInterfaceEntry(&r); }, kNoError},
      {"index to LUID, none", [](auto& h, Luid, Luid) { Luid x; return h.ConvertInterfaceIndexToLuid(999, &x); }, kErrorFileNotFound},
      {"site prefix on IPv4", [](auto& h, Luid l, Luid) { MibIpInterfaceRow r; r.interfaceLuid = l; r.sitePrefixLength = 64; return h.SetIpInterfaceEntry(r); }, kErrorInvalidParameter},
      {"DNS, no interface", [](auto& h, Luid, Luid m) { DnsInterfaceSettings s; s.flags = kDnsSettingNameserver; s.nameServer = u"1.1.1.1"; return h.SetInterfaceDnsSettings(m, s); }, kErrorFileNotFound},
      {"DNS of the wrong family", [](auto& h, Luid l, Luid) { DnsInterfaceSettings s; s.flags = kDnsSettingNameserver; s.nameServer = u"fd00::53"; return h.SetInterfaceDnsSettings(l, s); }, kErrorInvalidParameter},
  };
  Luid jl0 = luidOf(index0_), missing = luidOf(999);
  // Each operation runs on both backends before the next, so their states move in step. EXPECT
  // rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Op& op : ops) {
    uint32_t e = op.run(emulated, jl0, missing);
    uint32_t r = op.run(real, jl0, missing);
    EXPECT_EQ(e, op.want) << "emulated: " << op.what;
    EXPECT_EQ(r, op.want) << "linux: " << op.what;
  }
  // Comparing the whole output also proves that our route of the same prefix through jl0 has left
  // the kernel, not just the backend's answers.
  EXPECT_EQ(ShOut(ip_ + "route show 10.70.0.0/16"), "10.70.0.0/16 dev jl1 scope link \n")
      << "the other route stays";
}

// Routes, addresses, MTU and metric show in the namespace's own `ip` output,
// and the tables read back what `ip` made.
TEST_F(LinuxNet, ChangesShowInIpOutput) {
  LinuxIpHelperRoutes real(opts_);
  Luid jl1 = luidOf(index1_);
  ASSERT_EQ(Sh(ip_ + "route add 192.0.2.0/24 via 10.9.8.2 dev jl0 metric 9"), 0);
  std::vector<MibIpForwardRow2> table;
  ASSERT_EQ(real.GetIpForwardTable2(kAfInet, &table), kNoError);
  // Without this flag a table that lacks the route would pass, as the checks inside the loop would
  // simply not run.
  bool seen = false;
  for (const auto& r : table) {
    if (r.destinationPrefix == ip("192.0.2.0") && r.prefixLength == 24) {
      seen = true;
      EXPECT_EQ(r.nextHop, ip("10.9.8.2"));
      EXPECT_EQ(r.interfaceIndex, index0_);
      EXPECT_EQ(r.interfaceLuid, luidOf(index0_));
      EXPECT_EQ(r.metric, 9u);
    }
  }
  EXPECT_TRUE(seen);

  MibIpInterfaceRow row;
  row.interfaceLuid = jl1;
  // The row is read before it is changed, so that the write below hands back the current values of
  // the fields this test does not touch.
  ASSERT_EQ(real.GetIpInterfaceEntry(&row), kNoError);
  EXPECT_EQ(row.nlMtu, 1500u);
  row.nlMtu = 1380;
  // The 7 is needed again further down, where it is added to a route's metric. Automatic metric
  // has to be off for a fixed value to hold.
  row.metric = 7;
  row.useAutomaticMetric = false;
  ASSERT_EQ(real.SetIpInterfaceEntry(row), kNoError);
  EXPECT_NE(ShOut(ip_ + "link show jl1").find("mtu 1380"), std::string::npos);
  MibIpInterfaceRow back;
  // Asks by index this time, where the first read asked by LUID, so both ways of naming an
  // interface are covered.
  back.interfaceIndex = index1_;
  ASSERT_EQ(real.GetIpInterfaceEntry(&back), kNoError);
  EXPECT_EQ(back.nlMtu, 1380u);
  EXPECT_EQ(back.metric, 7u);
  EXPECT_FALSE(back.useAutomaticMetric);

  ASSERT_EQ(real.CreateUnicastIpAddressEntry(address(jl1, "10.77.0.2", 30)), kNoError);
  EXPECT_NE(ShOut(ip_ + "addr show dev jl1").find("inet 10.77.0.2/30"), std::string::npos);
  // The interface's metric adds to the route's, as Windows adds them.
  MibIpForwardRow2 r = route(jl1, "0.0.0.0", 1, "10.77.0.1");
  // Worked through: 3 here plus the 7 set on jl1 gives the "metric 10" expected in the output of
  // `ip`.
  r.metric = 3;
  ASSERT_EQ(real.CreateIpForwardEntry2(r), kNoError);
  EXPECT_NE(ShOut(ip_ + "route show 0.0.0.0/1").find("via 10.77.0.1 dev jl1 proto static metric 10"),
            std::string::npos)
      << ShOut(ip_ + "route");
  // The row still says 3 while the kernel holds 10, and the route must be found all the same.
  ASSERT_EQ(real.DeleteIpForwardEntry2(r), kNoError);
  EXPECT_EQ(ShOut(ip_ + "route show 0.0.0.0/1"), "");
  ASSERT_EQ(real.DeleteUnicastIpAddressEntry(address(jl1, "10.77.0.2", 30)), kNoError);
  EXPECT_EQ(ShOut(ip_ + "addr show dev jl1").find("10.77.0.2"), std::string::npos);

  MibIfRow2 ifrow;
  ifrow.interfaceIndex = index0_;
  ASSERT_EQ(real.GetIfEntry2(&ifrow), kNoError);
  EXPECT_EQ(Utf8(ifrow.alias), "jl0");
  EXPECT_EQ(Utf8(ifrow.description), "veth");
  EXPECT_EQ(ifrow.type, kIfTypeEthernet);
  EXPECT_EQ(ifrow.interfaceLuid, luidOf(index0_));
  // A TUN device is a virtual adapter, as a Wintun one, and says what it is.
  ASSERT_EQ(Sh(ip_ + "tuntap add dev jt0 mode tun"), 0);
  MibIfRow2 tun;
  tun.interfaceIndex = std::stoul(ShOut(ip_ + "-o link show jt0 | cut -d: -f1"));
  ASSERT_EQ(real.GetIfEntry2(&tun), kNoError);
  EXPECT_EQ(Utf8(tun.description), "TUN device");
  // Written out instead of using luidOf, which would put in the Ethernet type. The interface type
  // sits in the top 16 bits and the index starts at bit 24: index 4 gives 0x0035000004000000.
  EXPECT_EQ(tun.interfaceLuid, (uint64_t(53) << 48) | (uint64_t(tun.interfaceIndex) << 24));
  std::vector<IpAdapterAddresses> adapters;
  ASSERT_EQ(real.GetAdaptersAddresses(0, &adapters), kNoError);
  bool jl0 = false;
  for (const auto& a : adapters) {
    if (Utf8(a.friendlyName) != "jl0") continue;
    jl0 = true;
    // Stops here if the list is empty, since the next line reads its first element.
    ASSERT_FALSE(a.unicastAddresses.empty());
    EXPECT_EQ(a.unicastAddresses[0].String(), "10.9.8.7/24");
  }
  EXPECT_TRUE(jl0);
}

// The adapters are read again whenever the kernel has changed a link or an
// address since the last call, whoever changed it; asked twice with no change
// between, they answer the same.
TEST_F(LinuxNet, AdaptersFollowEveryChangeAtOnce) {
  // One backend lives through all the steps, so an answer kept from before a change would show up
  // as a failure.
  LinuxIpHelperRoutes real(opts_);
  const Luid jl0 = luidOf(index0_);
  // Returns a copy of the named adapter, or nullopt if there is none. Family 0 asks for IPv4 and
  // IPv6 together. The check inside is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  auto adapter = [&](const std::string& name,
                     uint32_t family = 0) -> std::optional<IpAdapterAddresses> {
    std::vector<IpAdapterAddresses> all;
    EXPECT_EQ(real.GetAdaptersAddresses(family, kGaaFlagSkipDnsServer, &all), kNoError);
    for (auto& a : all) {
      if (Utf8(a.friendlyName) == name) return a;
    }
    return std::nullopt;
  };
  // Without the link-local ones, which the kernel adds by itself.
  auto addresses = [&](const std::string& name, uint32_t family = 0) {
    // An unknown adapter and one without addresses both give an empty list. Steps about the link
    // itself therefore ask adapter() instead.
    std::vector<std::string> out;
    if (auto a = adapter(name, family)) {
      for (const auto& p : a->unicastAddresses) {
        if (!p.Addr().IsLinkLocalUnicast()) out.push_back(p.String());
      }
    }
    return out;
  };
  using Texts = std::vector<std::string>;
  // Establishes that jl1 is there, so that the empty list on the next line really means "no
  // addresses".
  ASSERT_TRUE(adapter("jl1"));
  EXPECT_EQ(addresses("jl1"), Texts{});
  struct Step {
    const char* change;
    std::function<void()> make;
    // Called repeatedly, while waiting and then twice more, so it must only read.
    std::function<bool()> holds;
    // Another program's IPv6 address without duplicate detection is
    // announced by the kernel's DAD worker, after `ip` has returned.
    bool announcedLater = false;
  };
  // Hides the address parser of the same name within this test. It returns a closure instead of
  // running the command, so building the table changes nothing yet.
  auto ip = [&](const char* cmd) { return [this, cmd] { ASSERT_EQ(Sh(ip_ + cmd), 0) << cmd; }; };
  // The steps are cumulative: the IPv6 address added second is what remains once the IPv4 one is
  // deleted, and jx2 is created, renamed to jx3 and then removed.
  const Step steps[] = {
      {"an address", ip("addr add 10.77.0.9/30 dev jl1"),
       [&] { return addresses("jl1") == Texts{"10.77.0.9/30"}; }},
      {"an IPv6 address, one family asked", ip("addr add fd00:77::9/64 dev jl1 nodad"),
       [&] {
         return addresses("jl1", kAfInet6) == Texts{"fd00:77::9/64"} &&
                addresses("jl1", kAfInet) == Texts{"10.77.0.9/30"};
       },
       true},
      {"an address gone", ip("addr del 10.77.0.9/30 dev jl1"),
       [&] { return addresses("jl1") == Texts{"fd00:77::9/64"}; }},
      {"a link down", ip("link set jl1 down"),
       [&] { return adapter("jl1") && adapter("jl1")->operStatus == kIfOperStatusDown; }},
      {"a new MTU", ip("link set jl1 mtu 1400"),
       [&] { return adapter("jl1") && adapter("jl1")->mtu == 1400u; }},
      {"a new link", ip("tuntap add dev jx2 mode tun"), [&] { return adapter("jx2").has_value(); }},
      {"a link renamed", ip("link set jx2 name jx3"),
       [&] { return !adapter("jx2") && adapter("jx3"); }},
      {"a link gone", ip("link del jx3"), [&] { return !adapter("jx3"); }},
      {"an address of ours",
       [&] { ASSERT_EQ(real.CreateUnicastIpAddressEntry(address(jl0, "10.9.9.1", 24)), kNoError); },
       [&] {
         // The comparison is ordered: the fixture's address has to come first and the new one
         // after it.
         return addresses("jl0") == Texts{"10.9.8.7/24", "10.9.9.1/24"};
       }},
      // Ours, though announced as late as another's, is seen at once: the
      // tunnel's set-up reads the adapter right after adding it.
      {"an IPv6 address of ours without duplicate detection",
       [&] {
         MibIpInterfaceRow row;
         // The family must be chosen before reading, because the duplicate detection setting
         // changed below belongs to the IPv6 side of the interface.
         row.family = kAfInet6;
         row.interfaceLuid = jl0;
         ASSERT_EQ(real.GetIpInterfaceEntry(&row), kNoError);
         // Has to be stored before the address is added, as duplicate detection begins when the
         // address appears. With zero probes the address does not pass through the tentative
         // state.
         row.dadTransmits = 0;
         ASSERT_EQ(real.SetIpInterfaceEntry(row), kNoError);
         ASSERT_EQ(real.CreateUnicastIpAddressEntry(address(jl0, "fd00:9::1", 64)), kNoError);
       },
       [&] { return addresses("jl0", kAfInet6) == Texts{"fd00:9::1/64"}; }},
      {"an address of ours gone",
       [&] { ASSERT_EQ(real.DeleteUnicastIpAddressEntry(address(jl0, "fd00:9::1", 64)), kNoError); },
       [&] { return addresses("jl0", kAfInet6) == Texts{}; }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    s.make();
    if (s.announcedLater) {
      // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the condition
      // holds.
      for (int i = 0; i < 500 && !s.holds(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(s.holds());
    EXPECT_TRUE(s.holds()) << "asked again with no change";
  }
}

// The watcher hears of changes `ip` makes, after the initial notification.
TEST_F(LinuxNet, ChangesAreNotified) {
  LinuxIpHelperRoutes real(opts_);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  // Callbacks may arrive on another thread, so the list is touched only under mu. Each event is
  // turned into text, because the row pointer is not kept beyond the callback.
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    heard.push_back(std::move(s));
    cv.notify_all();
  };
  // Searches everything heard so far, not just the latest entry. An event that came before the
  // wait began still counts, and unrelated events in between do no harm.
  auto waitFor = [&](const std::string& s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      return std::find(heard.begin(), heard.end(), s) != heard.end();
    });
  };
  NotifyHandle ha = 0, hr = 0, hi = 0;
  // The `true` asks for an initial notification, which arrives with a null row. The other two
  // registrations pass false and ignore null rows.
  ASSERT_EQ(real.NotifyUnicastIpAddressChange(kAfInet, [&](const MibUnicastIpAddressRow* row, uint32_t type) {
    note(row ? fmt::format("addr {} {} {}", type, row->address.String(), row->interfaceIndex) : "addr initial");
  }, true, &ha), kNoError);
  ASSERT_EQ(real.NotifyRouteChange2(0, [&](const MibIpForwardRow2* row, uint32_t type) {
    if (row) note(fmt::format("route {} {}/{}", type, row->destinationPrefix.String(), row->prefixLength));
  }, false, &hr), kNoError);
  ASSERT_EQ(real.NotifyIpInterfaceChange(kAfInet, [&](const MibIpInterfaceRow* row, uint32_t type) {
    if (row) note(fmt::format("iface {} {}", type, row->interfaceIndex));
  }, false, &hi), kNoError);
  // Waiting here before the first change shows that the registration is delivering.
  ASSERT_TRUE(waitFor("addr initial"));

  ASSERT_EQ(Sh(ip_ + "addr add 10.9.7.1/24 dev jl1"), 0);
  EXPECT_TRUE(waitFor(fmt::format("addr {} 10.9.7.1 {}", kMibAddInstance, index1_)));
  ASSERT_EQ(Sh(ip_ + "route add 198.51.100.0/24 via 10.9.7.2"), 0);
  EXPECT_TRUE(waitFor(fmt::format("route {} 198.51.100.0/24", kMibAddInstance)));
  ASSERT_EQ(Sh(ip_ + "route del 198.51.100.0/24"), 0);
  EXPECT_TRUE(waitFor(fmt::format("route {} 198.51.100.0/24", kMibDeleteInstance)));
  ASSERT_EQ(Sh(ip_ + "addr del 10.9.7.1/24 dev jl1"), 0);
  EXPECT_TRUE(waitFor(fmt::format("addr {} 10.9.7.1 {}", kMibDeleteInstance, index1_)));
  // The interface exists already, so a new MTU is expected as a parameter notification and not as
  // an added instance.
  ASSERT_EQ(Sh(ip_ + "link set jl1 mtu 1400"), 0);
  EXPECT_TRUE(waitFor(fmt::format("iface {} {}", kMibParameterNotification, index1_)));

  // The callbacks refer to the locals above by reference. `real` was declared first and so is
  // destroyed after them, which is why the registrations are cancelled while those locals still
  // exist.
  for (NotifyHandle h : {ha, hr, hi}) EXPECT_EQ(real.CancelMibChangeNotify2(h), kNoError);
  // A handle is good for one cancel; the second is refused.
  EXPECT_EQ(real.CancelMibChangeNotify2(ha), kErrorInvalidParameter);
}

// When the kernel drops changes it could not hand over (a callback held the
// task up), every registration hears that it must read the tables again.
TEST_F(LinuxNet, DroppedChangesAskForARereading) {
  // Must be set before the backend is constructed from the options. The small buffer lets a few
  // hundred changes overflow it.
  opts_.notifyBuffer = 4096;
  LinuxIpHelperRoutes real(opts_);
  std::mutex mu;
  std::condition_variable cv;
  bool first = false, release = false, reread = false;
  NotifyHandle ha = 0, hr = 0;
  ASSERT_EQ(real.NotifyUnicastIpAddressChange(0, [&](const MibUnicastIpAddressRow* row, uint32_t type) {
    std::unique_lock lk(mu);
    // Blocks on the first address only. The wait releases mu, so the test can go on while this
    // callback is held up; later rows pass straight through.
    if (row && !first) {
      first = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
  }, false, &ha), kNoError);
  ASSERT_EQ(real.NotifyRouteChange2(0, [&](const MibIpForwardRow2* row, uint32_t type) {
    std::lock_guard lk(mu);
    // This registration did not ask for an initial notification, so a null row of that type can
    // only be the request to read the tables again.
    if (!row && type == kMibInitialNotification) reread = true;
    cv.notify_all();
  }, false, &hr), kNoError);
  ASSERT_EQ(Sh(ip_ + "addr add 10.8.0.1/32 dev jl1"), 0);
  {
    // The callback must already be stuck before the batch is sent; otherwise the changes could be
    // taken in as they come and nothing would be dropped.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return first; }));
  }
  std::string batch;
  for (int i = 2; i < 402; i++) batch += fmt::format("addr add 10.8.{}.{}/32 dev jl1\n", i / 200, i % 200 + 1);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // `ip` reads it.
  std::ofstream(dir_ / "batch") << batch;
  ASSERT_EQ(Sh(ip_ + "-batch " + (dir_ / "batch").string()), 0);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return reread; }));
  // The callbacks lock mu as well, so it is let go before calling into the backend again.
  lk.unlock();
  EXPECT_EQ(real.CancelMibChangeNotify2(ha), kNoError);
  EXPECT_EQ(real.CancelMibChangeNotify2(hr), kNoError);
}

// Sets the server list of one family; v6 picks which. The test below uses this to empty the IPv6
// list while the IPv4 servers stay.
DnsInterfaceSettings servers(const char16_t* list, bool v6) {
  DnsInterfaceSettings s;
  s.flags = kDnsSettingNameserver | (v6 ? kDnsSettingIpv6 : 0);
  s.nameServer = list;
  return s;
}

// resolv.conf names the servers while they are set and comes back byte for
// byte (mode and symlink included) when they are cleared, also by a new
// process after the interface is gone.
TEST_F(LinuxNet, ResolvConfIsSetAndRestoredExactly) {
  // The search and options lines must survive next to the new servers, while the comment and the
  // blank line at the end would reveal a restore that rebuilds the file instead of keeping its
  // bytes.
  const std::string orig = "# made by hand\nnameserver 192.168.1.1\nsearch lan.example\noptions edns0\n\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  // The three states resolv.conf can start in. Mode 0640 is set explicitly so that a restore which
  // forgets the mode is noticed, and a file that was absent must be absent again afterwards.
  const Case cases[] = {
      {"file", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << orig; ::chmod(p.c_str(), 0640); }},
      {"symlink", [&](const std::string& p) {
         std::ofstream(p + ".real", std::ios::binary) << orig;
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
      {"absent", [](const std::string&) {}},
  };
  Luid jl0 = luidOf(index0_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = opts_.resolvConf;
    // Removing a symlink leaves its target alone, so the target of the earlier case is removed
    // separately.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".real");
    c.make(path);
    // lstat looks at the link itself. A symlink is described by its target alone, so the target's
    // contents are compared separately at the end; a plain file gives its mode and text, such as
    // "640 # made by hand...".
    auto snapshot = [&] {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return std::string("(none)");
      if (S_ISLNK(st.st_mode)) return "-> " + std::filesystem::read_symlink(path).string();
      return fmt::format("{:o} {}", st.st_mode & 07777, slurp(path));
    };
    const std::string before = snapshot();

    {
      // The backend is destroyed at the end of this block with servers still set, which stands for
      // a process that ended without clearing them. What is needed for the restore must therefore
      // lie on disk.
      LinuxIpHelperRoutes real(opts_);
      ASSERT_EQ(real.SetInterfaceDnsSettings(jl0, servers(u"10.99.0.53, 10.99.0.54", false)), kNoError);
      ASSERT_EQ(real.SetInterfaceDnsSettings(jl0, servers(u"fd00::53", true)), kNoError);
      std::string now = slurp(path);
      // One search text covers the order too: both IPv4 servers as listed, then the IPv6 one.
      EXPECT_NE(now.find("nameserver 10.99.0.53\nnameserver 10.99.0.54\nnameserver fd00::53\n"), std::string::npos) << now;
      EXPECT_EQ(now.find("192.168.1.1"), std::string::npos) << now;
      if (std::string(c.name) != "absent") {
        EXPECT_NE(now.find("search lan.example\noptions edns0\n"), std::string::npos) << now;
      }
      std::vector<IpAdapterAddresses> adapters;
      ASSERT_EQ(real.GetAdaptersAddresses(kAfInet, &adapters), kNoError);
      for (const auto& a : adapters) {
        if (a.luid == jl0) {
          // Two and not three: the question was for IPv4, so fd00::53 is left out.
          ASSERT_EQ(a.dnsServers.size(), 2u);
          EXPECT_EQ(a.dnsServers[0], ip("10.99.0.53"));
        }
      }
      // Clearing one family keeps the other.
      ASSERT_EQ(real.SetInterfaceDnsSettings(jl0, servers(u"", true)), kNoError);
      EXPECT_EQ(slurp(path).find("fd00::53"), std::string::npos);
      // The IPv4 servers are still set, so the original must not be back yet.
      EXPECT_NE(snapshot(), before);
    }
    // The process ended with the servers set; the interface goes away.
    ASSERT_EQ(Sh(ip_ + "link del jl0"), 0);
    {
      LinuxIpHelperRoutes next(opts_);
      // The interface is gone, yet clearing succeeds because its IPv4 servers are still on record.
      // The IPv6 ones were cleared earlier, so the next call finds neither record nor interface.
      EXPECT_EQ(next.SetInterfaceDnsSettings(jl0, servers(u"", false)), kNoError);
      EXPECT_EQ(next.SetInterfaceDnsSettings(jl0, servers(u"", true)), kErrorFileNotFound)
          << "nothing of it is left";
    }
    EXPECT_EQ(snapshot(), before);
    // The saved state must go with the restore; the next case uses the same folder.
    EXPECT_FALSE(std::filesystem::exists(opts_.stateDir + "/resolv.json"));
    if (std::string(c.name) == "symlink") {
      EXPECT_EQ(slurp(path + ".real"), orig) << "the link's target is never written";
    }
    ASSERT_EQ(Sh(ip_ + "link add jl0 type veth peer name jl2"), 0);
    // The new jl0 has another index and hence another LUID, so both are refreshed for the next
    // case.
    index0_ = std::stoul(ShOut(ip_ + "-o link show jl0 | cut -d: -f1"));
    jl0 = luidOf(index0_);
  }
}

// `ip netns exec` bind-mounts the namespace's own resolv.conf over
// /etc/resolv.conf, which cannot be renamed over: the file is rewritten in
// place, and nothing is left beside it.
TEST_F(LinuxNet, BindMountedResolvConfIsWrittenInPlace) {
  const std::string orig = "nameserver 192.0.2.53\n";
  const std::string src = (dir_ / "netns-resolv.conf").string();
  std::ofstream(src) << orig;
  std::ofstream(opts_.resolvConf) << "the machine's own\n";
  std::string setup, during, restored;
  // Start as failures, so that a value the thread did not write cannot pass for success.
  uint32_t set = 1, cleared = 1;
  Luid jl0 = luidOf(index0_);
  std::thread([&] {
    // Runs on its own thread because unshare gives a new mount namespace to the calling thread
    // alone. The mounts are made private before the bind, which would otherwise spread to the
    // machine where mounts are shared.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(src.c_str(), opts_.resolvConf.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      setup = std::strerror(errno);
      return;
    }
    LinuxIpHelperRoutes real(opts_);
    set = real.SetInterfaceDnsSettings(jl0, servers(u"10.99.0.53", false));
    // Read inside the thread, since outside it the same path shows the file underneath the mount.
    during = slurp(opts_.resolvConf);
    cleared = real.SetInterfaceDnsSettings(jl0, servers(u"", false));
    restored = slurp(opts_.resolvConf);
  }).join();
  ASSERT_EQ(setup, "");
  EXPECT_EQ(set, kNoError);
  EXPECT_EQ(cleared, kNoError);
  EXPECT_NE(during.find("nameserver 10.99.0.53\n"), std::string::npos) << during;
  EXPECT_EQ(restored, orig);
  // The bound file is the one really written to, so it is checked under its own name as well.
  EXPECT_EQ(slurp(src), orig);
  EXPECT_EQ(slurp(opts_.resolvConf), "the machine's own\n") << "the mount was the task's alone";
  EXPECT_FALSE(std::filesystem::exists(opts_.resolvConf + ".jux-tmp"));
}

// A full disk where the original resolv.conf is kept: the change is refused
// with the cause, and resolv.conf is left as it was.
TEST_F(LinuxNet, AFullStateFolderIsRefusedWithItsCause) {
  const std::string orig = "nameserver 192.0.2.53\n";
  std::ofstream(opts_.resolvConf) << orig;
  // Needed as the mount point of the small tmpfs.
  std::filesystem::create_directories(opts_.stateDir);
  std::string setup;
  uint32_t set = 0;
  Luid jl0 = luidOf(index0_);
  // The tiny file system is mounted in a mount namespace of this thread, made private as in the
  // test above, so the rest of the process does not see it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", opts_.stateDir.c_str(), "tmpfs", 0, "size=4k") != 0) {
      setup = std::strerror(errno);
      return;
    }
    {
      // The inner block closes this file before the unmount, which would fail as busy while it is
      // open.
      std::ofstream fill(opts_.stateDir + "/fill", std::ios::binary);
      std::string block(1024, 'x');
      // Flushing each block makes a failed write show in the stream, which ends the loop. With 4
      // KiB pages four blocks of 1 KiB fit and the fifth fails.
      for (int i = 0; i < 64 && fill; i++) fill << block << std::flush;
    }
    LinuxIpHelperRoutes real(opts_);
    set = real.SetInterfaceDnsSettings(jl0, servers(u"10.99.0.53", false));
    ::umount(opts_.stateDir.c_str());
  }).join();
  ASSERT_EQ(setup, "");
  // The backend must answer with the Windows code for a full disk, whose message follows, not with
  // the Linux error number.
  EXPECT_EQ(set, 112u);
  EXPECT_EQ(Message(set), "There is not enough space on the disk.");
  // The original has to be stored before resolv.conf is touched; with that step failing, the file
  // must still hold its old text.
  EXPECT_EQ(slurp(opts_.resolvConf), orig);
}

}  // namespace
}  // namespace win
