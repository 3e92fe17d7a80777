/*
 * Pins down the answers of the emulated IP Helper, DNS client and OS version call: the exact
 * result codes and what is left in the tables after a change, a refusal or an injected fault. Each
 * test builds its own emulator, seeds interfaces, and then goes through the same calls a real host
 * would get. Steps within a test depend on each other, because rows, call counts and faults stay
 * from one step to the next. Changes are also delivered to callbacks on another thread, so the
 * notification test waits for the queue to drain before it compares what was heard.
 */
#include "lib/win/iphelper_routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/win/dns_client.h"
#include "lib/win/osinfo.h"
#include "lib/win/processes.h"

namespace win {
namespace {

// A row read, changed and written back reads back changed; an IPv4 row with
// a site prefix is refused as Windows refuses it.
TEST(EmulatedIpHelperRoutes, SetIpInterfaceEntry) {
  EmulatedIpHelperRoutes iph;
  EmulatedIpHelperRoutes::Interface tun;
  tun.index = 9;
  tun.alias = "jux0";
  // The braces set only present; the other IPv6 settings keep their defaults. Without this line
  // the kAfInet6 pass of the loop would have no row to read.
  tun.v6 = {true};
  iph.AddInterface(tun);
  // The interface was seeded with LUID 0, so its LUID is made from type and index. The type here
  // must therefore match the default kIfTypeEthernet.
  Luid luid = EmulatedIpHelperRoutes::MakeLuid(kIfTypeEthernet, 9);
  for (uint32_t family : {kAfInet, kAfInet6}) {
    MibIpInterfaceRow row{family, luid};
    ASSERT_EQ(iph.GetIpInterfaceEntry(&row), kNoError);
    // Reading the seeded defaults first shows that the values checked at the end of the loop come
    // from the write.
    EXPECT_EQ(row.routerDiscoveryBehavior, kRouterDiscoveryDhcp);
    EXPECT_TRUE(row.useAutomaticMetric);
    row.routerDiscoveryBehavior = kRouterDiscoveryDisabled;
    row.dadTransmits = 0;
    row.managedAddressConfigurationSupported = true;
    row.otherStatefulConfigurationSupported = true;
    row.useAutomaticMetric = false;
    // Zero is a real value here: it replaces the seeded metric of 25 and must read back as 0, not
    // as unset.
    row.metric = 0;
    row.nlMtu = 1420;
    if (family == kAfInet6) row.sitePrefixLength = 48;
    ASSERT_EQ(iph.SetIpInterfaceEntry(row), kNoError);
    MibIpInterfaceRow back{family, luid};
    ASSERT_EQ(iph.GetIpInterfaceEntry(&back), kNoError);
    EXPECT_EQ(back.routerDiscoveryBehavior, kRouterDiscoveryDisabled);
    EXPECT_EQ(back.dadTransmits, 0u);
    EXPECT_TRUE(back.managedAddressConfigurationSupported);
    EXPECT_TRUE(back.otherStatefulConfigurationSupported);
    EXPECT_FALSE(back.useAutomaticMetric);
    EXPECT_EQ(back.metric, 0u);
    EXPECT_EQ(back.nlMtu, 1420u);
    EXPECT_EQ(back.sitePrefixLength, family == kAfInet6 ? 48u : 0u);
  }
  MibIpInterfaceRow v4{kAfInet, luid};
  ASSERT_EQ(iph.GetIpInterfaceEntry(&v4), kNoError);
  // The metric is changed along with the bad prefix as a probe. A refused write must apply
  // nothing, so the metric read back is still the 0 left by the loop and not 7.
  v4.sitePrefixLength = 64;
  v4.metric = 7;
  EXPECT_EQ(iph.SetIpInterfaceEntry(v4), kErrorInvalidParameter);
  MibIpInterfaceRow unchanged{kAfInet, luid};
  ASSERT_EQ(iph.GetIpInterfaceEntry(&unchanged), kNoError);
  EXPECT_EQ(unchanged.metric, 0u);
  // With LUID 0 the row is looked up by index, and no interface has index 99. The answer is
  // kErrorNotFound, while ConvertInterfaceIndexToLuid gives kErrorFileNotFound for a missing
  // index.
  EXPECT_EQ(iph.SetIpInterfaceEntry(MibIpInterfaceRow{kAfInet, 0, 99}), kErrorNotFound);
  iph.Fail("setipinterface", kErrorAccessDenied);
  // This row was just read and is valid, so the code can come only from the injected fault.
  EXPECT_EQ(iph.SetIpInterfaceEntry(unchanged), kErrorAccessDenied);
}

// Seeds one interface with both families and reads it back through each lookup, by LUID and by
// index.
TEST(EmulatedIpHelperRoutes, RowsAndLookups) {
  EmulatedIpHelperRoutes iph;
  EmulatedIpHelperRoutes::Interface eth;
  eth.index = 7;
  eth.alias = "Ethernet";
  eth.addresses = {"192.168.1.10/24", "fe80::1/64"};
  // In field order: present, metric 15, not connected. The values differ from the defaults of 25
  // and true, so the checks below can tell them apart.
  eth.v6 = {true, 15, false};
  iph.AddInterface(eth);
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 5}));
  ASSERT_TRUE(iph.AddRoute({"::/0", "", 7, 5}));
  // Refused because an IPv4 prefix has at most 32 bits; the next one is refused because its hop is
  // not an address. Neither leaves a row, so the full table below holds two.
  EXPECT_FALSE(iph.AddRoute({"0.0.0.0/33", "", 7, 0}));
  EXPECT_FALSE(iph.AddRoute({"0.0.0.0/0", "gateway", 7, 0}));

  std::vector<MibIpForwardRow2> rows;
  ASSERT_EQ(iph.GetIpForwardTable2(kAfInet6, &rows), kNoError);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].nextHop.String(), "::");  // on-link
  EXPECT_EQ(rows[0].interfaceLuid, EmulatedIpHelperRoutes::MakeLuid(kIfTypeEthernet, 7));
  // The same vector is passed again and ends with 2 rows, not 1 + 2 = 3: a read replaces the
  // earlier contents.
  ASSERT_EQ(iph.GetIpForwardTable2(0, &rows), kNoError);
  EXPECT_EQ(rows.size(), 2u);

  MibIpInterfaceRow v6{kAfInet6, rows[0].interfaceLuid};
  ASSERT_EQ(iph.GetIpInterfaceEntry(&v6), kNoError);
  EXPECT_EQ(v6.metric, 15u);
  EXPECT_FALSE(v6.connected);
  MibIpInterfaceRow missing{kAfInet, 0, 99};
  EXPECT_EQ(iph.GetIpInterfaceEntry(&missing), kErrorNotFound);

  Luid luid = 0;
  ASSERT_EQ(iph.ConvertInterfaceIndexToLuid(7, &luid), kNoError);
  // Only the LUID goes in; the index 7 checked below is filled in by the lookup.
  MibIfRow2 row;
  row.interfaceLuid = luid;
  ASSERT_EQ(iph.GetIfEntry2(&row), kNoError);
  EXPECT_EQ(Utf8(row.alias), "Ethernet");
  EXPECT_EQ(row.interfaceIndex, 7u);
  EXPECT_EQ(iph.ConvertInterfaceIndexToLuid(8, &luid), kErrorFileNotFound);

  std::vector<IpAdapterAddresses> adapters;
  // The family filter drops fe80::1 from the addresses but does not clear the IPv6 index, which
  // still reads 7.
  ASSERT_EQ(iph.GetAdaptersAddresses(kAfInet, &adapters), kNoError);
  ASSERT_EQ(adapters.size(), 1u);
  ASSERT_EQ(adapters[0].unicastAddresses.size(), 1u);
  EXPECT_EQ(adapters[0].unicastAddresses[0].String(), "192.168.1.10/24");
  EXPECT_EQ(adapters[0].ipv6IfIndex, 7u);

  // A fault set with Fail stands until it is set to kNoError, after which the same call works
  // again.
  iph.Fail("forward", kErrorAccessDenied);
  EXPECT_EQ(iph.GetIpForwardTable2(kAfInet, &rows), kErrorAccessDenied);
  iph.Fail("forward", kNoError);
  EXPECT_EQ(iph.GetIpForwardTable2(kAfInet, &rows), kNoError);
}

