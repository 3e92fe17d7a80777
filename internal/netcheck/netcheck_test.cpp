/*
 * Tests the store, the JSON form of a report, the parallel run and the TLS probes against
 * temporary folders, fakes and a loopback server. The run tests take the set from fakes() and
 * replace single probes, so that order and cancellation can be controlled. The probe tests start
 * an HTTPS server under a test authority and hand its certificate pool to the probe as roots.
 * start() has to come first in them, because the server's address, its pool and the redirecting
 * dialer all come from server_.
 */
#include "internal/netcheck/netcheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/base/chan.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::netcheck {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder that lives as long as the object and is removed with its contents. The process id keeps
// parallel test processes apart, and the counter keeps apart several folders within one process.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("netcheck-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The order of a directory listing is unspecified, so comparing the result with a fixed list
  // suits folders of at most one entry.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The time is fixed, so a report read back from the store can be compared with one built anew.
Report report(bool dot, std::vector<std::string> mitm = {}) {
  Report r;
  r.At = base::Time(std::chrono::seconds(1'700'000'000));
  r.DoTOpen = dot;
  r.MITM = std::move(mitm);
  return r;
}

TEST(Store, KeepsOneReportPerNetwork) {
  TempDir dir;
  std::string path = dir.File("netcheck.json");
  EXPECT_TRUE(LoadAll(path).empty());
  { std::ofstream(path) << "not json {"; }
  EXPECT_TRUE(LoadAll(path).empty());
  ASSERT_TRUE(Save(path, "wifi/12389/RU", report(true)));
  auto all = LoadAll(path);
  ASSERT_EQ(all.size(), 1u) << "the damaged store is replaced whole";
  EXPECT_TRUE(all["wifi/12389/RU"].DoTOpen);

  // Another key first, then the first key again: three saves leave two entries, which shows both
  // that other networks survive and that a repeated key is overwritten.
  ASSERT_TRUE(Save(path, "ethernet/0/", report(false, {"a.example"})));
  ASSERT_TRUE(Save(path, "wifi/12389/RU", report(false)));
  all = LoadAll(path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all["wifi/12389/RU"].DoTOpen) << "the same key is replaced";
  EXPECT_EQ(all["ethernet/0/"].MITM, std::vector<std::string>{"a.example"});
  EXPECT_EQ(all["ethernet/0/"].At, report(false).At);

  std::string text = read(path);
  // The wifi key was saved first yet stands second: the order comes from std::map, not from the
  // order of saving.
  EXPECT_LT(text.find("\"ethernet/0/\""), text.find("\"wifi/12389/RU\"")) << "sorted keys";
  // The 20 characters are the brace, the newline, two spaces of indent, the quoted key of 13 and
  // the three that open its value, so this pins the indent as well.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"ethernet/0/\": {");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single name in the folder shows that the temporary file was moved into place and not left
  // beside the store.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"netcheck.json"});

  // The same store with other kinds of damage.
  for (const char* bad : {"[]", R"({"k": 5})", R"({"k": {"dotOpen": "yes"}})"}) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // LoadAll reads it. The cases are a top level that is no object, an entry that is no object,
    // and a field of the wrong type.
    std::ofstream(path) << bad;
    EXPECT_TRUE(LoadAll(path).empty()) << bad;
  }
  EXPECT_TRUE(LoadAll("").empty());
  EXPECT_TRUE(Save("", "k", report(true)));
}

TEST(Store, AFailedMoveLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.File("netcheck.json");
  // A folder that is not empty cannot be replaced by a file, so the write fails at its last step,
  // the move.
  fs::create_directories(path + "/occupied");  // a folder in the target's place
  auto st = Save(path, "k", report(true));
  EXPECT_FALSE(st);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"netcheck.json"});
  EXPECT_TRUE(fs::is_directory(path));
}

