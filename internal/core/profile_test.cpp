/*
 * Checks the profile operations on small handwritten JSON outbounds and on a parsed AmneziaWG
 * configuration. Tests build profiles with withOutbound or awgProfile, run an operation, then
 * parse the resulting outbound to compare single fields, or compare its raw text where nothing
 * else may change. Random draws are mostly replaced by functions with a known result, so the
 * expected port can be worked out by hand; the default source is checked for range alone. Every
 * test builds its own profiles, so the order of the tests does not matter.
 */
#include "internal/core/profile.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/awg_config.h"

namespace jux::core {
namespace {

nlohmann::json parse(const base::RawJSON& raw) { return nlohmann::json::parse(raw.text); }

// Address, Port and Transport are fixed and not read from the JSON. Tests that need other values
// set them afterwards, and an Address still equal to "node.example.com" shows that no rewrite took
// place.
Profile withOutbound(std::string name, std::string protocol, std::string outbound) {
  Profile p;
  p.Name = std::move(name);
  p.Protocol = std::move(protocol);
  p.Address = "node.example.com";
  p.Port = 443;
  p.Transport = "tcp";
  p.Outbound = base::RawJSON{std::move(outbound)};
  return p;
}

// The host and port match those set by withOutbound. It has both a vnext list and a REALITY block,
// so it serves the address rewrites as well as the TLS target test.
const char kVless[] =
    R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"node.example.com","port":443,"users":[{"id":"u1","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"","publicKey":"pk"}}})";

// Each call parses the text anew, so two results hold equal configurations in different objects.
// The equality test depends on that.
Profile awgProfile() {
  auto p = ParseAWGConf(
      "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = b\n"
      "Endpoint = vpn.example.com:51820\n",
      "awg");
  return *p;
}

TEST(Profile, WithResolvedRewritesTheFirstServerEntries) {
  Profile p = withOutbound("v", "vless", kVless);
  Profile r = p.WithResolved("203.0.113.7");
  EXPECT_EQ(r.Address, "203.0.113.7");
  EXPECT_EQ(r.Port, 443);
  auto o = parse(r.Outbound);
  EXPECT_EQ(o["settings"]["vnext"][0]["address"], "203.0.113.7");
  EXPECT_EQ(o["settings"]["vnext"][0]["port"], 443);
  // Compared as parsed values against the original, to show that the rewrite leaves the neighbours
  // of the address alone.
  EXPECT_EQ(o["settings"]["vnext"][0]["users"], parse(p.Outbound)["settings"]["vnext"][0]["users"]);
  EXPECT_EQ(o["streamSettings"], parse(p.Outbound)["streamSettings"]);
  // The original is untouched.
  EXPECT_EQ(p.Address, "node.example.com");
  EXPECT_EQ(parse(p.Outbound)["settings"]["vnext"][0]["address"], "node.example.com");

  // Both lists get their first element rewritten, and only the first.
  Profile both = withOutbound(
      "b", "x",
      R"({"settings":{"vnext":[{"address":"a"},{"address":"keep"}],"servers":[{"address":"b"}]},"extra":{"n":1.50}})");
  // An IPv6 address is written bare; brackets belong to the "host:port" form, not to this field.
  auto bo = parse(both.WithResolved("::1").Outbound);
  EXPECT_EQ(bo["settings"]["vnext"][0]["address"], "::1");
  EXPECT_EQ(bo["settings"]["vnext"][1]["address"], "keep");
  EXPECT_EQ(bo["settings"]["servers"][0]["address"], "::1");
  // Compares the value, so 1.50 and 1.5 are the same here. The spelling of numbers has its own
  // test further down.
  EXPECT_EQ(bo["extra"]["n"], 1.5);

  // Hysteria's flat settings.
  Profile hy =
      withOutbound("h", "hysteria", R"({"settings":{"address":"h","port":443,"version":2}})");
  // With neither vnext nor servers present, the rewrite falls back to the address directly under
  // settings.
  EXPECT_EQ(parse(hy.WithResolved("192.0.2.1").Outbound)["settings"]["address"], "192.0.2.1");
}

// The texts stop the rewrite at different checks: no address to replace, an empty list, a first
// element that is no object, settings of the wrong type or absent, a top-level array, and text
// that does not parse.
TEST(Profile, WithResolvedLeavesWhatItCannotRewrite) {
  const char* outbounds[] = {
      R"({"tag":"direct","protocol":"freedom","settings":{}})",
      R"({"settings":{"vnext":[]}})",
      R"({"settings":{"vnext":["not an object"]}})",
      R"({"settings":"text"})",
      R"({"protocol":"x"})",
      R"([1,2])",
      R"({"broken":)",
      "",
  };
  for (const char* o : outbounds) {
    Profile p = withOutbound("x", "vless", o);
    Profile r = p.WithResolved("198.51.100.1");
    EXPECT_EQ(r.Address, "node.example.com") << o;
    // Raw text is compared because an untouched profile must not even be encoded again.
    EXPECT_EQ(r.Outbound.text, o) << o;
  }
  Profile a = awgProfile();
  // The AmneziaWG host lives in the endpoint, not in an outbound, so WithResolved finds nothing to
  // edit; WithRelay is the operation that changes it.
  EXPECT_EQ(a.WithResolved("198.51.100.1").Address, "vpn.example.com");
}

TEST(Profile, ChainsRewriteOnlyTheEntry) {
  Profile entry = withOutbound("entry", "vless", kVless);
  entry.Address = "entry.example.com";
  entry.Port = 8443;
  Profile exit = withOutbound("exit", "trojan",
                              R"({"settings":{"servers":[{"address":"exit.example.com"}]}})");
  exit.Address = "exit.example.com";
  auto chain = Chain(entry, exit);
  ASSERT_TRUE(chain.has_value());
  // A chain is presented under the exit's name but connects to the entry's host and port.
  EXPECT_EQ(chain->Name, "exit");
  EXPECT_EQ(chain->Address, "entry.example.com");
  EXPECT_EQ(chain->Port, 8443);
  ASSERT_NE(chain->Via, nullptr);
  EXPECT_EQ(chain->Via->Name, "entry");

  Profile r = chain->WithResolved("192.0.2.9");
  // The new address lands in the hop, while the outer Address still shows the entry's host as
  // written.
  EXPECT_EQ(r.Address, "entry.example.com");
  EXPECT_EQ(r.Outbound.text, chain->Outbound.text);
  EXPECT_EQ(r.Via->Address, "192.0.2.9");
  EXPECT_EQ(parse(r.Via->Outbound)["settings"]["vnext"][0]["address"], "192.0.2.9");
  // Both chains began with the same hop object, so an edit in place would show up here.
  EXPECT_EQ(chain->Via->Address, "entry.example.com");  // shared entry not changed

  Profile relay = chain->WithRelay("relay.example.net");
  // WithRelay takes the same route into the hop as WithResolved, and leaves the outer address
  // alone too.
  EXPECT_EQ(relay.Via->Address, "relay.example.net");
  EXPECT_EQ(relay.Address, "entry.example.com");

  // An entry that is itself a chain loses its own hop.
  auto nested = Chain(*chain, withOutbound("third", "vless", kVless));
  ASSERT_TRUE(nested.has_value());
  // The entry passed in had a hop of its own. Without the reset in Chain, this would be a path of
  // three hops.
  EXPECT_EQ(nested->Via->Via, nullptr);
}

TEST(Profile, EqualityLooksInsideTheSharedParts) {
  Profile entry = withOutbound("entry", "vless", kVless);
  Profile exit = withOutbound("exit", "trojan", R"({"settings":{}})");
  Profile a = *Chain(entry, exit);
  a.EntryFallbacks = {awgProfile()};
  Profile b = *Chain(entry, exit);  // its own entry hop and configuration
  b.EntryFallbacks = {awgProfile()};
  // Equality first compares addresses. If both profiles shared one object, the comparison below
  // would pass without looking at the contents, so these two asserts make sure that they do not.
  ASSERT_NE(a.Via.get(), b.Via.get());
  ASSERT_NE(a.EntryFallbacks[0].AWG.get(), b.EntryFallbacks[0].AWG.get());
  EXPECT_EQ(a, b);

  // The variants each depart from b in one part: the hop's address, the configuration inside a
  // fallback, a missing hop, and a plain flag. Each must be enough to break equality.
  Profile hop = b;
  hop.Via = std::make_shared<const Profile>(a.Via->WithResolved("192.0.2.1"));
  Profile awg = b;
  awg.EntryFallbacks[0] = awg.EntryFallbacks[0].WithRelay("relay.example.net");
  Profile noHop = b;
  noHop.Via.reset();
  Profile mark = b;
  mark.Private = true;
  for (const Profile* other : {&hop, &awg, &noHop, &mark}) EXPECT_NE(a, *other);
  // Covers two null hops, which compare equal by address and are never dereferenced.
  EXPECT_EQ(noHop, noHop);
}

TEST(Profile, ChainRefusals) {
  Profile v = withOutbound("v", "vless", kVless);
  Profile v2 = withOutbound("v2", "vless", kVless);
  Profile hy = withOutbound("h", "hysteria", R"({"settings":{}})");
  hy.Transport = "hysteria";
  // The protocol says vless and the transport alone says hysteria, so a refusal here shows that
  // Chain tests the two fields separately.
  Profile hyTransportOnly = withOutbound("h2", "vless", kVless);
  hyTransportOnly.Transport = "hysteria";
  Profile empty = withOutbound("e", "vless", "");
  EXPECT_TRUE(Chain(v, v2).has_value());
  // The protocols differ, which shows that the name by itself decides.
  EXPECT_FALSE(Chain(v, withOutbound("v", "trojan", kVless)).has_value());  // same name
  EXPECT_FALSE(Chain(awgProfile(), v).has_value());
  EXPECT_FALSE(Chain(v, awgProfile()).has_value());
  EXPECT_FALSE(Chain(v, hy).has_value());
  EXPECT_FALSE(Chain(v, hyTransportOnly).has_value());
  // The Hysteria2 ban applies to the exit; the same profile is accepted on the entry side.
  EXPECT_TRUE(Chain(hy, v).has_value());  // a Hysteria2 entry is fine
  EXPECT_FALSE(Chain(empty, v).has_value());
  EXPECT_FALSE(Chain(v, empty).has_value());
}

TEST(Profile, WithRelayOnAmneziaWGMakesANewConfig) {
  Profile p = awgProfile();
  const AWGConfig* before = p.AWG.get();
  Profile r = p.WithRelay("2001:db8::1");
  // The endpoint needs brackets around an IPv6 host to set off the port, while Address holds it
  // without them. The port 51820 is carried over from the old endpoint.
  EXPECT_EQ(r.AWG->Endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(r.Address, "2001:db8::1");
  // Both the pointer and the text behind it are checked: the original must keep its configuration
  // object, and that object must not be edited.
  EXPECT_EQ(p.AWG.get(), before);
  EXPECT_EQ(p.AWG->Endpoint, "vpn.example.com:51820");
  EXPECT_EQ(r.AWG->PrivateKey, p.AWG->PrivateKey);
  EXPECT_EQ(p.WithRelay("relay.example.net").AWG->Endpoint, "relay.example.net:51820");

  // Not AmneziaWG: the same as WithResolved.
  Profile v = withOutbound("v", "vless", kVless);
  EXPECT_EQ(v.WithRelay("relay").Outbound.text, v.WithResolved("relay").Outbound.text);
}

TEST(Profile, PickPort) {
  // Ignores the total it is given, so a test has to pass an index below the number of ports in its
  // list.
  auto fixed = [](int64_t v) { return [v](int64_t) { return v; }; };
  EXPECT_EQ(pickPort("443", fixed(0)), 443);
  // Each port of 20000-20002,30000 once for r = 0..3.
  std::vector<int64_t> got;
  // The first range holds 3 ports, so r = 0 to 2 stay inside it; r = 3 leaves 3 - 3 = 0 for the
  // second and gives 30000. The space after the comma is trimmed.
  for (int64_t r = 0; r < 4; ++r) got.push_back(pickPort("20000-20002, 30000", fixed(r)));
  EXPECT_EQ(got, (std::vector<int64_t>{20000, 20001, 20002, 30000}));
  int64_t seenTotal = 0;
  pickPort("20000-20002,30000", [&](int64_t n) {
    seenTotal = n;
    return 0;
  });
  // 3 ports from the range plus the single one: the draw is over ports, not over ranges, which
  // keeps it uniform.
  EXPECT_EQ(seenTotal, 4);
  // Invalid ranges do not count; overlapping ones count each time.
  for (std::string_view bad : {"0-10", "70000", "5-3", "word", "", " , ", "-", "1-"}) {
    // "0-10" is refused as a whole though 1 to 10 would be valid ports, and "-" and "1-" fail
    // because a side of the dash is empty.
    EXPECT_EQ(pickPort(bad, fixed(0)), 0) << bad;
  }
  EXPECT_EQ(pickPort("0-10, 5-3, 8080", fixed(0)), 8080);
  // Two ranges of 2 ports make 4. Index 3 passes the first range, leaving 1, and 10 + 1 = 11.
  EXPECT_EQ(pickPort("10-11,10-11", fixed(3)), 11);
  // Spaces are trimmed around the list item and again on both sides of the dash.
  EXPECT_EQ(pickPort(" 100 - 101 ", fixed(1)), 101);
  EXPECT_EQ(pickPort("65535", fixed(0)), 65535);
  // The real source stays in range.
  for (int i = 0; i < 200; ++i) {
    // The function returns the highest index allowed, 3 of 0 to 3, which must reach the last port
    // and not run past it.
    int64_t p = pickPort("20000-20002,30000", [](int64_t n) { return n - 1; });
    EXPECT_EQ(p, 30000);
  }
}

TEST(Profile, RandomHopStart) {
  const char hop[] =
      R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"h","port":443,"version":2},"streamSettings":{"finalmask":{"quicParams":{"udpHop":{"ports":"443,20000-30000","interval":"25-45"},"keepAlivePeriod":10}}}})";
  Profile p = withOutbound("h", "hysteria", hop);
  Profile r = RandomHopStart(p, [](int64_t n) {
    // 1 port for 443 plus 10001 for the range, as both ends count.
    EXPECT_EQ(n, 10002);
    return 5;
  });
  auto o = parse(r.Outbound);
  // Index 5 less the single port 443 leaves 4, hence 20000 + 4.
  EXPECT_EQ(o["settings"]["port"], 20004);
  // The profile's own Port still names the first port of the list; the drawn one appears in the
  // outbound alone.
  EXPECT_EQ(r.Port, 443);
  // The hop list must survive, since only the starting port is being replaced.
  EXPECT_EQ(o["streamSettings"], parse(p.Outbound)["streamSettings"]);
  for (int i = 0; i < 50; ++i) {
    int64_t port = parse(RandomHopStart(p).Outbound)["settings"]["port"];
    // The default source cannot be predicted, so membership in the list is all that can be
    // asserted.
    EXPECT_TRUE(port == 443 || (port >= 20000 && port <= 30000)) << port;
  }

  // Fails the test when called. A list without valid ports must return before the draw, as a
  // source may rely on n being positive.
  auto never = [](int64_t) -> int64_t {
    ADD_FAILURE() << "no draw expected";
    return 0;
  };
  // Unchanged: other protocols, no hop list, "udpHop" only inside a text,
  // bad lists, bad JSON, no settings object.
  std::vector<Profile> same = {
      withOutbound("v", "vless", hop),
      withOutbound("h", "hysteria", R"({"settings":{"port":443},"note":"udpHop"})"),
      withOutbound("h", "hysteria", "{\"udpHop\":"),
      withOutbound("h", "hysteria", ""),
  };
  // The vless profile stops at the protocol. The note passes the text search but has no hop path
  // to follow, and the cut-off JSON passes the search and then fails to parse.
  for (const Profile& s : same) EXPECT_EQ(RandomHopStart(s, never).Outbound.text, s.Outbound.text);
  std::string badList = hop;
  // 15 is the length of the replaced list. Both new items are invalid, so the total is 0.
  badList.replace(badList.find("443,20000-30000"), 15, "0-10,word");
  Profile b = withOutbound("h", "hysteria", badList);
  EXPECT_EQ(RandomHopStart(b, never).Outbound.text, b.Outbound.text);
  std::string noSettings = hop;
  // 10 is the length of the key with its quotes. Renaming it leaves the hop list valid but gives
  // the port nowhere to go.
  noSettings.replace(noSettings.find("\"settings\""), 10, "\"settingz\"");
  Profile ns = withOutbound("h", "hysteria", noSettings);
  // A draw is allowed here, because the port is picked before settings is examined.
  EXPECT_EQ(RandomHopStart(ns, [](int64_t) { return 0; }).Outbound.text, ns.Outbound.text);
}

// Compares whole texts, so member order counts as well. The long seq value does not fit in 64 bits
// and would lose digits as a double, while 1.10 and 2.50e0 would come back spelled differently if
// written from their values.
TEST(Profile, RewritesKeepTheNumbersTheyDoNotChange) {
  const char hop[] =
      R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"h","port":443,"up":1.10,)"
      R"("seq":123456789012345678901234567890},"streamSettings":{"finalmask":{"quicParams":)"
      R"({"udpHop":{"ports":"20000-20000"},"ratio":2.50e0}}}})";
  // The range 20000-20000 holds one port, so index 0 is the sole valid draw.
  Profile r = RandomHopStart(withOutbound("h", "hysteria", hop), [](int64_t) { return 0; });
  EXPECT_EQ(
      r.Outbound.text,
      R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"h","port":20000,"up":1.10,)"
      R"("seq":123456789012345678901234567890},"streamSettings":{"finalmask":{"quicParams":)"
      R"({"udpHop":{"ports":"20000-20000"},"ratio":2.50e0}}}})");
  Profile v =
      withOutbound("v", "vless", R"({"settings":{"vnext":[{"address":"v","port":443,"w":0.10}]}})")
          .WithResolved("192.0.2.7");
  // The same guarantee for the address rewrite: 0.10 must not turn into 0.1.
  EXPECT_EQ(v.Outbound.text,
            R"({"settings":{"vnext":[{"address":"192.0.2.7","port":443,"w":0.10}]}})");
}

