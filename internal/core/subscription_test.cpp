/*
 * Checks the subscription reader from whole bodies down to its single steps. Most tests feed a
 * body to ParseSubscription or ParseAI and compare the list of names, which shows in one go what
 * was kept, what was dropped and in which order. Others call parseAll, uniqueNames or decodeBase64
 * directly, where the public functions would hide the detail. Bodies are written as raw text where
 * exact spelling or damage matters, and built with base::Json where only the keys do.
 */
#include "internal/core/subscription.h"

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/json.h"

namespace jux::core {
namespace {

// The fragments "NL", "DE" and "FI" become the profile names, which is how the tests below
// recognise these links.
const char kSubVless[] = "vless://uuid-1@nl.example.com:443?type=xhttp&security=tls#NL";
const char kHy2[] = "hy2://secret@de.example.com:443?obfs=salamander&obfs-password=x#DE";
const char kTrojan[] = "trojan://pw@fi.example.com:443#FI";

const char kAWG[] = R"([Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.8.0.2/32

[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
Endpoint = awg.example.com:51820
AllowedIPs = 0.0.0.0/0
)";

// Keeps order and duplicates, so comparing its result checks the count and the sequence as well as
// the names.
std::vector<std::string> names(const std::vector<Profile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

// A parse failure is recorded without stopping the test, and the null value returned lets the
// caller's own checks go on.
base::Json parseRaw(const base::RawJSON& raw) {
  auto j = base::ParseJSON(raw.text);
  EXPECT_TRUE(j) << raw.text;
  return j ? *j : base::Json();
}

// Base64 broken into lines of 76 characters, as mail-style encoders write it.
std::string wrapped(std::string_view text) {
  std::string enc = base::StdEncoding.Encode(text), out;
  // substr cuts the last piece short by itself. The line ends are CRLF, so decodeBase64 has to
  // remove both characters.
  for (size_t i = 0; i < enc.size(); i += 76) out += enc.substr(i, 76) + "\r\n";
  return out;
}

// One list in five wrappings must give the same three profiles.
TEST(ParseSubscription, ListForm) {
  // Beside the three good links stand a comment, an empty line, blanks around a link, a
  // placeholder host, a vmess line and a vless link without a user. The last three must vanish
  // without failing the rest.
  const std::string links = std::string("# servers\n\n") + kSubVless + "\n  " + kHy2 +
                            "  \r\n"
                            "vless://placeholder@0.0.0.0:443#Плейсхолдер\n"
                            "vmess://eyJ2IjoiMiJ9\n"
                            "vless://@broken.example.com:443\n" +
                            kTrojan + "\n";
  const std::vector<std::string> want = {"NL", "DE", "FI"};
  // The bytes ff fe hold a run of fifteen set bits, so wherever they fall, one six-bit group is
  // all ones and is written '_'. That forces the URL alphabet; once decoded, the two bytes form a
  // last line that is no link and is skipped. The json content type case fails as JSON and, having
  // no opening bracket, is read as links.
  struct Case {
    std::string name;
    std::string body;
    std::string type;
  } cases[] = {
      {"plain", links, "text/plain"},
      {"base64", base::StdEncoding.Encode(links), ""},
      {"base64 raw url", base::RawURLEncoding.Encode(links + "\xff\xfe"), ""},
      {"base64 in lines of 76", wrapped(links), "text/plain; charset=utf-8"},
      {"json content type", links, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSubscription(c.body, c.type);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(names(*got), want);
    EXPECT_EQ((*got)[0].Protocol, "vless");
    // The hy2 scheme is reported under the protocol name "hysteria".
    EXPECT_EQ((*got)[1].Protocol, "hysteria");
  }
}

// However a body comes to nothing, the caller must see the same error. This includes "{oops" with
// a json content type, where the JSON error is discarded and the attempt at links supplies the
// final one. The null element decodes like an empty one, so it is skipped and does not damage the
// array.
TEST(ParseSubscription, NothingUsable) {
  struct Case {
    std::string name;
    std::string body;
    std::string type;
  } cases[] = {
      {"empty", "", ""},
      {"only comments and junk",
       "# a\n\nvless://x@0.0.0.0:443\nvmess://abc\nftp://h.example:21\nnot a link\n", ""},
      {"base64 without a link inside", base::StdEncoding.Encode("hello world, no links"), ""},
      // The JSON form is tried on the body as sent, never on its decoding.
      {"base64 of the JSON form",
       base::StdEncoding.Encode(std::string(R"([{"jux_link":")") + kSubVless + "\"}]"), ""},
      {"empty array", "[]", ""},
      {"elements without profiles", R"([{}, null, {"remarks":"x","outbounds":[]}])", ""},
      {"json content type, not json, no links", "{oops", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSubscription(c.body, c.type);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNoConnections)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "core: подписка не содержит подключений");
    // ParseAI has no error to return, so the same bodies must show up as an empty list.
    EXPECT_TRUE(ParseAI(c.body, c.type).empty());
  }
}

// Each body opens with a bracket, one of them after blanks that parseAll trims, so the links
// reader must not be tried even where the text contains a link. A wrong type for one key counts as
// damage to the whole array, not as a bad element to skip.
TEST(ParseSubscription, DamagedJSONArrayFails) {
  for (const char* body : {
           R"([{"remarks":"A","jux_ru_only":"yes"}])",
           R"([{"remarks":"A","outbounds":{"tag":"proxy"}}])",
           "[1, 2]",
           "[{\"remarks\":",
           "  [\"vless://uuid@h.example.com:443\"]",
       }) {
    SCOPED_TRACE(body);
    auto got = ParseSubscription(body, "text/plain");
    ASSERT_FALSE(got);
    EXPECT_FALSE(base::Is(got.error(), ErrNoConnections));
    // The colon and blank at the end of the prefix show that the decoder's own message follows the
    // label.
    EXPECT_TRUE(got.error().Message().starts_with("core: не разобрать SUBSCRIPTION_JSON: "))
        << got.error().Message();
  }
}

// Covers the three places an address can stand in: vnext, servers and the settings themselves.
// "Text port" has a port in quotes, so its only proxy outbound fails to decode and the element is
// dropped. "Second proxy" has the same flaw in its first outbound but is saved by the next one.
TEST(ParseSubscription, JSONFormOutbounds) {
  const char* body = R"([
    {
      "remarks": "  Нидерланды  ",
      "log": {"loglevel": "warning"},
      "inbounds": [{"protocol": "socks", "port": 10808}],
      "outbounds": [
        {"tag": "direct", "protocol": "freedom"},
        {"tag": "proxy", "protocol": "vless",
         "settings": {"vnext": [{"address": "nl.example.com", "port": 443,
                                 "users": [{"id": "u", "flow": "xtls-rprx-vision", "extra": 1.5}]}]},
         "streamSettings": {"network": "tcp", "security": "reality", "custom": {"k": [1, 2]}}}
      ],
      "routing": {"rules": [{"type": "field", "outboundTag": "direct", "domain": ["ru"]}]},
      "dns": {"servers": ["1.1.1.1"]},
      "jux_entry_id": "nl", "jux_node_id": "node-nl", "jux_own": true, "jux_ai": true
    },
    {"remarks": "Trojan", "outbounds": [{"tag": "proxy", "protocol": "trojan",
      "settings": {"servers": [{"address": "t.example.com", "port": 8443, "password": "p"}]},
      "streamSettings": {"network": "ws"}}]},
    {"remarks": "Hy", "outbounds": [{"tag": "proxy", "protocol": "hysteria",
      "settings": {"address": "h.example.com", "port": 4443, "version": 2}}]},
    {"remarks": "Text port", "outbounds": [{"tag": "proxy", "protocol": "vless",
      "settings": {"vnext": [{"address": "x.example.com", "port": "443"}]}}]},
    {"remarks": "Second proxy", "outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "a", "port": "1"}]}},
      {"tag": "proxy", "protocol": "shadowsocks",
       "settings": {"servers": [{"address": "ss.example.com", "port": 8388}]}}]}
  ])";
  auto got = ParseSubscription(body, "");
  ASSERT_TRUE(got) << got.error().Message();
  // Five elements give four profiles, and the blanks around the first remarks are trimmed.
  ASSERT_EQ(names(*got), (std::vector<std::string>{"Нидерланды", "Trojan", "Hy", "Second proxy"}));

