// Traffic masks: what reaches the wire (write boundaries and record layout
// seen by a capturing TCP peer; junk datagrams seen by a UDP peer), real TLS
// through the fragmenting path to Debian's v2ray, and the checks at load. The
// TLS inbound also serves the certificate-name checks of verifyPeerCertByName.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/finalmask.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/stream.h"
#include "lib/proxy/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using netio::nettest::Process;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs one outbound through the real LoadConfig, so errors carry the full key path beginning
// outbounds[0]. The inner braces around outbound make a list of one.
base::Result<Config> loadOutbound(const json& outbound) {
  json doc = {{"log", {{"loglevel", "none"}}}, {"outbounds", {outbound}}};
  return LoadConfig(doc.dump());
}

// Gives a finalmask object whose "tcp" list holds one fragment mask. The settings go in unchecked,
// so the load tests can pass broken ones through it.
json fragment(json settings) { return {{"tcp", {{{"type", "fragment"}, {"settings", settings}}}}}; }

TEST(Int32RangeTest, ParsesAndDraws) {
  struct Case {
    json in;
    Int32Range want;
  };
  // Text and plain JSON numbers are both accepted, and a single value fills both bounds: "15"
  // becomes 15 to 15 and 7 becomes 7 to 7. Zero parses here; it is the fragment length that
  // refuses it later.
  const Case cases[] = {
      {"10-20", {10, 20}}, {"15", {15, 15}}, {7, {7, 7}}, {"0-0", {0, 0}}, {"0", {0, 0}},
  };
  for (const auto& c : cases) {
    auto r = Int32Range::Parse(c.in, "k");
    ASSERT_TRUE(r) << c.in.dump();
    EXPECT_EQ(*r, c.want) << c.in.dump();
  }
  // From inclusive to exclusive: 10..19, never 20; equal bounds give that.
  Int32Range r{10, 20};
  // The set is ordered, so its first and last elements are the least and greatest draws. With ten
  // possible values, the chance that 2000 uniform draws miss a given one is 0.9 to the power 2000,
  // so both ends can be required.
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; i++) seen.insert(r.Draw());
  EXPECT_EQ(*seen.begin(), 10);
  EXPECT_EQ(*seen.rbegin(), 19);
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ((Int32Range{5, 5}.Draw()), 5);
}

