/*
 * Checks the AWG transport from the bottom up: first the functions that turn a profile's
 * configuration into device text and derived values, then the packet device of the in-process
 * stack, then the binder that shows its sockets to a callback, and last a real tunnel to a test
 * node. The table tests edit a fresh configuration for each row, so rows don't affect one another.
 * The tunnel tests open a profile supplied by the node, dial through it, and follow the transport
 * past Rebind and Close.
 */
#include "internal/transport/awg_transport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/transport/awg_testing.h"
#include "internal/transport/health.h"
#include "lib/awg/udp_bind.h"
#include "lib/netio/http_client.h"

namespace jux::transport {
namespace {

using testutil::b64OfHex;

// The three keys have different fill bytes, so a key written under the wrong name shows up in the
// compared text.
const std::string kPriv = base::Base64Encode(std::string(32, '\x01'));
const std::string kPub = base::Base64Encode(std::string(32, '\x02'));
const std::string kPSK = base::Base64Encode(std::string(32, '\x03'));
const std::string kPrivHex(64, '0');

// Device text carries keys as 64 hex digits while profiles carry base64: hex32('\x01') is "01"
// repeated 32 times.
std::string hex32(char c) { return base::HexEncode(std::string(32, c)); }

// The smallest configuration that passes. Junk, keepalive and preshared key are left unset, so an
// additional line in the device text comes from the edit under test. The endpoint is a literal
// address, which keeps name resolution out of it.
core::AWGConfig baseConfig() {
  core::AWGConfig c;
  c.PrivateKey = kPriv;
  c.PublicKey = kPub;
  c.Address = {"10.8.0.2/32"};
  c.Endpoint = "198.51.100.7:51820";
  c.AllowedIPs = {"0.0.0.0/0"};
  return c;
}

// Order matters here: the device's own settings come before public_key, and the lines after it
// belong to that peer.
TEST(AWGUapi, LinesInOrder) {
  struct Case {
    std::string name;
    std::function<void(core::AWGConfig&, OpenOptions&)> edit;
    // Stands in for the host when the endpoint holds a name: "node.invalid:443" with "2001:db8::5"
    // gives "[2001:db8::5]:443", the port still coming from the endpoint. Rows with a literal
    // endpoint leave it empty.
    std::string profileAddr;
    std::string want;
  };
  const std::string priv = "private_key=" + hex32('\x01') + "\n";
  const std::string pub = "public_key=" + hex32('\x02') + "\n";
  const std::vector<Case> cases = {
      {"plain WireGuard", [](auto&, auto&) {}, "",
       priv + pub + "endpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\n"},
      {"every AmneziaWG value, mark, preshared key, keepalive",
       [](core::AWGConfig& c, OpenOptions& o) {
         o.Mark = 3166;
         c.Jc = 4;
         c.Jmin = 40;
         c.Jmax = 70;
         // Zeros get written here because s1 and s2 go out as a pair once one of them is set, and
         // so do s3 and s4. A row below sets S1 alone and gets "s1=10, s2=0" with no s3 or s4.
         c.S1 = 15;
         c.S2 = 0;
         c.S3 = 0;
         c.S4 = 8;
         // H3 and I2 stay unset, and the expected text goes from h2 to h4 and from i1 to i3: an
         // empty value gives no line, not an empty one.
         c.H1 = "100-200";
         c.H2 = "5";
         c.H4 = "7";
         c.I1 = "<b 0xf6ab>";
         c.I3 = "<r 10>";
         c.PresharedKey = kPSK;
         c.Keepalive = 25;
         // Each prefix gets its own allowed_ip line, in the configured order.
         c.AllowedIPs = {"10.0.0.0/8", "fd00::/8"};
       },
       "",
       priv +
           "fwmark=3166\njc=4\njmin=40\njmax=70\ns1=15\ns2=0\ns3=0\ns4=8\nh1=100-200\nh2=5\n"
           "h4=7\ni1=<b 0xf6ab>\ni3=<r 10>\n" +
           pub + "preshared_key=" + hex32('\x03') +
           "\nendpoint=198.51.100.7:51820\npersistent_keepalive_interval=25\n"
           "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n"},
      {"strong junk values replace the configured ones",
       [](core::AWGConfig& c, OpenOptions& o) {
         // The values 3, 1 and 2 must all give way to 10, 100 and 900; none of them may survive as
         // a mix of both sets.
         o.DPIStrong = true;
         c.Jc = 3;
         c.Jmin = 1;
         c.Jmax = 2;
       },
       "",
       priv + "jc=10\njmin=100\njmax=900\n" + pub +
           "endpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\n"},
      {"strong values need junk in the configuration",
       [](core::AWGConfig& c, OpenOptions& o) {
         // Jc is zero here, so the option alone must not add jc, jmin or jmax lines.
         o.DPIStrong = true;
         c.S1 = 10;
       },
       "", priv + "s1=10\ns2=0\n" + pub + "endpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\n"},
      {"low memory drops keepalive; no allowed IPs means everything",
       [](core::AWGConfig& c, OpenOptions& o) {
         o.LowMem = true;
         c.Keepalive = 25;
         c.AllowedIPs.clear();
       },
       "", priv + pub + "endpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"a named endpoint takes the profile's literal address and its own port",
       [](core::AWGConfig& c, OpenOptions&) { c.Endpoint = "node.invalid:443"; }, "2001:db8::5",
       priv + pub + "endpoint=[2001:db8::5]:443\nallowed_ip=0.0.0.0/0\n"},
      {"an IPv6 endpoint stays bracketed",
       [](core::AWGConfig& c, OpenOptions&) { c.Endpoint = "[2001:db8::1]:51820"; }, "",
       priv + pub + "endpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& tc : cases) {
    auto c = baseConfig();
    OpenOptions o;
    tc.edit(c, o);
    auto got = uapiConfig(c, tc.profileAddr, o);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    // Comparing lists of lines pins order, count and content together, and a failure prints them
    // line by line.
    EXPECT_EQ(base::Split(*got, "\n"), base::Split(tc.want, "\n")) << tc.name;
  }
}

// Each message must name the field at fault, since several fields share the same key decoder.
TEST(AWGUapi, Errors) {
  struct Case {
    std::function<void(core::AWGConfig&)> edit;
    std::string want;
  };
  // "short" decodes to five bytes, so the length check reports 5 against 32 and the whole message
  // is pinned. "!!!" and "%%" fail in base64 decoding itself, where only the prefix is compared
  // because the tail is the decoder's own wording. The bare address fails for lack of a port.
  const std::vector<Case> cases = {
      {[](auto& c) { c.PrivateKey = base::Base64Encode("short"); },
       "awg: закрытый ключ: длина ключа 5, ждали 32"},
      {[](auto& c) { c.PrivateKey = "!!!"; }, "awg: закрытый ключ: "},
      {[](auto& c) { c.PublicKey = base::Base64Encode(std::string(33, 'x')); },
       "awg: открытый ключ ноды: длина ключа 33, ждали 32"},
      {[](auto& c) { c.PresharedKey = "%%"; }, "awg: preshared key: "},
      {[](auto& c) { c.Endpoint = "198.51.100.7"; }, "awg: endpoint \"198.51.100.7\": "},
  };
  for (const auto& tc : cases) {
    auto c = baseConfig();
    tc.edit(c);
    auto got = uapiConfig(c, "", OpenOptions{});
    ASSERT_FALSE(got) << tc.want;
    EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << got.error().Message();
  }
}

TEST(AWGUapi, KeyHexTrimsAndLowerCases) {
  // 0xAB is chosen because its hex digits are letters, which makes the case of the output visible.
  auto got = keyHex("  " + base::Base64Encode(std::string(32, '\xAB')) + "\n");
  ASSERT_TRUE(got);
  std::string want;
  for (int i = 0; i < 32; i++) want += "ab";
  EXPECT_EQ(*got, want);
}

TEST(AWGUapi, EndpointOverrideAndFailure) {
  // The IPv6 address is listed first and the result is still the IPv4 one, so list order does not
  // decide the family. The port 1000 is kept from the endpoint.
  resolve::SetOverrides(
      {{"node.test", {*base::ParseAddr("2001:db8::9"), *base::ParseAddr("192.0.2.9")}}});
  auto got = resolveEndpoint("node.test:1000", "node.test");
  // Overrides outlive the call that sets them, so they are cleared before the assertions: a failed
  // ASSERT returns at once and would leave them for later tests.
  resolve::SetOverrides({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "192.0.2.9:1000");
}

TEST(AWGOpen, MTURule) {
  struct Case {
    int64_t mtu, s4;
    int want;
  };
  // An MTU of 0 means 1280. S4 lowers only a value that is too large for it: 1420 with 100 becomes
  // 1320, while 1380 with 20 stays as it is, so this is no plain subtraction. With S4 at 0 even
  // 1500 passes unchanged.
  for (auto tc : {Case{0, 100, 1280}, Case{1420, 100, 1320}, Case{1500, 0, 1500}, Case{0, 0, 1280},
                  Case{1380, 20, 1380}}) {
    core::AWGConfig c;
    c.MTU = tc.mtu;
    c.S4 = tc.s4;
    EXPECT_EQ(awgMTU(c), tc.want) << tc.mtu << " " << tc.s4;
  }
}

TEST(AWGOpen, SecondGeneration) {
  core::AWGConfig plain;
  plain.Jc = 4;
  plain.H1 = "1234";
  // Junk packets and a single-number header do not make a configuration second generation.
  EXPECT_FALSE(awg2(plain));
  // Each edit changes one value on a new copy of plain, which shows that S3, S4 or a header
  // written as a range is enough by itself.
  for (auto edit : std::vector<std::function<void(core::AWGConfig&)>>{
           [](auto& c) { c.S3 = 1; }, [](auto& c) { c.S4 = 1; }, [](auto& c) { c.H1 = "1-2"; },
           [](auto& c) { c.H4 = "5-9"; }}) {
    auto c = plain;
    edit(c);
    EXPECT_TRUE(awg2(c));
  }
}

// One peer at the node is one pair of keys, whatever else the profiles say
// and however the keys are written.
TEST(AWGOpen, SamePeerIsTheSameKeyPair) {
  // Builds a complete profile around an edited copy of the base configuration, so each row differs
  // from the session only in what its edit touches.
  auto profile = [](std::function<void(core::AWGConfig&)> edit) {
    core::AWGConfig c = baseConfig();
    edit(c);
    core::Profile p;
    p.Name = "n";
    p.AWG = std::make_shared<core::AWGConfig>(std::move(c));
    return p;
  };
  const core::Profile session = profile([](auto&) {});
  struct Case {
    std::string what;
    core::Profile other;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the same profile", session, true},
      {"another entry, obfuscation and name", profile([](auto& c) {
         // Endpoint, junk count and preshared key all change while both keys stay, and the peer
         // must still count as the same.
         c.Endpoint = "203.0.113.9:443";
         c.Jc = 4;
         c.PresharedKey = kPSK;
       }),
       true},
      {"keys written with blanks", profile([](auto& c) { c.PrivateKey = " " + kPriv + "\n"; }),
       true},
      {"another own key", profile([](auto& c) { c.PrivateKey = kPSK; }), false},
      {"another node", profile([](auto& c) { c.PublicKey = kPSK; }), false},
      {"not AmneziaWG", core::Profile{.Name = "n", .Protocol = "vless"}, false},
  };
  // Both argument orders are tried because the relation has to be symmetric, also when one side
  // was given no AWG configuration.
  for (const Case& tc : cases) {
    EXPECT_EQ(SamePeer(session, tc.other), tc.want) << tc.what;
    EXPECT_EQ(SamePeer(tc.other, session), tc.want) << tc.what;
  }
}

TEST(AWGOpen, AddressesAndDNS) {
  core::AWGConfig c;
  c.Address = {"10.8.0.2/24", "fd00::2", "2001:db8::1/128"};
  auto got = awgAddresses(c);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].String(), "10.8.0.2");
  EXPECT_EQ((*got)[1].String(), "fd00::2");
  // One unreadable entry fails the whole list, even after a good one, and the message quotes it.
  c.Address = {"10.8.0.2/32", "nonsense"};
  auto bad = awgAddresses(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("awg: адрес \"nonsense\": "))
      << bad.error().Message();

  EXPECT_EQ(tunnelDNSServer({}), "1.1.1.1:53");
  EXPECT_EQ(tunnelDNSServer({"2606:4700::1111", "fd00::53"}), "1.1.1.1:53");
  EXPECT_EQ(tunnelDNSServer({"fd00::53", " 10.9.0.1 ", "8.8.8.8"}), "10.9.0.1:53");
}

TEST(AWGOpen, LastHandshakeText) {
  // No text and a zero timestamp both mean that no handshake has happened, reported as the zero
  // Time.
  EXPECT_EQ(lastHandshake(""), base::Time{});
  EXPECT_EQ(lastHandshake("last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"), base::Time{});
  EXPECT_EQ(lastHandshake("public_key=ab\nlast_handshake_time_sec=1700000000\n"
                          "last_handshake_time_nsec=5\nrx_bytes=9\n"),
            base::Time{} + base::seconds(1700000000) + base::nanoseconds(5));
  // An unreadable seconds value counts as zero without stopping the parse, so the 7 nanoseconds
  // are still added.
  EXPECT_EQ(lastHandshake("last_handshake_time_sec=x\nlast_handshake_time_nsec=7\n"),
            base::Time{} + base::nanoseconds(7));
}

TEST(AWGOpen, BadConfigLeavesNothingOpen) {
  testutil::Node node;
  auto p = node.ClientProfile();
  auto cfg = std::make_shared<core::AWGConfig>(*p.AWG);
  cfg->PublicKey = "bad";
  p.AWG = cfg;
  // Counted after the node is up, so that its own descriptors are part of the baseline.
  size_t before = testutil::openFDs();
  auto t = openAWG(p, OpenOptions{});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("awg: открытый ключ ноды: ")) << t.error().Message();
  EXPECT_EQ(testutil::openFDs(), before);

