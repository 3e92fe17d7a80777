// A service killed in the middle of a session leaves its routes, addresses
// and resolver in the client namespace; its next start (or `juxd -cleanup`)
// puts the namespace back exactly as it was. The service changes the
// namespace itself here: nothing routes into the tunnel by hand.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>

#include "lib/base/text.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

// What a user's `ip` and `nft` show of the client namespace, and its
// resolv.conf.
std::string netDump() {
  Bed& bed = Bed::Get();
  std::string out;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "-d", "link", "show"},
           {"ip", "-d", "addr", "show"},
           {"ip", "-d", "route", "show", "table", "all"},
           {"ip", "-6", "-d", "route", "show", "table", "all"},
           {"nft", "list", "ruleset"}}) {
    auto [code, text] = bed.ClientRun(argv);
    // `ip` names the veth's peer namespace by walking every named one; one
    // that another test removes meanwhile yields this line, which says
    // nothing of the client's.
    std::string kept;
    for (const std::string& l : base::Split(text, "\n")) {
      if (!l.starts_with("Error: Peer netns reference is invalid")) kept += l + "\n";
    }
    if (!kept.empty()) kept.pop_back();
    out += fmt::format("$ {} ({})\n{}", fmt::join(argv, " "), code, kept);
  }
  out += "$ cat /etc/resolv.conf\n" +
         juxctl::testing::slurp("/etc/netns/" + bed.ClientNs() + "/resolv.conf");
  return out;
}

// The bed's own links settle after they come up (carrier, the IPv6 link-local
// addresses and their duplicate detection, on lan0 and the phone's lan1 alike);
// the comparison starts after that.
bool lanSettled() {
  return WaitFor(
      [] {
        auto [code, text] = Bed::Get().ClientRun({"ip", "-6", "addr", "show", "dev", "lan0"});
        auto [acode, all] = Bed::Get().ClientRun({"ip", "-6", "addr", "show"});
        auto [lcode, link] = Bed::Get().ClientRun({"ip", "link", "show", "dev", "lan0"});
        return code == 0 && text.find("scope link") != std::string::npos &&
               acode == 0 && all.find("tentative") == std::string::npos &&
               link.find("state UP") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
}

TEST(Restore, AKilledServiceIsUndoneByItsNextStart) {
  Bed& bed = Bed::Get();
  const std::string name = "Польша VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  ASSERT_TRUE(lanSettled()) << netDump();
  const std::string before = netDump();

  for (bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup ? "juxd -cleanup" : "a new start");
    Juxd j(cleanup ? "killed-cleanup" : "killed-restart");
    ASSERT_TRUE(j.Start()) << j.Log();
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"("})");
    ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();

    // The service's own routes carry the machine's traffic, its resolver
    // answers the machine's names.
    const std::string during = netDump();
    EXPECT_NE(during.find("0.0.0.0/1 dev jux0"), std::string::npos) << during;
    EXPECT_NE(during.find("128.0.0.0/1 dev jux0"), std::string::npos) << during;
    Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
    ASSERT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
    EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
    auto [code, body] = bed.ClientRun({"curl", "-sS", "--max-time", "20", "--cacert",
                                       bed.CAFile(), fmt::format("https://{}/", kWebName)});
    EXPECT_EQ(code, 0) << body;

    j.Kill();
    EXPECT_NE(netDump(), before) << "a killed service cannot undo its changes";

    if (cleanup) {
      std::vector<std::string> argv{"env"};
      for (const auto& [k, v] : j.Env()) argv.push_back(k + "=" + v);
      argv.insert(argv.end(), {JUXD_BIN, "-cleanup"});
      auto [rc, out] = bed.ClientRun(argv);
      EXPECT_EQ(rc, 0) << out;
    } else {
      ASSERT_TRUE(j.Start()) << j.Log();
      r = j.Api("POST", "/api/disconnect");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
    }
    EXPECT_EQ(netDump(), before);
  }
}

// A service killed in the first second of a connect with the kill switch,
// before or after the session's kill switch reached its journal: the next
// start puts the kill switch up before it does anything else, nothing of the
// machine's goes around the tunnel, and the service reconnects to the server
// the user named, not to the automatic choice.
TEST(Restore, AKillInTheFirstSecondOfAConnectComesBackBehindTheKillSwitch) {
  Bed& bed = Bed::Get();
  const std::string other = "Польша VLESS", named = "Германия Trojan";
  bed.SetSubscription(Bed::VlessTcpLink(other) + "\n" + Bed::TrojanLink(named) + "\n");
  // Around the tunnel: a ping bound to the LAN interface.
  auto leaks = [&] {
    return bed.ClientRun({"ping", "-c", "1", "-W", "2", "-I", "lan0", kWebIP}).first == 0;
  };
  auto wanted = [](const Juxd& j) {
    auto st = nlohmann::json::parse(juxctl::testing::slurp(j.StateFile("state.json")), nullptr,
                                    false);
    return st.is_object() && st.value("wanted", false);
  };
  ASSERT_TRUE(lanSettled());
  for (int ms : {0, 300, 600, 900, 1100}) {
    SCOPED_TRACE(fmt::format("kill -9 {} ms into the connect", ms));
    Juxd j(fmt::format("crash-window-{}", ms));
    ASSERT_TRUE(j.Start()) << j.Log();
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    ASSERT_TRUE(leaks()) << "before the connect the probe must reach the internet directly";

    std::thread connect([&] {
      (void)j.Api("POST", "/api/connect",
                  R"({"name":")" + named + R"(","killSwitch":true})", std::chrono::seconds(30));
    });
    // The connect's moment zero: the service has saved the user's wish.
    bool saved = WaitFor([&] { return wanted(j); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    j.Kill();
    connect.join();
    ASSERT_TRUE(saved) << j.Log();

    ASSERT_TRUE(j.Start()) << j.Log();
    EXPECT_FALSE(leaks()) << "a packet left around the tunnel after the restart\n" << j.Log();
    std::string profile;
    bool up = WaitFor(
        [&] {
          Juxd::Reply r = j.Api("GET", "/api/status");
          profile = r.json.value("profile", "");
          return r.json.value("state", "") == "connected";
        },
        std::chrono::seconds(45));
    EXPECT_TRUE(up) << j.Log();
    EXPECT_EQ(profile, named);
    if (up) {
      Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
      EXPECT_FALSE(ip.err) << ip.err.Message();
      EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
    }
    EXPECT_FALSE(leaks()) << "a packet left around the tunnel while connected";

    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
    // Whatever a failed round left, the next one starts clean.
    std::vector<std::string> argv{"env"};
    for (const auto& [k, v] : j.Env()) argv.push_back(k + "=" + v);
    argv.insert(argv.end(), {JUXD_BIN, "-cleanup"});
    (void)bed.ClientRun(argv);
  }
}

}  // namespace
}  // namespace jux::e2e
