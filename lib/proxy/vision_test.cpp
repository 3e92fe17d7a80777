// The xtls-rprx-vision flow: its frame parser, detector and padding on
// hand-written bytes, then the engine against testdata/vision_server.py
// (ours, written from our protocol notes) over TLS and REALITY, with real
// TLS servers (OpenSSL through Python's ssl and s_server) as destinations:
// an inner session they finish proves that no byte was lost or doubled
// where the directions left the outer TLS.
#include "lib/proxy/vision.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/testing/source_dir.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_half_close.h"
#include "lib/proxy/test_peers.h"
#include "lib/proxy/test_servers.h"
#include "lib/tls13/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using namespace tls13::testpeers;

// The text form goes to the test server on its command line; kID below is the form the parser
// tests and vision::Client take.
constexpr const char* kVisionUUID = testing::kVlessID;
// These sixteen bytes open the first frame of a direction, and GoldenHeader spells the same ones
// in hex. Changing the id means changing the wire literals in the Unpadder tests too, since they
// repeat it.
const vision::UUID kID = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                          0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// The decode result is dereferenced unchecked, so the argument has to be well-formed hex with an
// even number of digits.
std::vector<uint8_t> Hex(std::string_view h) { return *base::HexDecodeBytes(std::string(h)); }
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Feeding one fixed stream with different splits shows that the parser carries a half-read id,
// header, content or padding from one Feed to the next.
TEST(VisionUnpadder, ReadsFramesSplitAnywhere) {
  // id, a continue frame ("abc", 2 bytes of padding), a direct frame ("de",
  // none), then raw payload.
  std::vector<uint8_t> wire = Hex(
      "b831381d63244d53ad4f8cda48b30811"
      "00000300026162630000"
      "020002000064656667");
  // The bound is inclusive: 35 bytes give 36 cuts, and the first and last of them hand Feed an
  // empty span, which must change nothing.
  for (size_t cut = 0; cut <= wire.size(); cut++) {
    vision::Unpadder u(kID);
    std::vector<uint8_t> out;
    ASSERT_TRUE(u.Feed(std::span(wire).first(cut), out));
    ASSERT_TRUE(u.Feed(std::span(wire).subspan(cut), out));
    // "abc" and "de" are frame contents and "fg" is the raw tail. The two padding bytes after
    // "abc" must not show up, and the tail must come out even when it shares a Feed with the
    // direct frame.
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefg") << cut;
    EXPECT_EQ(u.state(), vision::Unpadder::State::kDirect) << cut;
  }
  vision::Unpadder u(kID);
  std::vector<uint8_t> out;
  // One byte per call is the hardest split: the five-byte frame header, for one, has to be
  // gathered over five calls.
  for (uint8_t b : wire) ASSERT_TRUE(u.Feed(std::span(&b, 1), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefg");

  // End frames, empty frames, and an end of stream between frames.
  vision::Unpadder e(kID);
  // The buffer is reused and Feed appends, so without the clear "abcdefg" would stand before the
  // "zzz" expected below.
  out.clear();
  // After the id comes command 0 with content length 0 and padding length 3, then those three
  // bytes, so the frame is complete and yields no payload.
  ASSERT_TRUE(e.Feed(Hex("b831381d63244d53ad4f8cda48b30811" "0000000003000000"), out));
  // True only once the padding has been consumed and no byte of the next header has been read; an
  // end of stream here would lose nothing.
  EXPECT_TRUE(e.AtBoundary());
  // An end frame with one byte of content and no padding; the two further bytes lie behind the
  // terminal frame and count as payload.
  ASSERT_TRUE(e.Feed(Hex("01000100007a" "7a7a"), out));
  // kEnd leads to kPlain where the direct frame above led to kDirect. Both pass later bytes
  // through as payload, and the state is what tells them apart.
  EXPECT_EQ(e.state(), vision::Unpadder::State::kPlain);
  EXPECT_EQ(std::string(out.begin(), out.end()), "zzz");
}

// The three streams fail at different points: the first two at the id, the third at the command
// byte of the first header.
TEST(VisionUnpadder, RefusesWhatIsNoPadding) {
  // "another id" differs from kID in its last byte alone, 12 for 11, so a comparison of fewer than
  // sixteen bytes would let it through. Command 3 is one past kDirect, the highest value known.
  struct Case {
    const char* name;
    std::string wire;
    std::string error;
  } cases[] = {
      // A server without the flow answers the payload straight away.
      {"no id", "485454502f312e3120323030204f4b0d0a", "does not speak the xtls-rprx-vision flow"},
      {"another id", "b831381d63244d53ad4f8cda48b30812" "0000000000", "does not speak"},
      {"command 3", "b831381d63244d53ad4f8cda48b30811" "0300000000", "unknown command 3"},
  };
  for (const auto& c : cases) {
    // A fresh parser per case, because the id is expected just once, at the start of a stream.
    vision::Unpadder u(kID);
    std::vector<uint8_t> out;
    auto st = u.Feed(Hex(c.wire), out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().Message();
  }
}

// A ServerHello record with a 32-byte session id, the cipher and, when
// tls13, supported_versions selecting TLS 1.3.
std::vector<uint8_t> ServerHello(uint16_t cipher, bool tls13) {
  // The handshake body is built first and wrapped from the inside out, since each length field can
  // be written only when what it covers is complete.
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  // Two bytes of cipher, high byte first, then a zero for no compression. The detector has to step
  // over the 32-byte session id to find the cipher here.
  body.insert(body.end(), {static_cast<uint8_t>(cipher >> 8), static_cast<uint8_t>(cipher), 0});
  // A key_share extension: its length 0x24 is 36, that is 2 bytes of group, 2 of key length and 32
  // of key. It is present whatever tls13 says, so supported_versions alone makes the difference.
  std::vector<uint8_t> ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  ext.insert(ext.end(), 32, 0x33);
  // supported_versions must stay last: JudgesTheInnerHandshake cuts exactly these six bytes off
  // the end and feeds them as a buffer of their own.
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // Type 2 is ServerHello, followed by a 24-bit length whose top byte is fixed at 0. With tls13
  // set the body is 118 bytes: 70 up to the compression byte, 2 of extensions length and 46 of
  // extensions.
  std::vector<uint8_t> hs = {2, 0, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  // The record length covers the four-byte handshake header as well: 122 for the TLS 1.3 form,
  // which makes the whole record 127 bytes.
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
                              static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Each case plays the first buffers of a connection, both directions in the order they would pass,
// into one detector and compares its three verdicts.
TEST(VisionDetector, JudgesTheInnerHandshake) {
  // The lengths agree with each other: a record of 0x0200 = 512 bytes after its 5-byte header,
  // holding a handshake of 0x01fc = 508 bytes after its 4-byte header. That is why the buffer is
  // grown to 517; the rest of the hello stays zero.
  std::vector<uint8_t> hello = Hex("1603010200010001fc0303");
  hello.resize(517);
  std::vector<uint8_t> cut = ServerHello(0x1303, true);
  // The record header still announces the full length, so the detector can know that six more
  // bytes belong to this ServerHello and search them when they come.
  cut.resize(cut.size() - 6);
  // "CCM_8" separates two answers: the stream is TLS 1.3, yet direct copy is not allowed.
  // "ServerHello alone" shows that the stream counts as TLS even when no ClientHello was seen.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> bufs;
    bool tls, tls13, direct;
  } cases[] = {
      {"TLS 1.3", {hello, ServerHello(0x1302, true)}, true, true, true},
      {"CCM_8", {hello, ServerHello(0x1305, true)}, true, true, false},
      {"TLS 1.2", {hello, ServerHello(0xc02f, false)}, true, false, false},
      {"ServerHello alone", {ServerHello(0x1301, true)}, true, true, true},
      // supported_versions in a later buffer of the same ServerHello.
      {"split hello", {hello, cut, Hex("002b00020304")}, true, true, true},
      {"plain",
       {bytesOf("GET / HTTP/1.1\r\n\r\n"), bytesOf("HTTP/1.1 200 OK\r\n\r\n")},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    vision::Detector d;
    for (const auto& b : c.bufs) d.Feed(b);
    EXPECT_EQ(d.IsTLS(), c.tls) << c.name;
    EXPECT_EQ(d.IsTLS13(), c.tls13) << c.name;
    EXPECT_EQ(d.DirectAllowed(), c.direct) << c.name;
  }
  // Eight buffers of anything, then the verdict is no longer sought.
  vision::Detector d;
  // Each Feed costs one of the eight, whatever the buffer holds, so the budget is now at zero.
  for (int i = 0; i < 8; i++) d.Feed(bytesOf("x"));
  EXPECT_EQ(d.Budget(), 0);
  // The same kind of record was enough by itself in the "ServerHello alone" case; with the budget
  // spent it must change nothing.
  d.Feed(ServerHello(0x1301, true));
  EXPECT_FALSE(d.IsTLS());
}

TEST(VisionPadding, RangesCapAndSplits) {
  // The defaults apply: a = 900, b = 500, c = 900 and d = 256. The numbers expected below follow
  // from them.
  vision::Seed seed;
  // lo and hi stand in for the random source and return the lowest and the highest value of [0,
  // n), which turns each range into two exact results.
  auto lo = [](uint32_t) { return 0u; };
  auto hi = [](uint32_t n) { return n - 1; };
  // Long padding fills up to a total: 900 + 0 - 517 = 383 at the low end and 900 + 499 - 517 = 882
  // at the high end.
  EXPECT_EQ(vision::PaddingLength(517, true, seed, lo), 900u - 517);
  EXPECT_EQ(vision::PaddingLength(517, true, seed, hi), 1399u - 517);
  EXPECT_EQ(vision::PaddingLength(0, true, seed, hi), 1399u);
  // Content of 900 is not below a, so the short range applies although long padding was asked for:
  // at most 256 - 1 = 255.
  EXPECT_EQ(vision::PaddingLength(900, true, seed, hi), 255u);  // long only below 900
  EXPECT_EQ(vision::PaddingLength(10, false, seed, hi), 255u);
  // The draw would be 255, but a frame may hold 8192 bytes in total. 16 for the id, 5 for the
  // header and 8100 of content leave 71. PaddingLength is not told whether the frame carries the
  // id, so room for it is held back in either case.
  EXPECT_EQ(vision::PaddingLength(8100, false, seed, hi), 8192u - 21 - 8100);
  // Two whole records, of two bytes and one byte. The next line changes the type of the second to
  // 0x15, and the one after it announces three bytes where two follow; both must be refused.
  EXPECT_TRUE(vision::IsCompleteApplicationData(Hex("1703030002aaaa" "170303000100")));
  EXPECT_FALSE(vision::IsCompleteApplicationData(Hex("1703030002aaaa" "150303000100")));
  EXPECT_FALSE(vision::IsCompleteApplicationData(Hex("1703030003aaaa")));

  // Drawn from the cryptographic source: both ends of each range are
  // reached and the spread is flat.
  for (bool lng : {true, false}) {
    // With no content the padding is the drawn total itself, so the ends are 900 and 900 + 499, or
    // 0 and 255 for short padding.
    size_t lo_end = lng ? 900 : 0, hi_end = lng ? 1399 : 255;
    size_t mn = SIZE_MAX, mx = 0;
    std::vector<int> bins(5);
    constexpr int kDraws = 200000;
    for (int i = 0; i < kDraws; i++) {
      size_t p = vision::PaddingLength(0, lng, seed, vision::CryptoRand);
      mn = std::min(mn, p), mx = std::max(mx, p);
      // Maps the range onto five equal bins: 900 goes to bin 0 and 1399 to 499 * 5 / 500 = 4. The
      // width is hi_end - lo_end + 1; without the 1 the highest value would land in a sixth bin.
      bins[(p - lo_end) * 5 / (hi_end - lo_end + 1)]++;
    }
    // Each end value has a chance of 1 in 500 or 1 in 256 per draw, so 200000 draws practically
    // cannot miss it.
    EXPECT_EQ(mn, lo_end);
    EXPECT_EQ(mx, hi_end);
    // A bin should hold about 40000, give or take 4000. The 256 short values do not divide by
    // five, so bin 0 gets 52 of them and the others 51; that puts it near 40625, well inside the
    // margin.
    for (int b : bins) EXPECT_NEAR(b, kDraws / 5, kDraws / 50) << lng;
  }

  // 8192 is above kMaxContent, so one frame cannot take it. Bytes of 0x41 contain no record
  // header, which leaves the fixed cut at 4096.
  std::vector<uint8_t> big(8192, 0x41);
  auto parts = vision::SplitWrite(big);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 4096u);
  // An application-data header at 5000 now draws the cut there, so that the record starts in the
  // second part. The parts are views into big, which is why it is changed in place and must
  // outlive them.
  big[5000] = 0x17, big[5001] = 3, big[5002] = 3;
  parts = vision::SplitWrite(big);
  EXPECT_EQ(parts[0].size(), 5000u);
  // More than two full frames with no record header inside: the cutting has to repeat until each
  // piece fits, and the sizes must add up to the input.
  std::vector<uint8_t> huge(20000, 1);
  size_t total = 0;
  for (auto p : vision::SplitWrite(huge)) {
    EXPECT_LE(p.size(), vision::kMaxContent);
    total += p.size();
  }
  EXPECT_EQ(total, huge.size());
}

// ---- against the test server ----

struct Report {
  // The JSON object the test server prints for one connection, as parsed by VisionServer::Wait.
  json j;
  std::vector<std::string> Required() const { return j.value("required", std::vector<std::string>{}); }
  // Values are those of vision::Command: 1 for an end frame, 2 for a direct one. This is the
  // client's direction and DownTerminal the server's; the two end independently.
  int Terminal() const { return command("terminal"); }
  int DownTerminal() const { return command("down_terminal"); }

 private:
  // The command that ended a direction's padding; -1 when none did. A key
  // the report lacks fails the case: const operator[] would abort the run.
  int command(const char* key) const {
    auto it = j.find(key);
    if (it == j.end()) {
      ADD_FAILURE() << "the report has no \"" << key << "\": " << j.dump();
      // Distinct from the -1 of a direction that never ended its padding, so a missing key cannot
      // be mistaken for that.
      return -2;
    }
    return it->is_null() ? -1 : it->get<int>();
  }
};

// Runs the Python test server as a child process and reads what it saw of each connection from its
// output. A test starts it, points an engine at its port, closes the connection and then calls
// Wait.
class VisionServer {
 public:
  // The options in extra come after the script and the id. OverReality and DebianV2rayInFront call
  // this directly, without the certificate that VisionTest::StartServer adds.
  static base::Result<VisionServer> Start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(JUX_SOURCE_DIR) + "/lib/proxy/testdata/vision_server.py",
        "--uuid", kVisionUUID};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSIGN_OR_RETURN(Peer p, StartAnnouncing(argv));
    return VisionServer(std::move(p));
  }
  explicit VisionServer(Peer p) : peer(std::move(p)) {}
  // The report of the connection numbered n (from 0), once it ended.
  base::Result<Report> Wait(size_t n) {
    // A connection that is still open has no report yet, so a test has to close its side before it
    // waits; otherwise these 30 seconds run out.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      // Each round searches the whole output again from its start, so no position needs to be kept
      // between polls or between calls.
      std::string out = peer.process->Output();
      size_t at = 0;
      for (size_t i = 0;; i++) {
        at = out.find("report ", at);
        if (at == std::string::npos) break;
        size_t nl = out.find('\n', at);
        // A line without its newline is still being written. Parsing it would hand half a document
        // to the JSON parser, so the search stops and the next poll tries again.
        if (nl == std::string::npos) break;
        // "report " is seven characters long; what follows up to the newline is the JSON text.
        if (i == n) return Report{json::parse(out.substr(at + 7, nl - at - 7))};
        at = nl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::Fail(base::Errorf("no report {}: {}", n, peer.process->Output()));
  }
  Peer peer;
};

// One test CA issues both certificates: vision.test for the outer TLS to the proxy server and
// inner.test for the destinations behind it. The names keep the two layers apart, so an inner
// handshake that succeeds was made with the destination and not with the proxy.
class VisionTest : public ::testing::Test {
 protected:
  // The certificates and keys are also written to files, because the Python, OpenSSL and GnuTLS
  // servers take them as paths.
  void SetUp() override {
    auto ca = netio::nettest::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto kp = ca_->Issue({.hosts = {"vision.test"}});
    ASSERT_TRUE(kp);
    cert_ = dir_.Write("outer.pem", kp->cert_pem);
    key_ = dir_.Write("outer.key", kp->key_pem);
    auto inner = ca_->Issue({.hosts = {"inner.test"}});
    ASSERT_TRUE(inner);
    innerCert_ = dir_.Write("inner.pem", inner->cert_pem);
    innerKey_ = dir_.Write("inner.key", inner->key_pem);
  }

  base::Result<VisionServer> StartServer(std::vector<std::string> extra = {}) {
    // extra is a copy, so putting the certificate options in front leaves the caller's list alone.
    extra.insert(extra.begin(), {"--cert", cert_, "--key", key_});
    return VisionServer::Start(extra);
  }

  // The outbound trusts the fixture's root for vision.test. flow is a parameter for the sake of
  // UDPGoesAsXUDP, which also needs the variant that admits port 443.
  json Outbound(int port, const std::string& flow = "xtls-rprx-vision") {
    json o = testing::VlessOutbound(
        port, {{"network", "tcp"},
               {"security", "tls"},
               {"tlsSettings", testing::TrustingTLS(ca_->RootPEM(), "vision.test")}});
    o["settings"]["vnext"][0]["users"][0]["flow"] = flow;
    return o;
  }

  static std::unique_ptr<Instance> Engine(const json& out) {
    return testing::StartWithOutbound(out);
  }

  // An inner TLS client (OpenSSL) over a proxied stream.
  base::Result<netio::TLSConnPtr> InnerTLS(netio::ConnPtr c) {
    // Destinations are dialed by address, so the name in their certificate has to be given here.
    netio::TLSConfig t;
    t.server_name = "inner.test";
    t.roots = *netio::CertPool::FromPEM(ca_->RootPEM());
    t.handshake_timeout = std::chrono::seconds(20);
    return netio::TLSClient(base::Context(), std::move(c), t);
  }

  // Sends n random bytes while reading as many back; true when they match.
  static void EchoBothWays(netio::Conn& c, size_t n) {
    std::string blob(n, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(blob.data()), static_cast<int>(blob.size()));
    // Writing needs a thread of its own: the peer echoes while it receives, and if nobody read the
    // echo until the last byte was out, the buffers on the way could fill and block both ends.
    std::thread writer([&] {
      // substr shortens the last piece by itself: 1 MiB goes as ten pieces of 100000 and one of
      // 48576.
      for (size_t at = 0; at < blob.size(); at += 100000)
        ASSERT_TRUE(c.Write(std::string_view(blob).substr(at, 100000)));
    });
    std::string got(blob.size(), '\0');
    auto r = netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    // Joined before r is checked, because the assertion returns from the function and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    ASSERT_TRUE(r) << r.error().Message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both blobs, which can be 8 MiB
    // each.
    EXPECT_TRUE(got == blob);
  }

  TempDir dir_;
  std::unique_ptr<netio::nettest::TestCA> ca_;
  std::string cert_, key_, innerCert_, innerKey_;
};

// The VLESS request written out by hand: version, id, the flow addon,
// TCP to 127.0.0.1 at port.
std::string GoldenHeader(int port) {
  // After the version byte and the id, 0x12 = 18 is the length of the addon: 0a, then 0x10 = 16,
  // then the sixteen letters of the flow name. 01 is TCP, the port follows in four hex digits
  // (8080 gives 1f90), then 01 for IPv4 and 127.0.0.1.
  return fmt::format(
      "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d766973696f6e01{:04x}017f000001",
      port);
}

// Runs the same inner TLS 1.3 echo against several ways the server can shape its downlink. The
// echo shows the data is whole, and the report shows where each direction ended its padding.
TEST_F(VisionTest, InnerTLS13LeavesTheOuterTLSBothWays) {
  auto echo = StartAnnouncing({"/usr/bin/python3", TestData("tls_echo_server.py"), "--cert",
                               innerCert_, "--key", innerKey_});
  ASSERT_TRUE(echo) << echo.error().Message();
  struct Case {
    std::string down;
    size_t bytes;
  } cases[] = {{"xray", 8 << 20}, {"split", 256 << 10}, {"merge", 256 << 10},
               {"rawsame", 1 << 20}, {"plain", 256 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down);
    // Server and engine are new for each case, so the connection under test is report 0 each time.
    auto server = StartServer({"--down", c.down});
    ASSERT_TRUE(server) << server.error().Message();
    auto inst = Engine(Outbound(server->peer.port));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", echo->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(60));
    // The stream moves into the TLS client here, so the deadline had to be set on it beforehand.
    auto tls = InnerTLS(std::move(*conn));
    ASSERT_TRUE(tls) << tls.error().Message();
    EchoBothWays(**tls, c.bytes);
    (void)(*tls)->CloseWrite();
    (void)(*tls)->Close();
    auto rep = server->Wait(0);
    ASSERT_TRUE(rep) << rep.error().Message();
    EXPECT_EQ(rep->Required(), std::vector<std::string>{}) << rep->j.dump();
    EXPECT_EQ(rep->j["header"], GoldenHeader(echo->port));
    // Cut into records of a few bytes, the ServerHello is never seen whole:
    // the client's padding then ends by the budget, inside the outer TLS.
    EXPECT_EQ(rep->Terminal(), c.down == "split" ? 1 : 2) << rep->j.dump();
    // In the "plain" case the server ends with an end frame and stays in the outer TLS while the
    // client still goes direct. In "split" it is the other way round, so neither direction may
    // assume what the other did.
    EXPECT_EQ(rep->DownTerminal(), c.down == "plain" ? 1 : 2) << rep->j.dump();
    // The ClientHello's frame is long-padded, in one record with the header.
    auto first = rep->j["frames"][0];
    // An entry of "frames" holds the command, the content length, the padding length and the first
    // content bytes in hex. 160301 is the start of a TLS handshake record.
    EXPECT_EQ(first[3], "160301");
    int total = first[1].get<int>() + first[2].get<int>();
    // The long range from PaddingLength with the default seed: a hello of 517 bytes, say, gets 383
    // to 882 bytes of padding.
    EXPECT_TRUE(total >= 900 && total <= 1399) << total;
    EXPECT_EQ(rep->j["shape"], json::array()) << rep->j.dump();
    inst->Close();
  }
}

// Covers the two ways padding ends without direct copy: an inner handshake that settles on TLS
// 1.2, and traffic that is no TLS at all and uses up the detector's budget.
TEST_F(VisionTest, OtherInnerTrafficStaysInTheOuterTLS) {
  // TLS 1.2 inside: padding ends with an end frame, never a direct one.
  auto site = StartSServer(innerCert_, innerKey_, {"-tls1_2", "-www"});
  ASSERT_TRUE(site) << site.error().Message();
  auto server = StartServer();
  ASSERT_TRUE(server) << server.error().Message();
  auto inst = Engine(Outbound(server->peer.port));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", site->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto tls = InnerTLS(std::move(*conn));
  ASSERT_TRUE(tls) << tls.error().Message();
  // Makes sure the inner session is what the case is about; with TLS 1.3 the end frame expected
  // below would be wrong.
  EXPECT_EQ((*tls)->State().version, "TLSv1.2");
  ASSERT_TRUE((*tls)->Write("GET / HTTP/1.0\r\n\r\n"));
  std::string page = ReadAll(**tls);
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 100);
  (void)(*tls)->Close();
  auto rep = server->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(rep->Required(), std::vector<std::string>{}) << rep->j.dump();
  EXPECT_EQ(rep->Terminal(), 1) << rep->j.dump();

  // Not TLS at all: padded at first, then an end frame by the budget; the
  // data is intact throughout, in both server modes.
  testing::TcpEcho plain;
  for (std::string mode : {"strict", "lenient"}) {
    auto s = StartServer({"--mode", mode});
    ASSERT_TRUE(s);
    auto in = Engine(Outbound(s->peer.port));
    auto c = in->Dial(base::Context(), "tcp", plain.Address());
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
    // Twelve round trips are at least 24 buffers, counting both directions, against a budget of
    // eight. The later messages therefore cross after the padding has ended, and they grow by 300
    // bytes a round.
    for (int i = 0; i < 12; i++) {
      std::string msg = fmt::format("message {} ", i) + std::string(i * 300, 'x');
      ASSERT_EQ(testing::RoundTrip(**c, msg), msg) << i;
    }
    (void)(*c)->CloseWrite();
    uint8_t b;
    // Zero is a clean end of stream. A failed read becomes 9 and fails the check, so an error
    // cannot pass for an end.
    EXPECT_EQ((*c)->Read(std::span(&b, 1)).value_or(9), 0u);
    (void)(*c)->Close();
    auto r = s->Wait(0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Required(), std::vector<std::string>{}) << r->j.dump();
    EXPECT_EQ(r->Terminal(), 1) << r->j.dump();
    EXPECT_EQ(r->DownTerminal(), 1) << r->j.dump();
    // Without TLS inside, padding is drawn from the short range [0, 256), unlike the empty first
    // frame in ServerSpeaksFirst.
    for (const auto& f : r->j["frames"]) EXPECT_LE(f[2].get<int>(), 255) << r->j.dump();
    in->Close();
  }
}

TEST_F(VisionTest, ServerSpeaksFirst) {
  // A banner before any request: the client still names the destination,
  // with an empty long-padded frame, once it has waited for a payload.
  auto ls = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ls);
  // The destination talks first and then echoes a single message, so the test covers the downlink
  // before any write as well as ordinary traffic after it.
  std::thread banner([&] {
    auto c = (*ls)->Accept(base::Context());
    if (!c) return;
    (void)(*c)->Write("220 ready\r\n");
    uint8_t buf[64];
    auto n = (*c)->Read(buf);
    if (n && *n) (void)(*c)->Write(std::span<const uint8_t>(buf, *n));
    (void)(*c)->Close();
  });
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto inst = Engine(Outbound(server->peer.port));
  auto conn = inst->Dial(base::Context(), "tcp", (*ls)->Addr().address);
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  std::string got(11, '\0');
  // This read comes before any write. The destination is known to the server only from the
  // request, so the read has to get the request sent, or the banner would never come. The banner
  // is 11 bytes with its line end.
  ASSERT_TRUE(netio::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), 11)));
  EXPECT_EQ(got, "220 ready\r\n");
  EXPECT_EQ(testing::RoundTrip(**conn, "QUIT"), "QUIT");
  (void)(*conn)->Close();
  // The thread writes and closes on its own connection, so it is awaited before the report is
  // read.
  banner.join();
  auto rep = server->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  auto first = rep->j["frames"][0];
  // Command 0: an empty frame sent for want of a payload must not end the padding, because the
  // real first payload, here "QUIT", is still to come.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 0);
  EXPECT_TRUE(first[2] >= 900 && first[2] <= 1399) << first;
  inst->Close();
}

