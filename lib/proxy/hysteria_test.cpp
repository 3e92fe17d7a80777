// Hysteria2: the frames and datagrams against hand-written bytes, and the
// engine against our quic-go test server (test_hysteria.h): authentication,
// TCP and UDP, Salamander, port hopping through the server's relay ports.
#include "lib/proxy/hysteria.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "lib/base/base64.h"
#include "lib/netio/socket.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/quic.h"
#include "lib/proxy/test_hysteria.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The result is dereferenced unchecked, so the literals passed in must be valid hex. Split
// literals are joined before the call, which lets a case show its field borders.
std::vector<uint8_t> hex(std::string_view s) { return *base::HexDecodeBytes(s); }

// --- wire formats ----------------------------------------------------------------------

TEST(HysteriaWire, TCPRequest) {
  // 0x401 exceeds 63, so as a varint it takes two bytes, 44 01. The 15-byte address has the
  // one-byte length 0f, and a padding of 64 is the smallest that needs the two-byte form, 40 40.
  auto r = HysteriaTCPRequest("example.com:443", 64);
  ASSERT_EQ(r.size(), 2 + 1 + 15 + 2 + 64u);
  // Only the 20 bytes before the padding are compared (2 + 1 + 15 + 2); what the padding holds is
  // left open.
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 20),
            hex("44010f6578616d706c652e636f6d3a3434334040"));
}

// An answer is a status byte, a varint length with the message, then a varint length with the
// padding. Cut input is a success holding nullopt, so a caller can read more and parse again; an
// error means that more bytes cannot help.
TEST(HysteriaWire, TCPResponse) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
    bool ok;
    std::string message;
    size_t used;
  };
  // The used count must stop at the end of the padding, because what follows is already stream
  // data. In the first case ff is such a byte, so 3 of 4 are taken. The second takes 1 + 1 + 5 + 1
  // + 2 = 10, the third 1 + 1 + 2 + 3 = 7.
  const Case cases[] = {
      {"ok, no padding", "000000ff", true, true, "", 3},
      {"error with a message", "01056e6f7065210201" "02", true, false, "nope!", 10},
      {"padding in the two-byte form", "0000" "4003" "aabbcc", true, true, "", 7},
      {"cut in the message", "0105" "6e6f", false, false, "", 0},
      {"cut in the padding", "000004" "aabb", false, false, "", 0},
      {"empty", "", false, false, "", 0},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    auto r = ParseHysteriaTCPResponse(b);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ(r->has_value(), c.complete) << c.name;
    // An incomplete answer has no pair to look into, so the checks below would dereference an
    // empty optional.
    if (!c.complete) continue;
    EXPECT_EQ((*r)->first.ok, c.ok) << c.name;
    EXPECT_EQ((*r)->first.message, c.message) << c.name;
    EXPECT_EQ((*r)->second, c.used) << c.name;
  }
  // An unknown status is refused even with nothing after it. 4801 is the varint 2049, one over
  // kHysteriaMaxMessage, and 5001 is 4097, one over kHysteriaMaxPadding; both are refused on the
  // length alone, before the bytes it announces arrive.
  for (const char* bad : {"02", "00" "4801", "0000" "5001"}) {
    auto r = ParseHysteriaTCPResponse(hex(bad));
    EXPECT_FALSE(r) << bad;
  }
}

TEST(HysteriaWire, UDPMessage) {
  // Session 1, unfragmented, to 1.1.1.1:53.
  auto b = hex("0000000100000001" "0a" "312e312e312e313a3533" "abcd");
  // The fixed part is 8 bytes: session (4), packet id (2), fragment id (1) and fragment count (1).
  // A varint address length and the address follow, and the data is whatever remains, with no
  // length of its own.
  auto m = HysteriaUDPMessage::Parse(b);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->session, 1u);
  EXPECT_EQ(m->fragCount, 1);
  EXPECT_EQ(m->address, "1.1.1.1:53");
  EXPECT_EQ(m->data, hex("abcd"));
  std::vector<uint8_t> again;
  m->AppendTo(again);
  EXPECT_EQ(again, b);

  // In order: a header of 7 bytes, a fragment count of 0, fragment id 2 in a packet of 1, an empty
  // address, an address of 10 bytes cut after 2, and an address length of 2049, one over the
  // limit.
  for (const char* bad : {"00000001000000", "0000000100000000" "01" "31",
                          "0000000100000201" "01" "31", "0000000100000001" "00",
                          "0000000100000001" "0a" "3132", "0000000100000001" "4801"}) {
    EXPECT_FALSE(HysteriaUDPMessage::Parse(hex(bad))) << bad;
  }
}

