/*
 * Pins down how IP addresses, prefixes, address-and-port pairs and host:port strings are parsed,
 * printed, compared and turned into socket addresses. Most tests walk a local table of Case rows,
 * passing the input through a parse or split function and comparing the result, or the exact error
 * text, with the row. Loops that keep the parse result assert success or failure first, since the
 * value or the error can be read only in the matching case. The checks after that use EXPECT, so
 * one bad row reports all its mismatches and the loop goes on. The tests share no state and need
 * no order.
 */
#include "lib/base/ip.h"

#include <netinet/in.h>

#include <unordered_set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IPAddr, ParseAndFormatLikeNetip) {
  struct Case {
    std::string in, out;
    bool v4, v6, v4in6;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true, false, false},
      {"192.168.1.10", "192.168.1.10", true, false, false},
      {"255.255.255.255", "255.255.255.255", true, false, false},
      {"::", "::", false, true, false},
      {"::1", "::1", false, true, false},
      {"2001:DB8::1", "2001:db8::1", false, true, false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false, true, false},
      // Only runs of two or more zero groups are compressed, the first longest one wins.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, true, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, true, false},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false, true, false},
      {"1:0:0:0:0:0:0:0", "1::", false, true, false},
      {"fe80::1%eth0", "fe80::1%eth0", false, true, false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false, true, true},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", false, true, true},
      {"::ffff:1.2.3.4%z", "::ffff:1.2.3.4%z", false, true, true},
      // Other embedded IPv4 forms are written in hex.
      {"::1.2.3.4", "::102:304", false, true, false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false, true, false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->Is4(), c.v4) << c.in;
    EXPECT_EQ(a->Is6(), c.v6) << c.in;
    EXPECT_EQ(a->Is4In6(), c.v4in6) << c.in;
    // Printing and parsing again must give an equal address, zone included, so String loses
    // nothing that equality looks at.
    EXPECT_EQ(ParseAddr(a->String()).value(), *a) << c.in;
  }
}

// The message texts are part of the contract here: each quotes the whole input, and some add the
// unread rest after "at". For 1::2::3 the parser stops at the second "::", having taken its first
// colon, so the rest is ":3".
TEST(IPAddr, ParseErrors) {
  struct Case {
    // An empty err means that the input must fail but its wording is left open.
    std::string in, err;
  };
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9",
       "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::",
       "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex "
       "digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7::8", ""},  // checked below: an ellipsis that expands to nothing
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short"},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"fe80:::1", ""},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // On failure the text shows what the input was wrongly read as, so the value is touched only
    // when there is one.
    ASSERT_FALSE(a.has_value()) << c.in << " parsed as " << a->String();
    if (!c.err.empty()) {
      EXPECT_EQ(a.error().Message(), c.err);
    }
  }
}