// A client that ends its sending before it writes anything still names its
// destination, before the outer TLS's end: the server speaks first and is
// heard. Before, the end went first and the request's write failed.
TEST_F(VisionTest, AnEndBeforeAnyWriteStillNamesTheDestination) {
  testing::Destination banner(testing::Destination::Mode::kBanner);
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto inst = Engine(Outbound(server->peer.port));
  auto conn = inst->Dial(base::Context(), "tcp", banner.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Neither a read nor a write has happened yet, so the request has not been sent; CloseWrite
  // itself must send it before it ends the outer TLS's sending side.
  ASSERT_TRUE((*conn)->CloseWrite());
  bool ended = false;
  // Only the sending side is closed: the banner must still arrive whole, followed by a clean end.
  EXPECT_EQ(testing::ReadToEnd(**conn, &ended), testing::kBanner);
  EXPECT_TRUE(ended);
  (void)(*conn)->Close();
  inst->Close();
}

TEST_F(VisionTest, CurlToOpenSSLAndGnuTLSServers) {
  // curl through the engine's SOCKS inbound, openssl s_server or
  // gnutls-serv behind the test server: the pairs of two real TLS stacks, a
  // HelloRetryRequest, a cipher that must keep the stream inside the outer
  // TLS, and a server whose encrypted flight lets the downlink leave the
  // outer TLS before the inner handshake is over.
  struct Case {
    const char* name;
    std::vector<std::string> server, curl;
    int terminal;
    const char* page;  // what the server's status page must say
    bool gnutls = false;
  } cases[] = {
      {"GnuTLS", {}, {}, 2, "<TD>TLS1.3</TD>", true},
      {"TLS 1.3", {"-www"}, {}, 2, "Cipher is TLS_AES_256_GCM_SHA384"},
      {"HelloRetryRequest", {"-www", "-groups", "P-384"}, {"--curves", "X25519:P-384"}, 2,
       "TLSv1.3"},
      {"CCM_8",
       {"-www", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
       {"--tls13-ciphers", "TLS_AES_128_CCM_8_SHA256"},
       1,
       "Cipher is TLS_AES_128_CCM_8_SHA256"},
  };
  // curl takes its trust root as a file; the same CA signed the destination's certificate.
  std::string ca = dir_.Write("ca.pem", ca_->RootPEM());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of starting the destination end in a Peer, so the code after the branch needs just
    // its port.
    std::optional<Peer> site;
    if (c.gnutls) {
      // The port is picked beforehand and passed to gnutls-serv, so the test must wait until
      // something listens there. StartSServer below returns a Peer that already has its port.
      int port = netio::nettest::FreePort();
      auto p = netio::nettest::Process::Start(
          {"gnutls-serv", "--http", "-p", std::to_string(port), "--x509certfile", innerCert_,
           "--x509keyfile", innerKey_});
      ASSERT_TRUE(p) << p.error().Message();
      site.emplace();
      site->process.emplace(std::move(*p));
      site->port = port;
      ASSERT_TRUE(netio::nettest::WaitForListener(site->Address()));
    } else {
      auto p = StartSServer(innerCert_, innerKey_, c.server);
      ASSERT_TRUE(p) << p.error().Message();
      site.emplace(std::move(*p));
    }
    auto server = StartServer();
    ASSERT_TRUE(server);
    // Port 0 lets the system choose the SOCKS port; InboundAddr gives the real address once the
    // instance has started.
    json doc = {{"log", {{"loglevel", "none"}}},
                {"inbounds",
                 {{{"tag", "socks"},
                   {"listen", "127.0.0.1"},
                   {"port", 0},
                   {"protocol", "socks"},
                   {"settings", {{"auth", "noauth"}}}}}},
                {"outbounds", {Outbound(server->peer.port)}}};
    auto cfg = LoadConfig(doc.dump());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto inst = Instance::New(*cfg);
    ASSERT_TRUE(inst && (*inst)->Start());
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "20", "--socks5", (*inst)->InboundAddr("socks")->address,
        "--cacert", ca, "--resolve", fmt::format("inner.test:{}:127.0.0.1", site->port)};
    argv.insert(argv.end(), c.curl.begin(), c.curl.end());
    argv.push_back(fmt::format("https://inner.test:{}/", site->port));
    auto r = netio::nettest::Run(argv);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, 0) << r->second;
    // The status page is written by the destination, so it confirms from the far end which version
    // or cipher the inner session really uses.
    EXPECT_NE(r->second.find(c.page), std::string::npos) << r->second.substr(0, 300);
    auto rep = server->Wait(0);
    ASSERT_TRUE(rep) << rep.error().Message();
    EXPECT_EQ(rep->Required(), std::vector<std::string>{}) << rep->j.dump();
    // Both directions are held to one expectation. CCM_8 is TLS 1.3 and still ends with 1, because
    // its cipher rules out direct copy.
    EXPECT_EQ(rep->Terminal(), c.terminal) << rep->j.dump();
    EXPECT_EQ(rep->DownTerminal(), c.terminal) << rep->j.dump();
    (*inst)->Close();
  }
}

