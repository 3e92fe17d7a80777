/*
 * Checks the name tests on hand-made certificates, the connection guard and the probes in real
 * loopback handshakes, and the store search on an emulated registry, environment and file system.
 * GuardTest needs start() before any handshake, because the server and the client's trusted CA
 * both come from it. StoresTest builds its blobs and an empty drive folder in SetUp; each test
 * then places keys and files and compares the labels that storesWith returns. The last test alone
 * goes through the public entry point and the process-wide registry.
 */
#include "internal/trust/trust.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::trust {
namespace {

using netio::nettest::HTTPSServer;
using netio::nettest::Name;
using netio::nettest::TestCA;

// Fills in just the four name fields, which are all that the name tests read.
netio::Certificate cert(std::string subjectCN, std::string issuerCN,
                        std::vector<std::string> subjectOrg = {},
                        std::vector<std::string> issuerOrg = {}) {
  netio::Certificate c;
  c.subject_cn = std::move(subjectCN);
  c.issuer_cn = std::move(issuerCN);
  c.subject_org = std::move(subjectOrg);
  c.issuer_org = std::move(issuerOrg);
  return c;
}

// The last row has "Russian Trusted" in one name and "Trusted Root" in the other: part of an
// authority name is not enough, and the two texts are not joined.
TEST(IsStateCert, Names) {
  struct Case {
    netio::Certificate c;
    bool want;
  } cases[] = {
      {cert("Russian Trusted Root CA", "Russian Trusted Root CA"), true},
      {cert("www.example.ru", "Russian Trusted Sub CA"), true},
      {cert("x", "y", {}, {"МИНЦИФРЫ РОССИИ"}), true},  // Cyrillic lower-cases too
      {cert("x", "y", {"The Ministry of Digital Development and Communications"}), true},
      {cert("www.example.com", "R3", {}, {"Let's Encrypt"}), false},
      {cert("Russian Trusted", "Trusted Root"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStateCert(&c.c), c.want) << c.c.subject_cn;
  EXPECT_FALSE(IsStateCert(nullptr));
}

// Patterns match anywhere in a text and give the table's short name, so the long Kaspersky title
// comes back as "Kaspersky". The Cyrillic row relies on lower-casing beyond ASCII.
TEST(Interceptor, Products) {
  struct Case {
    netio::Certificate c;
    std::string want;
  } cases[] = {
      {cert("Kaspersky Anti-Virus Personal Root Certificate", "x"), "Kaspersky"},
      // The subject's common name is looked at before the issuer's organisation.
      {cert("AdGuard Personal CA", "x", {}, {"Doctor Web"}), "AdGuard"},
      // Within one text the earlier pattern of the table wins.
      {cert("kaspersky and drweb", "x"), "Dr.Web"},
      {cert("x", "ESET SSL Filter CA"), "ESET"},
      {cert("x", "y", {"ООО «Доктор Веб»"}), "Dr.Web"},
      {cert("x", "y", {}, {"Avast Web/Mail Shield"}), "Avast"},
      {cert("AVG Web/Mail Shield Root", "x"), "AVG"},
      {cert("Bitdefender Personal CA.Net-Defender", "x"), "Bitdefender"},
      {cert("www.example.com", "R3", {}, {"Let's Encrypt"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Interceptor(&c.c), c.want) << c.c.subject_cn;
  EXPECT_EQ(Interceptor(nullptr), "");
}

// A real handshake over loopback against a server whose chain a test CA
// issues; the client trusts that CA as the machine would after installing it.
class GuardTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros require it. The first argument names the root;
  // intermediates, if given, stand between it and the server's certificate.
  void start(Name root, std::vector<Name> intermediates = {}) {
    auto ca = TestCA::New(root);
    ASSERT_TRUE(ca) << ca.error().Message();
    // Port 0 lets the system pick a free port, so runs side by side do not collide; Address()
    // tells which one it was.
    auto s = HTTPSServer::Start(
        [](netio::ResponseWriter& w, const netio::ServerRequest&) { w.WriteHeader(204); },
        "127.0.0.1:0", std::move(*ca));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->SetChain("", {.hosts = {"127.0.0.1"}, .intermediates = intermediates});
  }
  // A failed dial and a refused handshake both come back as an error, so tests of the guard also
  // compare which error it is.
  base::Result<netio::TLSConnPtr> handshake(const netio::TLSConfig& cfg) {
    auto raw = netio::Dial(base::Context::Background(), "tcp", server_->Address());
    if (!raw) return base::Fail(raw.error());
    return netio::TLSClient(base::Context::Background(), std::move(*raw), cfg);
  }
  netio::TLSConfig trusting() {
    netio::TLSConfig cfg = server_->ClientTLS();
    cfg.server_name = "127.0.0.1";
    return cfg;
  }
  // Waits for the server's connection tasks, so none is left running at exit.
  void TearDown() override {
    // Null when the test never got a server running.
    if (!server_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
    (void)server_->server().Shutdown(ctx);
    // Comes after Shutdown has returned; cancelling earlier would cut the wait short.
    cancel();
  }
  std::unique_ptr<HTTPSServer> server_;
};

TEST_F(GuardTest, RefusesANationalRootTheMachineTrusts) {
  start({"Russian Trusted Root CA", "The Ministry of Digital Development and Communications"});
  // The control: the same chain and roots without the guard succeed, so the refusal below is the
  // guard's doing.
  ASSERT_TRUE(handshake(trusting()));  // the machine alone accepts the chain
  auto c = handshake(Config(trusting()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrStateCert)) << c.error().Message();
}

TEST_F(GuardTest, RefusesANationalIntermediate) {
  // Neither name of the root matches, so the refusal has to come from the intermediate's common
  // name alone.
  start({"Ordinary Root", "Ordinary"}, {{"Russian Trusted Sub CA", ""}});
  auto c = handshake(Config(trusting()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrStateCert));
}

TEST_F(GuardTest, PassesAnOrdinaryChain) {
  start({"Example Root CA", "Example Org"}, {{"Example Issuing CA", "Example Org"}});
  auto c = handshake(Config(trusting()));
  ASSERT_TRUE(c) << c.error().Message();
  // Shows that the guard had a verified chain to walk and let it pass, rather than finding nothing
  // to look at.
  EXPECT_EQ((*c)->State().verified_chains.size(), 1u);
}

TEST_F(GuardTest, PeerCertificatesCountWithoutVerification) {
  start({"Russian Trusted Root CA", ""});
  netio::TLSConfig insecure;
  // No roots are given and verification is off, yet the connection check still runs. The
  // certificate the server sends names the root as its issuer, which is enough for a refusal.
  insecure.insecure_skip_verify = true;
  auto c = handshake(Config(insecure));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrStateCert));
}

// Both checks would refuse this chain, so the error that comes out tells which ran first.
TEST_F(GuardTest, TheBaseCheckRunsFirst) {
  start({"Russian Trusted Root CA", ""});
  const base::Error mine = base::Error::New("pinned key mismatch");
  // The variable does not hide the namespace of the same name: before "::" C++ looks up only
  // namespaces, types and templates.
  netio::TLSConfig base = trusting();
  int calls = 0;
  base.verify_connection = [&](const netio::ConnectionState&) -> base::Status {
    calls++;
    return base::Fail(mine);
  };
  auto c = handshake(Config(base));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), mine));
  EXPECT_FALSE(base::Is(c.error(), ErrStateCert));
  // The wrapped check must run exactly once per handshake.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Config(nullptr).roots, nullptr);  // a new configuration keeps the system's roots
}

TEST_F(GuardTest, ObserveNamesTheIssuer) {
  start({"Example CA", "Example Org"});
  // The probe receives no roots, so the handshake with this unknown test CA succeeds only because
  // observeAt turns verification off.
  auto [host, port] = *netio::SplitHostPort(server_->Address());
  Observation o = observeAt(base::Context::Background(), host, port);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.issuer, "Example Org / Example CA");
  EXPECT_FALSE(o.state);
  EXPECT_EQ(o.error, "");
}