  const Profile& nl = (*got)[0];
  EXPECT_EQ(nl.Protocol, "vless");
  EXPECT_EQ(nl.Transport, "tcp");
  EXPECT_EQ(nl.Address, "nl.example.com");
  EXPECT_EQ(nl.Port, 443);
  EXPECT_EQ(nl.NodeID, "node-nl");
  EXPECT_EQ(nl.entryID, "nl");
  EXPECT_TRUE(nl.Private);
  EXPECT_TRUE(nl.AI);
  EXPECT_FALSE(nl.WLOnly);
  base::Json ob = parseRaw(nl.Outbound);
  // OutboundHead knows neither "custom" nor "users"; they survive because the profile carries the
  // outbound's text and not a re-encoding of the decoded fields.
  EXPECT_EQ(ob["streamSettings"]["custom"], base::Json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(ob["settings"]["vnext"][0]["users"][0]["extra"], 1.5);
  EXPECT_EQ(parseRaw(nl.Routing)["rules"][0]["outboundTag"], "direct");
  EXPECT_EQ(parseRaw(nl.DNS)["servers"][0], "1.1.1.1");

  EXPECT_EQ((*got)[1].Address, "t.example.com");
  EXPECT_EQ((*got)[1].Port, 8443);
  EXPECT_EQ((*got)[1].Transport, "ws");
  EXPECT_TRUE((*got)[1].Routing.empty());
  EXPECT_EQ((*got)[2].Address, "h.example.com");
  EXPECT_EQ((*got)[2].Port, 4443);
  EXPECT_EQ((*got)[2].Transport, "");
  EXPECT_EQ((*got)[3].Protocol, "shadowsocks");
  EXPECT_EQ((*got)[3].Address, "ss.example.com");
}

// Compares text and not parsed values, since a parsed comparison would miss a changed spelling.
// The line break, the escape, 1.10, 1E3 and a 30-digit integer are details that decoding and
// dumping again could alter.
TEST(ParseSubscription, JSONFormKeepsTheOutboundAsWritten) {
  const std::string outbound =
      R"({"tag": "proxy", "protocol": "vless", "name": "caf\u00e9",)"
      "\n       "
      R"("settings": {"vnext": [{"address": "n.example", "port": 443, "mtu": 1.10,)"
      R"( "seq": 123456789012345678901234567890, "exp": 1E3}]}})";
  // The blanks around the outbound belong to the array, so they must not appear in the kept text.
  auto got = ParseSubscription(R"([{"remarks": "N", "outbounds": [ )" + outbound + " ]}]", "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Outbound.text, outbound);
  EXPECT_EQ((*got)[0].Port, 443);
}

// Settles which source wins within an element and which name a link ends up with.
TEST(ParseSubscription, JSONFormAWGAndLinks) {
  base::Json body = base::Json::array();
  body.push_back(
      {{"remarks", "Both"}, {"jux_awg", kAWG}, {"jux_link", kSubVless}, {"jux_node_id", "n1"}});
  // The outbound here would decode, yet the element must be dropped: a filled jux_awg is not
  // replaced by another source when it fails to parse.
  body.push_back({{"remarks", "Broken AWG"},
                  {"jux_awg", "[Interface]\nPrivateKey = nope\n"},
                  {"outbounds", base::Json::parse(R"([{"tag":"proxy","protocol":"vless"}])")}});
  // Four naming cases follow. No fragment gives way to the remarks "Fast"; the fragment "Mine"
  // beats "Fast2"; "vless k" looks like a generated name and gives way to "Fast3"; and with empty
  // remarks the generated "trojan t.example.com:443" stays.
  body.push_back({{"remarks", "Fast"}, {"jux_link", " vless://u@f.example.com:443 "}});
  body.push_back({{"remarks", "Fast2"}, {"jux_link", "vless://u@g.example.com:443#Mine"}});
  body.push_back({{"remarks", "Fast3"}, {"jux_link", "vless://u@k.example.com:443#vless%20k"}});
  body.push_back({{"remarks", ""}, {"jux_link", "trojan://p@t.example.com:443"}});
  body.push_back({{"remarks", "Bad link"}, {"jux_link", "vless://u@:443"}});
  body.push_back({{"remarks", "wl"}, {"jux_link", kTrojan}, {"jux_wl_only", true}});
  auto all = parseAll(body.dump(), "application/json");
  ASSERT_TRUE(all) << all.error().Message();
  // Eight elements give six profiles; "Broken AWG" and "Bad link" are gone. The last is called
  // "FI" after its link, not "wl" after its remarks. parseAll is used here because
  // ParseSubscription would hide that one.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"Both", "Fast", "Mine", "Fast3",
                                                   "trojan t.example.com:443", "FI"}));
  EXPECT_EQ((*all)[0].Protocol, "awg");
  ASSERT_TRUE((*all)[0].AWG);
  EXPECT_EQ((*all)[0].NodeID, "n1");
  EXPECT_TRUE((*all)[5].WLOnly);

  // No content type this time: the opening bracket alone selects the JSON form.
  auto subs = ParseSubscription(body.dump(), "");
  ASSERT_TRUE(subs);
  EXPECT_EQ(subs->size(), 5u);  // the whitelist-only one is left out
}

