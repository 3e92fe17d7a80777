/*
 * Runs the update code against a local HTTPS server and checks the signature, the address rule and
 * the background download. Signer installs its public key as the process-wide build key, so one
 * must exist before a descriptor can pass. In DownloadTest, start() signs the digest of body_ and
 * hands the descriptor to Start; done() then waits for the task and reads its progress. Progress
 * and size limit are shared by the whole process too, so the fixture clears the progress around
 * each test and restores the limit after it.
 */
#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "internal/policysig/testing/signer.h"
#include "lib/base/base64.h"
#include "lib/base/digest.h"
#include "lib/netio/testing/https_server.h"

namespace jux::selfupdate {
namespace {

namespace fs = std::filesystem;

// The build signer's key of the test: the policy's test signer, installed
// as the key of builds.
class Signer {
 public:
  // The key stays installed after this object is gone; the next Signer replaces it.
  Signer() { SetKeyText(base::Base64Encode(key_.Public())); }
  std::string Sign(std::string_view msg) const { return base::Base64Encode(key_.Sign(msg)); }

 private:
  policysig::TestSigner key_;
};

TEST(Verify, TheSignedMessageAndItsFailures) {
  Signer signer;
  std::string digest = base::SHA256Hex("build");
  std::string sig = signer.Sign(Message("windows", "1.2.3", digest));
  EXPECT_EQ(Message("windows", "1.2.3", "ABC"), "jux-app-update\nwindows\n1.2.3\nabc\n");
  // White space around the signature text must not make it fail.
  EXPECT_TRUE(Verify("windows", "1.2.3", digest, " " + sig + "\n"));
  std::string upper = digest;
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_TRUE(Verify("windows", "1.2.3", upper, sig));  // the digest is signed in lower case
  // Each row spoils one thing: a signature made for 1.2.3 is shown with 1.2.4; the digest has 63
  // digits instead of 64; "%%%" is not base64; 63 bytes decode well but an Ed25519 signature has
  // 64.
  struct Case {
    std::string version, digest, sig, err;
  } cases[] = {
      {"1.2.4", digest, sig, "подпись сборки не сходится — это не сборка JUX"},
      {"1.2.3", digest.substr(1), sig, "сумма сборки не в том виде"},
      {"1.2.3", digest, "%%%", "подпись сборки не в том виде"},
      {"1.2.3", digest, base::Base64Encode(std::string(63, 'x')), "подпись сборки не в том виде"},
  };
  for (const auto& c : cases) {
    auto s = Verify("windows", c.version, c.digest, c.sig);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().Message(), c.err);
  }
  // Comes last because the checks above need the real key. The signature passed before, so the
  // error can only come from the key.
  SetKeyText("short");
  EXPECT_EQ(Verify("windows", "1.2.3", digest, sig).error().Message(), "ключ обновлений повреждён");
}

TEST(FileURL, OnlyTheSitesOwnHostOverHTTPS) {
  // The site's final slash and the path's leading one must join into one.
  EXPECT_EQ(*fileURL("https://jux.example/", "/files/jux.exe"),
            "https://jux.example/files/jux.exe");
  // A different port is accepted: the rule is about scheme and host name.
  EXPECT_EQ(*fileURL("https://jux.example", "https://jux.example:8443/b/jux.exe"),
            "https://jux.example:8443/b/jux.exe");
  // Another host, plain http and a subdomain are each refused, and the error quotes the address as
  // given.
  for (auto file : {"https://other.example/jux.exe", "http://jux.example/jux.exe",
                    "https://sub.jux.example/x"}) {
    auto r = fileURL("https://jux.example", file);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().Message(), std::string("сборка не с сайта JUX: ") + file);
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = std::make_unique<Signer>();
    // The process id keeps test runs going on at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("jux-update-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          // Redirects are counted too, so an unchanged count proves that nothing was asked of the
          // server.
          requests_++;
          if (r.path == "/away") {
            // Reading port() here needs server_, which is set by the time a test sends its first
            // request.
            w.header().Set("Location", "https://localhost:" + port() + "/files/jux.exe");
            w.WriteHeader(302);
            return;
          }
          w.WriteHeader(200);
          if (!announce_) (void)w.Flush();  // the rest goes chunked: no length announced
          (void)w.Write(body_);
        });
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    netio::TransportOptions t;
    t.tls = server_->ClientTLS();
    http_ = std::make_shared<netio::Client>(
        netio::ClientOptions{std::make_shared<netio::Transport>(t), std::chrono::seconds(1)});
    Reset();
  }
  void TearDown() override {
    // The task must end first, or it could still write into the folder while it is removed.
    Wait();
    Reset();
    SetMaxSize(400LL << 20);
    fs::remove_all(folder_);
  }
  std::string port() const {
    std::string a = server_->Address();
    return a.substr(a.rfind(':') + 1);
  }
  // The digest is taken from body_ at the time of the call. The returned status covers only the
  // descriptor check; how the download went is read with done().
  base::Status start(const std::string& file, const std::string& version = "1.2.3") {
    std::string digest = base::SHA256Hex(body_);
    return Start(server_->URL(), http_, "JuxTest/1", folder_.string(), "windows", version, file,
                 digest, signer_->Sign(Message("windows", version, digest)));
  }
  Progress done() {
    Wait();
    auto p = Status();
    EXPECT_TRUE(p);
    // Without progress the test fails but goes on with an empty value instead of reading an empty
    // optional.
    return p ? *p : Progress{};
  }

  std::unique_ptr<Signer> signer_;
  fs::path folder_;
  std::unique_ptr<netio::nettest::HTTPSServer> server_;
  std::shared_ptr<netio::Client> http_;
  std::string body_ = std::string(100000, 'b');
  bool announce_ = true;
  std::atomic<int> requests_{0};
};