TEST_F(GuardTest, ObserveSeesTheNationalAuthority) {
  start({"Russian Trusted Root CA", ""});
  auto [host, port] = *netio::SplitHostPort(server_->Address());
  Observation o = observeAt(base::Context::Background(), host, port);
  EXPECT_EQ(o.issuer, "Russian Trusted Root CA");  // no organisation: the CN alone
  EXPECT_TRUE(o.state);
}

TEST_F(GuardTest, ObserveInterceptorNamesTheProduct) {
  start({"Kaspersky Anti-Virus Personal Root Certificate", "AO Kaspersky Lab"});
  auto p = ObserveInterceptor(base::Context::Background(), server_->Address(), "www.example.com");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, "Kaspersky");
}

TEST(Observe, FailuresAreCarriedAsText) {
  EXPECT_EQ(observeAddress("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(observeAddress("example.com", "443"), "example.com:443");
  // A closed loopback port.
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // The port was free a moment ago and is closed before the probe, so the connection should be
  // refused at once instead of running into the dial timeout.
  auto [host, port] = *netio::SplitHostPort((*l)->Addr().address);
  (void)(*l)->Close();
  Observation o = observeAt(base::Context::Background(), host, port);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.issuer, "");
  EXPECT_FALSE(o.state);
  // The wording comes from the system and the network layer, so the test asks only that there is
  // some text.
  EXPECT_NE(o.error, "");
  // The same failure arrives here as an error result, which keeps it apart from an empty product
  // name.
  auto p = ObserveInterceptor(base::Context::Background(), host + ":" + port, "x");
  EXPECT_FALSE(p);
}

TEST(SiteCertHosts, ThreeHosts) {
  auto hosts = SiteCertHosts();
  ASSERT_EQ(hosts.size(), 3u);
  // Altering the returned list must not reach the next caller's.
  hosts[0] = "changed";
  EXPECT_NE(SiteCertHosts()[0], "changed");
}

// The stores: registry blobs and the browser's program file.
class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart; the removal below clears what
    // an earlier run with the same id may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("jux-trust-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    fs_ = std::make_unique<win::EmulatedFileSystem>((root_ / "drives").string());
    auto ca = TestCA::New(
        {"Russian Trusted Root CA", "The Ministry of Digital Development and Communications"});
    ASSERT_TRUE(ca);
    auto certs = netio::Certificate::ParsePEM((*ca)->RootPEM());
    ASSERT_TRUE(certs);
    // The DER bytes hold the subject and issuer names as plain text, which is what the blob search
    // looks for.
    stateBlob_.assign(certs->front().der.begin(), certs->front().der.end());
    auto plain = TestCA::New({"Example Root", "Example"});
    ASSERT_TRUE(plain);
    plainBlob_.assign((*plain)->RootPEM().begin(), (*plain)->RootPEM().end());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<std::string> stores() { return storesWith(reg_, env_, *fs_); }
  // Puts the browser's program file under a Windows folder.
  void install(const std::string& winDir) {
    // winDir is the folder that holds "Yandex", so the same helper serves Program Files and a
    // user's AppData\Local.
    std::string path = winDir + R"(\Yandex\YandexBrowser\Application\browser.exe)";
    ASSERT_TRUE(fs_->MkdirAll(win::DirName(path), 0700));
    ASSERT_TRUE(fs_->WriteFile(path, "MZ", 0600));
  }

  std::filesystem::path root_;
  win::EmulatedEnvironment env_;
  std::unique_ptr<win::EmulatedFileSystem> fs_;
  win::EmulatedRegistry reg_;
  std::vector<uint8_t> stateBlob_, plainBlob_;
};