// Greets every connection, then reads until the client closes.
class Greeter {
 public:
  Greeter() {
    ls_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    th_ = std::thread([this] {
      for (;;) {
        // Accept fails once the destructor has closed the listener, which is how the thread ends.
        auto c = ls_->Accept(base::Context());
        if (!c) return;
        (void)(*c)->Write("hello from the destination\r\n");
        // Keeping the connection stored holds it open after the greeting, so a client sees an open
        // stream and not an early end.
        conns_.push_back(std::move(*c));
      }
    });
  }
  // The order matters: the thread sits in Accept, and join would not return if the listener were
  // still open.
  ~Greeter() {
    (void)ls_->Close();
    th_.join();
  }
  std::string Address() const { return ls_->Addr().address; }

 private:
  std::unique_ptr<netio::Listener> ls_;
  std::thread th_;
  // Filled by the accept thread alone; it is destroyed after the destructor has joined that
  // thread, so no lock is needed.
  std::vector<netio::ConnPtr> conns_;
};

// Drives vision::Client directly, with a hand-written server on the other end, because the 500 ms
// wait has to run on a clock the test moves itself.
TEST_F(VisionTest, WaitsForAFirstPayloadOnTheEngineClock) {
  // Nothing to send when the first read comes: after 500 ms on the given
  // clock the request goes with an empty, long-padded frame.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  netio::TLSConfig scfg;
  scfg.certificate = *ca_->Issue({.hosts = {"vision.test"}});
  // Written by the server thread and read by the test only after that thread is joined.
  std::vector<uint8_t> seen;
  std::thread server([&] {
    auto raw = (*l)->Accept(base::Context());
    ASSERT_TRUE(raw);
    auto c = netio::TLSServer(base::Context(), std::move(*raw), scfg);
    ASSERT_TRUE(c) << c.error().Message();
    // Reads until at least n bytes have arrived since the start of the connection. A read may
    // bring more than asked for, so a later call can succeed without reading.
    auto need = [&](size_t n) {
      while (seen.size() < n) {
        uint8_t buf[4096];
        auto r = (*c)->Read(buf);
        if (!r || *r == 0) return false;
        seen.insert(seen.end(), buf, buf + *r);
      }
      return true;
    };
    // Two header bytes, the id, a frame header, then its padding.
    ASSERT_TRUE(need(2 + 16 + 5));
    // With 2 bytes of request and 16 of id, the frame header starts at 18: the command, the
    // content length at 19 and 20, the padding length at 21 and 22. Waiting for the padding as
    // well means the whole frame is in before the answer goes.
    ASSERT_TRUE(need(2 + 16 + 5 + (size_t{seen[21]} << 8 | seen[22])));
    // The VLESS response header, version 0 and no addons, which comes before the first padding
    // frame.
    std::vector<uint8_t> answer = {0, 0};
    answer.insert(answer.end(), kID.begin(), kID.end());
    // An end frame with two bytes of content and no padding, so the reader should get exactly
    // "hi".
    answer.insert(answer.end(), {1, 0, 2, 0, 0, 'h', 'i'});
    ASSERT_TRUE((*c)->Write(answer));
    uint8_t b;
    (void)(*c)->Read(std::span(&b, 1));  // until the client goes
  });
  base::ManualClock clock;
  auto raw = netio::Dial(base::Context(), "tcp", (*l)->Addr().address);
  ASSERT_TRUE(raw);
  netio::TLSConfig cfg;
  cfg.server_name = "vision.test";
  cfg.roots = *netio::CertPool::FromPEM(ca_->RootPEM());
  auto tls = netio::TLSClient(base::Context(), std::move(*raw), cfg);
  ASSERT_TRUE(tls) << tls.error().Message();
  vision::Options o;
  // Seed and rand keep their defaults, and the range checked at the end depends on that.
  o.uuid = kID;
  o.clock = &clock;
  // The request is sent as it is given, so two arbitrary bytes will do and are easy to recognise
  // at the start of seen.
  auto conn = vision::Client(std::move(*tls), {0xaa, 0xbb}, o);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string got;
  // The first Read blocks through the wait for a payload, so it needs a thread while the test
  // moves the clock.
  std::thread reader([&] {
    uint8_t buf[16];
    auto n = (*conn)->Read(buf);
    if (n) got.assign(reinterpret_cast<char*>(buf), *n);
  });
  // Real time passes here, up to about ten seconds, until the reader has set its timer. Advancing
  // earlier would not count towards a timer that starts later.
  for (int i = 0; i < 10000 && clock.Pending() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock.Pending(), 1u);
  // One millisecond short of the limit the timer must still be pending; the next step fires it.
  // Together they pin the wait at exactly 500 ms.
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  reader.join();
  EXPECT_EQ(got, "hi");
  (void)(*conn)->Close();
  // The server thread waits in its last read until the client closes, so the Close has to come
  // before this join.
  server.join();
  // 2 + 16 + 5 = 23 bytes have to be there before the fixed offsets below may be read.
  ASSERT_GE(seen.size(), 23u);
  EXPECT_EQ(seen[0], 0xaa);
  EXPECT_TRUE(std::equal(kID.begin(), kID.end(), seen.begin() + 2));
  EXPECT_EQ(seen[18], 0);                 // continue
  EXPECT_EQ(seen[19] << 8 | seen[20], 0);  // no content
  size_t pad = size_t{seen[21]} << 8 | seen[22];
  EXPECT_TRUE(pad >= 900 && pad <= 1399) << pad;
  (*l)->Close();
}