TEST(HysteriaWire, FragmentsReassemble) {
  std::vector<uint8_t> payload(3000);
  // The pattern runs through all 256 byte values before it repeats, and the pieces start at
  // different points of it, so pieces joined in the wrong order would not equal the payload.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  // Each fragment repeats the whole header: 8 fixed bytes, 1 for the length and 13 of address make
  // 22. That leaves 978 of 1000 for data, and 3000 bytes need four pieces.
  auto ds = HysteriaUDPDatagrams(9, "10.0.0.1:5000", payload, 1000);
  ASSERT_TRUE(ds);
  ASSERT_EQ(ds->size(), 4u);
  for (const auto& d : *ds) EXPECT_LE(d.size(), 1000u);

  // Out of order, with a duplicate and a stale piece of another packet.
  HysteriaReassembler r;
  auto stale = HysteriaUDPDatagrams(9, "10.0.0.1:5000", payload, 500);
  // This leaves session 9 with an unfinished packet, which the first piece of the next one has to
  // displace.
  EXPECT_FALSE(r.Feed(*HysteriaUDPMessage::Parse((*stale)[0])));
  std::optional<HysteriaUDPMessage> whole;
  // The repeated 1 must not count twice: after 3, 1, 1, 0 four pieces were fed but only three
  // differ, so the packet has to stay open until 2 arrives. The assertion at the top of the loop
  // checks that.
  for (size_t i : {3, 1, 1, 0, 2}) {
    ASSERT_FALSE(whole);
    whole = r.Feed(*HysteriaUDPMessage::Parse((*ds)[i]));
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, payload);
  EXPECT_EQ(whole->address, "10.0.0.1:5000");
  // Completing a packet also removes the session's entry, so finished packets hold no memory.
  EXPECT_EQ(r.Pending(), 0u);
  // A session that ends leaves no pieces behind.
  EXPECT_FALSE(r.Feed(*HysteriaUDPMessage::Parse((*ds)[0])));
  // A finished packet's id is not remembered: feeding one of its pieces again opens a new entry.
  // Pending counts sessions with an open packet, not pieces.
  EXPECT_EQ(r.Pending(), 1u);
  r.Forget(9);
  EXPECT_EQ(r.Pending(), 0u);

  // A packet that fits goes whole; one that needs over 255 pieces is refused.
  auto one = HysteriaUDPDatagrams(9, "a:1", std::vector<uint8_t>(10), 1000);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The header is 8 + 1 + 3 = 12 bytes, leaving 188 per piece; 65000 bytes would need 346 pieces,
  // more than the one-byte count can hold.
  EXPECT_FALSE(HysteriaUDPDatagrams(9, "a:1", std::vector<uint8_t>(65000), 200));
  // Here the address alone exceeds the datagram: 8 + 2 + 300 = 310 header bytes against a limit of
  // 200, so even 10 bytes of data find no room.
  EXPECT_FALSE(HysteriaUDPDatagrams(9, std::string(300, 'a'), std::vector<uint8_t>(10), 200));
}