// Each case is one bad document; the error names the key.
TEST(FinalMaskLoad, BadInputNamesTheKey) {
  // The prefix holds the list index as well as the key names, so a case also fails if an error
  // points at the wrong element or loses its path.
  const std::string fm = "outbounds[0].streamSettings.finalmask";
  struct Case {
    json finalmask;
    // Matched as a part of the message. Where the wording matters it is spelled out; elsewhere the
    // key alone is enough.
    std::string want;
  };
  // The text "-5-10" fails as not a range while the number -5 fails as out of range, so the two
  // forms take different checks. A missing length gives the same error as "0-10": a piece must
  // have a lower bound above zero, or a write could be cut without advancing.
  const Case cases[] = {
      {fragment({{"length", ""}}), fm + ".tcp[0].settings.length: \"\" is not a range"},
      {fragment({{"length", "x"}}), fm + ".tcp[0].settings.length: \"x\" is not a range"},
      {fragment({{"length", "20-10"}}), fm + ".tcp[0].settings.length: \"20-10\" is not a range"},
      {fragment({{"length", "-5-10"}}), fm + ".tcp[0].settings.length: \"-5-10\" is not a range"},
      {fragment({{"length", -5}}), fm + ".tcp[0].settings.length: -5 is out of range"},
      {fragment({{"length", "10"}, {"delay", "a-b"}}), fm + ".tcp[0].settings.delay"},
      {fragment({{"length", "0-10"}}), fm + ".tcp[0].settings.length: the piece length"},
      {fragment(json::object()), fm + ".tcp[0].settings.length: the piece length"},
      {fragment({{"packets", "0-3"}, {"length", 5}}), fm + ".tcp[0].settings.packets"},
      {fragment({{"packets", true}, {"length", 5}}), fm + ".tcp[0].settings.packets"},
      {fragment({{"length", 5}, {"maxSplit", "3-1"}}), fm + ".tcp[0].settings.maxSplit"},
      {{{"tcp", {"fragment"}}}, fm + ".tcp[0]: must be an object"},
      {{{"tcp", {{{"type", "fragment"}, {"settings", "fast"}}}}},
       fm + ".tcp[0].settings: must be an object"},
      {{{"tcp", {{{"settings", json::object()}}}}}, fm + ".tcp[0].type: is missing"},
      {{{"tcp", {{"type", "fragment"}}}}, fm + ".tcp: must be a list"},
      {"fragment", fm + ": must be an object"},
      {{{"udp", {{{"type", "noise"}, {"settings", {{"noise", json::array()}}}}}}},
       fm + ".udp[0].settings.noise: must be a non-empty list"},
      {{{"udp", {{{"type", "noise"}, {"settings", {{"noise", {{{"rand", "5"}, {"packet", {1}}}}}}}}}}},
       fm + ".udp[0].settings.noise[0]: give exactly one"},
      {{{"udp",
         {{{"type", "noise"}, {"settings", {{"noise", {{{"type", "hex"}, {"packet", "zz"}}}}}}}}}},
       fm + ".udp[0].settings.noise[0].packet: \"zz\" is not hex"},
      {{{"udp",
         {{{"type", "noise"}, {"settings", {{"noise", {{{"type", "morse"}, {"packet", "."}}}}}}}}}},
       fm + ".udp[0].settings.noise[0].type: unknown packet type"},
      {{{"udp", {{{"type", "noise"}, {"settings", {{"noise", {{{"packet", {1, 300}}}}}}}}}}},
       fm + ".udp[0].settings.noise[0].packet[1]: must be a byte value"},
      {{{"udp", {{{"type", "noise"}, {"settings", {{"noise", {{{"rand", "10"}, {"delay", "x"}}}}}}}}}},
       fm + ".udp[0].settings.noise[0].delay"},
      {{{"udp", {{{"type", "noise"}, {"settings", {{"noise", {"junk"}}}}}}}},
       fm + ".udp[0].settings.noise[0]: must be an object"},
      {{{"header-custom", json::array()}}, fm + ".header-custom: is not supported"},
  };
  // The stream is plain tcp, yet the bad udp masks must be refused too: both lists are checked at
  // load whatever the network is. Port 1 is just a filler, as the test stops at loading and dials
  // nothing.
  for (const auto& c : cases) {
    auto cfg =
        loadOutbound(testing::VlessOutbound(1, {{"network", "tcp"}, {"finalmask", c.finalmask}}));
    ASSERT_FALSE(cfg) << c.finalmask.dump();
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
  }
  // What the service writes loads, and QUIC tuning is kept as written.
  auto ok = loadOutbound(testing::VlessOutbound(
      1,
      {{"network", "tcp"},
       {"finalmask",
        {{"tcp",
          {{{"type", "fragment"},
            {"settings", {{"packets", "tlshello"}, {"length", "100-200"}, {"delay", "10-20"}}}}}},
         {"udp",
          {{{"type", "noise"},
            {"settings", {{"noise", {{{"rand", "10-20"}, {"delay", "10-16"}}}}}}}}},
         {"quicParams", {{"keepAlivePeriod", 10}}}}}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->outbounds[0].stream.finalmask.tcp.size(), 1u);
  EXPECT_EQ(ok->outbounds[0].stream.finalmask.quicParams["keepAlivePeriod"], 10);
}

// A TCP peer that records every read with its arrival time.
class CapturePeer {
 public:
  // What one successful Read returned. TCP keeps no write boundaries, so a chunk may join several
  // writes or hold part of one; tests that need the boundaries use WireTap.
  struct Chunk {
    Steady::time_point at;
    std::string bytes;
  };
  // done: whether what arrived so far is all the test needs.
  explicit CapturePeer(std::function<bool(const std::string&)> done) : done_(std::move(done)) {
    // Port 0 lets the kernel choose a free port. Listening starts before the worker does, so
    // Port() is valid and a client may connect as soon as the constructor returns.
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    // The worker takes one connection and then ends; a second dial would find nobody accepting.
    worker_ = std::thread([this] {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      (void)(*c)->SetReadDeadline(base::RealClock().Now() + base::seconds(10));
      std::string all;
      std::vector<uint8_t> buf(65536);
      // done_ is asked before the first read, with empty text, so it must return false for that or
      // nothing is captured. An error, end of stream or the 10 s deadline also ends the loop,
      // leaving a short capture for the test's checks to catch.
      while (!done_(all)) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        chunks.push_back({Steady::now(), std::string(reinterpret_cast<char*>(buf.data()), *n)});
        all += chunks.back().bytes;
      }
      (void)(*c)->Close();
    });
  }
  // The listener is closed before the join because the worker may still be waiting in Accept if
  // the test ended before dialling; joining first would then wait for a client that does not come.
  ~CapturePeer() {
    (void)listener_->Close();
    // After Wait the thread is no longer joinable, and joining it again would throw.
    if (worker_.joinable()) worker_.join();
  }
  // Call at most once, and before reading chunks: the join is what makes the worker's writes
  // visible to the test's thread.
  void Wait() { worker_.join(); }
  int Port() const { return SplitHostPort(listener_->Addr().address)->second; }
  // Filled by the worker without a lock, so it may be read only once Wait has returned.
  std::vector<Chunk> chunks;

 private:
  std::function<bool(const std::string&)> done_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread worker_;
};

// Whether s holds a whole ClientHello spread over handshake records.
bool wholeHello(const std::string& s) {
  std::string body;
  for (size_t at = 0; at + 5 <= s.size();) {
    // The record length is big-endian in header bytes 3 and 4: 00 96 is 150. The casts matter
    // because char may be signed, and 0x96 would otherwise widen to a negative number.
    size_t len = static_cast<uint8_t>(s[at + 3]) << 8 | static_cast<uint8_t>(s[at + 4]);
    if (at + 5 + len > s.size()) return false;
    body += s.substr(at + 5, len);
    at += 5 + len;
  }
  // Empty input and a tiny first fragment stop here; the next line reads body[1] to body[3].
  if (body.size() < 4) return false;
  size_t msg = static_cast<uint8_t>(body[1]) << 16 | static_cast<uint8_t>(body[2]) << 8 |
               static_cast<uint8_t>(body[3]);
  return body.size() >= 4 + msg;
}

// Every write that reaches the socket, seen at the sender: a busy reader may
// find two writes waiting together and read them as one.
struct WireTap {
  struct Write {
    Steady::time_point at;
    std::string bytes;
  };
  // Returns a copy made under the lock, so a test can walk it while a connection may still be
  // adding writes.
  std::vector<Write> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<Write> writes;
};

// Sits directly over the dialled socket, so one Write here is one write as the masks above issued
// it. Reads and the rest pass through ForwardingConn unchanged.
class TapConn : public ForwardingConn {
 public:
  TapConn(netio::ConnPtr inner, std::shared_ptr<WireTap> tap)
      : ForwardingConn(std::move(inner)), tap_(std::move(tap)) {}
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      // The bytes are noted before they are sent, so a write that then fails is still listed. The
      // lock ends with this block, so a slow socket does not hold up Writes().
      std::lock_guard lk(tap_->mu);
      tap_->writes.push_back(
          {Steady::now(), std::string(reinterpret_cast<const char*>(buf.data()), buf.size())});
    }
    return inner_->Write(buf);
  }
  using ForwardingConn::Write;

 private:
  // Shared with the test, which reads the record after the connection may already be gone.
  std::shared_ptr<WireTap> tap_;
};

