// One service per machine: beside a service connected behind its kill
// switch, a second service and a clean-up are refused before they undo
// anything, whatever folders they are given, and nothing of the machine's
// leaves around the tunnel meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/digest.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

// What the service set up in the client namespace: its filter (the rules,
// not their counts), its routes and its resolver. The filter's objects, a
// long chain of encoded comments, are told by their digest.
std::string setUp(Bed& bed) {
  std::string out;
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{"nft", "-s", "list", "table", "inet", "jux"},
                                             {"ip", "route", "show", "table", "all"},
                                             {"ip", "-6", "route", "show", "table", "all"}}) {
    auto [code, text] = bed.ClientRun(argv);
    if (size_t at = text.find("chain objects {"); at != std::string::npos) {
      size_t end = text.find("}", at);
      text.replace(at, end - at, "objects " + base::SHA256Hex(text.substr(at, end - at)));
    }
    out += fmt::format("$ {} ({})\n{}\n", fmt::join(argv, " "), code, text);
  }
  return out + "$ cat /etc/resolv.conf\n" +
         juxctl::testing::slurp("/etc/netns/" + bed.ClientNs() + "/resolv.conf");
}

// A program of the machine that asks the internet who it is, again and
// again, from the ports that AroundTheTunnel(1300, 1399) watches: the
// answers that name the client's own address went around the tunnel.
class Asker {
 public:
  Asker() {
    t_ = std::thread([this] {
      while (!stop_) {
        auto [code, out] = Bed::Get().ClientRun({"curl", "-s", "--max-time", "2", "--local-port",
                                                 "1300-1399", fmt::format("http://{}/ip", kWebIP)});
        asked_++;
        if (code == 0 && out == kClientIP) around_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Asker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int Asked() const { return asked_; }
  int Around() const { return around_; }

 private:
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0}, around_{0};
};

TEST(SingleInstance, ASecondServiceOrACleanUpBesideARunningOneChangesNothing) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  AroundTheTunnel around(1300, 1399);
  ASSERT_TRUE(around.Made());

  Juxd j("single-running");
  ASSERT_TRUE(j.Start()) << j.Log();
  auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  ASSERT_TRUE(bed.RoutedIntoTunnel());
  const std::string before = setUp(bed);
  ASSERT_NE(before.find("0.0.0.0/1 dev jux0"), std::string::npos) << before;
  ASSERT_NE(before.find("chain "), std::string::npos) << "no kill switch\n" << before;

  // Folders of their own, as the README's two (`/var/lib/jux-win` and
  // `.run/win`) are to a person who tries both.
  Juxd other("single-other");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string part;  // what the refusal names
  } cases[] = {
      {"a second service with folders of its own", other.Env(), {}, "сетевое пространство имён"},
      {"a clean-up with folders of its own",
       other.Env(),
       {"-cleanup"},
       "сетевое пространство имён"},
      {"a clean-up with the running service's folders",
       j.Env(),
       {"-cleanup"},
       "эмулированный Windows в " + j.Env()["JUX_WIN_HOST"]},
  };
  Asker asker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{"env"};
    for (const auto& [k, v] : c.env) argv.push_back(k + "=" + v);
    argv.push_back(JUXD_BIN);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [rc, out] = bed.ClientRun(argv);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("juxd: служба уже запущена (" + c.part), std::string::npos) << out;
    EXPECT_NE(out.find(") — сетевые изменения не трогаю\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("откат"), std::string::npos) << out;
    EXPECT_EQ(out.find("убрано"), std::string::npos) << out;
    EXPECT_EQ(setUp(bed), before);
  }
  // A moment more for what a taken-down kill switch would let out.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  asker.Stop();
  EXPECT_GT(asker.Asked(), 0);
  EXPECT_EQ(asker.Around(), 0) << "answers that named the client's own address";
  EXPECT_EQ(around.Count(), 0) << "packets around the tunnel";
  EXPECT_EQ(setUp(bed), before);

  // The running service is as it was, and ends as it would have.
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  EXPECT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("state", ""), "connected") << r.body;
  EXPECT_TRUE(r.json.value("killSwitch", false)) << r.body;
  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_EQ(bed.ClientRun({"nft", "list", "table", "inet", "jux"}).first, 1)
      << "a kill switch is left";
}

}  // namespace
}  // namespace jux::e2e
