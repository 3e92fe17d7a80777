/*
 * Runs ParseAWGConf on complete configuration texts and checks the resulting profile or the exact
 * error message. Most tests start from kWireGuard, a valid plain configuration, and add or replace
 * one line, so the outcome can be traced to that change. Results are asserted to hold a value, or
 * an error, before the longer tests look inside them.
 */
#include "internal/core/awg_config.h"

#include <gtest/gtest.h>

#include "internal/core/profile.h"

namespace jux::core {
namespace {

// Other tests edit this text by searching for its exact lines, so a change here must be carried
// over to them. The name comment has to stay on the first line, and the blank entry in DNS is
// there to be dropped by the parser.
const char kWireGuard[] = R"(# Name: Мой сервер
[Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.8.0.2/32, fd00::2/128
DNS = 1.1.1.1,  ,8.8.8.8
MTU = 1380

[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=
Endpoint = vpn.example.com:51820
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 25
)";

// Puts the line just before "[Peer]", which makes it the last one of the interface section. conf
// must contain that heading: without it find returns npos and insert throws.
std::string withLine(std::string conf, std::string_view line) {
  size_t peer = conf.find("[Peer]");
  conf.insert(peer, std::string(line) + "\n");
  return conf;
}

// Covers each key that plain WireGuard uses, and shows that none of them turns the transport into
// "awg".
TEST(ParseAWGConf, PlainWireGuardWithEveryKey) {
  auto p = ParseAWGConf(kWireGuard, "");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Name, "Мой сервер");
  EXPECT_EQ(p->Protocol, "awg");
  EXPECT_EQ(p->Transport, "wireguard");
  EXPECT_EQ(p->Address, "vpn.example.com");
  EXPECT_EQ(p->Port, 51820);
  // The parser fills AWG and leaves Outbound untouched.
  EXPECT_TRUE(p->Outbound.empty());
  EXPECT_FALSE(p->Masked());
  ASSERT_NE(p->AWG, nullptr);
  const AWGConfig& c = *p->AWG;
  EXPECT_EQ(c.PrivateKey, "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");  // "=" kept
  EXPECT_EQ(c.Address, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c.MTU, 1380);
  EXPECT_EQ(c.PublicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  EXPECT_EQ(c.PresharedKey, "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
  EXPECT_EQ(c.Endpoint, "vpn.example.com:51820");
  EXPECT_EQ(c.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c.Keepalive, 25);
  EXPECT_FALSE(c.Masked());
}

// The peer section comes first here and the headings vary in case and brackets. Keys are read only
// in their own section: the private key under [PEER] and the one under [Other] must not reach the
// result.
TEST(ParseAWGConf, AmneziaValuesSectionsInAnyOrderAndCase) {
  // The text opens with a UTF-8 byte order mark, so its first line does not start with "#"; it is
  // passed over because it holds no "=". The CRLF endings must not leave a "\r" in any value.
  const char conf[] =
      "\xef\xbb\xbf# a comment\r\n"
      "stray = before any section\r\n"
      "[PEER]\r\n"
      "endpoint = [2001:db8::1]:443\r\n"
      "PUBLICKEY = pub=\r\n"
      "privatekey = not read in the peer section\r\n"
      "[Other]\r\n"
      "PrivateKey = not read here either\r\n"
      "[[interface]]\r\n"
      "privatekey = priv==\r\n"
      "Address = 10.0.0.2/32\r\n"
      "Address = 10.0.0.3/32\r\n"
      "Jc = 4\r\nJmin = 40\r\nJmax = 70\r\nS1 = 15\r\nS2 = 20\r\nS3 = 30\r\nS4 = 5\r\n"
      "H1 = 1234\r\nH2 = 100-200\r\nH3 = 3\r\nH4 = 4\r\n"
      "I1 = <b 0xf6ab3267fa><c><t><r 10>\r\nI2 = <b 0x01>\r\nI3 = i3\r\nI4 = i4\r\nI5 = i5\r\n"
      "no equals sign here\r\n";
  auto p = ParseAWGConf(conf, "");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const AWGConfig& c = *p->AWG;
  EXPECT_EQ(c.PrivateKey, "priv==");
  EXPECT_EQ(c.PublicKey, "pub=");
  EXPECT_EQ(c.Address, (std::vector<std::string>{"10.0.0.3/32"}));  // later line replaces
  EXPECT_EQ(c.Jc, 4);
  EXPECT_EQ(c.Jmin, 40);
  EXPECT_EQ(c.Jmax, 70);
  EXPECT_EQ(c.S1, 15);
  EXPECT_EQ(c.S2, 20);
  EXPECT_EQ(c.S3, 30);
  EXPECT_EQ(c.S4, 5);
  EXPECT_EQ(c.H1, "1234");
  EXPECT_EQ(c.H2, "100-200");
  EXPECT_EQ(c.H3, "3");
  EXPECT_EQ(c.H4, "4");
  EXPECT_EQ(c.I1, "<b 0xf6ab3267fa><c><t><r 10>");
  EXPECT_EQ(c.I2, "<b 0x01>");
  EXPECT_EQ(c.I3, "i3");
  EXPECT_EQ(c.I4, "i4");
  EXPECT_EQ(c.I5, "i5");
  EXPECT_EQ(p->Transport, "awg");
  EXPECT_TRUE(p->Masked());
  // The brackets around an IPv6 host belong to the endpoint's notation, so the address and the
  // name derived from it come without them.
  EXPECT_EQ(p->Address, "2001:db8::1");
  EXPECT_EQ(p->Port, 443);
  EXPECT_EQ(p->Name, "AmneziaWG 2001:db8::1");
}

// withLine takes its text by value, so each round starts again from the plain configuration and
// tests one value alone.
TEST(ParseAWGConf, AnyOneAmneziaValueMakesItAwg) {
  for (std::string_view line : {"Jc = 4", "H1 = 1234", "S1 = 10", "I1 = <b 0x01>"}) {
    auto p = ParseAWGConf(withLine(kWireGuard, line), "");
    ASSERT_TRUE(p.has_value()) << line;
    EXPECT_EQ(p->Transport, "awg") << line;
    EXPECT_TRUE(p->Masked()) << line;
  }
  // Values that only shape junk do not by themselves make the path masked.
  auto p = ParseAWGConf(withLine(kWireGuard, "S2 = 10"), "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Transport, "wireguard");
  EXPECT_FALSE(p->Masked());
}

// Order of preference: the caller's name, the first "# Name:" comment that is not blank, then
// "AmneziaWG " with the host.
TEST(ParseAWGConf, Names) {
  // The caller's name wins over the comment.
  EXPECT_EQ(ParseAWGConf(kWireGuard, "Из вызова")->Name, "Из вызова");
  std::string conf = kWireGuard;
  // Without the blank after "#" the prefix does not match, so this is an ordinary comment and the
  // name falls back to the host.
  conf.replace(0, conf.find('\n'), "#Name: no blank after the hash");
  EXPECT_EQ(ParseAWGConf(conf, "")->Name, "AmneziaWG vpn.example.com");
  // The blank name is passed over, the second comment is taken, and the third comes too late
  // because name is already set.
  conf = "# Name:   \n# Name: second\n# Name: third\n" +
         std::string(kWireGuard).substr(std::string(kWireGuard).find('\n') + 1);
  EXPECT_EQ(ParseAWGConf(conf, "")->Name, "second");
  // The prefix is matched with its case, so "# name:" is ignored as well. Cutting from
  // "[Interface]" removes the earlier comments, which would otherwise supply a name.
  conf = "# name: lower case\n" + conf.substr(conf.find("[Interface]"));
  EXPECT_EQ(ParseAWGConf(conf, "")->Name, "AmneziaWG vpn.example.com");
}

// Messages are compared in full, so the wording, the printed limits and the order of the checks
// are all fixed here.
TEST(ParseAWGConf, RangeAndShapeErrors) {
  struct Case {
    std::string conf;
    std::string err;
  };
  std::string base = kWireGuard;
  // Edits a copy and leaves base as it was. The text in from must occur in it, since replace
  // throws when find returns npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string c = base;
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  // Most numbers sit one step outside a limit, such as 9001 for a maximum of 9000 or 65536 for
  // 65535. "Address = , " is present but yields an empty list, so it gets the same error as a
  // missing value.
  const Case cases[] = {
      {replace("MTU = 1380", "MTU = 100"), "core: в конфиге AmneziaWG MTU = 100 — вне 576…9000"},
      {replace("MTU = 1380", "MTU = 9001"), "core: в конфиге AmneziaWG MTU = 9001 — вне 576…9000"},
      {withLine(base, "Jc = -1"), "core: в конфиге AmneziaWG Jc = -1 — вне 1…128"},
      {withLine(base, "Jc = 129"), "core: в конфиге AmneziaWG Jc = 129 — вне 1…128"},
      {withLine(base, "Jmin = 1281"), "core: в конфиге AmneziaWG Jmin = 1281 — вне 1…1280"},
      {withLine(base, "S3 = 1401"), "core: в конфиге AmneziaWG S3 = 1401 — вне 1…1400"},
      {replace("PersistentKeepalive = 25", "PersistentKeepalive = 65536"),
       "core: в конфиге AmneziaWG PersistentKeepalive = 65536 — вне 1…65535"},
      {withLine(withLine(base, "Jmin = 50"), "Jmax = 40"),
       "core: в конфиге AmneziaWG Jmin 50 больше Jmax 40"},
      {replace("Endpoint = vpn.example.com:51820\n", ""),
       "core: в конфиге AmneziaWG нет ключей, адреса или endpoint"},
      {replace("Address = 10.8.0.2/32, fd00::2/128", "Address = , "),
       "core: в конфиге AmneziaWG нет ключей, адреса или endpoint"},
      // A range error is reported before missing keys.
      {"[Interface]\nMTU = 100\n", "core: в конфиге AmneziaWG MTU = 100 — вне 576…9000"},
      {replace("vpn.example.com:51820", "vpn.example.com"),
       "core: endpoint \"vpn.example.com\": address vpn.example.com: missing port in address"},
      {replace("vpn.example.com:51820", "vpn.example.com:0"),
       "core: endpoint \"vpn.example.com:0\": неверный порт"},
      {replace("vpn.example.com:51820", "vpn.example.com:70000"),
       "core: endpoint \"vpn.example.com:70000\": неверный порт"},
      {replace("vpn.example.com:51820", "vpn.example.com:http"),
       "core: endpoint \"vpn.example.com:http\": неверный порт"},
      {"", "core: в конфиге AmneziaWG нет ключей, адреса или endpoint"},
  };
  for (const auto& c : cases) {
    auto p = ParseAWGConf(c.conf, "");
    // Stops the test if parsing succeeded, because the next line reads the error.
    ASSERT_FALSE(p.has_value()) << c.err;
    EXPECT_EQ(p.error().Message(), c.err);
  }
  // Values that do not read as numbers count as not given.
  EXPECT_TRUE(ParseAWGConf(replace("MTU = 1380", "MTU = abc"), "").has_value());
  // The stored 0 shows that the text was taken as "not given" rather than kept or refused.
  EXPECT_EQ(ParseAWGConf(replace("MTU = 1380", "MTU = abc"), "")->AWG->MTU, 0);
  // Jmin without Jmax is accepted: the two are compared only when both are given.
  EXPECT_TRUE(ParseAWGConf(withLine(base, "Jmin = 50"), "").has_value());
  // A section written with blanks inside the brackets is not the peer section.
  EXPECT_FALSE(ParseAWGConf(replace("[Peer]", "[ Peer ]"), "").has_value());
}

// Checks both sides of the limit. The first comment is 2 + (kMaxAWGLine - 2) bytes, exactly the
// longest line allowed, as the newline is not counted; the second is two bytes longer and makes
// the whole text fail, although it is only a comment.
TEST(ParseAWGConf, LineLengthLimit) {
  std::string longComment = "# " + std::string(kMaxAWGLine - 2, 'x') + "\n";
  auto ok = ParseAWGConf(longComment + kWireGuard, "n");
  EXPECT_TRUE(ok.has_value());
  std::string tooLong = "# " + std::string(kMaxAWGLine, 'x') + "\n";
  auto p = ParseAWGConf(tooLong + kWireGuard, "n");
  ASSERT_FALSE(p.has_value());
  // Only the start of the message is compared, which leaves the wording of the wrapped cause open.
  EXPECT_TRUE(p.error().Message().starts_with("core: конфиг AmneziaWG не разобрался: "))
      << p.error().Message();
}

}  // namespace
}  // namespace jux::core
