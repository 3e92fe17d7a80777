// The built juxd as `make run` starts it: its own state folder and emulated
// host, stopped by a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/testing/process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Juxd {
  pid_t pid = -1;
  std::string out, err;

  static Juxd Start(const std::map<std::string, std::string>& env, std::vector<std::string> args,
                    const std::string& dir, const std::string& name) {
    Juxd j;
    j.out = dir + "/" + name + ".out";
    j.err = dir + "/" + name + ".err";
    j.pid = ::fork();
    if (j.pid == 0) {
      int o = ::open(j.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(j.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> av{const_cast<char*>(JUXD_BIN)};
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(JUXD_BIN, av.data());
      ::_exit(127);
    }
    return j;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Juxd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class JuxdBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juxd-bin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    state_ = dir_ + "/state";
    fs::create_directories(state_);
    // The machine's own routes, addresses and resolver stay out of reach.
    env_ = {{"JUX_STATE_DIR", state_}, {"JUX_WIN_HOST", dir_ + "/win"}, {"JUX_WIN_NET", "memory"}};
    ::unsetenv("JUX_SERVICE");
    ::unsetenv("INVOCATION_ID");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The port the service printed in its banner once the token file is there.
  std::string waitServing(Juxd& j) {
    for (int i = 0; i < 500; i++) {
      std::string out = slurp(j.out);
      if (out.find("токен для интерфейса:") != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return slurp(j.out);
  }

  std::string dir_, state_;
  std::map<std::string, std::string> env_;
};

TEST_F(JuxdBinary, ServesStatusWithTheTokenAndStopsOnSIGTERM) {
  // A signed-out earlier run left a route behind in its journal.
  std::ofstream(state_ + "/netjournal.json")
      << R"([{"kind":"wfp_off","desc":"kill switch"}])";
  std::string addr = "127.0.0.1:" + std::to_string(netio::nettest::FreePort());
  Juxd j = Juxd::Start(env_, {"-listen", addr}, dir_, "one");
  std::string banner = waitServing(j);
  std::string token(base::TrimSpace(slurp(state_ + "/ui-token")));
  ASSERT_EQ(token.size(), 48u) << banner << slurp(j.err);
  EXPECT_NE(banner.find("http://" + addr + "/#token=" + token), std::string::npos) << banner;

  netio::Client c;
  auto get = [&](const std::string& tok) {
    auto req = netio::Request::New(base::Context::Background(), "GET",
                                   "http://" + addr + "/api/status");
    if (!tok.empty()) req->header.Set("X-Jux-Token", tok);
    auto resp = c.Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().Message();
    return std::make_pair(resp->status, *resp->ReadBody());
  };
  auto [st, body] = get(token);
  EXPECT_EQ(st, 200);
  auto js = nlohmann::json::parse(body);
  EXPECT_EQ(js["state"], "offline");
  EXPECT_EQ(js["version"], "0.4.49");
  EXPECT_EQ(get("").first, 401);

  // A second service on the same state stays away from the first one's changes.
  Juxd two = Juxd::Start(env_, {"-listen", "127.0.0.1:0"}, dir_, "two");
  EXPECT_EQ(two.Wait(), 1);
  EXPECT_EQ(slurp(two.err), "juxd: служба уже запущена — сетевые изменения не трогаю\n");

  ::kill(j.pid, SIGTERM);
  EXPECT_EQ(j.Wait(), 0);
  EXPECT_TRUE(slurp(j.out).ends_with("juxd: останавливаюсь\n")) << slurp(j.out);
  std::string log = slurp(j.err);
  EXPECT_NE(log.find("откат с прошлого раза: kill switch; ошибки: []"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token never reaches the log";
  std::string journal = slurp(state_ + "/netjournal.json");
  EXPECT_TRUE(journal.empty() || journal == "null" || journal == "[]") << journal;

  // Under a service manager the banner leaves the token out.
  env_["JUX_SERVICE"] = "1";
  Juxd svc = Juxd::Start(env_, {"-listen", addr}, dir_, "svc");
  banner = waitServing(svc);
  EXPECT_EQ(banner.find("#token="), std::string::npos) << banner;
  ::kill(svc.pid, SIGINT);
  EXPECT_EQ(svc.Wait(), 0);
}

}  // namespace