TEST(HysteriaWire, Salamander) {
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // XOR with zero gives the key byte itself, so the three zeros in the middle come out as bytes 2
  // to 4 of the hash, a1 8b e8. The mask works in place and keeps the length; the salt is not put
  // in front here.
  std::vector<uint8_t> p = hex("c000000001");
  SalamanderMask("cry_me_a_r1ver", std::span<const uint8_t, 8>(salt), p);
  EXPECT_EQ(p, hex("a4a18be8d6"));
  // Three bytes are one short of the minimum. The last case has a password long enough, so it is
  // packetSize that gets it refused.
  EXPECT_FALSE(ParseSalamanderMask(json{{"password", "abc"}}, "m"));
  EXPECT_FALSE(ParseSalamanderMask(json::object(), "m"));
  EXPECT_FALSE(ParseSalamanderMask(json{{"password", "abcd"}, {"packetSize", 10}}, "m"));
}

TEST(HysteriaWire, PortList) {
  // The space after a comma is accepted, and 20001, already covered by the range, appears once in
  // the result.
  auto p = ParsePortList("443, 20000-20002,20001", "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<uint16_t>{443, 20000, 20001, 20002}));
  for (const char* bad : {"", "0", "70000", "1-", "a", "1,,2"}) EXPECT_FALSE(ParsePortList(bad, "p")) << bad;
}

TEST(HysteriaConfig, Refusals) {
  // merge_patch descends into objects, so a patch changes just the keys it names: setting auth to
  // "" leaves version at 2.
  auto outbound = [](json stream) {
    json base = {{"network", "hysteria"},
                 {"security", "tls"},
                 {"hysteriaSettings", {{"version", 2}, {"auth", "pw"}}}};
    base.merge_patch(stream);
    return json{{"outbounds",
                 {{{"protocol", "hysteria"},
                   {"settings", {{"address", "127.0.0.1"}, {"port", 443}}},
                   {"streamSettings", base}}}}};
  };
  // The unpatched configuration has to load; otherwise the refusals below could come from the base
  // and not from the patch.
  EXPECT_TRUE(LoadConfig(outbound(json::object()).dump()));
  const std::pair<json, const char*> cases[] = {
      {{{"security", "none"}}, "Hysteria2 needs \"tls\""},
      {{{"hysteriaSettings", {{"auth", ""}}}}, "hysteriaSettings.auth: is missing"},
      {{{"hysteriaSettings", {{"version", 1}}}}, "only version 2"},
      {{{"finalmask", {{"quicParams", {{"congestion", "force-brutal"}}}}}}, "force-brutal"},
      {{{"finalmask", {{"quicParams", {{"brutalDown", "10 kbps"}}}}}}, "below 65536"},
      {{{"finalmask", {{"quicParams", {{"udpHop", {{"ports", "1-x"}}}}}}}}, "udpHop.ports"},
      {{{"finalmask", {{"quicParams", {{"udpHop", {{"ports", "5"}, {"interval", 2}}}}}}}},
       "at least 5 seconds"},
      {{{"finalmask", {{"udp", {{{"type", "salamander"}, {"settings", {{"password", "x"}}}}}}}}},
       "at least 4 bytes"},
  };
  for (const auto& [patch, want] : cases) {
    auto cfg = LoadConfig(outbound(patch).dump());
    ASSERT_FALSE(cfg) << patch.dump();
    EXPECT_NE(cfg.error().Message().find(want), std::string::npos) << cfg.error().Message();
  }
}

// --- against the test server ----------------------------------------------------------

constexpr const char* kAuth = "user:hy-secret";
constexpr const char* kObfs = "obfs-secret";

// The servers and echo peers are static and shared by the tests, so a server's Output() gathers
// lines across them. A test that counts lines has to compare with an earlier count.
class HysteriaServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / fmt::format("hysteria-test-{}", ::getpid());
    fs::create_directories(dir_);
    // The certificate comes first because the servers are given its directory, and the returned
    // root is what the outbounds trust.
    root_ = testing::WriteServerCertificate(dir_, {"test.local", "127.0.0.1"});
    plain_ = new testing::HysteriaServer({.certDir = dir_, .auth = kAuth, .hopPorts = 3});
    obfs_ = new testing::HysteriaServer({.certDir = dir_, .auth = kAuth, .obfs = kObfs});
    tcpEcho_ = new testing::TcpEcho();
    udpEcho_ = new testing::UdpEcho();
  }
  static void TearDownTestSuite() {
    // The servers go before the directory that holds their certificate. Deleting a null pointer
    // does nothing, so this also works when the setup stopped halfway.
    delete plain_;
    delete obfs_;
    delete tcpEcho_;
    delete udpEcho_;
    fs::remove_all(dir_);
  }

  static json Outbound(int port, json patch = json::object()) {
    json stream = {{"network", "hysteria"},
                   {"security", "tls"},
                   {"tlsSettings", testing::TrustingTLS(root_, "test.local")},
                   {"hysteriaSettings", {{"version", 2}, {"auth", kAuth}}},
                   {"finalmask", {{"quicParams", {{"keepAlivePeriod", 10}, {"maxIdleTimeout", 60}}}}}};
    stream.merge_patch(patch);
    return {{"tag", "proxy"},
            {"protocol", "hysteria"},
            {"settings", {{"address", "127.0.0.1"}, {"port", port}, {"version", 2}}},
            {"streamSettings", stream}};
  }

  // Failures come back as text in angle brackets, so a caller's comparison with the expected echo
  // prints the reason.
  static std::string UdpRoundTrip(Instance& inst, const std::string& payload) {
    auto c = inst.Dial(base::Context(), "udp", udpEcho_->Address());
    if (!c) return "<dial: " + c.error().Message() + ">";
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
    // UDP may lose a datagram even on loopback: ask again until one answers.
    std::vector<uint8_t> buf(65536);
    // Up to five tries of two seconds each. A late answer to an earlier try still matches, as the
    // payload is the same each time.
    for (int i = 0; i < 5; i++) {
      if (!(*c)->Write(payload)) return "<write failed>";
      (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(2));
      auto n = (*c)->Read(buf);
      if (n) return std::string(reinterpret_cast<char*>(buf.data()), *n);
    }
    return "<no answer>";
  }

  static inline fs::path dir_;
  static inline std::string root_;
  static inline testing::HysteriaServer* plain_ = nullptr;
  static inline testing::HysteriaServer* obfs_ = nullptr;
  static inline testing::TcpEcho* tcpEcho_ = nullptr;
  static inline testing::UdpEcho* udpEcho_ = nullptr;
};