TEST(IPAddr, Classes) {
  struct Case {
    std::string in;
    bool loopback, priv, unspecified, linkLocal, multicast, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.0.1", false, true, false, false, false, true},
      {"fd00::1", false, true, false, false, false, true},
      {"fc00::1", false, true, false, false, false, true},
      {"0.0.0.0", false, false, true, false, false, false},
      {"::", false, false, true, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.251", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    IPAddr a = ParseAddr(c.in).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.in;
  }
  // The two sides of the lower IPv4 multicast edge: 224 is the first octet inside, 223 the last
  // one before it.
  EXPECT_TRUE(ParseAddr("224.0.0.251")->IsMulticast());
  EXPECT_FALSE(ParseAddr("223.0.0.1")->IsMulticast());
  // A default-built address is the invalid one. It belongs to no family, so class questions answer
  // false, and it still prints a fixed text instead of failing.
  EXPECT_FALSE(IPAddr().IsLoopback());
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(IPAddr, BytesUnmapCompareAndHash) {
  IPAddr v4 = ParseAddr("1.2.3.4").value();
  IPAddr mapped = ParseAddr("::ffff:1.2.3.4").value();
  // The IPv4 address and its mapped form are different values, although their 16-byte forms are
  // equal. Code that wants them to match has to call Unmap first, which leaves a plain IPv4
  // address as it is.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(v4.Bytes(), "\x01\x02\x03\x04");
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(IPAddr::FromBytes(std::vector<uint8_t>{1, 2, 3, 4}), v4);
  // A byte count that fits no family gives the invalid address rather than an error, so callers
  // have to check IsValid.
  EXPECT_FALSE(IPAddr::FromBytes(std::vector<uint8_t>{1, 2, 3}).IsValid());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  // IPv4 has no zone.
  EXPECT_EQ(v4.WithZone("eth0").Zone(), "");

  // Order: invalid < IPv4 < IPv6, then address, then zone.
  std::vector<IPAddr> sorted = {IPAddr(),
                                *ParseAddr("1.2.3.4"),
                                *ParseAddr("10.0.0.1"),
                                *ParseAddr("::1"),
                                *ParseAddr("fe80::1"),
                                *ParseAddr("fe80::1%a"),
                                *ParseAddr("fe80::1%b")};
  // Only neighbours are compared: seven entries give six pairs, and a failure names the index of
  // the lower one. The bound i + 1 < size also keeps the unsigned index from running past the end.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
  }
  // The highest IPv4 address still sorts below the lowest IPv6 one, which shows that the family is
  // compared before the bytes.
  EXPECT_LT(ParseAddr("255.255.255.255").value(), ParseAddr("::").value());

  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  set.insert(*ParseAddr("1.2.3.4"));
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(*ParseAddr("fe80::1%a")));
  EXPECT_FALSE(set.contains(*ParseAddr("fe80::1%c")));
}

// A prefix keeps the address it was written with, host bits included; Masked clears them and
// Contains ignores them. Two prefixes that cover the same range can therefore print differently
// until both are masked.
TEST(Prefix, ParseContainsMasked) {
  Prefix p = ParsePrefix("10.1.2.3/8").value();
  EXPECT_EQ(p.String(), "10.1.2.3/8");  // kept as written
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(p.Bits(), 8);
  EXPECT_EQ(p.Addr(), *ParseAddr("10.1.2.3"));
  EXPECT_TRUE(p.Contains(*ParseAddr("10.255.0.1")));
  EXPECT_FALSE(p.Contains(*ParseAddr("11.0.0.1")));
  // No cross-family match, even for the mapped form.
  EXPECT_FALSE(p.Contains(*ParseAddr("::ffff:10.0.0.1")));

  // A length of 33 ends one bit into the third group. 7fff has that bit clear and is inside, 8000
  // has it set and is outside.
  Prefix v6 = ParsePrefix("2001:db8::ff/33").value();
  EXPECT_EQ(v6.Masked().String(), "2001:db8::/33");
  EXPECT_TRUE(v6.Contains(*ParseAddr("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("2001:db8:8000::1")));
  // Without its zone this address would lie inside the range; an address with a zone matches no
  // prefix.
  EXPECT_FALSE(v6.Contains(*ParseAddr("2001:db8::1%eth0")));

  EXPECT_EQ(ParsePrefix("0.0.0.0/0")->Masked().String(), "0.0.0.0/0");
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("8.8.8.8")));
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32")->IsSingleIP());
  EXPECT_EQ(ParsePrefix("::/0")->String(), "::/0");
  // A length inside an octet: /12 keeps the upper four bits of the second octet, and 16 is 0001
  // 0000, so it stays while 5.4 is cleared.
  EXPECT_EQ(ParsePrefix("172.16.5.4/12")->Masked().String(), "172.16.0.0/12");
  // The /8 holds the whole /16, so they overlap. The two /16 ranges below differ in the second
  // octet and share nothing.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(*ParsePrefix("10.1.0.0/16")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16")->Overlaps(*ParsePrefix("10.1.0.0/16")));
}

// The bits after the slash must be plain decimal without a sign or leading zero, so 08 and +8
// fail. Limits follow the family: 32 for IPv4, 128 for IPv6. A bad address keeps the message of
// ParseAddr inside the prefix message.
TEST(Prefix, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::1/129", "netip.ParsePrefix(\"::1/129\"): prefix length out of range"},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/+8", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\""},
      {"1.2.3.4/x", "netip.ParsePrefix(\"1.2.3.4/x\"): bad bits after slash: \"x\""},
      {"fe80::1%eth0/64",
       "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3/8", "netip.ParsePrefix(\"1.2.3/8\"): ParseAddr(\"1.2.3\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(AddrPort, ParseAndString) {
  struct Case {
    // In the table of failures below, out holds the expected error text instead of the printed
    // form.
    std::string in, out;
  };
  // Port zero is accepted, and so are leading zeros: 065535 is read as 65535 and printed without
  // the zero.
  const Case ok[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:51820", "[fe80::1%eth0]:51820"},
      {"[::ffff:1.2.3.4]:0", "[::ffff:1.2.3.4]:0"},
      {"1.2.3.4:065535", "1.2.3.4:65535"},
  };
  for (const auto& c : ok) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().Message();
    EXPECT_EQ(ap->String(), c.out);
  }
  // 65536 is the first number that does not fit a 16-bit port. Brackets are required for IPv6,
  // since ::1:80 is also a valid address by itself, and refused for IPv4.
  const Case bad[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:http", "invalid port \"http\" parsing \"1.2.3.4:http\""},
      {"::1:80",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square "
       "brackets"},
      {"[1.2.3.4]:80",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with "
       "IPv6 addresses"},
  };
  for (const auto& c : bad) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_FALSE(ap.has_value()) << c.in;
    EXPECT_EQ(ap.error().Message(), c.out);
  }
}