// StartWithOutbound with tap over the sockets the outbound dials, beneath
// its masks.
std::unique_ptr<Instance> StartTapped(const json& outbound, std::shared_ptr<WireTap> tap) {
  auto cfg = loadOutbound(outbound);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // the failed result must be left here before it is dereferenced.
  if (!cfg) return nullptr;
  auto& oc = cfg->outbounds[0];
  // The capture copies the old build before the assignment replaces it; calling oc.build from
  // inside would recurse without end. This must happen before Instance::New takes the config.
  oc.build = [build = oc.build, tap](const OutboundEnv& env) {
    // env.dial is copied because env is only a reference for the length of the build call, while
    // the dialer is used later, when a connection is made.
    netio::Dialer dial = [dial = env.dial, tap](
                             const base::Context& ctx, std::string_view network,
                             std::string_view address) -> base::Result<netio::ConnPtr> {
      ASSIGN_OR_RETURN(netio::ConnPtr c, dial(ctx, network, address));
      return std::make_unique<TapConn>(std::move(c), tap);
    };
    // The other members are passed on as they came, so the outbound differs from a normal one in
    // its dialer alone.
    return build(OutboundEnv{env.config, dial, env.resolver, env.clock, env.log});
  };
  auto inst = Instance::New(*cfg);
  EXPECT_TRUE(inst) << inst.error().Message();
  if (!inst || !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

TEST(FragmentMask, TlsHelloLeavesAsSeveralRecordsWithPauses) {
  // The peer hangs up once the whole ClientHello is in. It sends no ServerHello, so the Dial below
  // has to fail, and that failure is expected.
  CapturePeer peer(wholeHello);
  auto tap = std::make_shared<WireTap>();
  auto inst = StartTapped(
      testing::VlessOutbound(
          peer.Port(),
          {{"network", "tcp"},
           {"security", "tls"},
           {"tlsSettings", {{"serverName", "capture.test"}}},
           {"finalmask",
            fragment({{"packets", "tlshello"}, {"length", "100-200"}, {"delay", "10-20"}})}}),
      tap);
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", "127.0.0.1:9");
  EXPECT_FALSE(conn);  // the peer only listens
  peer.Wait();
  std::string all;
  for (const auto& c : peer.chunks) all += c.bytes;
  // Each record is a write of its own.
  auto writes = tap->Writes();
  std::string wire;
  for (const auto& w : writes) wire += w.bytes;
  // Ties the two views together: what the tap saw leaving is byte for byte what the peer received.
  EXPECT_EQ(wire, all);
  std::vector<size_t> lens;
  std::string body;
  for (const auto& w : writes) {
    const std::string& rec = w.bytes;
    // A 5-byte record header and at least one byte of body.
    ASSERT_GE(rec.size(), 6u);
    EXPECT_EQ(rec.substr(0, 3), std::string("\x16\x03\x01", 3));
    size_t len = static_cast<uint8_t>(rec[3]) << 8 | static_cast<uint8_t>(rec[4]);
    // The write ends exactly where its record ends, so no record is split over writes and no two
    // share one.
    ASSERT_EQ(rec.size(), 5 + len);
    body += rec.substr(5);
    lens.push_back(len);
  }
  ASSERT_GE(lens.size(), 2u);
  // The last record is left out because it carries what remains of the hello and may be shorter
  // than 100 bytes.
  for (size_t i = 0; i + 1 < lens.size(); i++) {
    EXPECT_GE(lens[i], 100u) << i;
    EXPECT_LT(lens[i], 200u) << i;
  }
  EXPECT_LE(lens.back(), 200u);
  EXPECT_EQ(body[0], 0x01);  // a ClientHello, whole once joined
  // Sent apart: 10-19 ms after each record. Half their least sum, as the
  // clock's reading may round.
  auto spread = writes.back().at - writes.front().at;
  // n records have n - 1 pauses between them. With 4 records the pauses add up to at least 30 ms,
  // and 15 ms is asked for.
  EXPECT_GE(spread, std::chrono::milliseconds(5 * (lens.size() - 1)));
  EXPECT_LT(spread, std::chrono::seconds(5));
}

TEST(FragmentMask, WriteRangeSplitsOnlyThoseWritesAndKeepsTheBytes) {
  // Raw VLESS: the first write is the request header with the first payload.
  std::string payload = "first payload, split into small pieces";
  std::string second = "the second write, left whole";
  // Version, 16-byte id, addons length, command, 2-byte port, address type and 4-byte IPv4 address
  // make 26 bytes; with the 38-byte payload, want is 64.
  size_t want = 1 + 16 + 1 + 1 + 2 + 1 + 4 + payload.size();  // header to 127.0.0.9:9
  // The lambda refers to want and second from the worker's thread. Both are declared before peer,
  // so they outlive it and its join.
  CapturePeer peer([&](const std::string& s) { return s.size() >= want + second.size(); });
  auto tap = std::make_shared<WireTap>();
  auto inst = StartTapped(
      testing::VlessOutbound(
          peer.Port(),
          {{"network", "tcp"},
           {"finalmask", fragment({{"packets", "1"}, {"length", "3-5"}, {"delay", "10-11"}})}}),
      tap);
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", "127.0.0.9:9");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(payload));
  ASSERT_TRUE((*conn)->Write(second));
  peer.Wait();
  std::string all;
  for (const auto& c : peer.chunks) all += c.bytes;
  ASSERT_EQ(all.size(), want + second.size());
  EXPECT_TRUE(all.ends_with(payload + second));
  // The first write left as pieces of 3 or 4 bytes (the last may be less),
  // each followed by 10 ms; the second as it was.
  auto writes = tap->Writes();
  ASSERT_GE(writes.size(), 2u + want / 4);
  std::string wire;
  for (const auto& w : writes) wire += w.bytes;
  EXPECT_EQ(wire, all);
  std::string first;
  // The final write is the untouched second one, so it is left out here. The piece before it is
  // the remainder of the first write and may be under 3 bytes, hence the i + 2 test: of 19 writes,
  // 0 to 16 must have 3 or 4 bytes and 17 may have fewer.
  for (size_t i = 0; i + 1 < writes.size(); i++) {
    EXPECT_LE(writes[i].bytes.size(), 4u) << i;
    if (i + 2 < writes.size()) {
      EXPECT_GE(writes[i].bytes.size(), 3u) << i;
    }
    first += writes[i].bytes;
  }
  // The pieces add up to the header and payload exactly, so "packets": "1" counted the first write
  // and stopped there.
  EXPECT_EQ(first.size(), want);
  EXPECT_EQ(writes.back().bytes, second);
  // Half the least sum of the pauses: a timer never fires early, but the
  // clock's reading may round.
  EXPECT_GE(writes[writes.size() - 2].at - writes.front().at,
            std::chrono::milliseconds(5 * (writes.size() - 2)));
}

// --- against a real TLS server -----------------------------------------------

class TlsServer : public ::testing::Test {
 protected:
  // Runs once for the suite, and the tests share the server and echo peer. The order matters: the
  // certificate and config must be on disk before v2ray starts, and the port must answer before a
  // test dials.
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / fmt::format("proxy-masks-{}", ::getpid());
    fs::create_directories(dir_);
    rootPEM_ = testing::WriteServerCertificate(dir_, {"test.local", "127.0.0.1"});
    ASSERT_FALSE(rootPEM_.empty());
    port_ = netio::nettest::FreePort();
    json server = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", testing::kVlessID}}}}, {"decryption", "none"}}},
           {"streamSettings",
            {{"network", "tcp"},
             {"security", "tls"},
             {"tlsSettings",
              {{"certificates",
                {{{"certificateFile", (dir_ / "cert.pem").string()},
                  {"keyFile", (dir_ / "key.pem").string()}}}}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // v2ray reads the file.
    std::ofstream(dir_ / "v2ray.json") << server.dump();
    auto v2 = Process::Start({"v2ray", "-config", (dir_ / "v2ray.json").string()});
    ASSERT_TRUE(v2) << v2.error().Message();
    // Stored before the wait for the listener, so TearDownTestSuite still disposes of the process
    // if that wait fails.
    v2ray_ = new Process(std::move(*v2));
    ASSERT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port_)))
        << v2ray_->Output();
    echo_ = new testing::TcpEcho;
  }
  // Also runs when the setup stopped early; the pointers are then still null, which delete
  // accepts. The directory goes last, after the process that uses it.
  static void TearDownTestSuite() {
    delete echo_;
    delete v2ray_;
    fs::remove_all(dir_);
  }

  // Trusts the suite's own root, written as a list of PEM lines, and expects test.local. Keys in
  // extra replace these defaults, so a case can set serverName to front.example while keeping the
  // root.
  static json tls(json extra) {
    json lines = json::array();
    std::istringstream in(rootPEM_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    json t = {{"serverName", "test.local"},
              {"certificates", {{{"usage", "verify"}, {"certificate", lines}}}}};
    t.update(extra);
    return t;
  }

  static inline fs::path dir_;
  static inline std::string rootPEM_;
  static inline int port_ = 0;
  static inline Process* v2ray_ = nullptr;
  static inline testing::TcpEcho* echo_ = nullptr;
};

TEST_F(TlsServer, FragmentedHandshakeCarries1MiBByteExact) {
  // Random bytes make a lost, repeated or swapped piece show up as a difference; a uniform blob
  // could hide it.
  std::string blob(1 << 20, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(blob.data()), static_cast<int>(blob.size()));
  const json settings[] = {
      {{"packets", "tlshello"}, {"length", "100-200"}, {"delay", "10-20"}},
      {{"packets", "tlshello"}, {"length", "30-60"}},  // records merged in one write
      // Which writes are the first three depends on timing (the blob may be
      // one of them), so no pauses here: 1 MiB in 65-byte pieces with a pause
      // each would take half a minute.
      {{"packets", "1-3"}, {"length", "50-80"}},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.dump());
    auto inst = testing::StartWithOutbound(
        testing::VlessOutbound(port_, {{"network", "tcp"},
                                       {"security", "tls"},
                                       {"tlsSettings", tls(json::object())},
                                       {"finalmask", fragment(s)}}));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", echo_->Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(30));
    // Writing needs its own thread because the echo comes back while the blob is still going out.
    // If one thread sent the whole 1 MiB before reading, the buffers both ways could fill and
    // neither side could go on.
    std::thread writer([&] { EXPECT_TRUE((*conn)->Write(blob)); });
    std::string got(blob.size(), '\0');
    auto r = netio::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    // Joined before the ASSERT below: returning from the test with the thread still joinable would
    // terminate the program.
    writer.join();
    ASSERT_TRUE(r) << r.error().Message();
    // A plain comparison keeps a megabyte of random bytes out of the failure output.
    EXPECT_TRUE(got == blob);
  }
}

TEST_F(TlsServer, VerifyPeerCertByNameChecksTheseNamesInstead) {
  struct Case {
    const char* name;
    json tlsSettings;
    bool ok;
  };
  // "name not held" has a serverName that the certificate does hold and must still fail, which
  // shows that the list replaces that check. "untrusted chain" does not go through tls(), so it
  // lacks the root: a matching name does not excuse the chain. The names may come as
  // comma-separated text or as a list.
  const Case cases[] = {
      // SNI names a front the certificate does not hold; the listed name is
      // what it must hold.
      {"listed name", tls({{"serverName", "front.example"}, {"verifyPeerCertByName", "test.local"}}),
       true},
      {"one of a list", tls({{"serverName", "front.example"},
                             {"verifyPeerCertByName", "nope.example, test.local"}}),
       true},
      {"ip literal", tls({{"serverName", "front.example"}, {"verifyPeerCertByName", {"127.0.0.1"}}}),
       true},
      {"name not held", tls({{"serverName", "test.local"}, {"verifyPeerCertByName", "other.test"}}),
       false},
      {"untrusted chain",
       {{"serverName", "front.example"}, {"verifyPeerCertByName", "test.local"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = testing::StartWithOutbound(testing::VlessOutbound(
        port_, {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", c.tlsSettings}}));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(base::Context(), "tcp", echo_->Address());
    if (!c.ok) {
      ASSERT_FALSE(conn);
      // The kind of error is checked so that a refused or broken connection cannot pass for a
      // rejected certificate.
      EXPECT_TRUE(base::Is(conn.error(), netio::ErrCertificate)) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    EXPECT_EQ(testing::RoundTrip(**conn, "named"), "named");
  }
}

// --- noise -------------------------------------------------------------------

// A UDP peer that keeps each datagram with the kernel's arrival time, so that
// gaps do not depend on when the test's task gets to read.
class StampedUdpPeer {
 public:
  StampedUdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Bounds each recvmsg to 10 s, so a missing datagram fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~StampedUdpPeer() { ::close(fd_); }
  int Port() const { return port_; }
  // One datagram and its arrival (ns); nullopt after 10 s of silence.
  std::optional<std::pair<int64_t, std::string>> Read() {
    char data[4096];
    char control[256];
    iovec iov{data, sizeof data};
    // Built anew for each call because recvmsg overwrites msg_controllen with the length it used.
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, 0);
    // Covers the timeout and other errors alike. A result of 0 is not an error but an empty
    // datagram.
    if (n < 0) return std::nullopt;
    // Stays 0 if the kernel attached no timestamp.
    int64_t at = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        // Copied rather than read through a cast pointer, as the control data need not be aligned
        // for a timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    return std::pair{at, std::string(data, static_cast<size_t>(n))};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(NoiseMask, JunkDatagramsPrecedeTheFirstRealOneOnce) {
  StampedUdpPeer peer;
  int port = peer.Port();
  // Covers the ways to give a packet: random length, hex, base64, a byte list without a type, and
  // text. The first two have a delay, which is the pause after their own datagram.
  json noise = {{"noise",
                 {{{"rand", "10-20"}, {"delay", "10-16"}},
                  {{"type", "hex"}, {"packet", "deadbeef"}, {"delay", 5}},
                  {{"type", "base64"}, {"packet", "aGVsbG8="}},
                  {{"packet", {1, 2, 3}}},
                  {{"type", "str"}, {"packet", "plain"}}}}};
  auto inst = testing::StartWithOutbound(testing::VlessOutbound(
      port,
      {{"network", "kcp"}, {"finalmask", {{"udp", {{{"type", "noise"}, {"settings", noise}}}}}}}));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(base::Context(), "tcp", "127.0.0.1:9");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(std::string("request")));
  std::vector<std::pair<int64_t, std::string>> got;
  // Five junk datagrams, then mKCP's own; a ping after 3 s is not awaited.
  while (got.size() < 7) {
    auto r = peer.Read();
    ASSERT_TRUE(r) << "no datagram within 10 s";
    got.push_back(std::move(*r));
    // Six datagrams are the five junk ones and the first real one. Writing again only now means
    // that the seventh shows whether the noise is repeated.
    if (got.size() == 6) {
      ASSERT_TRUE((*conn)->Write(std::string("second")));
    }
  }
  EXPECT_GE(got[0].second.size(), 10u);
  EXPECT_LT(got[0].second.size(), 20u);
  // Compared in list order: the layer must send the entries as configured, without reordering.
  EXPECT_EQ(got[1].second, "\xde\xad\xbe\xef");
  EXPECT_EQ(got[2].second, "hello");
  EXPECT_EQ(got[3].second, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(got[4].second, "plain");
  // Sent after pauses of at least 10 and 5 ms (kernel arrival times).
  EXPECT_GE(got[1].first - got[0].first, 9'000'000);
  // One millisecond below the configured 5, as slack for the timestamps.
  EXPECT_GE(got[2].first - got[1].first, 4'000'000);
  // The real datagrams: the default wrapper's 6 bytes and an 18-byte data
  // segment around the payload; no junk before the second.
  EXPECT_GE(got[5].second.size(), 6 + 18 + std::string("request").size());
  for (size_t i = 6; i < got.size(); i++) {
    EXPECT_NE(got[i].second, "plain");
    // At least 22 bytes, while the longest junk is 19 (the "10-20" draw excludes 20), so the size
    // alone tells a real datagram from a repeated junk one.
    EXPECT_GE(got[i].second.size(), 6u + 16);  // a segment in a wrapper, not junk
  }
}

}  // namespace
}  // namespace proxy