// The server breaks off or answers wrongly in different ways, and each must reach the caller as an
// error of its own text. Dial succeeds in these cases, since the answer is first looked at when
// the caller reads.
TEST_F(VisionTest, RefusalsAndBrokenServersFailClearly) {
  Greeter echo;
  struct Case {
    std::string down;
    std::string error;
  } cases[] = {
      {"close", "the server closed the connection before answering"},
      {"http400", "did not answer as VLESS (an unexpected response version; its answer starts "
                  "\"HTTP/1.1 400\")"},
      {"unpadded", "does not speak the xtls-rprx-vision flow"},
      {"badcmd", "unknown command 3"},
      {"truncated", "the server's stream ended inside a padding frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down);
    auto server = StartServer({"--down", c.down});
    ASSERT_TRUE(server);
    auto inst = Engine(Outbound(server->peer.port));
    auto conn = inst->Dial(base::Context(), "tcp", echo.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
    // A payload at hand lets the request go at once, without the wait for a first one.
    ASSERT_TRUE((*conn)->Write("ping"));
    std::string got;
    uint8_t buf[256];
    base::Error err;
    // Some cases may deliver data before they fail, so reading goes on until an error or an end.
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      // A clean end leaves err empty and so fails the assertion below. For "truncated" that is the
      // point: an end inside a frame has lost data and may not look like an ordinary one.
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    ASSERT_TRUE(err) << "read " << base::Quote(got);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    inst->Close();
  }

  // An outer TLS below 1.3: nothing goes out.
  auto old = StartServer({"--tls12"});
  ASSERT_TRUE(old);
  auto inst = Engine(Outbound(old->peer.port));
  auto conn = inst->Dial(base::Context(), "tcp", echo.Address());
  // The version check belongs to the setup of the connection, so here Dial itself fails and there
  // is no stream to read from.
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("needs TLS 1.3 to the server, which chose TLSv1.2"),
            std::string::npos)
      << conn.error().Message();
  auto rep = old->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  // The server notes a command when it has read a request; its absence shows that the VLESS header
  // was not sent either.
  EXPECT_FALSE(rep->j.contains("command")) << rep->j.dump();
  inst->Close();
}

TEST_F(VisionTest, DebianV2rayInFront) {
  // v2ray 4.34 knows no Vision: it takes our header (the flow addon
  // included) over Go's TLS 1.3 and passes the frames on verbatim. With
  // the test server behind it, traffic that never leaves the outer TLS is
  // judged by a TLS server and a VLESS parser that are not ours.
  testing::Servers v2ray;
  // The helper is used as a plain object here, so its SetUp and TearDown are called by hand.
  v2ray.SetUp();
  json out = testing::VlessOutbound(
      v2ray.vlessTls, {{"network", "tcp"},
                       {"security", "tls"},
                       {"tlsSettings", testing::TrustingTLS(v2ray.rootPEM, "test.local")}});
  out["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
  auto inst = Engine(out);
  ASSERT_TRUE(inst);

  // The test server becomes the destination behind v2ray: it reads the frames v2ray passed on,
  // forwards the payload to the echo server and pads the answers.
  auto relay = VisionServer::Start({"--front", "--target", v2ray.tcpEcho->Address()});
  ASSERT_TRUE(relay) << relay.error().Message();
  auto c = inst->Dial(base::Context(), "tcp", relay->peer.Address());
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  // Again more buffers than the detector's budget of eight, so that both directions get as far as
  // their end frames.
  for (int i = 0; i < 12; i++) {
    std::string msg = fmt::format("through v2ray {} ", i) + std::string(i * 500, 'v');
    ASSERT_EQ(testing::RoundTrip(**c, msg), msg) << i;
  }
  (void)(*c)->Close();
  auto rep = relay->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(rep->Required(), std::vector<std::string>{}) << rep->j.dump();
  EXPECT_EQ(rep->Terminal(), 1) << rep->j.dump();
  EXPECT_EQ(rep->DownTerminal(), 1) << rep->j.dump();

  // Straight to a destination, v2ray answers without padding: the client
  // says so rather than pass the stream on.
  Greeter greeter;
  auto g = inst->Dial(base::Context(), "tcp", greeter.Address());
  ASSERT_TRUE(g) << g.error().Message();
  (void)(*g)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  ASSERT_TRUE((*g)->Write("hi"));
  uint8_t buf[64];
  auto n = (*g)->Read(buf);
  ASSERT_FALSE(n);
  // Compared by identity and not by text, as callers would do to tell this failure from others.
  EXPECT_TRUE(base::Is(n.error(), vision::ErrNotVision)) << n.error().Message();
  inst->Close();
  v2ray.TearDown();
}

TEST_F(VisionTest, UDPGoesAsXUDP) {
  testing::UdpEcho udp;
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto inst = Engine(Outbound(server->peer.port));
  auto conn = inst->Dial(base::Context(), "udp", udp.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  // One Read per Write, each compared as a whole: datagrams must keep their boundaries and may not
  // run together as stream data would.
  for (int i = 0; i < 10; i++) {
    std::string d = fmt::format("datagram {}", i);
    ASSERT_TRUE((*conn)->Write(d));
    uint8_t buf[128];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "echo:" + d);
  }
  (void)(*conn)->Close();
  auto rep = server->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  // Command 3 opens a mux connection, so the header ends right after it, with no port or address;
  // the destination travels in the mux frames instead.
  EXPECT_EQ(rep->j["command"], 3);
  EXPECT_EQ(rep->j["header"], "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d76"
                              "6973696f6e03");
  EXPECT_EQ(rep->j["mux"][0], json({0, 1, 2}));  // session 0 opened for UDP
  // No exact value is expected: the connection may close while padding is still going on (-1) or
  // after an end frame (1). What must not happen is direct copy.
  EXPECT_NE(rep->Terminal(), 2);

  // UDP to port 443 only with the flow that allows it.
  auto refused = inst->Dial(base::Context(), "udp", "127.0.0.1:443");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("UDP to port 443 is refused"), std::string::npos);
  inst->Close();
  auto allowing = Engine(Outbound(server->peer.port, "xtls-rprx-vision-udp443"));
  // Just the dial is checked, so nothing needs to listen on that port.
  EXPECT_TRUE(allowing->Dial(base::Context(), "udp", "127.0.0.1:443"));
  allowing->Close();

  // With mux: UDP in Mux.Cool sessions, TCP beside it on its own connection.
  json out = Outbound(server->peer.port);
  out["mux"] = {{"enabled", true}, {"concurrency", -1}, {"xudpConcurrency", 16}};
  auto muxed = Engine(out);
  auto u = muxed->Dial(base::Context(), "udp", udp.Address());
  ASSERT_TRUE(u) << u.error().Message();
  (void)(*u)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  ASSERT_TRUE((*u)->Write("over mux"));
  uint8_t buf[64];
  auto n = (*u)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "echo:over mux");
  testing::TcpEcho tcp;
  // The UDP session stays open meanwhile, so the two are in use side by side.
  auto t = muxed->Dial(base::Context(), "tcp", tcp.Address());
  ASSERT_TRUE(t) << t.error().Message();
  (void)(*t)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  EXPECT_EQ(testing::RoundTrip(**t, "beside"), "beside");
  (void)(*t)->Close();
  (void)(*u)->Close();
  muxed->Close();
}