TEST(Profile, Masked) {
  struct Case {
    const char* outbound;
    bool masked;
  };
  // A mask counts when "udp" is an array with at least one element; its contents are not examined.
  // A "tcp" mask, an object in place of the array, or text that does not parse all mean unmasked.
  const Case cases[] = {
      {R"({"streamSettings":{"finalmask":{"udp":[{"type":"salamander"}]}}})", true},
      {R"({"streamSettings":{"finalmask":{"udp":[]}}})", false},
      {R"({"streamSettings":{"finalmask":{"tcp":[{"type":"fragment"}]}}})", false},
      {R"({"streamSettings":{"finalmask":{"udp":{"type":"x"}}}})", false},
      {R"({"streamSettings":{"security":"tls"}})", false},
      {R"({"streamSettings":"x"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withOutbound("m", "vless", c.outbound).Masked(), c.masked) << c.outbound;
  }
  EXPECT_FALSE(awgProfile().Masked());
  Profile noConfig;
  // The protocol alone makes this an AmneziaWG profile although it has no configuration, so Masked
  // must cope with the null pointer.
  noConfig.Protocol = "awg";
  EXPECT_FALSE(noConfig.Masked());
}

TEST(Profile, TLSTarget) {
  Profile reality = withOutbound("r", "vless", kVless);
  auto t = TLSTarget(reality);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->hostPort, "node.example.com:443");
  EXPECT_EQ(t->serverName, "node.example.com");

  Profile tls = withOutbound(
      "t", "trojan",
      R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"sni.example"}}})");
  tls.Address = "2001:db8::5";
  tls.Port = 8443;
  t = TLSTarget(tls);
  ASSERT_TRUE(t.has_value());
  // The bare IPv6 address gains brackets when it is joined with the port.
  EXPECT_EQ(t->hostPort, "[2001:db8::5]:8443");
  // A name given in the TLS block takes precedence over the node's address.
  EXPECT_EQ(t->serverName, "sni.example");

  Profile none = withOutbound("n", "vless", R"({"streamSettings":{"security":"none"}})");
  EXPECT_FALSE(TLSTarget(none).has_value());
  Profile noStream = withOutbound("n", "vless", R"({"settings":{}})");
  EXPECT_FALSE(TLSTarget(noStream).has_value());
  // A number where text is expected yields no target, rather than falling back to the address as a
  // missing name would.
  Profile badType = withOutbound(
      "b", "vless", R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":5}}})");
  EXPECT_FALSE(TLSTarget(badType).has_value());
  // The outbound is the REALITY one that gave a target above, so the protocol is what rules it
  // out.
  Profile hy = withOutbound("h", "hysteria", kVless);
  EXPECT_FALSE(TLSTarget(hy).has_value());
  Profile noPort = reality;
  noPort.Port = 0;
  EXPECT_FALSE(TLSTarget(noPort).has_value());
  EXPECT_FALSE(TLSTarget(awgProfile()).has_value());
  // Both halves would have a target by themselves; the hop is what makes TLSTarget refuse.
  auto chain = Chain(reality, withOutbound("x", "vless", kVless));
  EXPECT_FALSE(TLSTarget(*chain).has_value());
}

