/*
 * Checks the settings rules from both ends: what UpdateSettings answers and what the state file
 * holds afterwards. SettingsTest works on a state directory, sending either JSON through update or
 * a ready SettingsUpdate, then loading the state or comparing the file's text. The remaining tests
 * are tables for the free functions that check ranges and sites, choose DNS servers and decide on
 * IPv4 only. Error texts are compared in full, so rewording a message in the code means changing
 * it here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/account/account.h"
#include "internal/account/fixture_test.h"
#include "internal/account/internal.h"

namespace jux::account {
namespace {

using ::testing::ElementsAre;

// Sets just the three fields that may not be empty, which makes it the smallest record the rules
// accept. Test cases start from it and change what they are about.
apiserver::Tunnel validTunnel() {
  apiserver::Tunnel t;
  t.DNS = "cloudflare";
  t.IPMode = "auto";
  t.DPI = "off";
  return t;
}

class SettingsTest : public StateDirTest {
 protected:
  // Decodes the body first, so field names and absent fields are tested along with the rules. A
  // body that does not decode fails the test, but the update still runs.
  base::Result<apiserver::Settings> update(const std::string& body) {
    apiserver::SettingsUpdate up;
    auto s = base::DecodeJSON(body, up);
    EXPECT_TRUE(s) << body;
    return acct_.UpdateSettings(up);
  }
  Account acct_;
};

TEST_F(SettingsTest, DefaultsFillTheReplyButNotTheFile) {
  // The test has stored nothing yet, so these values are the defaults.
  auto s = acct_.Settings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->KillSwitch);
  EXPECT_EQ(s->LanProxy.Port, 10809);
  EXPECT_EQ(s->Tunnel.DNS, "cloudflare");
  EXPECT_EQ(s->Tunnel.IPMode, "auto");
  EXPECT_EQ(s->Tunnel.DPI, "off");
  EXPECT_EQ(s->Tunnel.FragPackets, "tlshello");
  EXPECT_EQ(s->Tunnel.FragLength, "100-200");
  EXPECT_EQ(s->Tunnel.FragInterval, "10-20");

  ASSERT_TRUE(update(R"({"hideNotification": true})"));
  // The update above saved the state for another reason, and the tunnel record must still be
  // empty. If defaults were written out here, a later change of a default would not reach this
  // user.
  EXPECT_EQ(load().Tunnel, state::Tunnel{});
}

TEST_F(SettingsTest, TunnelRulesInOrderLeaveTheFileAsItWas) {
  state::State st;
  st.Email = "me@example.com";
  st.Tunnel.DNS = "quad9";
  save(st);
  // The whole text is kept, so a rewrite that altered any part of the file would show.
  std::string before = fileText();

  // The change is applied to a record that would otherwise pass, so the expected message can come
  // from the broken rule alone.
  struct Case {
    std::function<void(apiserver::Tunnel&)> change;
    std::string err;
  } cases[] = {
      {[](auto& t) { t.DNS = "Cloudflare"; }, "неизвестный DNS"},
      {[](auto& t) {
         // The first entry is a name and the second has an octet above 255. Neither parses as an
         // address, which leaves the list empty.
         t.DNS = "custom";
         t.DNSCustom = "dns.example, 300.1.1.1";
       },
       "укажите адрес DNS"},
      {[](auto& t) { t.Method = "wg"; }, "протокол подключения: awg, hy2, reality или xhttp"},
      {[](auto& t) { t.Multihop = "sometimes"; }, "многократный переход: never, auto или always"},
      {[](auto& t) { t.AWGPort = 51999; }, "порт AmneziaWG: 53, 123, 4500, 51820 или 52000–60000"},
      {[](auto& t) { t.AWGPort = 60001; }, "порт AmneziaWG: 53, 123, 4500, 51820 или 52000–60000"},
      {[](auto& t) { t.DNSBlock = 64; }, "неизвестные категории блокировки DNS"},
      {[](auto& t) { t.DNSBlock = -1; }, "неизвестные категории блокировки DNS"},
      {[](auto& t) { t.IPMode = ""; }, "неизвестный режим IP"},
      {[](auto& t) { t.DPI = ""; }, "неизвестный режим фрагментации"},
      {[](auto& t) { t.FragPackets = "2-3"; },
       "пакеты для фрагментирования: tlshello, 1-1, 1-2 или 1-3"},
      {[](auto& t) { t.FragLength = "200-100"; },
       "длина куска: число или диапазон 1–1500, например 100-200"},
      {[](auto& t) { t.FragInterval = "1001"; },
       "интервал: число или диапазон 1–1000 мс, например 10-20"},
      // The first failing rule answers.
      {[](auto& t) {
         // Both the DNS and the IP mode are wrong; the DNS rule comes first and gives the message.
         t.DNS = "x";
         t.IPMode = "";
       },
       "неизвестный DNS"},
  };
  for (const auto& c : cases) {
    apiserver::SettingsUpdate up;
    up.AutoConnect = true;  // stored and marked only with the rest
    up.Tunnel = validTunnel();
    c.change(*up.Tunnel);
    auto r = acct_.UpdateSettings(up);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(apiserver::ErrorOf(r.error()), nullptr);  // the route's own status
    EXPECT_EQ(fileText(), before) << c.err;
  }
}

TEST_F(SettingsTest, AcceptedTunnelValues) {
  // Mostly the edges of what is allowed: both ends of the port range, one of the single ports and
  // the highest DNSBlock. The updates run one after another on the same state.
  for (auto change : std::vector<std::function<void(apiserver::Tunnel&)>>{
           [](auto& t) { t.AWGPort = 52000; },
           [](auto& t) { t.AWGPort = 60000; },
           [](auto& t) { t.AWGPort = 4500; },
           [](auto& t) { t.DNSBlock = 63; },
           [](auto& t) {
             // Spaces around the numbers and the dash are accepted, and so is a range whose ends
             // are equal.
             t.FragLength = " 1 - 1500 ";
             t.FragInterval = "7-7";
           },
           // Last: the tunnel record replaces the stored one whole.
           [](auto& t) {
             // "resolver" is no address and is dropped, but two usable entries remain, so the
             // record passes. The check after the loop reads those two back in their order.
             t.DNS = "custom";
             t.DNSCustom = "resolver, 10.0.0.1 ,::1";
           },
       }) {
    apiserver::SettingsUpdate up;
    up.Tunnel = validTunnel();
    change(*up.Tunnel);
    auto r = acct_.UpdateSettings(up);
    EXPECT_TRUE(r) << r.error().Message();
  }
  EXPECT_THAT(DNSServers(load().Tunnel), ElementsAre("10.0.0.1", "::1"));
}

TEST_F(SettingsTest, MarksFollowWhatTheUserChanged) {
  // The state is empty, so the tunnel is compared with the defaults. Just dpi differs, "off"
  // against "fragment"; the dns, ipMode and fragment values sent equal the defaults and earn no
  // mark.
  auto r = update(R"({"autoConnect": false, "killSwitch": false, "hideNotification": true,
                      "tunnel": {"dns": "cloudflare", "ipMode": "auto", "dpi": "fragment",
                                 "fragPackets": "tlshello", "fragLength": "100-200",
                                 "fragInterval": "10-20", "method": "awg", "pq": true, "gameMode": true}})");
  ASSERT_TRUE(r) << r.error().Message();
  state::State st = load();
  // Sending autoConnect unchanged still marks it; method, pq and gameMode are never marked.
  EXPECT_THAT(st.UserSet, ElementsAre("autoConnect", "tunnel.dpi"));
  // The switch is stored inverted and gets no mark of its own.
  EXPECT_TRUE(st.KillSwitchOff);
  EXPECT_FALSE(r->KillSwitch);
  EXPECT_EQ(st.Tunnel.Method, "awg");
  EXPECT_TRUE(st.Tunnel.PQ);

  // The second update adds its marks behind the earlier ones, in the order in which UpdateSettings
  // makes them. Nothing is lost or repeated, and autoConnect keeps its mark although it is not
  // sent this time.
  ASSERT_TRUE(update(R"({"lanAllowed": true, "tunnel": {"dns": "custom", "dnsCustom": "9.9.9.9",
                         "ipMode": "ipv4", "dpi": "fragment", "awgPort": 53, "mux": true}})"));
  EXPECT_THAT(load().UserSet, ElementsAre("autoConnect", "tunnel.dpi", "lanAllowed", "tunnel.dns",
                                          "tunnel.ipMode", "tunnel.awgPort", "tunnel.mux"));
}

TEST_F(SettingsTest, OnlyKillSwitchLeavesTheRestAndKillSwitchAlwaysWins) {
  state::State st;
  st.AutoConnect = true;
  st.LanProxy = {true, 1080, "u", "password1"};
  st.Tunnel.DNS = "google";
  st.UserSet = {"apps"};
  save(st);
  ASSERT_TRUE(update(R"({"killSwitch": false})"));
  state::State after = load();
  EXPECT_TRUE(after.KillSwitchOff);
  // Putting back the one field that should have changed lets the whole state be compared at once,
  // so a change to any other compared field fails the test.
  after.KillSwitchOff = false;
  EXPECT_EQ(after, st);

  // The stored choice is still "off" from the step above. The reply says "on" because of the
  // account's flag, and the request to switch on must not be written either.
  acct_.KillSwitchAlways = true;
  auto r = update(R"({"killSwitch": true})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->KillSwitch);
  EXPECT_TRUE(load().KillSwitchOff);  // stored choice untouched
}

TEST_F(SettingsTest, LanProxyChecksAndPort) {
  // An empty err means the update must succeed, and just then is port compared. The passwords sit
  // on either side of the limit, eight characters accepted and seven refused. The disabled proxy
  // has no credentials and keeps its port 1081.
  struct Case {
    std::string body, err;
    int port;
  } cases[] = {
      {R"({"enabled": true, "port": 0, "user": "u", "pass": "12345678"})", "", 10809},
      {R"({"enabled": true, "port": 70000, "user": "u", "pass": "abcdefgh"})", "", 10809},
      {R"({"enabled": true, "port": 1081, "user": "", "pass": "abcdefgh"})",
       "задайте логин и пароль: без них прокси открыт всем в сети", 0},
      {R"({"enabled": true, "port": 1081, "user": "u", "pass": "1234567"})",
       "пароль прокси — не короче 8 символов, иначе его легко подобрать", 0},
      {R"({"enabled": false, "port": 1081})", "", 1081},
  };
  for (const auto& c : cases) {
    auto r = update(R"({"lanProxy": )" + c.body + "}");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.body;
      // The replaced port has to be in the file as well as in the reply; showing it in the reply
      // alone would not be enough.
      EXPECT_EQ(load().LanProxy.Port, c.port);
      EXPECT_EQ(r->LanProxy.Port, c.port);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(SettingsTest, SettingsChangedHearsOnlySavedSettings) {
  std::vector<apiserver::Settings> heard;
  acct_.SettingsChanged = [&](const apiserver::Settings& s) { heard.push_back(s); };
  // "none" is not a known DNS name, so the update is refused and the callback must stay silent.
  ASSERT_FALSE(update(R"({"tunnel": {"dns": "none"}})"));
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(update(R"({"lanAllowed": true})"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].LanAllowed);
}

TEST_F(SettingsTest, BrokenStateFileIsReturnedAndKept) {
  // A damaged file must stop the update. Starting again from an empty state would overwrite
  // whatever could still be recovered from it.
  writeFile("{not json");
  auto r = update(R"({"lanAllowed": true})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("повреждён"), std::string::npos);
  EXPECT_EQ(fileText(), "{not json");
  EXPECT_FALSE(acct_.Settings());
  // loadState attaches a status to the same failure, so a route built on it answers 500.
  auto st = loadState();
  ASSERT_FALSE(st);
  ASSERT_NE(apiserver::ErrorOf(st.error()), nullptr);
  EXPECT_EQ(apiserver::ErrorOf(st.error())->Code, 500);
}

TEST(ValidRange, Table) {
  // "1-2-3" is split at its first dash, and "2-3" is then no number. "1-" has an empty right half,
  // and the sign in "+5" is not a digit.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"100-200", true}, {" 5 ", true},      {"7-7", true},   {"1 - 1500", true}, {"1500", true},
      {"0", false},      {"200-100", false}, {"1501", false}, {"1-2-3", false},   {"", false},
      {"-5", false},     {"1-", false},      {"a", false},    {"+5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRange(c.text, 1500), c.ok) << c.text;
}

TEST(DNSServers, ChoicesAndFallbacks) {
  auto of = [](std::string dns, std::string custom = "") {
    state::Tunnel t;
    t.DNS = dns;
    t.DNSCustom = custom;
    return DNSServers(t);
  };
  EXPECT_THAT(of(""), ElementsAre("1.1.1.1", "1.0.0.1"));
  EXPECT_THAT(of("quad9"), ElementsAre("9.9.9.9", "149.112.112.112"));
  EXPECT_THAT(of("adguard"), ElementsAre("94.140.14.14", "94.140.15.15"));
  EXPECT_THAT(of("google"), ElementsAre("8.8.8.8", "8.8.4.4"));
  // An unknown name and a custom list without addresses end at the same pair as no choice at all.
  EXPECT_THAT(of("other"), ElementsAre("1.1.1.1", "1.0.0.1"));
  EXPECT_THAT(of("custom", "nothing here"), ElementsAre("1.1.1.1", "1.0.0.1"));
  // The letters of the IPv6 address come out in lower case, and the repeated address is kept.
  EXPECT_THAT(of("custom", "2001:DB8::1, 10.0.0.1, 10.0.0.1"),
              ElementsAre("2001:db8::1", "10.0.0.1", "10.0.0.1"));
}

TEST(EffectiveIPv4Only, Modes) {
  int probes = 0;
  auto yes = [] { return true; };
  auto no = [] { return false; };
  // Builds a probe that counts its calls. The counter is held by reference so that the test sees
  // it; the answer is copied because the parameter is gone once the lambda returns.
  auto probe = [&](bool answer) {
    return std::function<bool()>([&probes, answer] {
      probes++;
      return answer;
    });
  };
  auto mode = [](std::string m) {
    state::Tunnel t;
    t.IPMode = m;
    return t;
  };
  EXPECT_TRUE(EffectiveIPv4OnlyExit(yes, probe(true), mode("ipv4")));
  // An empty mode is filled in as "auto" before it is compared.
  EXPECT_TRUE(EffectiveIPv4OnlyExit(no, probe(true), mode("")));  // no IPv6 route: no probe
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(EffectiveIPv4OnlyExit(yes, probe(false), mode("auto")));
  EXPECT_FALSE(EffectiveIPv4OnlyExit(yes, probe(true), mode("auto")));
  // One probe for each of the two calls above; the earlier ones were settled without it.
  EXPECT_EQ(probes, 2);
  // With neither function there is no sign that IPv6 is absent, so it stays on. The next call
  // shows that the probe alone is enough to turn it off.
  EXPECT_FALSE(EffectiveIPv4OnlyExit(nullptr, nullptr, mode("auto")));
  EXPECT_TRUE(EffectiveIPv4OnlyExit(nullptr, probe(false), mode("auto")));
  // Outside "auto" and "ipv4" the missing route and the failed probe are both ignored, even for a
  // mode nobody knows.
  for (auto m : {"both", "ipv6", "odd"})
    EXPECT_FALSE(EffectiveIPv4OnlyExit(no, probe(false), mode(m))) << m;
  EXPECT_TRUE(EffectiveIPv4Only(no, mode("auto")));
  EXPECT_FALSE(EffectiveIPv4Only(nullptr, mode("auto")));
}

TEST(CheckSite, Table) {
  // An empty err marks an accepted address. A port and a path are allowed, and http passes for the
  // loopback names alone.
  struct Case {
    std::string site, err;
  } cases[] = {
      {"https://any.example", ""},
      {"https://any.example:8443/base", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://localhost", ""},
      {"http://[::1]:9000/", ""},
      {"http://site.example", "адрес сайта — только https://"},
      {"ftp://site.example", "адрес сайта — только https://"},
      {"https:///path", "неверный адрес сайта"},
      {"https://%zz", "неверный адрес сайта"},
  };
  for (const auto& c : cases) {
    auto s = checkSite(c.site);
    if (c.err.empty()) {
      // The text after << is evaluated just when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(s) << c.site << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.site;
      EXPECT_EQ(s.error().Message(), c.err) << c.site;
    }
  }
}

}  // namespace
}  // namespace jux::account
