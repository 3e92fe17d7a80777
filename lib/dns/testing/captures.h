// Replies captured from dnsmasq 2.90 on loopback (Debian 12's dnsmasq-base),
// each to a query with ID 0x4a5b and recursion desired, as NewQuery writes
// it. The server ran with a hosts file giving multi.example.test three IPv4
// and two IPv6 addresses and edge.cdn.example.net one; with
//   --cname=www.example.test,edge.cdn.example.net
//   --cname=alias.example.test,www.example.test
//   --txt-record=txt.example.test,"v=spf1 -all","second string, with a comma"
// and, for the authoritative replies, --auth-zone=example.test with
// --auth-server=ns1.example.test,127.0.0.1 and an SOA.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dns::testdata {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// alias.example.test A: two CNAMEs, then the address, every name after the
// question compressed.
inline constexpr std::string_view kAliasA =
    "4a5b8580000100030000000005616c696173076578616d706c6504746573740000010001"
    "c00c000500010000012c001203777777076578616d706c65047465737400"
    "c030000500010000012c001604656467650363646e076578616d706c65036e657400"
    "c04e000100010000012c0004c6336407";

// alias.example.test AAAA, asked over TCP: the chain, and no address at its end.
inline constexpr std::string_view kAliasAAAA =
    "4a5b8580000100020000000005616c696173076578616d706c65047465737400001c0001"
    "c00c000500010000012c001203777777076578616d706c65047465737400"
    "c030000500010000012c001604656467650363646e076578616d706c65036e657400";

// multi.example.test A: three addresses.
inline constexpr std::string_view kMultiA =
    "4a5b85800001000300000000056d756c7469076578616d706c6504746573740000010001"
    "c00c000100010000012c0004c000020c"
    "c00c000100010000012c0004c000020b"
    "c00c000100010000012c0004c000020d";

// multi.example.test AAAA: two addresses.
inline constexpr std::string_view kMultiAAAA =
    "4a5b85800001000200000000056d756c7469076578616d706c65047465737400001c0001"
    "c00c001c00010000012c001020010db8000000000000000000000011"
    "c00c001c00010000012c001020010db8000000000000000000000012";

// MuLtI.example.test A: the question's letter case comes back as sent.
inline constexpr std::string_view kMixedCaseA =
    "4a5b85800001000300000000054d754c7449076578616d706c6504746573740000010001"
    "c00c000100010000012c0004c000020b"
    "c00c000100010000012c0004c000020d"
    "c00c000100010000012c0004c000020c";

// txt.example.test TXT: one record of three strings.
inline constexpr std::string_view kTXT =
    "4a5b8580000100010000000003747874076578616d706c6504746573740000100001"
    "c00c001000010000012c0028"
    "0b763d73706631202d616c6c0d7365636f6e6420737472696e670d2077697468206120636f6d6d61";

// multi.example.test A from the authoritative zone: the three addresses, then
// the zone's NS record in the authority section (names uncompressed).
inline constexpr std::string_view kAuthMultiA =
    "4a5b85000001000300010000056d756c7469076578616d706c6504746573740000010001"
    "c00c00010001000002580004c000020c"
    "c00c00010001000002580004c000020b"
    "c00c00010001000002580004c000020d"
    "076578616d706c6504746573740000020001000002580012036e7331076578616d706c65047465737400";

// soa.example.test A from the authoritative zone: name error, the SOA in the
// authority section.
inline constexpr std::string_view kNXDomainSOA =
    "4a5b8503000100000001000003736f61076578616d706c6504746573740000010001"
    "076578616d706c650474657374000006000100000258003f"
    "036e7331076578616d706c650474657374000a686f73746d6173746572076578616d706c650474657374"
    "0078c428b9000004b0000000b40012750000000258";

}  // namespace dns::testdata