constexpr char kRoot[] = R"(SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates)";
constexpr char kPolicyRoot[] =
    R"(SOFTWARE\Policies\Microsoft\SystemCertificates\Root\Certificates)";
constexpr char kUserCA[] = R"(Software\Microsoft\SystemCertificates\CA\Certificates)";

TEST_F(StoresTest, NothingFound) {
  EXPECT_TRUE(stores().empty());
  reg_.SetBinary(win::Hive::kLocalMachine, std::string(kRoot) + "\\AAAA", "Blob", plainBlob_);
  reg_.CreateKey(win::Hive::kLocalMachine, std::string(kRoot) + "\\BBBB");  // no Blob
  EXPECT_TRUE(stores().empty());
  // The search must close each key it opened, including those of certificates without a match or
  // without a blob.
  EXPECT_EQ(reg_.OpenKeys(), 0);
}

TEST_F(StoresTest, AllThreeInOrder) {
  // Uses the policy store, which is not the first in the list, so the search has to go on past
  // stores that do not exist.
  reg_.SetBinary(win::Hive::kLocalMachine, std::string(kPolicyRoot) + "\\F00D", "Blob", stateBlob_);
  // A full path is the account's SID, the store and one key per certificate; this store is the
  // second of the two searched for users.
  reg_.SetBinary(win::Hive::kUsers, std::string("S-1-5-21-1-2-3-1001\\") + kUserCA + "\\BEEF",
                 "Blob", stateBlob_);
  install(R"(C:\Users\ivan\AppData\Local)");
  EXPECT_EQ(stores(), (std::vector<std::string>{"система", "пользователь Windows",
                                                "Яндекс Браузер (встроены)"}));
}