// An empty datagram from the destination comes as an empty XUDP frame: it
// is one datagram, not the end of the session.
TEST_F(VisionTest, AnEmptyXUDPDatagramDoesNotEndTheSession) {
  auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  // Waits for the query to learn where to answer, then sends two datagrams back to that address,
  // the empty one first.
  std::thread answers([&] {
    std::vector<uint8_t> buf(2048);
    auto r = (*pc)->ReadFrom(buf);
    if (!r) return;
    (void)(*pc)->WriteTo(std::span<const uint8_t>(), r->second);
    (void)(*pc)->WriteTo(bytesOf("after the empty one"), r->second);
  });
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto inst = Engine(Outbound(server->peer.port));
  auto conn = inst->Dial(base::Context(), "udp", (*pc)->LocalAddr().address);
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  ASSERT_TRUE((*conn)->Write("query"));
  uint8_t buf[128];
  // A read of zero bytes would mean the end of the stream, so the empty datagram cannot be handed
  // on as one. This single Read has to pass over it and return the next.
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "after the empty one");
  (void)(*conn)->Close();
  inst->Close();
  (void)(*pc)->Close();
  answers.join();
}

TEST_F(VisionTest, OverReality) {
  // This certificate belongs to the real site the REALITY server points to, not to the proxy
  // server; inner.test remains the name of the destination inside.
  auto kp = ca_->Issue({.hosts = {"real.test"}});
  ASSERT_TRUE(kp);
  auto site = StartSServer(dir_.Write("site.pem", kp->cert_pem),
                           dir_.Write("site.key", kp->key_pem), {"-www"});
  ASSERT_TRUE(site) << site.error().Message();
  // The private half goes to the server and the public half into the client's settings; the short
  // id and server name must match on both sides too.
  RealityKey key = NewRealityKey();
  auto server = VisionServer::Start({"--reality", "--private-key=" + key.privateKey,
                                     "--short-ids", "0123abcd", "--server-names", "real.test",
                                     "--target", site->Address()});
  ASSERT_TRUE(server) << server.error().Message();
  json out = Outbound(server->peer.port);
  // Replaces the TLS stream settings as a whole. The flow that Outbound wrote sits under
  // "settings" and stays in place.
  out["streamSettings"] = {
      {"network", "tcp"},
      {"security", "reality"},
      {"realitySettings",
       {{"serverName", "real.test"},
        {"publicKey", key.publicKey},
        {"shortId", "0123abcd"}}}};
  auto inst = Engine(out);
  ASSERT_TRUE(inst);

  auto echo = StartAnnouncing({"/usr/bin/python3", TestData("tls_echo_server.py"), "--cert",
                               innerCert_, "--key", innerKey_});
  ASSERT_TRUE(echo);
  auto conn = inst->Dial(base::Context(), "tcp", echo->Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(60));
  auto tls = InnerTLS(std::move(*conn));
  ASSERT_TRUE(tls) << tls.error().Message();
  EchoBothWays(**tls, 1 << 20);
  (void)(*tls)->Close();
  auto rep = server->Wait(0);
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(rep->Required(), std::vector<std::string>{}) << rep->j.dump();
  // Both directions left the outer layer by a direct frame, just as they do over plain TLS.
  EXPECT_EQ(rep->Terminal(), 2);
  EXPECT_EQ(rep->DownTerminal(), 2);

  // TLS 1.2 inside stays within REALITY.
  auto old = StartSServer(innerCert_, innerKey_, {"-tls1_2", "-www"});
  ASSERT_TRUE(old);
  // A second connection through the same engine and server, hence report 1 below.
  auto c2 = inst->Dial(base::Context(), "tcp", old->Address());
  ASSERT_TRUE(c2) << c2.error().Message();
  (void)(*c2)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto t2 = InnerTLS(std::move(*c2));
  ASSERT_TRUE(t2) << t2.error().Message();
  ASSERT_TRUE((*t2)->Write("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(ReadAll(**t2).starts_with("HTTP/1.0 200 ok"));
  (void)(*t2)->Close();
  auto rep2 = server->Wait(1);
  ASSERT_TRUE(rep2) << rep2.error().Message();
  // The rule for TLS 1.2 does not depend on the outer layer: the client ends with an end frame and
  // the stream stays inside.
  EXPECT_EQ(rep2->Terminal(), 1);
  inst->Close();
}

}  // namespace
}  // namespace proxy