  cfg = std::make_shared<core::AWGConfig>(*p.AWG);
  // The copy still holds the bad key from the first half. Without a good one the call would fail
  // on the key again and never get as far as the device.
  cfg->PublicKey = b64OfHex(node.Keys().public_hex);
  cfg->H1 = "not a number";  // the device refuses it
  p.AWG = cfg;
  t = openAWG(p, OpenOptions{});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("awg: конфигурация: ")) << t.error().Message();
  // This failure comes later, with a device already there to refuse the text, and must give back
  // its descriptors too.
  EXPECT_EQ(testutil::openFDs(), before);
}

// ---- the stack ----

TEST(AWGStack, PacketDeviceContract) {
  auto s = newAWGStack({*base::ParseAddr("10.8.0.2")}, 1300, false);
  ASSERT_TRUE(s) << s.error().Message();
  auto dev = (*s)->Device(*s);
  EXPECT_EQ(dev->Name(), "juxawg");
  EXPECT_EQ(dev->MTU(), 1300);
  EXPECT_GT(dev->BatchSize(), 1u);
  // TryRecv does not wait, so the up event has to be queued by the time the device is handed out.
  EXPECT_EQ(dev->Events().TryRecv(), awg::Event::kUp);

  // An empty buffer is skipped and still counted; a version 5 packet stops.
  std::vector<uint8_t> empty(4), bad(24, 0);
  // Packets start at offset 4, the headroom passed to Write and Read. Byte 4 is therefore the
  // first IP byte, and its upper half is the version, here 5. The 4-byte buffer has nothing after
  // the headroom and counts as empty.
  bad[4] = 0x50;
  std::vector<std::span<uint8_t>> bufs = {empty};
  auto n = dev->Write(bufs, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  bufs = {empty, bad};
  auto e = dev->Write(bufs, 4);
  ASSERT_FALSE(e);
  EXPECT_EQ(base::ErrnoOf(e.error()), EAFNOSUPPORT);

  // A UDP datagram sent from the stack comes out of Read; a too small
  // buffer is refused.
  auto c = (*s)->DialContext(base::Context(), "udp", "10.9.9.9:53");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("hello"));
  // "hello" makes a packet of 20 (IPv4) + 8 (UDP) + 5 = 33 bytes. This buffer has 20 - 4 = 16 left
  // after the headroom.
  std::vector<uint8_t> small(20);
  std::vector<size_t> sizes(1);
  std::vector<std::span<uint8_t>> rb = {small};
  auto r = dev->Read(rb, sizes, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "awg: пакет 33 байт не влезает в буфер 16");
  // The refused packet is gone, so the datagram is sent anew. Had it stayed queued, the sizes read
  // further down would be off by one packet.
  ASSERT_TRUE((*c)->Write("hello"));
  std::vector<uint8_t> big(100);
  rb = {big};
  r = dev->Read(rb, sizes, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(sizes[0], 33u);
  EXPECT_EQ(big[4] >> 4, 4);

  // What is queued comes out in one Read, up to the buffers given.
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE((*c)->Write(std::string_view(m)));
  std::vector<uint8_t> big2(100);
  rb = {big, big2};
  sizes.assign(2, 0);
  r = dev->Read(rb, sizes, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  // Three letters give 20 + 8 + 3 = 31 bytes. "three" finds no buffer left and waits for the next
  // Read, where it measures 33.
  EXPECT_EQ(sizes, (std::vector<size_t>{31, 31}));
  rb = {big};
  r = dev->Read(rb, sizes, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(sizes[0], 33u);

  // A packet too large for a later buffer costs only itself: the ones read
  // before it come out, and its error answers the next call.
  ASSERT_TRUE((*c)->Write("one"));
  ASSERT_TRUE((*c)->Write("hello"));
  ASSERT_TRUE((*c)->Write("two"));
  rb = {big, small};
  sizes.assign(2, 0);
  r = dev->Read(rb, sizes, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(sizes[0], 31u);
  // The first buffer could hold "hello" now, yet the kept error is returned: the packet is lost,
  // not retried.
  r = dev->Read(rb, sizes, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "awg: пакет 33 байт не влезает в буфер 16");
  // The error is reported once. "two" was still queued behind it and arrives alone, hence one
  // packet for two buffers.
  r = dev->Read(rb, sizes, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(sizes[0], 31u);

  dev->Close();
  r = dev->Read(rb, sizes, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStackFileClosed));
  dev->Close();  // twice is fine
  // The up event was taken earlier, so Recv on the closed channel comes back empty; were the
  // channel left open, this line would block.
  EXPECT_FALSE(dev->Events().Recv());
}

TEST(AWGStack, DialErrors) {
  // The first stack has only an IPv4 address and the second has both families, so the same IPv6
  // target can be tried with and without a matching source address.
  auto v4 = newAWGStack({*base::ParseAddr("10.8.0.2")}, 1280, true);
  ASSERT_TRUE(v4);
  auto dual = newAWGStack({*base::ParseAddr("10.8.0.2"), *base::ParseAddr("fd00::2")}, 1280, false);
  ASSERT_TRUE(dual);
  struct Case {
    AWGStack* s;
    std::string network, address, want;
  };
  // The stack dials literal addresses only: a name is an address error here, and names are
  // resolved a level above, in the transport's Dial. The address without a port fails the same
  // way.
  const std::vector<Case> cases = {
      {v4->get(), "tcp", "[fd00::1]:80", "awg: у туннеля нет адреса этого семейства"},
      {v4->get(), "udp6", "[fd00::1]:80", "awg: у туннеля нет адреса этого семейства"},
      {dual->get(), "ip", "[fd00::1]:80", "awg: сеть \"ip\" не поддерживается"},
      {dual->get(), "tcp", "example.com:80", "awg: адрес \"example.com:80\": "},
      {dual->get(), "tcp", "10.0.0.1", "awg: адрес \"10.0.0.1\": "},
  };
  for (const auto& tc : cases) {
    auto got = tc.s->DialContext(base::Context(), tc.network, tc.address);
    ASSERT_FALSE(got) << tc.address;
    EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << got.error().Message();
  }
  // Succeeds with nobody at the other end, because opening a UDP socket exchanges no packets.
  auto u = (*dual)->DialContext(base::Context(), "udp6", "[fd00::1]:53");
  EXPECT_TRUE(u) << u.error().Message();
}

// ---- the binder ----

TEST(AWGBind, ProtectSeesEverySocket) {
  std::vector<int> seen;
  // The callback gets each descriptor, and its answer decides whether Open may go on.
  protectedBind ok(awg::NewUDPBind(), [&](int fd) {
    seen.push_back(fd);
    return true;
  });
  auto opened = ok.Open(0);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(seen.empty());
  EXPECT_GT(opened->port, 0);
  (void)ok.Close();

  // Keeps the descriptor the callback turned down, since the error message has to name that very
  // number.
  int refused = -1;
  protectedBind no(awg::NewUDPBind(), [&](int fd) {
    refused = fd;
    return false;
  });
  auto bad = no.Open(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), fmt::format("awg: protect сокета {} отказал", refused));
  // The refused binder was closed: it opens again.
  protectedBind again(awg::NewUDPBind(), [](int) { return true; });
  EXPECT_TRUE(again.Open(0));
}

// A binder that cannot show a single socket.
class handlelessBind final : public awg::Bind, public awg::SocketHandles {
 public:
  base::Result<Opened> Open(uint16_t) override {
    open = true;
    return Opened{};
  }
  base::Status Close() override {
    open = false;
    return base::Ok();
  }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const uint8_t>>, const awg::Endpoint&) override {
    return base::Ok();
  }
  base::Result<awg::Endpoint> ParseEndpoint(std::string_view) override {
    return base::Fail(base::Error::New("no"));
  }
  size_t BatchSize() override { return 1; }
  // The two handles lack a socket in different ways, one by a successful -1 and the other by an
  // error. Both must count as nothing to protect.
  base::Result<int> IPv4Handle() override { return -1; }
  base::Result<int> IPv6Handle() override { return base::Fail(base::Error::New("none")); }
  // Lets the test see whether the wrapper closed this binder after its own Open failed.
  bool open = false;
};

TEST(AWGBind, NoSocketToProtect) {
  auto inner = std::make_unique<handlelessBind>();
  // Ownership moves into the wrapper on the next line. The raw pointer stays valid because the
  // wrapper lives to the end of the test.
  auto* raw = inner.get();
  protectedBind b(std::move(inner), [](int) { return true; });
  auto got = b.Open(0);
  ASSERT_FALSE(got);
  // The callback would agree to anything, but it has no descriptor to judge, so Open must fail
  // instead of running unprotected.
  EXPECT_TRUE(base::Is(got.error(), ErrNoProtectSocket));
  EXPECT_FALSE(raw->open);
}

// ---- end to end ----

class AWGEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(AWGEndToEnd, DialsThroughTheTunnel) {
  // The obfuscation values both ends share; "" is plain WireGuard.
  const std::string extra = GetParam();
  testutil::Node node(extra);
  node.ServeEcho();
  // The handler answers 200 for every path and echoes the path back, which serves both the plain
  // request and the health check further down.
  node.ServeHTTP(testutil::kServerIP, 80, [](const testutil::HTTPRequest& r) {
    return testutil::HTTPReply{200, "path " + r.path};
  });
  node.ServeDNS({{"echo.tunnel", std::string(testutil::kServerIP)}});
  auto p = node.ClientProfile();
  if (!extra.empty()) {
    auto cfg = std::make_shared<core::AWGConfig>(*p.AWG);
    // These values repeat the second parameter of the suite at the end of the file. Change both
    // together, or the two ends disagree about packet sizes and headers.
    cfg->Jc = 3;
    cfg->Jmin = 10;
    cfg->Jmax = 50;
    cfg->S1 = 20;
    cfg->S2 = 30;
    cfg->S3 = 12;
    cfg->S4 = 6;
    cfg->H1 = "1000-2000";
    cfg->H2 = "3000-4000";
    cfg->H3 = "5000";
    cfg->H4 = "6000-7000";
    // Everything through the tunnel, so that priming starts the handshake.
    cfg->AllowedIPs.clear();
    p.AWG = cfg;
  }
  auto opened = openAWG(p, OpenOptions{});
  ASSERT_TRUE(opened) << opened.error().Message();
  // The reference form of the cast throws if another transport type was opened, so the calls below
  // cannot run on the wrong object.
  auto& t = dynamic_cast<AWGTransport&>(**opened);
  EXPECT_EQ(t.Kind(), "awg");
  EXPECT_FALSE(IsPostQuantum(&t));

  // An ASSERT inside the lambda leaves only the lambda, so the test goes on after a failed echo.
  // The text is 23 bytes long, and ReadFull collects them because one Read may return fewer.
  auto echo = [&](std::string_view addr) {
    auto c = t.Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Write("ping through the tunnel"));
    std::string got(23, '\0');
    ASSERT_TRUE(
        netio::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 23)));
    EXPECT_EQ(got, "ping through the tunnel");
  };
  echo("10.9.0.1:7");
  echo("echo.tunnel:7");  // resolved by DNS over TCP inside the tunnel
  // The node's DNS table has no such name. The error names the host without its port.
  auto missing = t.Dial(base::Context(), "tcp", "nowhere.tunnel:7");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("awg: имя nowhere.tunnel: "))
      << missing.error().Message();

  netio::TransportOptions to;
  to.dial = t.AsDialer();
  netio::ClientOptions co;
  co.transport = std::make_shared<netio::Transport>(to);
  co.timeout = base::seconds(10);
  netio::Client client(co);
  auto resp = client.Get(base::Context(), "http://10.9.0.1/hello");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->ReadBody(), "path /hello");

  CheckEnv env;
  // Points the check at a page inside the tunnel, so it does not depend on the outside network.
  // The handler replies 200, not 204, and that must pass as well.
  env.pages = {"http://10.9.0.1/generate_204"};
  auto check = CheckAny(base::Context(), t, base::seconds(5), env);
  EXPECT_TRUE(check.OK) << check.Err.Message();
  EXPECT_EQ(check.Status, 200);

  auto hs = t.LastHandshake();
  EXPECT_NE(hs, base::Time{});
  // The absolute difference accepts a timestamp slightly ahead of the local reading.
  EXPECT_LT(std::chrono::abs(base::RealClock().Now() - hs), base::seconds(60));

  // A new dial after Rebind has to work on the same transport, without opening it again.
  ASSERT_TRUE(t.Rebind());
  echo("10.9.0.1:7");

  ASSERT_TRUE(t.Close());
  // A second Close succeeds quietly, while Dial and Rebind report ErrClosed. LastHandshake has no
  // error to return and falls back to the zero Time.
  EXPECT_TRUE(t.Close());
  auto after = t.Dial(base::Context(), "tcp", "10.9.0.1:7");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
  EXPECT_TRUE(base::Is(t.Rebind().error(), ErrClosed));
  EXPECT_EQ(t.LastHandshake(), base::Time{});
}