// A host with one Ethernet adapter (index 7, IPv4 only) and one tunnel
// adapter (index 9, both families).
class EmulatedIpHelperChanges : public ::testing::Test {
 protected:
  // The Ethernet adapter keeps IPv6 absent on purpose, as several tests need an interface that
  // refuses that family. The LUIDs at the end repeat the seeded types and must change together
  // with them.
  void SetUp() override {
    EmulatedIpHelperRoutes::Interface eth;
    eth.index = 7;
    eth.alias = "Ethernet";
    eth.addresses = {"192.168.1.10/24"};
    eth.dnsServers = {"192.168.1.1"};
    iph.AddInterface(eth);
    EmulatedIpHelperRoutes::Interface tun;
    tun.index = 9;
    tun.alias = "JUX";
    tun.type = kIfTypeOther;
    tun.v6 = {true};
    iph.AddInterface(tun);
    ethLuid = EmulatedIpHelperRoutes::MakeLuid(kIfTypeEthernet, 7);
    tunLuid = EmulatedIpHelperRoutes::MakeLuid(kIfTypeOther, 9);
  }

  // Builds a row that names its interface by LUID alone, with index and metric left at 0. Both
  // texts must parse, since value() is taken unchecked. Prefix and hop are parsed separately, so a
  // test can mix families.
  static MibIpForwardRow2 route(Luid luid, const char* prefix, const char* hop) {
    MibIpForwardRow2 r;
    r.interfaceLuid = luid;
    auto p = base::ParsePrefix(prefix).value();
    r.destinationPrefix = p.Addr();
    r.prefixLength = uint8_t(p.Bits());
    r.nextHop = base::ParseAddr(hop).value();
    return r;
  }
  // Index 0 leaves the LUID to name the interface; scope id and suffix origin keep their defaults.
  static MibUnicastIpAddressRow address(Luid luid, const char* prefix) {
    auto p = base::ParsePrefix(prefix).value();
    return {luid, 0, p.Addr(), uint8_t(p.Bits())};
  }
  // An index that does not exist gives the same empty list as an interface without name servers.
  std::vector<std::string> dnsOf(uint32_t index) {
    for (const auto& i : iph.Interfaces()) {
      if (i.index == index) return i.dnsServers;
    }
    return {};
  }