TEST_F(HysteriaServers, AuthenticatesAndCarriesTCP) {
  auto inst = testing::StartWithOutbound(Outbound(plain_->Port()));
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testing::RoundTrip(**c, "hello over quic"), "hello over quic");
  EXPECT_NE(plain_->Output().find("auth ok cc-rx=0"), std::string::npos) << plain_->Output();
}

TEST_F(HysteriaServers, WrongPasswordCarriesTheStatus) {
  // Starting the instance succeeds with the wrong password; the refusal surfaces at the dial, with
  // the server's HTTP status in the message.
  json o = Outbound(plain_->Port(), {{"hysteriaSettings", {{"auth", "user:wrong"}}}});
  auto inst = testing::StartWithOutbound(o);
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("HTTP status 404"), std::string::npos) << c.error().Message();
}

TEST_F(HysteriaServers, CertificateChecks) {
  // Not trusted without the test root; trusted by its pin; the wrong pin fails.
  json untrusted = Outbound(plain_->Port(), {{"tlsSettings", {{"serverName", "test.local"}}}});
  // Merging the patch above leaves the keys of the trusting settings in place, so the object is
  // replaced outright to drop the test root.
  untrusted["streamSettings"]["tlsSettings"] = {{"serverName", "test.local"}};
  auto inst = testing::StartWithOutbound(untrusted);
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("not trusted"), std::string::npos) << c.error().Message();

  // The pin covers the DER form, so the base64 text between the first line and the END marker is
  // joined without its newlines and decoded.
  auto der = [] {
    std::ifstream in(dir_ / "cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    std::string pem = s.str();
    auto b = pem.find('\n') + 1;
    auto e = pem.find("-----END");
    std::string body;
    for (char ch : pem.substr(b, e - b))
      if (ch != '\n') body.push_back(ch);
    return *base::StdEncoding.Decode(body);
  }();
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  std::string pin = base::HexEncode(std::span<const uint8_t>(md, len));
  // The wrong pin has the right form, 64 hex digits for 32 bytes, so it loads and fails only when
  // compared with the certificate.
  for (const auto& [p, ok] : {std::pair{pin, true}, std::pair{std::string(64, 'a'), false}}) {
    json o = untrusted;
    o["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"] = p;
    auto pinned = testing::StartWithOutbound(o);
    ASSERT_TRUE(pinned);
    auto pc = pinned->Dial(base::Context(), "tcp", tcpEcho_->Address());
    EXPECT_EQ(static_cast<bool>(pc), ok) << (pc ? "" : pc.error().Message());
    if (!ok) {
      EXPECT_NE(pc.error().Message().find("pinned"), std::string::npos);
    }
  }
}