// Two holders share the name "NL" so that folding and renaming meet in one body. The first ru-only
// element has a node ID and an entry ID of its own, to show that the former is replaced and the
// latter cleared. "Orphan" names no known entry.
TEST(ParseSubscription, EntryFallbacks) {
  const char* body = R"([
    {"remarks": "NL", "jux_entry_id": "nl", "jux_node_id": "node-nl",
     "jux_link": "vless://u@nl.example.com:443?type=xhttp"},
    {"remarks": "RU entry", "jux_ru_only": true, "jux_entry_for": "nl", "jux_node_id": "ru-1",
     "jux_entry_id": "ru", "jux_link": "vless://u@ru.example.com:443?type=tcp"},
    {"remarks": "Orphan", "jux_ru_only": true, "jux_entry_for": "nowhere",
     "jux_link": "vless://u@o.example.com:443"},
    {"remarks": "NL", "jux_entry_id": "nl2", "jux_node_id": "node-nl2",
     "jux_link": "vless://u@nl2.example.com:443?type=tcp"},
    {"remarks": "RU entry 2", "jux_ru_only": true, "jux_entry_for": "nl2",
     "jux_link": "hy2://pw@ru2.example.com:443"}
  ])";
  auto got = ParseSubscription(body, "");
  ASSERT_TRUE(got) << got.error().Message();
  // The ru-only elements take no part in naming, and the second "NL" is told apart by its
  // transport.
  ASSERT_EQ(names(*got), (std::vector<std::string>{"NL", "NL tcp"}));
  ASSERT_EQ((*got)[0].EntryFallbacks.size(), 1u);
  const Profile& fb = (*got)[0].EntryFallbacks[0];
  EXPECT_EQ(fb.Name, "NL");
  // The holder's node ID, not the "ru-1" that the fallback's element gave.
  EXPECT_EQ(fb.NodeID, "node-nl");
  EXPECT_EQ(fb.Address, "ru.example.com");
  EXPECT_FALSE(fb.ruOnly);
  EXPECT_TRUE(fb.entryFor.empty());
  EXPECT_TRUE(fb.entryID.empty());
  // The fallback carries the final, de-duplicated name of its holder.
  ASSERT_EQ((*got)[1].EntryFallbacks.size(), 1u);
  EXPECT_EQ((*got)[1].EntryFallbacks[0].Name, "NL tcp");
  EXPECT_EQ((*got)[1].EntryFallbacks[0].NodeID, "node-nl2");
  // Name and node ID come from the holder, but the protocol stays the fallback's own.
  EXPECT_EQ((*got)[1].EntryFallbacks[0].Protocol, "hysteria");
  for (const Profile& p : *got) EXPECT_NE(p.Address, "o.example.com");
}