// Splitting works on text alone: the host need not be an address, the port may be a name such as
// http, and both may be empty. Brackets are removed from the host.
TEST(HostPort, SplitAndJoinLikeGo) {
  struct Case {
    std::string in, host, port;
  };
  const Case ok[] = {
      {"localhost:80", "localhost", "80"},
      {"1.2.3.4:http", "1.2.3.4", "http"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // Failing rows carry the expected message in host and leave port unused.
  const Case bad[] = {
      {"localhost", "address localhost: missing port in address", ""},
      {"::1", "address ::1: too many colons in address", ""},
      {"1:2:3", "address 1:2:3: too many colons in address", ""},
      {"[::1]", "address [::1]: missing port in address", ""},
      {"[::1]::80", "address [::1]::80: too many colons in address", ""},
      {"[::1]x:80", "address [::1]x:80: missing port in address", ""},
      {"[::1:80", "address [::1:80: missing ']' in address", ""},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address", ""},
      {"ab]:80", "address ab]:80: unexpected ']' in address", ""},
  };
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.host);
  }
  // Join is the way back: a host with a colon gets brackets so that it can be split again, others
  // do not. An empty port still leaves the colon.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("1.2.3.4", ""), "1.2.3.4:");
}

// Converts to a socket address and back, which must give an equal value. Mapped addresses stay
// IPv6, and zones pass through the numeric scope id, so the %lo row needs an interface of that
// name on the machine; %4242 must come back as the number.
TEST(Sockaddr, RoundTrip) {
  for (std::string text :
       {"1.2.3.4:80", "[::1]:443", "[::ffff:1.2.3.4]:5", "[fe80::1%lo]:9", "[fe80::1%4242]:9"}) {
    AddrPort ap = ParseAddrPort(text).value();
    sockaddr_storage ss;
    auto len = ToSockaddr(ap, &ss);
    ASSERT_TRUE(len.has_value()) << text;
    // The length from ToSockaddr goes back in, since the storage is larger than the address
    // written to it.
    auto back = FromSockaddr(ss, *len);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, ap) << text;
  }
  sockaddr_storage ss;
  auto len = ToSockaddr(*ParseAddrPort("1.2.3.4:80"), &ss);
  EXPECT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(*len, sizeof(sockaddr_in));
  // The port is stored in network byte order, so it is compared with htons(80) and not with 80.
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_port, htons(80));
  // Conversion fails for an unset address, and for a zone that is neither a number nor a known
  // interface.
  EXPECT_FALSE(ToSockaddr(AddrPort(), &ss).has_value());
  EXPECT_FALSE(ToSockaddr(*ParseAddrPort("[fe80::1%no-such-if-x]:1"), &ss).has_value());
  // Two bytes are too few for a sockaddr_in, so the given length has to be checked and not just
  // the family.
  EXPECT_FALSE(FromSockaddr(ss, 2).has_value());
}

}  // namespace
}  // namespace base
