// A node that asks for TLS-hello fragmentation: its VLESS profile opens
// through the engine with the hello split into records and carries traffic
// to Debian's v2ray; the same profile on a node that does not ask stays
// unmasked. A relay in front of the server sees what the client sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/nodestate/nodestate.h"
#include "internal/transport/transport.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/proxy/test_peers.h"

namespace jux::transport {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Forwards one connection at a time to target and keeps the first bytes the
// client sent, read by read.
class RecordingRelay {
 public:
  // Port 0 lets the system pick a free port. The listener exists before the thread starts, so
  // Port() is usable as soon as the constructor returns.
  explicit RecordingRelay(std::string target) : target_(std::move(target)) {
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        // Accept fails once the destructor closes the listener, and this is how the thread ends.
        if (!c) return;
        auto up = netio::Dial(base::Context::Background(), "tcp", target_);
        if (!up) continue;
        std::shared_ptr<netio::Conn> a(std::move(*c)), b(std::move(*up));
        std::lock_guard lk(mu_);
        // Each new connection starts the record afresh, so Reads() shows the latest one only.
        reads_.clear();
        conns_.push_back(a);
        conns_.push_back(b);
        // Both workers share ownership of both connections, so neither end is destroyed while the
        // other direction still uses it.
        workers_.emplace_back([this, a, b] { pipe(a, b, true); });
        workers_.emplace_back([this, a, b] { pipe(b, a, false); });
      }
    });
  }
  ~RecordingRelay() {
    (void)listener_->Close();
    // The acceptor is joined first, so that no connection or worker can be added while the lists
    // below are walked.
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      // Closing the connections wakes workers blocked in Read. They are joined after the lock is
      // released, because a recording worker may need it to finish.
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& w : workers_) w.join();
  }
  int Port() const { return std::stoi(listener_->Addr().address.substr(10)); }
  std::vector<std::string> Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  // Copies one direction until a read or write fails or the stream ends. It then closes both ends,
  // so the worker for the other direction stops too.
  void pipe(std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to, bool record) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      // Recorded before it is forwarded: once an echo has come back, the hello that preceded it is
      // in the list.
      if (record) {
        std::lock_guard lk(mu_);
        if (reads_.size() < 16) reads_.emplace_back(reinterpret_cast<char*>(buf.data()), *n);
      }
      if (!to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)to->Close();
    (void)from->Close();
  }

  std::string target_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> reads_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::thread> workers_;
};

TEST(NodeFragmentation, AskedNodeSplitsTheHelloAndCarriesTraffic) {
  // The process id keeps concurrent runs out of each other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("transport-frag-{}", ::getpid());
  fs::create_directories(dir);
  auto ca = netio::nettest::TestCA::New();
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->Issue({.hosts = {"test.local"}});
  ASSERT_TRUE(leaf);
  std::ofstream(dir / "cert.pem") << leaf->cert_pem;
  std::ofstream(dir / "key.pem") << leaf->key_pem;
  int port = netio::nettest::FreePort();
  json server = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", port},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", kUUID}}}}, {"decryption", "none"}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "tls"},
           {"tlsSettings",
            {{"certificates",
              {{{"certificateFile", (dir / "cert.pem").string()},
                {"keyFile", (dir / "key.pem").string()}}}}}}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(dir / "v2ray.json") << server.dump();
  auto v2 = netio::nettest::Process::Start({"v2ray", "-config", (dir / "v2ray.json").string()});
  ASSERT_TRUE(v2) << v2.error().Message();
  // The server starts in its own process, so the test waits until the port answers before it
  // dials.
  ASSERT_TRUE(netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port))) << v2->Output();
  proxy::testing::TcpEcho echo;

  json lines = json::array();
  std::istringstream in((*ca)->RootPEM());
  // The engine's configuration takes the certificate as an array of lines, not as one text.
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  base::ManualClock clock;
  nodestate::Table nodes(clock);
  // The two nodes differ only in Frag, so a difference in the hello comes from that setting.
  nodes.Set(std::vector<nodestate::Node>{{.ID = "asks", .Frag = true}, {.ID = "plain"}});

  for (const char* node : {"asks", "plain"}) {
    SCOPED_TRACE(node);
    // A relay for each node keeps the recordings apart. The client dials the relay's port, never
    // the server's.
    RecordingRelay relay(fmt::format("127.0.0.1:{}", port));
    json tls = {{"serverName", "test.local"},
                {"certificates", {{{"usage", "verify"}, {"certificate", lines}}}}};
    json out = {{"tag", "proxy"},
                {"protocol", "vless"},
                {"settings",
                 {{"vnext",
                   {{{"address", "127.0.0.1"},
                     {"port", relay.Port()},
                     {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}},
                {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}};
    core::Profile p;
    p.Name = node;
    p.Protocol = "vless";
    p.Transport = "tcp";
    p.NodeID = node;
    p.Address = "127.0.0.1";
    p.Port = relay.Port();
    p.Outbound = base::RawJSON{out.dump()};
    // Looks up the profile's NodeID in the table and carries that node's wish over into the
    // options.
    OpenOptions opts = engineOpenOptions(p, OpenOptions{.LogLevel = "none"}, nodes);
    auto t = openEngine(p, opts);
    ASSERT_TRUE(t) << t.error().Message();
    auto c = (*t)->Dial(base::Context(), "tcp", echo.Address());
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(base::RealClock().Now() + base::seconds(10));
    // 64 KiB is more than one TLS record can hold, so the echo also shows that the stream stays
    // intact long after the hello.
    std::string msg(64 * 1024, 'f');
    EXPECT_EQ(proxy::testing::RoundTrip(**c, msg), msg);

    auto reads = relay.Reads();
    ASSERT_FALSE(reads.empty());
    const std::string& first = reads[0];
    ASSERT_GE(first.size(), 9u);
    ASSERT_EQ(first[0], 0x16);
    // Bytes 3 and 4 of a TLS record give its length. The handshake message starts at byte 5 with
    // its type, and its own length fills bytes 6 to 8, hence the minimum of 9 bytes. For example,
    // 02 00 in the record header is 512.
    size_t record = static_cast<uint8_t>(first[3]) << 8 | static_cast<uint8_t>(first[4]);
    size_t hello = static_cast<uint8_t>(first[6]) << 16 | static_cast<uint8_t>(first[7]) << 8 |
                   static_cast<uint8_t>(first[8]);
    if (std::string_view(node) == "asks") {
      // The service's defaults: records of 100 to 199 bytes, sent apart.
      EXPECT_LT(record, hello + 4);
      EXPECT_GE(record, 100u);
      EXPECT_LT(record, 200u);
    } else {
      // One record holds the complete message: a body of 508 bytes goes with a record of 512.
      EXPECT_EQ(record, hello + 4);
    }
    (void)(*t)->Close();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jux::transport