  EmulatedIpHelperRoutes iph;
  Luid ethLuid = 0, tunLuid = 0;
};

TEST_F(EmulatedIpHelperChanges, RoutesAnswerAsWindowsDoes) {
  // The calls are kept as functions so that they run in the loop below and not while the table is
  // built. Each step relies on the rows left by those before it, so the order is part of the test.
  struct Step {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t want;
  } steps[] = {
      {"add", [&] { return iph.CreateIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")); },
       kNoError},
      {"add again",
       [&] { return iph.CreateIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")); },
       kErrorObjectAlreadyExists},
      {"same prefix via another hop",
       [&] { return iph.CreateIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "10.0.0.1")); },
       kNoError},
      {"host bits are cleared",
       [&] { return iph.CreateIpForwardEntry2(route(tunLuid, "0.0.0.9/1", "0.0.0.0")); },
       kErrorObjectAlreadyExists},
      {"IPv6 on an IPv4-only interface",
       [&] { return iph.CreateIpForwardEntry2(route(ethLuid, "::/1", "::")); }, kErrorNotFound},
      {"unknown interface",
       [&] { return iph.CreateIpForwardEntry2(route(12345, "0.0.0.0/1", "0.0.0.0")); },
       kErrorNotFound},
      {"families mixed",
       [&] { return iph.CreateIpForwardEntry2(route(tunLuid, "::/1", "0.0.0.0")); },
       kErrorInvalidParameter},
      {"get",
       [&] {
         // The call writes metric and protocol into the row, so it needs a local variable to point
         // to.
         auto r = route(tunLuid, "0.0.0.0/1", "0.0.0.0");
         return iph.GetIpForwardEntry2(&r);
       },
       kNoError},
      {"delete", [&] { return iph.DeleteIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")); },
       kNoError},
      {"get deleted",
       [&] {
         auto r = route(tunLuid, "0.0.0.0/1", "0.0.0.0");
         return iph.GetIpForwardEntry2(&r);
       },
       kErrorNotFound},
      {"delete deleted",
       [&] { return iph.DeleteIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")); },
       kErrorNotFound},
      {"delete on an unknown interface",
       [&] { return iph.DeleteIpForwardEntry2(route(12345, "0.0.0.0/1", "0.0.0.0")); },
       kErrorFileNotFound},
  };
  for (auto& s : steps) EXPECT_EQ(s.call(), s.want) << s.what;

  auto rows = iph.Routes();
  ASSERT_EQ(rows.size(), 1u);  // the one via 10.0.0.1
  EXPECT_EQ(rows[0].nextHop.String(), "10.0.0.1");
  // The row was given with index 0; the index was filled in from the LUID.
  EXPECT_EQ(rows[0].interfaceIndex, 9u);
  EXPECT_EQ(rows[0].metric, 0u);
  // Seven creates ran above. The duplicates and the unknown interface count although they failed,
  // which leaves 7 - 1 = 6.
  EXPECT_EQ(iph.Calls("addroute"), 6);  // the malformed one is refused before it counts
}

TEST_F(EmulatedIpHelperChanges, AddressesAnswerAsWindowsDoes) {
  EXPECT_EQ(iph.CreateUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/32")), kNoError);
  EXPECT_EQ(iph.CreateUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/24")),
            kErrorObjectAlreadyExists);
  EXPECT_EQ(iph.CreateUnicastIpAddressEntry(address(tunLuid, "fdc5:ec5e::1/64")), kNoError);
  // The address itself is free on this adapter; the refusal comes from its missing IPv6 side.
  EXPECT_EQ(iph.CreateUnicastIpAddressEntry(address(ethLuid, "fdc5:ec5e::1/64")), kErrorNotFound);
  EXPECT_EQ(iph.CreateUnicastIpAddressEntry(address(777, "10.0.0.1/32")), kErrorNotFound);

  std::vector<IpAdapterAddresses> adapters;
  ASSERT_EQ(iph.GetAdaptersAddresses(0, &adapters), kNoError);
  ASSERT_EQ(adapters.size(), 2u);
  // Adapters come in index order, so the tunnel (9) follows Ethernet (7). Two addresses show that
  // the refused duplicate added nothing.
  ASSERT_EQ(adapters[1].unicastAddresses.size(), 2u);
  EXPECT_EQ(adapters[1].unicastAddresses[1].String(), "fdc5:ec5e::1/64");

  EXPECT_EQ(iph.DeleteUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/32")), kNoError);
  EXPECT_EQ(iph.DeleteUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/32")), kErrorNotFound);
  EXPECT_EQ(iph.DeleteUnicastIpAddressEntry(address(777, "10.255.0.2/32")), kErrorFileNotFound);
}

TEST_F(EmulatedIpHelperChanges, NameServersPerFamily) {
  // kDnsSettingNameserver marks the server list as set, and kDnsSettingIpv6 chooses the family it
  // applies to. An empty string clears that family.
  auto set = [&](Luid luid, bool v6, const char16_t* servers) {
    DnsInterfaceSettings s;
    s.flags = kDnsSettingNameserver | (v6 ? kDnsSettingIpv6 : 0);
    s.nameServer = servers;
    return iph.SetInterfaceDnsSettings(luid, s);
  };
  ASSERT_EQ(set(tunLuid, false, u"198.18.0.2,1.1.1.1"), kNoError);
  ASSERT_EQ(set(tunLuid, true, u"2001:db8::53"), kNoError);
  // Both families share one list on the interface, and setting the IPv6 servers keeps the IPv4
  // ones already there.
  EXPECT_EQ(dnsOf(9), (std::vector<std::string>{"198.18.0.2", "1.1.1.1", "2001:db8::53"}));
  std::vector<IpAdapterAddresses> adapters;
  // The filter leaves one of the three servers. The Ethernet adapter is still listed although it
  // has no IPv6 address, so the tunnel stays at position 1.
  ASSERT_EQ(iph.GetAdaptersAddresses(kAfInet6, &adapters), kNoError);
  ASSERT_EQ(adapters[1].dnsServers.size(), 1u);
  EXPECT_EQ(adapters[1].dnsServers[0].String(), "2001:db8::53");

  // Clearing one family leaves the other.
  ASSERT_EQ(set(tunLuid, false, u""), kNoError);
  EXPECT_EQ(dnsOf(9), (std::vector<std::string>{"2001:db8::53"}));

  // A valid address is still refused when its family differs from the one the flags choose.
  EXPECT_EQ(set(tunLuid, false, u"2001:db8::53"), kErrorInvalidParameter);
  EXPECT_EQ(set(tunLuid, false, u"not-an-address"), kErrorInvalidParameter);
  EXPECT_EQ(set(ethLuid, true, u""), kErrorInvalidParameter);  // no IPv6 on it
  EXPECT_EQ(set(555, false, u""), kErrorFileNotFound);
  EXPECT_EQ(dnsOf(7), (std::vector<std::string>{"192.168.1.1"}));
  // Seven settings were tried and five counted, so two of the refused ones are turned away before
  // the count.
  EXPECT_EQ(iph.Calls("dns"), 5);
}

// Shows how a fault for one call is counted and how it combines with a standing one.
TEST_F(EmulatedIpHelperChanges, FailNthFailsOnlyThatCall) {
  iph.FailNth("addroute", 2, kErrorAccessDenied);
  EXPECT_EQ(iph.CreateIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")), kNoError);
  EXPECT_EQ(iph.CreateIpForwardEntry2(route(tunLuid, "128.0.0.0/1", "0.0.0.0")),
            kErrorAccessDenied);
  // The same row as the failed call now succeeds. The fault is used up, and the failed call added
  // nothing, or this would answer kErrorObjectAlreadyExists.
  EXPECT_EQ(iph.CreateIpForwardEntry2(route(tunLuid, "128.0.0.0/1", "0.0.0.0")), kNoError);
  // Counted from the moment it is set, alongside a standing fault.
  iph.Fail("delroute", kErrorAccessDenied);
  iph.FailNth("delroute", 1, kErrorInvalidParameter);
  // The single fault wins over the standing one for this call; the next delete falls back to
  // kErrorAccessDenied.
  EXPECT_EQ(iph.DeleteIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")),
            kErrorInvalidParameter);
  EXPECT_EQ(iph.DeleteIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")), kErrorAccessDenied);
  iph.Fail("delroute", kNoError);
  // Success here proves that the two failed deletes left the route in place.
  EXPECT_EQ(iph.DeleteIpForwardEntry2(route(tunLuid, "0.0.0.0/1", "0.0.0.0")), kNoError);
}

TEST(EmulatedDnsClient, CountsFlushes) {
  EmulatedDnsClient dns;
  EXPECT_EQ(dns.Flushes(), 0);
  EXPECT_TRUE(dns.DnsFlushResolverCache());
  EXPECT_TRUE(dns.DnsFlushResolverCache());
  EXPECT_EQ(dns.Flushes(), 2);
}

// Names match without regard to case or a trailing dot, whichever side has them: the TXT name is
// stored with both and asked for without.
TEST(EmulatedDnsClient, AnswersAsTheDnsClientDoes) {
  EmulatedDnsClient dns;
  dns.AddTxt("7.113.0.203.Origin.ASN.example.", {"13335 | ", "1.1.1.0/24 | US"});
  dns.AddA("site.example", "192.0.2.5");
  std::vector<DnsRecord> out;
  ASSERT_EQ(dns.DnsQuery("7.113.0.203.origin.asn.example", kDnsTypeTxt, &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  // The two texts stay separate strings of a single record and are not joined.
  EXPECT_EQ(out[0].strings.size(), 2u);
  // A known name without records of the asked type and an unknown name give different codes.
  EXPECT_EQ(dns.DnsQuery("site.example", kDnsTypeTxt, &out), kDnsInfoNoRecords);
  EXPECT_EQ(dns.DnsQuery("other.example", kDnsTypeA, &out), kDnsErrorRcodeNameError);
  ASSERT_EQ(dns.DnsQuery("SITE.example.", kDnsTypeA, &out), kNoError);
  EXPECT_EQ(out[0].address.String(), "192.0.2.5");
  dns.Fail("site.example", kErrorTimeout);
  EXPECT_EQ(dns.DnsQuery("site.example", kDnsTypeA, &out), kErrorTimeout);
  // The list counts failed queries too: one TXT hit, two misses, one A hit and the injected
  // timeout make 5.
  EXPECT_EQ(dns.Queries().size(), 5u);
}

// The caller must fill in the structure size before the call, as Windows requires; a default
// structure is refused.
TEST(EmulatedOsInfo, SizeMustBeSet) {
  EmulatedOsInfo os;
  OsVersionInfo info;
  EXPECT_EQ(os.RtlGetVersion(&info), kStatusInvalidParameter);
  info.osVersionInfoSize = kOsVersionInfoSize;
  ASSERT_EQ(os.RtlGetVersion(&info), kStatusSuccess);
  EXPECT_EQ(info.buildNumber, 19045u);
  os.SetVersion(10, 0, 22631);
  // The size set earlier is still in the structure, so it can be used again, and the new version
  // shows at once.
  ASSERT_EQ(os.RtlGetVersion(&info), kStatusSuccess);
  EXPECT_EQ(info.majorVersion, 10u);
  EXPECT_EQ(info.buildNumber, 22631u);
}

}  // namespace
}  // namespace win

namespace win {
namespace {

// The address table with scope ids and suffix origins, and a note for every
// change of the tables (operations and seeding alike), to the callbacks of
// its kind and family, from the host's own thread.
TEST_F(EmulatedIpHelperChanges, AddressTableAndNotifications) {
  // Interfaces() returns copies, so the edited interface has to be put back with AddInterface,
  // which replaces index 7. This happens before any callback is registered, so none of it shows up
  // in heard.
  auto eth = iph.Interfaces()[0];
  eth.addresses.push_back("fe80::7/64");
  eth.addresses.push_back("2001:db8::99/64");
  // The key is the address text without its prefix length.
  eth.suffixOrigins["2001:db8::99"] = kSuffixOriginRandom;
  iph.AddInterface(eth);
  std::vector<MibUnicastIpAddressRow> table;
  ASSERT_EQ(iph.GetUnicastIpAddressTable(kAfInet6, &table), kNoError);
  ASSERT_EQ(table.size(), 2u);
  // The link-local fe80::7 carries its interface index as scope id, while the global address below
  // has 0.
  EXPECT_EQ(table[0].scopeId, 7u);
  EXPECT_EQ(table[0].suffixOrigin, kSuffixOriginManual);
  EXPECT_EQ(table[1].scopeId, 0u);
  EXPECT_EQ(table[1].suffixOrigin, kSuffixOriginRandom);
  EXPECT_EQ(table[1].interfaceLuid, ethLuid);
  ASSERT_EQ(iph.GetUnicastIpAddressTable(0, &table), kNoError);
  // One IPv4 and two IPv6 addresses, all on Ethernet; the tunnel has none yet.
  EXPECT_EQ(table.size(), 3u);
  iph.Fail("addresstable", kErrorAccessDenied);
  EXPECT_EQ(iph.GetUnicastIpAddressTable(0, &table), kErrorAccessDenied);

  // The callbacks write heard from the host's thread, so mu guards the writes. The comparisons
  // below take no lock and depend on WaitNotified having drained the queue first. These locals are
  // captured by reference and iph outlives them, so the registrations must be cancelled before the
  // test ends.
  std::mutex mu;
  std::vector<std::string> heard;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    heard.push_back(std::move(what));
  };
  std::thread::id caller = std::this_thread::get_id(), callbackThread;
  NotifyHandle routes = 0, routes6 = 0, ifaces = 0, addrs = 0;
  // Asks for the initial notification, which comes with a null row, so this callback has to test r
  // before using it.
  ASSERT_EQ(iph.NotifyRouteChange2(
                0,
                [&](const MibIpForwardRow2* r, uint32_t type) {
                  callbackThread = std::this_thread::get_id();
                  note(r ? fmt::format("route {}/{} {}", r->destinationPrefix.String(),
                                       r->prefixLength, type)
                         : fmt::format("route initial {}", type));
                },
                true, &routes),
            kNoError);
  // No initial notification is asked for, so r is used without a test. The note leaves out the
  // type, which is why an add and a delete look the same in heard.
  ASSERT_EQ(iph.NotifyRouteChange2(
                kAfInet6,
                [&](const MibIpForwardRow2* r, uint32_t type) {
                  note(fmt::format("route6 {}/{}", r->destinationPrefix.String(), r->prefixLength));
                },
                false, &routes6),
            kNoError);
  ASSERT_EQ(iph.NotifyIpInterfaceChange(
                0,
                [&](const MibIpInterfaceRow* r, uint32_t type) {
                  note(fmt::format("iface {} {} {}", r->interfaceIndex, r->family, type));
                },
                false, &ifaces),
            kNoError);
  ASSERT_EQ(iph.NotifyUnicastIpAddressChange(
                0,
                [&](const MibUnicastIpAddressRow* r, uint32_t type) {
                  note(fmt::format("address {} {}", r->address.String(), type));
                },
                false, &addrs),
            kNoError);
  EXPECT_EQ(iph.Registrations(), 4u);
  // Lets the initial notification through before the first change is made.
  iph.WaitNotified();
  ASSERT_EQ(iph.CreateIpForwardEntry2(route(tunLuid, "::/1", "::")), kNoError);
  ASSERT_EQ(iph.DeleteIpForwardEntry2(route(tunLuid, "::/1", "::")), kNoError);
  ASSERT_EQ(iph.CreateUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/32")), kNoError);
  ASSERT_EQ(iph.DeleteUnicastIpAddressEntry(address(tunLuid, "10.255.0.2/32")), kNoError);
  MibIpInterfaceRow row{kAfInet, tunLuid};
  ASSERT_EQ(iph.GetIpInterfaceEntry(&row), kNoError);
  // Writing the row back unchanged still reports a change, of type 0 (kMibParameterNotification).
  ASSERT_EQ(iph.SetIpInterfaceEntry(row), kNoError);
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "192.168.1.1", 7}));
  // The tunnel's route and address were deleted above, so its removal reports just its two
  // interface rows, IPv4 (2) and then IPv6 (23).
  iph.RemoveInterface(9);
  iph.WaitNotified();
  EXPECT_NE(callbackThread, caller);
  // Each change reaches the callbacks in order of registration, so the route note comes before the
  // route6 one. The IPv4 default route is missing from route6 because that callback asked for
  // kAfInet6.
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "route initial 3",
                       "route ::/1 1",
                       "route6 ::/1",
                       "route ::/1 2",
                       "route6 ::/1",
                       "address 10.255.0.2 1",
                       "address 10.255.0.2 2",
                       "iface 9 2 0",
                       "route 0.0.0.0/0 1",
                       "iface 9 2 2",
                       "iface 9 23 2",
                   }));

  // A cancelled registration hears nothing more; a second cancel is refused.
  for (NotifyHandle h : {routes, routes6, ifaces})
    EXPECT_EQ(iph.CancelMibChangeNotify2(h), kNoError);
  EXPECT_EQ(iph.CancelMibChangeNotify2(routes), kErrorInvalidParameter);
  heard.clear();
  ASSERT_TRUE(iph.AddRoute({"10.0.0.0/8", "192.168.1.1", 7}));
  ASSERT_EQ(iph.CreateUnicastIpAddressEntry(address(ethLuid, "192.168.1.11/24")), kNoError);
  iph.WaitNotified();
  // The route added above finds no callback left to take it; the address callback is still
  // registered and hears its change.
  EXPECT_EQ(heard, (std::vector<std::string>{"address 192.168.1.11 1"}));
  EXPECT_EQ(iph.CancelMibChangeNotify2(addrs), kNoError);
  EXPECT_EQ(iph.Registrations(), 0u);

  iph.Fail("notifyaddress", kErrorAccessDenied);
  EXPECT_EQ(iph.NotifyUnicastIpAddressChange(
                0, [](const MibUnicastIpAddressRow*, uint32_t) {}, false, &addrs),
            kErrorAccessDenied);
  // A refused registration leaves nothing behind to cancel.
  EXPECT_EQ(iph.Registrations(), 0u);
}

}  // namespace
}  // namespace win