TEST_F(DownloadTest, ASignedBuildIsDownloadedCheckedAndKeptAlone) {
  std::ofstream(folder_.string() + "-x") << "";
  fs::create_directories(folder_);
  // One leftover carries the "jux-" prefix that the clean-up looks for, the other does not and
  // must survive.
  std::ofstream(folder_ / "jux-0.9.exe") << "old";
  std::ofstream(folder_ / "other.txt") << "keep";
  ASSERT_TRUE(start("/files/jux.exe"));
  Progress p = done();
  EXPECT_EQ(p.State, "ready") << p.Error;
  EXPECT_EQ(p.Done, int64_t(body_.size()));
  EXPECT_EQ(p.Total, int64_t(body_.size()));
  EXPECT_EQ(p.Path, (folder_ / "jux-1.2.3.exe").string());
  EXPECT_EQ(p.SHA256, base::SHA256Hex(body_));
  EXPECT_FALSE(fs::exists(folder_ / "jux-0.9.exe"));
  EXPECT_TRUE(fs::exists(folder_ / "other.txt"));
  // Position 0 means the JSON begins with this text, which pins the field names and their order.
  EXPECT_EQ(base::EncodeJSON(*base::ToJSON(p))
                .find(R"({"version":"1.2.3","state":"ready","done":100000)"),
            0u);

  // Started again: nothing happens; after a restart the file is reused.
  ASSERT_TRUE(start("/files/jux.exe"));
  Wait();
  EXPECT_EQ(requests_, 1);
  // Forgets the progress in memory, as a restart would, but leaves the file on disk. Its digest
  // still matches, so the request count stays at 1.
  Reset();
  ASSERT_TRUE(start("/files/jux.exe"));
  EXPECT_EQ(done().State, "ready");
  EXPECT_EQ(requests_, 1);

  // The state was "ready"; Status must notice that the file is gone and clear the path.
  fs::remove(folder_ / "jux-1.2.3.exe");
  p = *Status();
  EXPECT_EQ(p.State, "failed");
  EXPECT_EQ(p.Error, "файл обновления пропал");
  EXPECT_EQ(p.Path, "");
}

TEST_F(DownloadTest, SizeDigestAndRedirectFailures) {
  SetMaxSize(int64_t(body_.size()));
  ASSERT_TRUE(start("/files/jux.exe"));
  EXPECT_EQ(done().State, "ready");  // exactly the limit

  Reset();
  // A file left from the first download would be reused, and nothing would be fetched.
  fs::remove_all(folder_);
  // The limit is now 99999 for a body of 100000 bytes. With no length announced, only counting the
  // bytes as they arrive can catch it.
  SetMaxSize(int64_t(body_.size()) - 1);
  announce_ = false;
  ASSERT_TRUE(start("/files/jux.exe"));
  Progress p = done();
  EXPECT_EQ(p.State, "failed");
  EXPECT_EQ(p.Error, "сборка слишком большая");
  EXPECT_EQ(p.Total, -1);
  EXPECT_FALSE(fs::exists(folder_ / "jux-1.2.3.exe.part"));

  SetMaxSize(400LL << 20);
  // The signature is valid, but for another body, so only the digest of the received bytes can
  // fail. There is no Reset before it: a failed download does not block a new start of the same
  // version.
  std::string digest = base::SHA256Hex("another body");
  ASSERT_TRUE(Start(server_->URL(), http_, "ua", folder_.string(), "windows", "1.2.3",
                    "/files/jux.exe", digest, signer_->Sign(Message("windows", "1.2.3", digest))));
  p = done();
  EXPECT_EQ(p.State, "failed");
  EXPECT_EQ(p.Error,
            "сумма файла " + base::SHA256Hex(body_).substr(0, 12) + " не та, что подписана");

  Reset();
  ASSERT_TRUE(start("/away"));  // a redirect to another host name
  p = done();
  EXPECT_EQ(p.State, "failed");
  EXPECT_NE(p.Error.find("сборка не с сайта JUX"), std::string::npos) << p.Error;

  // start() signs this version as well, so the refusal is due to the version text itself, which
  // would become part of a file name.
  auto bad = start("/files/jux.exe", "../../evil");
  ASSERT_FALSE(bad);
  // The empty file is reported before the malformed digest and signature are looked at.
  auto missing =
      Start(server_->URL(), http_, "ua", folder_.string(), "windows", "1.2.3", "", "x", "y");
  EXPECT_EQ(missing.error().Message(), "сайт не выложил подписанную сборку");
}

}  // namespace
}  // namespace jux::selfupdate