// In the first row the third "NL" finds "NL tcp" taken and becomes "NL 2", and the fourth becomes
// "NL 3". In the second, the empty name with no transport ends as " 2", since just the transport
// form is trimmed. In the last, "A ws" is a name given outright, so the later "A" over ws cannot
// use it and becomes "A 2".
TEST(UniqueNames, Table) {
  struct In {
    std::string name, transport;
  };
  struct Case {
    std::vector<In> in;
    std::vector<std::string> want;
  } cases[] = {
      {{{"NL", "xhttp"}, {"NL", "tcp"}, {"NL", "tcp"}, {"NL", "tcp"}},
       {"NL", "NL tcp", "NL 2", "NL 3"}},
      {{{"", "tcp"}, {"", "ws"}, {"", ""}}, {"", "ws", " 2"}},
      {{{"A", ""}, {"A", ""}}, {"A", "A 2"}},
      {{{"A", "ws"}, {"A ws", "x"}, {"A", "ws"}}, {"A", "A ws", "A 2"}},
  };
  for (const auto& c : cases) {
    std::vector<Profile> list;
    for (const auto& i : c.in) {
      Profile p;
      p.Name = i.name;
      p.Transport = i.transport;
      list.push_back(p);
    }
    uniqueNames(list);
    EXPECT_EQ(names(list), c.want);
  }
}

