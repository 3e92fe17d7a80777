// The kill switch on the client namespace's own filter (nftables), as the
// built juxd installs it on the real network.
#include <gtest/gtest.h>


#include <fmt/format.h>

#include "lib/base/text.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

// The kill switch on the client machine's own filter (nftables): in force
// while connected, a program that goes around the tunnel (bound to the LAN
// interface) is dropped while the LAN itself stays open; a crash (kill -9)
// leaves the kill switch standing, and `juxd -cleanup` takes it away and
// nothing else: another program's table stays.
TEST(KillSwitch, OnTheMachineOutlivesACrashAndLeavesWithTheCleanup) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  auto ruleset = [&] { return bed.ClientRun({"nft", "list", "ruleset"}).second; };
  // The counters aside: what the rules are.
  auto rules = [](std::string text) {
    for (size_t at = 0; (at = text.find("counter packets ", at)) != std::string::npos;) {
      size_t end = text.find(" bytes ", at);
      end = text.find_first_of(" \n", end + 7);
      text.replace(at, end - at, "counter");
      at += 7;
    }
    return text;
  };
  // What the rule that blocks the rest of the machine's IPv4 dropped: the
  // rule of the connect layer's first chain that matches everything.
  auto dropped = [&] {
    std::string rs = ruleset();
    size_t chain = rs.find("chain out4_1 {");
    for (size_t at = chain; chain != std::string::npos && at != std::string::npos;
         at = rs.find('\n', at + 1)) {
      std::string line(base::TrimSpace(rs.substr(at + 1, rs.find('\n', at + 1) - at - 1)));
      if (line.starts_with("counter packets ") && line.find(" drop ") != std::string::npos) {
        return std::stol(line.substr(16));
      }
      if (line == "}") break;
    }
    return -1L;
  };
  ASSERT_EQ(bed.ClientRun({"nft", "add", "table", "inet", "other",
                           "{ chain c { type filter hook output priority 10; ip daddr 192.0.2.1 "
                           "drop; }; }"})
                .first,
            0);
  std::string before = ruleset();

  Juxd j("killswitch");
  ASSERT_TRUE(j.Start()) << j.Log();
  auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  std::string on = ruleset();
  ASSERT_NE(on.find("table inet jux"), std::string::npos) << on << j.Log();
  EXPECT_NE(on.find("table inet other"), std::string::npos);

  // Through the tunnel the internet answers; around it nothing leaves.
  Fetched page = bed.ClientGet(fmt::format("http://{}/", kWebIP));
  ASSERT_FALSE(page.err) << page.err.Message() << "\n" << j.Log();
  long drops = dropped();
  ASSERT_GE(drops, 0) << on;
  EXPECT_EQ(bed.ClientRun({"ping", "-c", "1", "-W", "5", kNodeIP}).first, 0)
      << "the LAN stays open";
  EXPECT_NE(bed.ClientRun({"ping", "-c", "1", "-W", "5", "-I", "lan0", kWebIP}).first, 0);
  EXPECT_EQ(dropped(), drops + 1) << "a ping around the tunnel is dropped";

  // nft names an interface while it exists and gives its index after.
  std::string link = bed.ClientRun({"ip", "-o", "link", "show", kDev}).second;
  std::string index = link.substr(0, link.find(':'));
  ASSERT_FALSE(index.empty());
  const std::string named = fmt::format("\"{}\"", kDev);
  for (size_t at = 0; (at = on.find(named, at)) != std::string::npos;) on.replace(at, named.size(), index);
  j.Kill();
  EXPECT_EQ(rules(ruleset()), rules(on)) << "the kill switch stands after a crash";

  std::vector<std::string> argv{"env"};
  for (const auto& [k, v] : j.Env()) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), {JUXD_BIN, "-cleanup"});
  auto [rc, out] = bed.ClientRun(argv);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(ruleset(), before);
  EXPECT_EQ(bed.ClientRun({"nft", "delete", "table", "inet", "other"}).first, 0);
}

}  // namespace
}  // namespace jux::e2e