// Returns the keys in the order the JSON value holds them. The test below expects dotOpen before
// dohByName, which is not alphabetical, so it also relies on base::Json keeping insertion order.
std::vector<std::string> keysOf(const Report& r) {
  base::Json j = base::ToJSON(r).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(ReportJSON, KeyOrderAndOmissions) {
  // The five fields written with Put appear even when false, while those written with Opt vanish
  // when empty or zero.
  Report bare = report(false);
  EXPECT_EQ(keysOf(bare),
            (std::vector<std::string>{"at", "dnsSpoofed", "dotOpen", "dohByName", "stateCA"}));
  Report full = report(true, {"b.example"});
  full.Network = "wifi";
  full.ASN = 12389;
  full.Country = "RU";
  full.DNSSpoofed = true;
  full.DNSDetail = "подмены DNS не видно";
  full.DoHByName = true;
  full.StateCA = true;
  full.ClientVersion = "1.2.3";
  full.Platform = "windows";
  EXPECT_EQ(keysOf(full), (std::vector<std::string>{"at", "network", "asn", "country", "dnsSpoofed",
                                                    "dnsDetail", "dotOpen", "dohByName", "stateCA",
                                                    "mitm", "clientVersion", "platform"}));
}

// DoT, DoH and MITM answer true only while their context is live, so a cancelled run turns them
// false. Spoof and StateCA answer the same either way.
Probes fakes() {
  Probes p;
  p.Spoof = [](const base::Context&) { return resolve::Spoof{true, "провайдер подменяет DNS"}; };
  p.DoT = [](const base::Context& ctx) { return !ctx.Done(); };
  p.DoH = [](const base::Context& ctx) { return !ctx.Done(); };
  p.StateCA = [] { return true; };
  p.MITM = [](const base::Context& ctx, const std::string&) { return !ctx.Done(); };
  p.Hosts = {"A", "B", "C"};
  return p;
}

TEST(Run, HostsAreListedInTheOrderTheirProbesFinish) {
  Probes p = fakes();
  // Room for one value lets B's callback send without waiting for A to receive.
  base::Chan<bool> bDone(1);
  p.MITM = [&](const base::Context&, const std::string& host) {
    // A blocks until B is reported, which fixes the order as B, A. C answers false and so is not
    // listed, whenever it finishes.
    if (host == "A") bDone.Recv();
    return host != "C";
  };
  p.AfterResult = [&](const std::string& probe) {
    // Sent from AfterResult and not from the probe itself: by then B is already in the report, so
    // A cannot get in ahead of it.
    if (probe == "B") bDone.Send(true);
  };
  Report r = netcheck::Run(base::Context(), p);
  EXPECT_EQ(r.MITM, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(r.DNSSpoofed);
  EXPECT_EQ(r.DNSDetail, "провайдер подменяет DNS");
  EXPECT_TRUE(r.DoTOpen);
  EXPECT_TRUE(r.DoHByName);
  EXPECT_TRUE(r.StateCA);
  EXPECT_FALSE(base::IsZero(r.At));
}

// A DNS-over-HTTPS and DNS-over-TLS point on loopback, reached by the public
// resolver's name.
class Resolver : public ::testing::Test {
 protected:
  void start(netio::nettest::Name root = {"JUX Test Root CA", "JUX Test"}, int status = 200) {
    auto ca = netio::nettest::TestCA::New(root);
    ASSERT_TRUE(ca);
    // status is captured by value because the handler outlives start(). What it records is guarded
    // by mu_, which the test body must also hold to read it.
    auto s = netio::nettest::HTTPSServer::Start(
        [this, status](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          {
            std::lock_guard lk(mu_);
            target_ = r.target;
            accept_ = r.header.Get("accept");
          }
          w.WriteHeader(status);
          (void)w.Write(R"({"Status":0})");
        },
        "127.0.0.1:0", std::move(*ca));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  // Every dial goes to the server, whatever the address.
  netio::Dialer toServer() {
    // Copied into the dialer. The server listens on port 0, so the real port is known only once it
    // has started.
    std::string addr = server_->Address();
    return [addr](const base::Context& ctx, std::string_view network, std::string_view) {
      return netio::SystemDialer()(ctx, network, addr);
    };
  }

  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  std::mutex mu_;
  std::string target_, accept_;
};

TEST_F(Resolver, DoHByName) {
  start();
  auto doh = DoHProbe("cloudflare-dns.com", toServer(), server_->CA().Pool());
  EXPECT_TRUE(doh(base::Context()));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(target_, "/dns-query?name=example.com&type=A");
    EXPECT_EQ(accept_, "application/dns-json");
  }
  // The same server and dialer with other roots: the system's do not hold the test authority, so
  // verification fails.
  EXPECT_FALSE(DoHProbe("cloudflare-dns.com", toServer(), nullptr)(base::Context()))
      << "a chain the system does not trust";
}

TEST_F(Resolver, DoHRefusesTheNationalAuthority) {
  start({"Russian Trusted Root CA", ""});
  // The pool holds this root, just as in the test that succeeds. Only the root's name differs, so
  // the refusal comes from the trust checks and not from a missing root.
  EXPECT_FALSE(DoHProbe("cloudflare-dns.com", toServer(), server_->CA().Pool())(base::Context()));
}

TEST_F(Resolver, DoHNeedsA200) {
  start({"JUX Test Root CA", "JUX Test"}, 503);
  EXPECT_FALSE(DoHProbe("cloudflare-dns.com", toServer(), server_->CA().Pool())(base::Context()));
}

TEST_F(Resolver, DoT) {
  start();
  std::string addr = server_->Address();
  auto dial = netio::SystemDialer();
  // DoTProbe is given the address and the server name separately, so the loopback address can be
  // dialled directly and no redirecting dialer is needed.
  EXPECT_TRUE(DoTProbe(addr, "cloudflare-dns.com", dial, server_->CA().Pool())(base::Context()));
  EXPECT_FALSE(DoTProbe(addr, "cloudflare-dns.com", dial, nullptr)(base::Context()));
  // Opening and closing a listener yields a port that was just free, so the dial should find
  // nobody there.
  auto closed = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string gone = (*closed)->Addr().String();
  (*closed)->Close();
  EXPECT_FALSE(DoTProbe(gone, "cloudflare-dns.com", dial, server_->CA().Pool())(base::Context()));
}

// A cancelled run returns with the network flags false, while what the
// machine holds still shows.
TEST_F(Resolver, ACancelledRun) {
  start();
  Probes p = fakes();
  p.DoT = DoTProbe(server_->Address(), "cloudflare-dns.com", netio::SystemDialer(),
                   server_->CA().Pool());
  p.DoH = DoHProbe("cloudflare-dns.com", toServer(), server_->CA().Pool());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before Run starts, so the context Run derives from it is over from the beginning.
  // StateCA takes no context and still answers true.
  cancel();
  Report r = netcheck::Run(ctx, p);
  EXPECT_FALSE(r.DoTOpen);
  EXPECT_FALSE(r.DoHByName);
  EXPECT_TRUE(r.MITM.empty());
  EXPECT_TRUE(r.StateCA);
}

}  // namespace
}  // namespace jux::netcheck
