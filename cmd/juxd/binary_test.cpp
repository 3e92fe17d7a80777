// The built juxd as `make run` starts it: its own state folder and emulated
// host, stopped by a signal; and as the service of that host's service
// manager, installed and removed by its own -install and -uninstall.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/testing/process.h"
#include "lib/win/service_manager.h"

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

  // Starts the program at exe (the built one by default), in the network
  // namespace netns when one is given.
  static Juxd Start(const std::map<std::string, std::string>& env, std::vector<std::string> args,
                    const std::string& dir, const std::string& name,
                    const std::string& exe = JUXD_BIN, int netns = -1) {
    Juxd j;
    j.out = dir + "/" + name + ".out";
    j.err = dir + "/" + name + ".err";
    j.pid = ::fork();
    if (j.pid == 0) {
      int o = ::open(j.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(j.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> av{const_cast<char*>(exe.c_str())};
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(exe.c_str(), av.data());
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
    ::unsetenv(win::kServiceNameVariable);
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

// Every task the service starts gets its own copy of the program's
// thread-local storage, laid out and its pages touched whether the task
// uses it or not, and a tunnel's flows run on two tasks each, thousands at
// once: a few generators of 5 KB each there made 30 KB a task, 60 MB for
// 1,000 flows.
TEST(JuxdProgram, ATaskCarriesLittleStorageOfItsOwn) {
  std::string elf = slurp(JUXD_BIN);
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  ASSERT_LE(eh.e_phoff + size_t(eh.e_phnum) * sizeof(Elf64_Phdr), elf.size());
  size_t tls = 0;
  for (size_t i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    if (ph.p_type == PT_TLS) tls += ph.p_memsz;
  }
  EXPECT_LE(tls, 4096u) << "bytes of thread-local storage in each task";
}

TEST_F(JuxdBinary, ServesStatusWithTheTokenAndStopsOnSIGTERM) {
  // A signed-out earlier run left a route behind in its journal.
  std::ofstream(state_ + "/netjournal.json")
      << R"([{"kind":"wfp_off","desc":"kill switch"}])";
  std::string addr = "127.0.0.1:" + std::to_string(netio::nettest::FreePort());
  env_["JUX_WEBUI"] = "1";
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
  EXPECT_EQ(slurp(two.err), "juxd: служба уже запущена (эмулированный Windows в " + dir_ +
                                "/win) — сетевые изменения не трогаю\n");

  ::kill(j.pid, SIGTERM);
  EXPECT_EQ(j.Wait(), 0) << slurp(j.err);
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
  EXPECT_EQ(svc.Wait(), 0) << slurp(svc.err);
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Waits for a process that is not the test's child to end.
void awaitExit(uint32_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The service listens on its fixed address, so it runs in a network
// namespace of the test's own, which also keeps it off the machine's network.
class JuxdService : public JuxdBinary {
 protected:
  void SetUp() override {
    JuxdBinary::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces";
    ns_ = "juxdsvc" + std::to_string(::getpid());
    sh("ip netns del " + ns_);
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set lo up"), 0);
    nsFd_ = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd_, 0);
    host_ = dir_ + "/win";
    env_["ProgramData"] = dir_ + "/programdata";
  }
  void TearDown() override {
    // Nothing the test installed outlives it.
    win::EmulatedServiceManager scm(host_);
    if (uint32_t pid = scm.Pid("JUX")) {
      ::kill(pid_t(pid), SIGKILL);
      awaitExit(pid);
    }
    if (nsFd_ >= 0) ::close(nsFd_);
    sh("ip netns del " + ns_);
    JuxdBinary::TearDown();
  }

  // The built program at a Windows path of the host's drives.
  std::string place(const std::string& winPath) {
    std::string p = host_ + "/drives/" + winPath.substr(0, 1) + "/" + winPath.substr(3);
    std::replace(p.begin(), p.end(), '\\', '/');
    fs::create_directories(fs::path(p).parent_path());
    std::error_code ec;
    fs::create_hard_link(JUXD_BIN, p, ec);
    if (ec) fs::copy_file(JUXD_BIN, p);
    return p;
  }
  // Runs exe with args in the namespace; its exit code, output and errors.
  struct Ran {
    int code;
    std::string out, err;
  };
  Ran run(const std::string& exe, const std::string& flag, const std::string& name) {
    Juxd j = Juxd::Start(env_, {flag}, dir_, name, exe, nsFd_);
    int code = j.Wait();
    return {code, slurp(j.out), slurp(j.err)};
  }
  // Waits for the service manager to show the service in state: the service
  // reports it from a task of its own, beside the start-up that prints the
  // banner, so either may come first.
  static void awaitState(win::EmulatedServiceManager& scm, uint32_t state) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         scm.State("JUX") != state;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "state " << scm.State("JUX").value_or(0) << ", not " << state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The log once the service has printed its banner n times.
  std::string awaitBanner(int n) {
    for (;;) {
      std::string log = slurp(state_ + "/juxd.log");
      size_t count = 0;
      for (size_t at = 0; (at = log.find("токен для интерфейса:", at)) != std::string::npos; at++) {
        count++;
      }
      if (int(count) >= n || ::testing::Test::HasFailure()) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // GET /api/status inside the namespace with the service's token.
  std::pair<int, std::string> status() {
    std::pair<int, std::string> out{0, ""};
    std::string token(base::TrimSpace(slurp(state_ + "/ui-token")));
    std::thread([&] {
      ASSERT_EQ(::setns(nsFd_, CLONE_NEWNET), 0);
      netio::Client c;
      auto req = netio::Request::New(base::Context::Background(), "GET",
                                     "http://127.0.0.1:8777/api/status");
      req->header.Set("X-Jux-Token", token);
      auto resp = c.Do(std::move(*req));
      ASSERT_TRUE(resp) << resp.error().Message();
      out = {resp->status, *resp->ReadBody()};
    }).join();
    return out;
  }

  std::string ns_, host_;
  int nsFd_ = -1;
};

TEST_F(JuxdService, InstallsRunsReinstallsAndRemovesTheService) {
  std::string first = place(R"(C:\Program Files\JUX\juxd.exe)");
  std::string second = place(R"(D:\JUX\juxd.exe)");
  win::EmulatedServiceManager scm(host_);

  Ran r = run(first, "-install", "install");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба JUX установлена и запущена\n");
  auto cfg = scm.Config("JUX");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->binaryPathName, R"("C:\Program Files\JUX\juxd.exe")");
  EXPECT_EQ(cfg->startType, win::kServiceAutoStart);
  EXPECT_EQ(cfg->serviceType, win::kServiceWin32OwnProcess);
  EXPECT_EQ(cfg->displayName, "JUX");
  EXPECT_EQ(cfg->serviceStartName, "");
  EXPECT_EQ(scm.Description("JUX"), "JUX — защищённое подключение: туннель, маршруты, DNS");
  EXPECT_EQ(scm.Failures("JUX"),
            (win::FailureActions{3600,
                                 {{win::kScActionRestart, 2000},
                                  {win::kScActionRestart, 3000},
                                  {win::kScActionRestart, 10000}}}));

  // The service runs the program from its path, logs to the file and
  // answers the local API; the token stays out of the log.
  std::string log = awaitBanner(1);
  uint32_t pid = scm.Pid("JUX");
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), first);
  awaitState(scm, win::kServiceRunning);
  auto [code, body] = status();
  EXPECT_EQ(code, 200) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["state"], "offline");
  EXPECT_NE(log.find("juxd 0.4.49 запущен: локальный API на 127.0.0.1:8777 (веб-страница — после "
                     "запуска с JUX_WEBUI=1)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("#token="), std::string::npos) << log;

  // Again from another folder: the path moves, the old process stops and
  // the new one starts.
  r = run(second, "-install", "reinstall");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "служба JUX: путь обновлён на D:\\JUX\\juxd.exe\n"
            "служба JUX уже есть — запущена\n");
  EXPECT_EQ(scm.Config("JUX")->binaryPathName, R"(D:\JUX\juxd.exe)");
  awaitExit(pid);
  uint32_t next = scm.Pid("JUX");
  ASSERT_NE(next, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(next) + "/exe"), second);
  log = awaitBanner(2);
  EXPECT_NE(log.find("juxd: останавливаюсь"), std::string::npos) << log;
  EXPECT_EQ(status().first, 200);
  EXPECT_EQ(scm.Starts("JUX"), 2);

  r = run(first, "-uninstall", "uninstall");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба JUX удалена\n");
  awaitExit(next);
  EXPECT_FALSE(scm.State("JUX"));
  EXPECT_FALSE(fs::exists(win::ServiceControlSocket(host_, "JUX")));

  // No service: the same line, and success.
  r = run(first, "-uninstall", "again");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба JUX удалена\n");
}

// What a command prints on standard output and error together, and its exit code.
std::pair<int, std::string> capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The early guard's unit as the repository ships it: systemd takes it, and
// the command it runs, with the folders that /etc/default/juxd gives juxd,
// raises the kill switch of a run that ended connected with it in the
// machine's own nftables, before any network.
TEST_F(JuxdService, TheEarlyGuardUnitRaisesTheKillSwitchOfAConnectedRun) {
  std::string unit = slurp(EARLY_GUARD_UNIT);
  ASSERT_FALSE(unit.empty()) << EARLY_GUARD_UNIT;
  std::vector<std::string> exec;
  for (const std::string& line : base::Split(unit, "\n")) {
    if (line.starts_with("ExecStart=")) exec = base::Fields(line.substr(10));
  }
  ASSERT_EQ(exec, (std::vector<std::string>{"/usr/local/sbin/juxd", "-early-guard"}));
  EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/default/juxd\n"), std::string::npos);

  std::string copy = dir_ + "/juxd-guard-early.service";
  std::string runnable = unit;
  runnable.replace(runnable.find("ExecStart=" + exec[0]) + 10, exec[0].size(), JUXD_BIN);
  std::ofstream(copy) << runnable;
  auto [verified, said] = capture("systemd-analyze verify --man=no " + copy);
  EXPECT_EQ(verified, 0) << said;
  EXPECT_EQ(said, "");

  // Connected with the kill switch when the machine went down.
  std::ofstream(state_ + "/state.json") << R"({"wanted":true,"app_token":"t"})";
  std::ofstream(state_ + "/nodes.json") << R"({"a":["192.0.2.7"],"b":["198.51.100.9"]})";
  env_["JUX_WIN_NET"] = "";  // the unit names none: root's own network
  Juxd early = Juxd::Start(env_, {exec.begin() + 1, exec.end()}, dir_, "early", JUXD_BIN, nsFd_);
  ASSERT_EQ(early.Wait(), 0) << slurp(early.err);
  std::string log = slurp(early.err);
  EXPECT_NE(log.find("ранняя защита поставлена до сети (нод разрешено: 2)"), std::string::npos)
      << log;
  auto [listed, table] = capture("ip netns exec " + ns_ + " nft list table inet jux");
  ASSERT_EQ(listed, 0) << table;
  EXPECT_NE(table.find("drop"), std::string::npos) << table;
  EXPECT_NE(table.find("192.0.2.7"), std::string::npos) << table;
  EXPECT_NE(slurp(state_ + "/netjournal.json").find("wfp_off"), std::string::npos);

  // Until juxd runs again, or its clean-up takes it away.
  Ran r = run(JUXD_BIN, "-cleanup", "cleanup");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(capture("ip netns exec " + ns_ + " nft list table inet jux").first, 0);
}

}  // namespace
