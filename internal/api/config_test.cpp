/*
 * Checks how a subscription answer becomes a Config. The ApiSiteTest cases make whole calls
 * through client_: handle sets the site's answer, reply writes it and seen returns the requests
 * that arrived. The ApiHeaders cases call the header parsers directly with literal values, and the
 * last test covers FlexID. seedHook is shared by the whole process, so a test that replaces it
 * must put the old one back before its own locals go away.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/api/testing/site.h"
#include "lib/base/base64.h"
#include "lib/base/timefmt.h"

namespace jux::api {
namespace {

using namespace std::chrono_literals;

base::Time unix(int64_t s) { return base::Time(std::chrono::seconds(s)); }

// The local zone's 23:59:59 of a day.
base::Time localEndOfDay(int y, int m, int d) {
  // Built with mktime like the parser's own result, so the expected instant follows the zone of
  // the machine running the test.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  return unix(mktime(&tm));
}

// Sends every header at once, so that a value landing in the wrong field or a parser disturbing
// another one shows up.
TEST_P(ApiSiteTest, ConfigReadsTheSubscriptionAndEveryHeader) {
  std::vector<std::pair<std::string, std::vector<base::IPAddr>>> seeded;
  auto oldSeed = seedHook;
  // The lambda holds a reference to the local list, so it must not stay installed after this test
  // returns.
  seedHook = [&](const std::string& name, const std::vector<base::IPAddr>& addrs) {
    seeded.emplace_back(name, addrs);
  };
  // Three entries, but the last has no id; two are expected back.
  std::string nodes = R"([{"id":"n1","st":"down"},{"id":"n2","frag":true},{"st":"down"}])";
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) {
    // The user info carries expire=0, which means no expiry, so the date checked below can only
    // come from the until header. The announcement is encoded with padding and the user name
    // without it, which covers both decoders.
    reply(w, 200, "vless://a@b:443#one\n",
          {{"content-type", "text/plain; charset=utf-8"},
           {"announce", "base64:" + base::Base64Encode("Новости")},
           {"profile-title", "JUX"},
           {"subscription-userinfo", "upload=100; download=200; total=1000; expire=0"},
           {"x-jux-subscription-until", "2031-05-17"},
           {"x-jux-user-name", "base64:" + base::RawStdEncoding.Encode("Иван")},
           {"x-jux-user-id", "u-7"},
           {"x-jux-user-avatar", "https://a/b.png"},
           {"x-jux-user-avatar-emoji", "base64:8J+Ytw=="},
           {"x-jux-token", "  new-token \t"},
           {"x-jux-relays", R"({"de":["1.2.3.4:443"]})"},
           {"x-jux-special-mode", " Whitelist "},
           {"x-jux-nodes", base::Base64Encode(nodes)},
           {"x-jux-net", R"({"asn":12389,"org":"Rostelecom","country":"RU"})"},
           {"x-jux-cdn", "state=ok; used=5; limit=10"},
           {"x-jux-own", R"([{"node_id":5,"name":"мой","host":"h"}])"},
           {"x-jux-scout", R"([{"host":"S.example","port":443}])"},
           {"x-jux-node-ips", R"({"n1.example":["2001:db8::1"," 10.0.0.1 ","::ffff:10.0.0.2"]})"}});
  });
  auto cfg = client_.Config(base::Context::Background(), "tok", "hw");
  // Restored before the assertion, which returns from the test when it fails and would leave the
  // hook pointing at a dead list.
  seedHook = oldSeed;
  ASSERT_TRUE(cfg) << cfg.error().Message();

  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "GET");
  EXPECT_EQ(s[0].target, "/api/public/app/config");
  EXPECT_EQ(s[0].header.Get("x-app-token"), "tok");
  EXPECT_EQ(s[0].header.Get("x-hwid"), "hw");
  EXPECT_EQ(s[0].header.Get("x-device-os"), "windows");
  EXPECT_EQ(s[0].header.Get("x-ver-os"), client_.OSVersion);
  EXPECT_EQ(s[0].header.Get("x-device-model"), client_.Model);
  EXPECT_FALSE(client_.Model.empty());

  EXPECT_EQ(cfg->Body, "vless://a@b:443#one\n");
  EXPECT_EQ(cfg->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(cfg->Announce, "Новости");
  EXPECT_EQ(cfg->Title, "JUX");
  // Upload 100 plus download 200.
  EXPECT_EQ(cfg->Info.Used, 300);
  EXPECT_EQ(cfg->Info.Total, 1000);
  // The date replaces the empty expiry from the user info and means the last second of that day.
  EXPECT_EQ(cfg->Info.Expire, localEndOfDay(2031, 5, 17));
  EXPECT_EQ(cfg->UserName, "Иван");
  EXPECT_EQ(cfg->UserID, "u-7");
  EXPECT_EQ(cfg->UserAvatar, "https://a/b.png");
  EXPECT_EQ(cfg->UserAvatarEmoji, "\xF0\x9F\x98\xB7");
  EXPECT_EQ(cfg->NewToken, "new-token");
  ASSERT_TRUE(cfg->Relays);
  EXPECT_EQ(cfg->Relays->at("de"), std::vector<std::string>{"1.2.3.4:443"});
  EXPECT_EQ(cfg->SpecialMode, "whitelist");
  ASSERT_EQ(cfg->Nodes.size(), 2u);
  EXPECT_EQ(cfg->Nodes[0].ID, "n1");
  ASSERT_TRUE(cfg->Net);
  EXPECT_EQ(cfg->Net->ASN, 12389);
  EXPECT_EQ(cfg->Net->Org, "Rostelecom");
  ASSERT_TRUE(cfg->Special);
  EXPECT_EQ(cfg->Special->State, "ok");
  EXPECT_EQ(cfg->Special->Limit, 10);
  ASSERT_EQ(cfg->Own.size(), 1u);
  EXPECT_EQ(cfg->Own[0].Name, "мой");
  // The host is sent as "S.example" and comes back in lower case.
  EXPECT_EQ(cfg->Scout, std::vector<std::string>{"s.example:443"});
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0].first, "n1.example");
  // Of the three texts one stays: the first is IPv6, the last is IPv4 mapped into IPv6, and the
  // middle one passes once its spaces are trimmed.
  ASSERT_EQ(seeded[0].second.size(), 1u);
  EXPECT_EQ(seeded[0].second[0], *base::ParseAddr("10.0.0.1"));

  // The nodes reach the node-state table as the service hands them on.
  nodestate::Table table(clock_);
  table.Set(cfg->Nodes);
  core::Profile vless;
  vless.Protocol = "vless";
  vless.NodeID = "n2";
  // n2 was sent with the frag flag, so a profile tied to that node must report it.
  EXPECT_TRUE(table.Frag(vless));
  core::Profile down = vless;
  down.NodeID = "n1";
  // n1 was sent as down, so only one of the two profiles is left in the order.
  EXPECT_EQ(table.Order({down, vless}).size(), 1u);
}

// Each header here breaks at a different point: one is not base64, one opens like JSON but does
// not parse, and one names an unknown state. The call must still succeed with those fields empty.
TEST_P(ApiSiteTest, ConfigFailsOnlyOnTheRequest) {
  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, 200, "",
          {{"x-jux-nodes", "not base64 !"}, {"x-jux-net", "{"}, {"x-jux-cdn", "bogus"}});
  });
  auto cfg = client_.Config(base::Context::Background(), "t", "");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Nodes.empty());
  EXPECT_FALSE(cfg->Net);
  EXPECT_FALSE(cfg->Special);
  // This header was not sent at all, which must give no value and not an empty map.
  EXPECT_FALSE(cfg->Relays);

  handle([](netio::ResponseWriter& w, const netio::ServerRequest&) {
    reply(w, 401, R"({"error":"revoked_token"})");
  });
  auto denied = client_.Config(base::Context::Background(), "t", "");
  ASSERT_FALSE(denied);
  // The status decides the kind of error, while the code in the body ends up in brackets at the
  // end of the message.
  EXPECT_TRUE(base::Is(denied.error(), ErrUnauthorized));
  EXPECT_EQ(denied.error().Message(), "api: неверный или отозванный токен (revoked_token)");

  // The subscription may be twice an ordinary answer's size.
  std::string big(kJSONLimit + 100, 'a');
  handle([&](netio::ResponseWriter& w, const netio::ServerRequest&) { reply(w, 200, big); });
  auto large = client_.Config(base::Context::Background(), "t", "");
  ASSERT_TRUE(large) << large.error().Message();
  EXPECT_EQ(large->Body.size(), big.size());
}

TEST(ApiHeaders, UserInfo) {
  SubscriptionInfo a = ParseUserInfo("upload=100; download=200; total=1000; expire=0");
  EXPECT_EQ(a.Used, 300);
  EXPECT_EQ(a.Total, 1000);
  EXPECT_TRUE(base::IsZero(a.Expire));
  // Spaces around keys and values are trimmed and the later total wins. "upload=x" is skipped and
  // counts as 0, so Used is 0 + 3.
  SubscriptionInfo b = ParseUserInfo(" total = 5 ;total=7; upload=x; download=3; junk; new=1");
  EXPECT_EQ(b.Total, 7);
  EXPECT_EQ(b.Used, 3);
  // A hostile pair of counts wraps as a 64-bit sum does; no overflow.
  EXPECT_EQ(ParseUserInfo("upload=9223372036854775807; download=1").Used, INT64_MIN);
}

// An expiry is taken only between now and 30 calendar years ahead; one that
// no time can hold (its nanoseconds overflow) is as far ahead as any other.
TEST(ApiHeaders, UserInfoExpiryRange) {
  // Taken from the clock the parser reads, so the offsets below hold on whatever day the test
  // runs.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(PackageClock().Now().time_since_epoch())
          .count();
  int64_t day = 24 * 3600;
  // 30 calendar years hold 10,957 or 10,958 days.
  struct Case {
    // Unix seconds put into the header as they are.
    int64_t expire;
    // Whether the value must come back as the expiry; otherwise the zero time is expected.
    bool taken;
  } cases[] = {
      {now + 30 * day, true},     {now + 10955 * day, true},
      {now + 10960 * day, false}, {now + 40 * 365 * day, false},
      {now * 1000, false},   // milliseconds
      {9300000000, false},   // year 2264: past what a time can hold
      {18446744074, false},  // its nanoseconds wrap to 1970
      {INT64_MAX, false},         {-5, false},
  };
  // The accepted and refused day counts, 10955 and 10960, stay clear of the exact limit, so leap
  // days and the time the test takes do not matter. For 18446744074 s the nanoseconds exceed 2^64
  // by about 0.29 s, so converting before checking would give an instant just after 1970.
  for (const Case& c : cases) {
    base::Time got = ParseUserInfo("expire=" + std::to_string(c.expire)).Expire;
    if (c.taken) {
      EXPECT_EQ(got, unix(c.expire)) << c.expire;
    } else {
      EXPECT_TRUE(base::IsZero(got)) << c.expire << " gave " << got.time_since_epoch().count();
    }
  }
}

TEST(ApiHeaders, UntilAndDecode) {
  // The text names UTC, so this result does not depend on the local zone.
  EXPECT_EQ(parseUntil("2030-01-02T03:04:05Z"), unix(1893553445));
  EXPECT_EQ(parseUntil(" 2031-05-17 "), localEndOfDay(2031, 5, 17));
  // In turn: empty, a day that does not exist, a month of one digit, dots in place of dashes, and
  // a word.
  for (std::string bad : {"", "2031-02-30", "2031-5-17", "17.05.2031", "завтра"}) {
    EXPECT_FALSE(parseUntil(bad)) << bad;
  }
  EXPECT_EQ(decodeHeader("base64:" + base::Base64Encode("Привет")), "Привет");
  // This text is 13 bytes, so its unpadded form really lacks padding and fails the first decoder.
  // The 12 bytes above encode the same either way.
  EXPECT_EQ(decodeHeader("base64:" + base::RawStdEncoding.Encode("Привет!")), "Привет!");
  // Undecodable text must come back with its prefix.
  EXPECT_EQ(decodeHeader("base64:не base64"), "base64:не base64");
  EXPECT_EQ(decodeHeader("plain"), "plain");
}

TEST(ApiHeaders, RelaysNetAndQuota) {
  // null is a valid answer meaning no relays; the three cases below give no value at all.
  EXPECT_EQ(relaysHeader("null"), (std::map<std::string, std::vector<std::string>>{}));
  EXPECT_FALSE(relaysHeader(R"(["a"])"));
  EXPECT_FALSE(relaysHeader(R"({"a":[1]})"));
  EXPECT_FALSE(relaysHeader(""));

  std::string net = R"({"asn":8359,"org":"MTS","country":"RU","region":"Москва"})";
  // The encoder adds no padding, so the "==" put on here shows that trailing signs are cut before
  // decoding.
  auto viaB64 = netHeader(base::RawURLEncoding.Encode(net) + "==");
  ASSERT_TRUE(viaB64);
  EXPECT_EQ(viaB64->Region, "Москва");
  // The object parses, but an ASN of 0 refuses it.
  EXPECT_FALSE(netHeader(R"({"asn":0,"org":"x"})"));
  EXPECT_FALSE(netHeader("%%%"));

  auto limit = specialHeader("LIMIT");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->State, "limit");
  EXPECT_EQ(limit->Used, 0);
  EXPECT_EQ(limit->Limit, 0);
  // Key and state are matched without regard to case, the unreadable limit becomes 0 and the
  // unknown key is ignored.
  auto full = specialHeader("State=OK; used=12; limit=x; reset=2030-01-02T03:04:05Z; other=1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->State, "ok");
  EXPECT_EQ(full->Used, 12);
  EXPECT_EQ(full->Limit, 0);
  EXPECT_EQ(full->Reset, unix(1893553445));
  EXPECT_FALSE(specialHeader("state=paused"));
  // -1 is a readable number, so it is not replaced by 0 and the negative count refuses the header.
  EXPECT_FALSE(specialHeader("state=ok; used=-1"));
}

TEST(ApiHeaders, OwnServersAndScouts) {
  std::string own =
      R"([{"node_id":1,"name":" "},{"node_id":5,"name":"дом","socks":{"host":"h","port":70000}},)"
      R"({"node_id":0,"name":"ноль"},{"node_id":6,"name":"дача","socks":{"host":"d","port":1080,"user":"u"}}])";
  auto list = ownHeader(own);
  // Of the four entries the blank name and node ID 0 are dropped. Server 5 stays but loses its
  // proxy, as port 70000 is above 65535; server 6 keeps its own.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].NodeID, 5);
  EXPECT_FALSE(list[0].Socks);
  ASSERT_TRUE(list[1].Socks);
  EXPECT_EQ(list[1].Socks->User, "u");
  EXPECT_EQ(ownHeader(base::RawURLEncoding.Encode(own)).size(), 2u);
  EXPECT_TRUE(ownHeader(R"([{"node_id":1}])").empty());
  EXPECT_TRUE(ownHeader("[").empty());
  // Encoding gives back the entry as it was sent, with no key for the host it never had.
  EXPECT_EQ(base::ToJSON(list[1])->dump(),
            R"({"node_id":6,"name":"дача","socks":{"host":"d","port":1080,"user":"u"}})");

  // Three good entries, of which the first two are taken.
  EXPECT_EQ(scoutHeader(R"([{"host":"a.example","port":1},{"host":"b.example","port":2},)"
                        R"({"host":"c.example","port":3}])"),
            (std::vector<std::string>{"a.example:1", "b.example:2"}));
  // The bad name and port 0 are skipped without using a place, so both remaining addresses fit.
  // The IPv6 host is lower-cased and gets brackets before its port.
  EXPECT_EQ(scoutHeader(R"([{"host":"bad:name","port":1},{"host":"2001:DB8::1","port":443},)"
                        R"({"host":"x","port":0},{"host":"1.2.3.4","port":8443}])"),
            (std::vector<std::string>{"[2001:db8::1]:443", "1.2.3.4:8443"}));
  EXPECT_EQ(scoutHeader(base::RawURLEncoding.Encode(R"([{"host":"z.example","port":9}])")),
            std::vector<std::string>{"z.example:9"});
  EXPECT_TRUE(scoutHeader("!!!").empty());
  EXPECT_TRUE(scoutHeader(R"([{"host":"a b","port":1}])").empty());
}

// "b" has only a mapped address, so it must still be seeded, with an empty list. The array and the
// empty value must not reach the hook, which leaves two calls.
TEST(ApiHeaders, NodeIPsSeedOnlyIPv4) {
  std::vector<std::pair<std::string, std::vector<base::IPAddr>>> seeded;
  auto old = seedHook;
  seedHook = [&](const std::string& name, const std::vector<base::IPAddr>& addrs) {
    seeded.emplace_back(name, addrs);
  };
  seedNodeIPs(R"({"a":["2001:db8::2","192.0.2.1"],"b":["::ffff:192.0.2.9"]})");
  seedNodeIPs("[]");
  seedNodeIPs("");
  seedHook = old;
  ASSERT_EQ(seeded.size(), 2u);
  // Sorted by name so the checks below do not depend on the order of the calls.
  std::sort(seeded.begin(), seeded.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(seeded[0].second, std::vector<base::IPAddr>{*base::ParseAddr("192.0.2.1")});
  EXPECT_TRUE(seeded[1].second.empty());
}

TEST(ApiFlexIDs, StringOrNumber) {
  // A minimal record with one required reader, enough to run FlexID through the ordinary decoding.
  struct Rec {
    FlexID id;
    base::Status FromJSON(const base::Json& j) {
      base::JSONReader r(j, "Rec");
      r.Get("id", id);
      return r.Done();
    }
  };
  // A number keeps the text it was written with: 1.10 does not become 1.1, 1e3 is not expanded,
  // and thirty digits survive though no 64-bit integer holds them. null gives an empty ID.
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"abc"})", "abc"},
           {R"({"id":42})", "42"},
           {R"({"id":null})", ""},
           {R"({"id":1.10})", "1.10"},
           {R"({"id":1e3})", "1e3"},
           {R"({"id": 123456789012345678901234567890 })", "123456789012345678901234567890"}}) {
    Rec r;
    ASSERT_TRUE(base::DecodeJSON(text, r)) << text;
    EXPECT_EQ(r.id.value, want);
  }
  Rec bad;
  // An array is neither a string nor a number, so decoding the record fails.
  EXPECT_FALSE(base::DecodeJSON(R"({"id":[1]})", bad));
}

}  // namespace

}  // namespace jux::api