TEST_F(HysteriaServers, TCPBothWaysOnSeveralStreams) {
  auto inst = testing::StartWithOutbound(Outbound(plain_->Port()));
  ASSERT_TRUE(inst);
  std::vector<std::thread> ts;
  // The threads use one instance at once, and it must outlive them, hence the joins before the
  // test returns.
  for (int i = 0; i < 3; i++) ts.emplace_back([&] { testing::TransferBothWays(*inst, tcpEcho_->Address()); });
  for (auto& t : ts) t.join();
}

TEST_F(HysteriaServers, TCPRefusedDestination) {
  auto inst = testing::StartWithOutbound(Outbound(plain_->Port()));
  ASSERT_TRUE(inst);
  int port = netio::nettest::FreePort();
  auto c = inst->Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", port));
  // The dial succeeds though nothing listens at the destination: the server's answer is taken up
  // by the first Read, which carries its message.
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<uint8_t> buf(16);
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("could not connect"), std::string::npos)
      << n.error().Message();
}

TEST_F(HysteriaServers, UDPSmallAndFragmented) {
  auto inst = testing::StartWithOutbound(Outbound(plain_->Port()));
  ASSERT_TRUE(inst);
  EXPECT_EQ(UdpRoundTrip(*inst, "ping"), "echo:ping");
  // Both ways over one datagram's size: fragmented and put together again.
  std::string big(3000, 'x');
  // Cycling letters make lost or swapped pieces visible, which a run of one letter would hide.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(UdpRoundTrip(*inst, big), "echo:" + big);
}

TEST_F(HysteriaServers, UDPRefusedWhenTheServerRelaysNone) {
  // The refusal is known at the dial instead of showing as a timeout, and it concerns UDP alone:
  // TCP on the same instance still works below.
  testing::HysteriaServer noUdp({.certDir = dir_, .auth = kAuth, .noUdp = true});
  json o = Outbound(noUdp.Port());
  o["mux"] = {{"enabled", true}};  // passed over: QUIC streams are the multiplexing
  auto inst = testing::StartWithOutbound(o);
  ASSERT_TRUE(inst);
  auto u = inst->Dial(base::Context(), "udp", udpEcho_->Address());
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Message().find("does not relay UDP"), std::string::npos)
      << u.error().Message();
  auto c = inst->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testing::RoundTrip(**c, "tcp still"), "tcp still");
}

TEST_F(HysteriaServers, SalamanderBothSidesAndMismatch) {
  json mask = {{"type", "salamander"}, {"settings", {{"password", kObfs}}}};
  auto inst = testing::StartWithOutbound(Outbound(obfs_->Port(), {{"finalmask", {{"udp", {mask}}}}}));
  ASSERT_TRUE(inst);
  auto c = inst->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testing::RoundTrip(**c, "masked"), "masked");
  EXPECT_EQ(UdpRoundTrip(*inst, "masked udp"), "echo:masked udp");

  // Another password: the server drops every datagram; the dial ends with
  // its context and says so.
  mask["settings"]["password"] = "other-secret";
  auto bad = testing::StartWithOutbound(Outbound(obfs_->Port(), {{"finalmask", {{"udp", {mask}}}}}));
  ASSERT_TRUE(bad);
  // Without an answer only the deadline ends this dial, so one second bounds the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(1));
  auto d = bad->Dial(ctx, "tcp", tcpEcho_->Address());
  cancel();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("no QUIC handshake"), std::string::npos) << d.error().Message();
}