TEST(AWGOpen, OpenDispatchesWithTheAWGPort) {
  testutil::Node node;
  node.ServeEcho();
  auto p = node.ClientProfile();
  auto cfg = std::make_shared<core::AWGConfig>(*p.AWG);
  cfg->Endpoint = "127.0.0.1:9";  // nobody there; the options name the real port
  p.AWG = cfg;
  // Goes through the general Open, so this also covers the choice of transport by profile. The
  // port option replaces the endpoint's port 9 and the host stays.
  auto t = Open(p, OpenOptions{.AWGPort = node.Port()});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Kind(), "awg");
  auto c = (*t)->Dial(base::Context(), "tcp", "10.9.0.1:7");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("x"));
  uint8_t b[1];
  ASSERT_TRUE(netio::ReadFull(**c, b));
  EXPECT_EQ(b[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(Kinds, AWGEndToEnd,
                         ::testing::Values("",
                                           "jc=3\njmin=10\njmax=50\ns1=20\ns2=30\ns3=12\ns4=6\n"
                                           "h1=1000-2000\nh2=3000-4000\nh3=5000\nh4=6000-7000\n"),
                         [](const auto& info) {
                           // The parameter text contains "=" and line breaks, which test names may
                           // not, so each set gets a plain word.
                           return info.param.empty() ? "WireGuard" : "AWG2";
                         });

}  // namespace
}  // namespace jux::transport