TEST_F(StoresTest, BlobPatternsAreCaseSensitive) {
  // IsStateCert would match this text after lower-casing it; the blob search compares bytes
  // exactly and must not.
  std::string lower = "... russian trusted root ca ...";
  reg_.SetBinary(win::Hive::kLocalMachine, std::string(kRoot) + "\\1", "Blob",
                 std::vector<uint8_t>(lower.begin(), lower.end()));
  EXPECT_TRUE(stores().empty());
  std::string cyr = "xx Минцифры xx";
  reg_.SetBinary(win::Hive::kLocalMachine, std::string(kRoot) + "\\2", "Blob",
                 std::vector<uint8_t>(cyr.begin(), cyr.end()));
  // The lower-case blob is still there, so the match comes from the second key alone.
  EXPECT_EQ(stores(), std::vector<std::string>{"система"});
}

TEST_F(StoresTest, OnlyOrdinaryUserProfilesAreSearched) {
  // The first and the last lack the prefix S-1-5-21-; the middle one has it but ends in _Classes.
  // Each holds a blob that would match if it were searched.
  for (std::string sid : {"S-1-5-18", "S-1-5-21-1-2-3-1001_Classes", ".DEFAULT"}) {
    reg_.SetBinary(win::Hive::kUsers, sid + "\\" + kUserCA + "\\C0DE", "Blob", stateBlob_);
  }
  EXPECT_TRUE(stores().empty());
  // An unreadable certificate key is skipped, the next one still counts.
  std::string base = std::string("S-1-5-21-9-9-9-500\\") + kUserCA;
  reg_.SetBinary(win::Hive::kUsers, base + "\\A", "Blob", stateBlob_);
  // Opening this key now fails, so its matching blob cannot be read and the result stays empty
  // until B is added.
  reg_.Deny(win::Hive::kUsers, base + "\\A");
  EXPECT_TRUE(stores().empty());
  reg_.SetBinary(win::Hive::kUsers, base + "\\B", "Blob", stateBlob_);
  EXPECT_EQ(stores(), std::vector<std::string>{"пользователь Windows"});
}

TEST_F(StoresTest, BrowserUnderProgramFiles) {
  // The folder comes from the variable, not from a fixed path: the copy on C: is ignored and the
  // one on D: is found.
  env_.Set("ProgramFiles(x86)", R"(D:\Program Files (x86))");
  install(R"(C:\Program Files (x86))");  // not where the variable points
  EXPECT_TRUE(stores().empty());
  install(R"(D:\Program Files (x86))");
  EXPECT_EQ(stores(), std::vector<std::string>{"Яндекс Браузер (встроены)"});
}

TEST_F(StoresTest, BrowserUnderAnotherSystemDrive) {
  env_.Set("SystemDrive", "E:");
  install(R"(C:\Users\ivan\AppData\Local)");
  // SystemDrive replaces C:, so the copy under C:\Users is no longer looked at.
  EXPECT_TRUE(stores().empty());
  ASSERT_TRUE(fs_->MkdirAll(R"(E:\Users\Public)", 0700));  // a user folder without it
  install(R"(E:\Users\olga\AppData\Local)");
  EXPECT_EQ(stores(), std::vector<std::string>{"Яндекс Браузер (встроены)"});
}

TEST(Stores, ReadsTheHostRegistry) {
  // This registry is shared by the whole process, so the key is deleted at the end to keep it out
  // of other tests.
  auto& reg = win::EmulatedHostRegistry();
  reg.SetBinary(win::Hive::kLocalMachine,
                R"(SOFTWARE\Microsoft\EnterpriseCertificates\Root\Certificates\77)", "Blob",
                std::vector<uint8_t>{'M', 'i', 'n', 'i', 's', 't', 'r', 'y', ' ', 'o', 'f',
                                     ' ', 'D', 'i', 'g', 'i', 't', 'a', 'l', ' ', 'D', 'e',
                                     'v', 'e', 'l', 'o', 'p', 'm', 'e', 'n', 't'});
  auto got = SystemStateCA();
  ASSERT_FALSE(got.empty());
  // Looks at the first label alone, because the account and browser searches also run here and may
  // add theirs after it.
  EXPECT_EQ(got.front(), "система");
  reg.DeleteKey(win::Hive::kLocalMachine,
                R"(SOFTWARE\Microsoft\EnterpriseCertificates\Root\Certificates\77)");
}

}  // namespace
}  // namespace jux::trust