TEST_F(HysteriaServers, PortHoppingKeepsTheConnection) {
  ASSERT_EQ(plain_->HopPorts().size(), 3u);
  std::string ports;
  for (int p : plain_->HopPorts()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  json o = Outbound(plain_->Port(),
                    {{"finalmask", {{"quicParams", {{"udpHop", {{"ports", ports}, {"interval", "5-6"}}}}}}}});
  auto cfg = LoadConfig(json{{"log", {{"loglevel", "none"}}}, {"outbounds", {o}}}.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Hops happen only when the test advances this clock. It is declared before the instance, which
  // holds a pointer to it, and so is destroyed after it.
  base::ManualClock clock;
  auto inst = Instance::New(*cfg, {.clock = &clock});
  ASSERT_TRUE(inst);
  ASSERT_TRUE((*inst)->Start());
  auto c = (*inst)->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testing::RoundTrip(**c, "before"), "before");
  // Counts distinct relay ports that have received a datagram; returning to a port adds nothing.
  auto seen = [&] {
    int n = 0;
    for (int p : plain_->HopPorts())
      if (plain_->Output().find(fmt::format("hop first datagram on {}", p)) != std::string::npos) n++;
    return n;
  };
  int before = seen();
  EXPECT_GE(before, 1);
  // Each interval moves to another port; the stream and new ones go on.
  for (int i = 0; i < 4; i++) {
    // Six seconds is the longest interval "5-6" can draw, so each step fires at least one hop. The
    // round trip that follows sends datagrams through the new port, which makes the server log it.
    clock.Advance(base::seconds(6));
    EXPECT_EQ(testing::RoundTrip(**c, fmt::format("after hop {}", i)), fmt::format("after hop {}", i));
  }
  EXPECT_GT(seen(), before) << plain_->Output();
  auto c2 = (*inst)->Dial(base::Context(), "tcp", tcpEcho_->Address());
  ASSERT_TRUE(c2) << c2.error().Message();
  EXPECT_EQ(testing::RoundTrip(**c2, "new stream"), "new stream");
}

}  // namespace
}  // namespace proxy

// A cancelled handshake may return while the cancelling task has not yet
// reached the connection's wake-up hook (here one before it waits for that):
// that hook then runs after Connect has freed the connection, and must find
// nothing of it to touch. Before, it woke a freed condition variable, which
// ThreadSanitizer once caught racing with its destruction.
TEST(QuicClientCancel, AHookLateOnTheCancellingTaskTouchesNothingOfAFinishedConnect) {
  // The socket stays bound but unread, so the handshake gets neither a reply nor a
  // port-unreachable error and waits until it is cancelled.
  auto silent = netio::ListenPacket("udp", "127.0.0.1:0");  // never answers
  ASSERT_TRUE(silent);
  for (int round = 0; round < 3; round++) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::promise<void> returned;
    // Registered before Connect adds its own hook, this one holds up the cancelling thread until
    // the promise is set. The shared future keeps the lambda copyable. The 20-second cap stops a
    // Connect that waits for its hook from hanging the test forever.
    ctx.OnDone(
        [done = returned.get_future().share()] { (void)done.wait_for(std::chrono::seconds(20)); });
    // The pause gives Connect time to start its handshake, so that the cancel lands in the middle
    // of it.
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel();
    });
    auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc);
    auto c = proxy::QuicClient::Connect(ctx, std::move(*pc), (*silent)->LocalAddr(),
                                        {.serverName = "quic.test", .insecure = true});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("no QUIC handshake"), std::string::npos)
        << c.error().Message();
    // Set only after Connect has returned, which fixes the order under test: connection gone
    // first, its hook second. The join then waits for the hooks to finish before the context and
    // the promise leave scope.
    returned.set_value();  // the connection's hook runs now
    canceller.join();
  }
}