TEST(ParseAI, AIExits) {
  base::Json body = base::Json::array();
  // The host doubles as the fragment, so each profile's name tells which element it came from.
  auto link = [](std::string host) { return "trojan://p@" + host + ".example.com:443#" + host; };
  body.push_back({{"jux_link", link("plain")}});
  body.push_back({{"jux_link", link("ai")}, {"jux_ai", true}});
  body.push_back({{"jux_link", link("aionly")}, {"jux_ai_only", true}});
  body.push_back({{"jux_link", link("wlai")}, {"jux_ai", true}, {"jux_wl_only", true}});
  body.push_back({{"jux_link", link("wlaionly")}, {"jux_ai_only", true}, {"jux_wl_only", true}});
  body.push_back({{"jux_link", link("ai2")}, {"jux_ai", true}});
  body.push_back({{"jux_link", link("aionly2")}, {"jux_ai_only", true}, {"jux_ai", true}});

  auto ai = ParseAI(body.dump(), "");
  // Both AI-only exits move ahead of "ai" although they stand later in the body; within each group
  // the body's order holds. Being whitelist-only rules out "wlai" and "wlaionly" whatever their AI
  // marks.
  EXPECT_EQ(names(ai), (std::vector<std::string>{"aionly", "aionly2", "ai", "ai2"}));
  // "aionly" was sent without jux_ai, so this shows that ParseAI sets the mark itself.
  for (const auto& p : ai) EXPECT_TRUE(p.AI) << p.Name;

  auto subs = ParseSubscription(body.dump(), "");
  ASSERT_TRUE(subs);
  EXPECT_EQ(names(*subs), (std::vector<std::string>{"plain", "ai", "ai2"}));

  // Only AI-only and whitelist-only servers: nothing to connect to, but exits.
  base::Json only = base::Json::array();
  only.push_back({{"jux_link", link("aionly")}, {"jux_ai_only", true}});
  only.push_back({{"jux_link", link("wl")}, {"jux_wl_only", true}});
  auto none = ParseSubscription(only.dump(), "");
  // Parsing succeeds here; it is the filter in ParseSubscription that leaves nothing.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoConnections));
  EXPECT_EQ(names(ParseAI(only.dump(), "")), std::vector<std::string>{"aionly"});

  // A number where a boolean belongs fails the decoding, which ParseAI turns into an empty list.
  EXPECT_TRUE(ParseAI("[{\"jux_ai\":1}]", "").empty());
}

TEST(DecodeBase64, Forms) {
  // The text is 35 bytes long, so its last group holds the two bytes af ff. The four encodings end
  // in "r/8=", "r/8", "r_8=" and "r_8", so padding and alphabet both matter.
  const std::string text = "vless://u@h.example.com:443?a=b#\xd0\xaf\xff";
  for (const auto* enc :
       {&base::StdEncoding, &base::RawStdEncoding, &base::URLEncoding, &base::RawURLEncoding}) {
    auto got = decodeBase64(" " + enc->Encode(text) + "\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text);
  }
  // Valid base64, refused because the decoded text has no "://".
  auto bad = decodeBase64(base::StdEncoding.Encode("no scheme here"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "не base64");
  // A bare link is not base64, and parseLinks relies on this failure to read plain lists.
  EXPECT_FALSE(decodeBase64("vless://u@h:443"));
}

}  // namespace
}  // namespace jux::core