TEST(Profile, CountryAndSelection) {
  EXPECT_EQ(CountryOfName("🇩🇪 Германия 1"), "DE");
  EXPECT_EQ(CountryOfName("🇫🇮"), "FI");
  // The flag must open the name; one further along is not looked for.
  EXPECT_EQ(CountryOfName("Германия 🇩🇪"), "");
  // The second character is a space, and half a flag gives no code.
  EXPECT_EQ(CountryOfName("🇩 one symbol"), "");
  EXPECT_EQ(CountryOfName(""), "");

  // The first two entries carry the same flag but the second is the user's own, so a search by
  // country must return one profile, not two.
  std::vector<Profile> list(4);
  list[0].Name = "🇩🇪 Германия 1";
  list[1].Name = "🇩🇪 Мой немецкий";
  list[1].Own = true;
  list[2].Name = "🇳🇱 Нидерланды";
  list[3].Name = "Fast";

  auto de = ForCountry(list, "DE");
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0].Name, list[0].Name);
  // Codes built from flags are capital letters and the comparison is exact, so lower case finds
  // nothing.
  EXPECT_TRUE(ForCountry(list, "de").empty());
  EXPECT_TRUE(ForCountry(list, "").empty());

  EXPECT_EQ(FindByName(list, "fast")->Name, "Fast");
  // Case folding has to work for Cyrillic too, not just for ASCII letters.
  EXPECT_EQ(FindByName(list, "🇳🇱 НИДЕРЛАНДЫ")->Name, list[2].Name);
  EXPECT_EQ(FindByName(list, "германия")->Name, list[0].Name);  // part, ignoring case
  EXPECT_FALSE(FindByName(list, "Франция").has_value());
  EXPECT_FALSE(FindByName(list, "").has_value());

  // The value stands for the country or for the name, depending on kind.
  struct Case {
    std::string text;
    Selector::Kind kind;
    std::string value;
    int64_t own;
  };
  const Case cases[] = {
      {"", Selector::Kind::kAuto, "", 0},
      {"country:DE", Selector::Kind::kCountry, "DE", 0},
      {"country:", Selector::Kind::kName, "country:", 0},  // eight bytes: not a country
      {"own:17", Selector::Kind::kOwn, "", 17},
      {"own:x", Selector::Kind::kOwn, "", 0},
      {"own:", Selector::Kind::kOwn, "", 0},
      {"Fast", Selector::Kind::kName, "Fast", 0},
  };
  for (const auto& c : cases) {
    Selector s = ParseSelector(c.text);
    EXPECT_EQ(s.kind, c.kind) << c.text;
    // For automatic choice and own servers this checks that name stays empty, even for "own:x",
    // where the text after the colon is no number.
    EXPECT_EQ(c.kind == Selector::Kind::kCountry ? s.country : s.name,
              c.kind == Selector::Kind::kCountry || c.kind == Selector::Kind::kName ? c.value : "")
        << c.text;
    EXPECT_EQ(s.ownID, c.own) << c.text;
  }
}

}  // namespace
}  // namespace jux::core
