#include "lib/win/iphelper_routes.h"

#include <gtest/gtest.h>

#include "lib/win/dns_client.h"
#include "lib/win/osinfo.h"
#include "lib/win/processes.h"

namespace win {
namespace {

TEST(EmulatedIpHelperRoutes, RowsAndLookups) {
  EmulatedIpHelperRoutes iph;
  EmulatedIpHelperRoutes::Interface eth;
  eth.index = 7;
  eth.alias = "Ethernet";
  eth.addresses = {"192.168.1.10/24", "fe80::1/64"};
  eth.v6 = {true, 15, false};
  iph.AddInterface(eth);
  ASSERT_TRUE(iph.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 5}));
  ASSERT_TRUE(iph.AddRoute({"::/0", "", 7, 5}));
  EXPECT_FALSE(iph.AddRoute({"0.0.0.0/33", "", 7, 0}));
  EXPECT_FALSE(iph.AddRoute({"0.0.0.0/0", "gateway", 7, 0}));

  std::vector<MibIpForwardRow2> rows;
  ASSERT_EQ(iph.GetIpForwardTable2(kAfInet6, &rows), kNoError);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].nextHop.String(), "::");  // on-link
  EXPECT_EQ(rows[0].interfaceLuid, EmulatedIpHelperRoutes::MakeLuid(kIfTypeEthernet, 7));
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
  MibIfRow2 row;
  row.interfaceLuid = luid;
  ASSERT_EQ(iph.GetIfEntry2(&row), kNoError);
  EXPECT_EQ(Utf8(row.alias), "Ethernet");
  EXPECT_EQ(row.interfaceIndex, 7u);
  EXPECT_EQ(iph.ConvertInterfaceIndexToLuid(8, &luid), kErrorFileNotFound);

  std::vector<IpAdapterAddresses> adapters;
  ASSERT_EQ(iph.GetAdaptersAddresses(kAfInet, &adapters), kNoError);
  ASSERT_EQ(adapters.size(), 1u);
  ASSERT_EQ(adapters[0].unicastAddresses.size(), 1u);
  EXPECT_EQ(adapters[0].unicastAddresses[0].String(), "192.168.1.10/24");
  EXPECT_EQ(adapters[0].ipv6IfIndex, 7u);

  iph.Fail("forward", kErrorAccessDenied);
  EXPECT_EQ(iph.GetIpForwardTable2(kAfInet, &rows), kErrorAccessDenied);
  iph.Fail("forward", kNoError);
  EXPECT_EQ(iph.GetIpForwardTable2(kAfInet, &rows), kNoError);
}

TEST(EmulatedDnsClient, AnswersAsTheDnsClientDoes) {
  EmulatedDnsClient dns;
  dns.AddTxt("7.113.0.203.Origin.ASN.example.", {"13335 | ", "1.1.1.0/24 | US"});
  dns.AddA("site.example", "192.0.2.5");
  std::vector<DnsRecord> out;
  ASSERT_EQ(dns.DnsQuery("7.113.0.203.origin.asn.example", kDnsTypeTxt, &out), kNoError);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].strings.size(), 2u);
  EXPECT_EQ(dns.DnsQuery("site.example", kDnsTypeTxt, &out), kDnsInfoNoRecords);
  EXPECT_EQ(dns.DnsQuery("other.example", kDnsTypeA, &out), kDnsErrorRcodeNameError);
  ASSERT_EQ(dns.DnsQuery("SITE.example.", kDnsTypeA, &out), kNoError);
  EXPECT_EQ(out[0].address.String(), "192.0.2.5");
  dns.Fail("site.example", kErrorTimeout);
  EXPECT_EQ(dns.DnsQuery("site.example", kDnsTypeA, &out), kErrorTimeout);
  EXPECT_EQ(dns.Queries().size(), 5u);
}

TEST(EmulatedOsInfo, SizeMustBeSet) {
  EmulatedOsInfo os;
  OsVersionInfo info;
  EXPECT_EQ(os.RtlGetVersion(&info), kStatusInvalidParameter);
  info.osVersionInfoSize = kOsVersionInfoSize;
  ASSERT_EQ(os.RtlGetVersion(&info), kStatusSuccess);
  EXPECT_EQ(info.buildNumber, 19045u);
  os.SetVersion(10, 0, 22631);
  ASSERT_EQ(os.RtlGetVersion(&info), kStatusSuccess);
  EXPECT_EQ(info.majorVersion, 10u);
  EXPECT_EQ(info.buildNumber, 22631u);
}

}  // namespace
}  // namespace win
