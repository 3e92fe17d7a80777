// status and split of the built juxctl against the built juxd, in a network
// namespace of the test's own where the service's fixed address
// 127.0.0.1:8777 is free. Both share the state folder (and with it the token
// file) and the emulated host.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/juxctl/testing/run.h"

namespace jux::juxctl {
namespace {

namespace fs = std::filesystem;
using testing::Started;
using testing::Transcript;

class JuxctlJuxd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    char tmpl[] = "/tmp/juxctl-juxd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The machine's own routes, addresses and resolver stay out of reach.
    env_ = {{"JUX_STATE_DIR", dir_ + "/state"},
            {"JUX_WIN_HOST", dir_ + "/win"},
            {"JUX_WIN_NET", "memory"},
            {"TZ", "UTC"}};
    juxd_ = std::make_unique<Started>(std::vector<std::string>{}, env_, "",
                                      std::vector<std::string>{}, JUXD_BIN);
    ASSERT_TRUE(juxd_->WaitForOutput("токен для интерфейса:")) << juxd_->Err();
  }
  void TearDown() override {
    if (juxd_) {
      ::kill(juxd_->pid(), SIGTERM);
      EXPECT_EQ(juxd_->Wait(), 0) << juxd_->Err();
    }
    juxd_.reset();
    fs::remove_all(dir_);
  }
  Transcript run(std::vector<std::string> args) { return testing::runJuxctl(args, env_); }

  std::string dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Started> juxd_;
};

TEST_F(JuxctlJuxd, StatusOfAFreshService) {
  Transcript t = run({"status"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(t.out.starts_with("служба 0.4.49: отключено\n")) << t.out;
  EXPECT_NE(t.out.find("\nkill switch: нет\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nвход: нет — juxctl login или окно\n"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("сервер:"), std::string::npos) << t.out;

  t = run({"status", "--json"});
  ASSERT_EQ(t.code, 0) << t.err;
  auto j = nlohmann::json::parse(t.out);
  EXPECT_EQ(j["state"], "offline");
  EXPECT_EQ(j["version"], "0.4.49");
}

TEST_F(JuxctlJuxd, SplitRulesKeptByTheService) {
  Transcript t = run({"split"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("сплит-туннель: выключен; ")) << t.out;

  t = run({"split", "--on", "--no-ru", "--add", "10.0.0.0/8", "--add", "example.com"});
  ASSERT_EQ(t.code, 0) << t.err;
  std::string want =
      "сплит-туннель: включён; российские сайты напрямую: false\n"
      "домены (1): example.com\n"
      "подсети (1): 10.0.0.0/8\n";
  EXPECT_EQ(t.out, want);

  // The service holds them: a new run reads the same.
  t = run({"split"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, want);

  t = run({"split", "--del", "EXAMPLE.COM", "--off"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "сплит-туннель: выключен; российские сайты напрямую: false\n"
            "домены (0): \n"
            "подсети (1): 10.0.0.0/8\n");
}

}  // namespace
}  // namespace jux::juxctl
