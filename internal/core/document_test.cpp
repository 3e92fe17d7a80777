/*
 * Checks BuildConfig and its single steps against expected JSON. Profiles come from share links or
 * are filled in by hand, and documents are compared as parsed trees, so only content counts. Where
 * a step must leave an outbound alone, the test compares the raw text instead, which also catches
 * a needless re-encoding. Some documents are loaded by the proxy library as well, to show that it
 * accepts them; no test here starts an engine or opens a connection.
 */
#include "internal/core/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/links.h"
#include "lib/proxy/config.h"

namespace jux::core {
namespace {

// Compared as parsed JSON: key order and whitespace do not matter.
using Tree = nlohmann::json;

// A link that does not parse is recorded as a failure and yields an empty Profile, so the test
// goes on and its later checks may fail as a consequence.
Profile link(std::string_view text) {
  auto p = profileFromLink(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().Message());
  return p ? *p : Profile{};
}

Tree build(const Profile& p, const EngineOptions& o) {
  auto doc = BuildConfig(p, o);
  // The message after << is evaluated only when the check fails, so error() is read only when
  // there is an error.
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? Tree::parse(*doc) : Tree();
}

void expectGolden(const Profile& p, const EngineOptions& o, const char* golden) {
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure.
  auto doc = BuildConfig(p, o);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(Tree::parse(*doc), Tree::parse(golden)) << *doc;
}

// The engine that runs these documents loads them without complaint.
void expectEngineLoads(const Profile& p, const EngineOptions& o) {
  auto doc = BuildConfig(p, o);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto cfg = proxy::LoadConfig(*doc);
  ASSERT_TRUE(cfg) << cfg.error().Message() << "\n" << *doc;
  // Proxy, direct and block are always written; a chain adds a fourth. The proxy has to be first
  // to be the default route.
  ASSERT_GE(cfg->outbounds.size(), 3u);
  EXPECT_EQ(cfg->outbounds[0].tag, "proxy");
}

// The expected documents below spell this value out, so a change here must be made there too.
constexpr char kUUID[] = "11111111-2222-3333-4444-555555555555";

// The policy without LowMem, hence no "bufferSize".
constexpr char kPolicy[] = R"({"levels":{"0":{"uplinkOnly":30,"downlinkOnly":30}}})";

// Turns on nearly everything at once for a TCP link. The Vision flow makes the mux concurrency -1,
// and Noise is set but leaves no trace, as the stream is not UDP-based.
TEST(BuildConfig, VlessRealityVisionWithMasksMuxSocksAndRouting) {
  Profile p = link(std::string("vless://") + kUUID +
                   "@nl.example.com:443?type=tcp&security=reality&sni=www.example.org"
                   "&pbk=PUBKEY&sid=ab12&flow=xtls-rprx-vision#NL");
  p.Routing = base::RawJSON{
      R"({"domainStrategy":"IPIfNonMatch","rules":[{"type":"field","outboundTag":"direct","domain":["domain:ru"]}]})"};
  p.DNS = base::RawJSON{R"({"servers":["1.1.1.1"]})"};
  // The three Frag strings stay empty, so the expected fragment mask shows the defaults
  // "tlshello", "100-200" and "10-20".
  EngineOptions o{.SocksPort = 10808,
                  .LogLevel = "warning",
                  .UseProfileRouting = true,
                  .Iface = "eth0",
                  .Mark = 3166,
                  .Mux = true,
                  .Frag = true,
                  .Noise = true};
  expectGolden(p, o, R"({
    "log": {"loglevel": "warning"},
    "policy": {"levels": {"0": {"uplinkOnly": 30, "downlinkOnly": 30}}},
    "inbounds": [{
      "tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
      "settings": {"udp": true, "auth": "noauth"},
      "sniffing": {"enabled": true, "routeOnly": false, "destOverride": ["http", "tls", "quic"]}
    }],
    "outbounds": [
      {
        "tag": "proxy", "protocol": "vless",
        "settings": {"vnext": [{"address": "nl.example.com", "port": 443, "users": [
          {"id": "11111111-2222-3333-4444-555555555555", "encryption": "none",
           "flow": "xtls-rprx-vision"}]}]},
        "streamSettings": {
          "network": "tcp", "security": "reality",
          "realitySettings": {"serverName": "www.example.org", "publicKey": "PUBKEY",
                              "shortId": "ab12", "fingerprint": "chrome"},
          "sockopt": {"interface": "eth0", "mark": 3166},
          "finalmask": {"tcp": [{"type": "fragment", "settings":
              {"packets": "tlshello", "length": "100-200", "delay": "10-20"}}]}
        },
        "mux": {"enabled": true, "concurrency": -1, "xudpConcurrency": 16,
                "xudpProxyUDP443": "reject"}
      },
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
       "streamSettings": {"sockopt": {"interface": "eth0", "mark": 3166}}},
      {"tag": "block", "protocol": "blackhole"}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "outboundTag": "direct", "domain": ["domain:ru"]}]},
    "dns": {"servers": ["1.1.1.1"]}
  })");

  // Without profile routing, or with empty sections, both are left out.
  o.UseProfileRouting = false;
  // The profile still holds both sections here, so their absence is due to the flag alone.
  Tree off = build(p, o);
  EXPECT_FALSE(off.contains("routing"));
  EXPECT_FALSE(off.contains("dns"));
  // The reverse case: the flag is on again, but the sections are empty.
  Profile bare = p;
  bare.Routing = {};
  bare.DNS = {};
  o.UseProfileRouting = true;
  Tree empty = build(bare, o);
  EXPECT_FALSE(empty.contains("routing"));
  EXPECT_FALSE(empty.contains("dns"));
}

// A UDP-based outbound that already has masks of its own: withMasks must add to "finalmask"
// without losing the Salamander entry or "udpHop".
TEST(BuildConfig, Hysteria2WithSalamanderAndPortHopping) {
  Profile p = link(
      "hysteria2://secret@de.example.com:443,20000-30000?sni=de.example.com&obfs=salamander"
      "&obfs-password=mask#DE");
  // Mux, Frag and FragLength are set in order to be ignored: withMux does not take the "hysteria"
  // protocol, and fragments are only for streams that are not UDP-based. SocksPort stays 0, which
  // gives the empty "inbounds".
  EngineOptions o{.LogLevel = "warning",
                  .Iface = "eth0",
                  .Mux = true,
                  .Frag = true,
                  .FragLength = "50-80",
                  .Noise = true};
  // No multiplexing and no fragmentation on a UDP path; the noise goes after
  // the Salamander mask and the hop list stays.
  expectGolden(p, o, R"({
    "log": {"loglevel": "warning"},
    "policy": {"levels": {"0": {"uplinkOnly": 30, "downlinkOnly": 30}}},
    "inbounds": [],
    "outbounds": [
      {
        "tag": "proxy", "protocol": "hysteria",
        "settings": {"address": "de.example.com", "port": 443, "version": 2},
        "streamSettings": {
          "network": "hysteria", "security": "tls",
          "hysteriaSettings": {"version": 2, "auth": "secret"},
          "tlsSettings": {"serverName": "de.example.com"},
          "finalmask": {
            "udp": [
              {"type": "salamander", "settings": {"password": "mask"}},
              {"type": "noise", "settings": {"noise": [{"rand": "10-20", "delay": "10-16"}]}}
            ],
            "quicParams": {"udpHop": {"ports": "443,20000-30000", "interval": "25-45"},
                           "keepAlivePeriod": 10, "maxIdleTimeout": 60}
          },
          "sockopt": {"interface": "eth0"}
        }
      },
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
       "streamSettings": {"sockopt": {"interface": "eth0"}}},
      {"tag": "block", "protocol": "blackhole"}
    ]
  })");
}

// Two hops with every per-hop option on, to show which hop gets what. Neither link has a flow, so
// both get a mux concurrency of 8.
TEST(BuildConfig, ChainThroughEntryHop) {
  Profile entry = link("trojan://entrypw@ru.example.com:443?type=ws&sni=ru.example.com#RU");
  Profile exit =
      link(std::string("vless://") + kUUID +
           "@fi.example.com:8443?type=ws&security=tls&path=%2Fws&host=fi.example.com#FI");
  // The entry is the first argument and the exit the second; the result is the exit's profile with
  // the entry in Via.
  auto chain = Chain(entry, exit);
  ASSERT_TRUE(chain);
  EngineOptions o{.LogLevel = "warning", .Iface = "eth0", .Mark = 3166, .Mux = true, .Frag = true};
  // The exit dials through the entry and carries no masks; the entry, last,
  // carries the interface, the mark and the masks; both multiplex.
  expectGolden(*chain, o, R"({
    "log": {"loglevel": "warning"},
    "policy": {"levels": {"0": {"uplinkOnly": 30, "downlinkOnly": 30}}},
    "inbounds": [],
    "outbounds": [
      {
        "tag": "proxy", "protocol": "vless",
        "settings": {"vnext": [{"address": "fi.example.com", "port": 8443, "users": [
          {"id": "11111111-2222-3333-4444-555555555555", "encryption": "none"}]}]},
        "streamSettings": {
          "network": "ws", "security": "tls",
          "tlsSettings": {"serverName": "fi.example.com"},
          "wsSettings": {"path": "/ws", "host": "fi.example.com"},
          "sockopt": {"dialerProxy": "entry"}
        },
        "mux": {"enabled": true, "concurrency": 8, "xudpConcurrency": 16,
                "xudpProxyUDP443": "reject"}
      },
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
       "streamSettings": {"sockopt": {"interface": "eth0", "mark": 3166}}},
      {"tag": "block", "protocol": "blackhole"},
      {
        "tag": "entry", "protocol": "trojan",
        "settings": {"servers": [{"address": "ru.example.com", "port": 443, "password": "entrypw"}]},
        "streamSettings": {
          "network": "ws", "security": "tls",
          "tlsSettings": {"serverName": "ru.example.com"},
          "sockopt": {"interface": "eth0", "mark": 3166},
          "finalmask": {"tcp": [{"type": "fragment", "settings":
              {"packets": "tlshello", "length": "100-200", "delay": "10-20"}}]}
        },
        "mux": {"enabled": true, "concurrency": 8, "xudpConcurrency": 16,
                "xudpProxyUDP443": "reject"}
      }
    ]
  })");

  // Without masks the engine runs the chain.
  o.Frag = false;
  // Only Frag has changed; interface, mark and mux are still set on the chain that gets loaded.
  expectEngineLoads(*chain, o);
}

// The profile is filled in by hand rather than from a link, so that its outbound can hold socket
// options of its own and a key this code does not know.
TEST(BuildConfig, SocketOptionsMergedLowMemAndIPv4Only) {
  Profile p;
  p.Name = "Own";
  p.Protocol = "trojan";
  // "mark" clashes with the option below and must turn from 1 into 3166; "tcpFastOpen" and
  // "tcpNoDelay" must survive the merge. "unknownKey" checks that parsing and encoding again loses
  // nothing, the fraction 2.5 included.
  p.Outbound = base::RawJSON{R"({"tag":"proxy","protocol":"trojan",
    "settings":{"servers":[{"address":"t.example.com","port":443,"password":"pw"}]},
    "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"t.example.com"},
      "sockopt":{"tcpFastOpen":true,"mark":1,"tcpNoDelay":true}},
    "unknownKey":{"kept":[1,2.5,"x"]}})"};
  // IPv4Only and IPv6 are both on, and the direct outbound must come out as "UseIPv4". LowMem
  // shows in two places: the keep-alive times in each "sockopt" and "bufferSize" in the policy.
  // Mux is off, so no "mux" is expected.
  EngineOptions o{.SocksPort = 10808,
                  .LogLevel = "info",
                  .Iface = "wlan0",
                  .Mark = 3166,
                  .IPv4Only = true,
                  .IPv6 = true,
                  .LowMem = true};
  expectGolden(p, o, R"({
    "log": {"loglevel": "info"},
    "policy": {"levels": {"0": {"uplinkOnly": 30, "downlinkOnly": 30, "bufferSize": 16}}},
    "inbounds": [{
      "tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
      "settings": {"udp": true, "auth": "noauth"},
      "sniffing": {"enabled": true, "routeOnly": false, "destOverride": ["http", "tls", "quic"]}
    }],
    "outbounds": [
      {
        "tag": "proxy", "protocol": "trojan",
        "settings": {"servers": [{"address": "t.example.com", "port": 443, "password": "pw"}]},
        "streamSettings": {
          "network": "tcp", "security": "tls", "tlsSettings": {"serverName": "t.example.com"},
          "sockopt": {"tcpFastOpen": true, "tcpNoDelay": true, "mark": 3166,
                      "interface": "wlan0", "tcpKeepAliveIdle": 300, "tcpKeepAliveInterval": 75}
        },
        "unknownKey": {"kept": [1, 2.5, "x"]}
      },
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"},
       "streamSettings": {"sockopt": {"interface": "wlan0", "mark": 3166,
                                      "tcpKeepAliveIdle": 300, "tcpKeepAliveInterval": 75}}},
      {"tag": "block", "protocol": "blackhole"}
    ]
  })");
  // The loader is expected to accept the document with "unknownKey" still in it.
  expectEngineLoads(p, o);
}

// The counterpart of the Vision test: VLESS over TCP without a flow, where mux runs with
// concurrency 8, not -1.
TEST(BuildConfig, PlainVlessOverTLSLoadsInTheEngine) {
  Profile p = link(std::string("vless://") + kUUID +
                   "@v.example.com:443?type=tcp&security=tls&sni=v.example.com#V");
  // The rule names the tag "block", which is not in the profile; BuildConfig supplies that
  // outbound.
  p.Routing = base::RawJSON{
      R"({"rules":[{"type":"field","outboundTag":"block","domain":["domain:ads.example"]}]})"};
  EngineOptions o{.SocksPort = 10808,
                  .LogLevel = "warning",
                  .UseProfileRouting = true,
                  .Iface = "eth0",
                  .Mark = 3166,
                  .Mux = true,
                  .IPv6 = true};
  Tree doc = build(p, o);
  // Index 1 is the direct outbound and index 0 the proxy. IPv6 without IPv4Only gives "UseIPv6v4".
  EXPECT_EQ(doc["outbounds"][1]["settings"]["domainStrategy"], "UseIPv6v4");
  EXPECT_EQ(doc["outbounds"][0]["mux"]["concurrency"], 8);
  expectEngineLoads(p, o);
}

// All four pairs of the two address options. The last row is the one that settles precedence: with
// both on, IPv4Only wins.
TEST(BuildConfig, DirectStrategyAndNoSockopt) {
  Profile p = link("ss://YWVzLTI1Ni1nY206cHc@s.example.com:8388#SS");
  struct Case {
    bool v4, v6;
    const char* want;
  } cases[] = {{false, false, "UseIP"},
               {true, false, "UseIPv4"},
               {false, true, "UseIPv6v4"},
               {true, true, "UseIPv4"}};
  for (const auto& c : cases) {
    Tree doc = build(p, {.IPv4Only = c.v4, .IPv6 = c.v6});
    EXPECT_EQ(doc["outbounds"][1]["settings"]["domainStrategy"], c.want);
    // No interface, mark or low-memory: no sockopt anywhere.
    EXPECT_FALSE(doc["outbounds"][1].contains("streamSettings"));
    // This also holds for an outbound without "streamSettings": operator[] then yields null, and
    // contains() on null is false.
    EXPECT_FALSE(doc["outbounds"][0]["streamSettings"].contains("sockopt"));
    // Without a SOCKS port the key is still written, as an empty list.
    EXPECT_EQ(doc["inbounds"], Tree::array());
    EXPECT_EQ(doc["policy"], Tree::parse(kPolicy));
  }
}

// Three ways to fail: no outbound at all, an outbound that is JSON but not an object, and a broken
// entry under a sound exit.
TEST(BuildConfig, Failures) {
  Profile awg;
  awg.Name = "Дом";
  awg.Protocol = "awg";
  // The profile has its AWG part but no Outbound, which is what BuildConfig tests; it looks at
  // neither Protocol nor AWG.
  awg.AWG = std::make_shared<AWGConfig>();
  auto r = BuildConfig(awg, {});
  ASSERT_FALSE(r);
  // The whole message is compared, so the profile's name must appear in quotes with its Cyrillic
  // letters unescaped.
  EXPECT_EQ(r.error().Message(), "core: в профиле \"Дом\" нет outbound");

  Profile bad;
  bad.Name = "bad";
  // Valid JSON, so the parser lets it through and the object check in decodeOutbound has to refuse
  // it. With default options the socket step passes the text on unread, and the gRPC step reports
  // the error.
  bad.Outbound = base::RawJSON{"[1,2]"};
  r = BuildConfig(bad, {});
  ASSERT_FALSE(r);
  // Only the start is compared; the rest is the wrapped cause.
  EXPECT_TRUE(r.error().Message().starts_with("core: не разобрать outbound: "))
      << r.error().Message();

  // A broken entry hop fails the whole document.
  Profile exit = link("trojan://pw@x.example.com:443#X");
  Profile entry = link("trojan://pw@y.example.com:443#Y");
  auto chain = Chain(entry, exit);
  ASSERT_TRUE(chain);
  // Via points to a const Profile, so the entry is copied, spoilt and put back under a new
  // pointer. The exit stays sound, so the error can only come from the entry.
  Profile brokenEntry = *chain->Via;
  brokenEntry.Outbound = base::RawJSON{"{not json"};
  chain->Via = std::make_shared<const Profile>(brokenEntry);
  r = BuildConfig(*chain, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("core: не разобрать outbound: "));
}

// Each row is a bare outbound with just the members withMux reads. The "vless plain" row puts a
// number among the servers and a string among the users, which visionFlow must step over; its
// empty flow then gives 8. The "trojan" row starts with mux disabled and must have that replaced.
TEST(WithMux, WhichOutbounds) {
  struct Case {
    const char* name;
    const char* outbound;
    int concurrency;  // 0: no "mux"
  } cases[] = {
      {"vless vision",
       R"({"protocol":"vless","settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision-udp443"}]}]}})",
       -1},
      {"vless settings flow", R"({"protocol":"vless","settings":{"flow":"xtls-rprx-vision"}})", -1},
      {"vless plain",
       R"({"protocol":"vless","settings":{"vnext":[1,{"users":["x",{"flow":""}]}]}})", 8},
      {"vless xhttp", R"({"protocol":"vless","streamSettings":{"network":"xhttp"}})", 0},
      {"vless splithttp", R"({"protocol":"vless","streamSettings":{"network":"splithttp"}})", 0},
      {"trojan", R"({"protocol":"trojan","mux":{"enabled":false}})", 8},
      {"vmess", R"({"protocol":"vmess"})", 8},
      {"shadowsocks", R"({"protocol":"shadowsocks"})", 0},
      {"hysteria", R"({"protocol":"hysteria"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = withMux(c.outbound);
    ASSERT_TRUE(got);
    Tree t = Tree::parse(*got);
    if (c.concurrency == 0) {
      EXPECT_FALSE(t.contains("mux"));
      // Compared as text: withMux must return its input as it came, not an equal document encoded
      // afresh.
      EXPECT_EQ(*got, c.outbound);  // untouched
      continue;
    }
    EXPECT_EQ(t["mux"], Tree({{"enabled", true},
                              {"concurrency", c.concurrency},
                              {"xudpConcurrency", 16},
                              {"xudpProxyUDP443", "reject"}}));
  }
}

TEST(WithGRPCKeepalive, FillsOnlyMissingKeys) {
  // "idle_timeout" is already 15 and must not become 60; the two missing keys are filled in beside
  // it.
  auto got = withGRPCKeepalive(
      R"({"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"s","idle_timeout":15}}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(Tree::parse(*got)["streamSettings"]["grpcSettings"],
            Tree::parse(R"({"serviceName":"s","idle_timeout":15,"health_check_timeout":20,
                            "permit_without_stream":false})"));
  // No "grpcSettings" at all: the object is created and gets all three defaults.
  got = withGRPCKeepalive(R"({"streamSettings":{"network":"grpc"}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(Tree::parse(*got)["streamSettings"]["grpcSettings"],
            Tree::parse(
                R"({"idle_timeout":60,"health_check_timeout":20,"permit_without_stream":false})"));
  const char* ws = R"({"streamSettings": {"network": "ws"}})";
  // Another network gives back the same text, blanks included.
  EXPECT_EQ(*withGRPCKeepalive(ws), ws);
  // A JSON string parses but is not an object, so the step fails.
  EXPECT_FALSE(withGRPCKeepalive("\"text\""));
}

// Calls withMasks directly, which skips the check in prepareOutbound that Frag or Noise is set and
// masks are allowed.
TEST(WithMasks, TCPAndUDPStreams) {
  // All three Frag strings are filled, so none of the defaults may show up in the result.
  EngineOptions both{.Frag = true,
                     .FragPackets = "1-3",
                     .FragLength = "10-20",
                     .FragInterval = "5-9",
                     .Noise = true};
  // A TCP stream: fragments appended to a list already there, no noise.
  auto tcp = withMasks(
      R"({"streamSettings":{"network":"tcp","finalmask":{"tcp":[{"type":"mine"}],"udp":"junk"}}})",
      both);
  ASSERT_TRUE(tcp);
  // "udp" is no list, but nothing is appended to it on a TCP stream, so "junk" stays.
  EXPECT_EQ(Tree::parse(*tcp)["streamSettings"]["finalmask"], Tree::parse(R"({
    "tcp": [{"type": "mine"},
            {"type": "fragment", "settings": {"packets": "1-3", "length": "10-20", "delay": "5-9"}}],
    "udp": "junk"})"));
  // No stream at all counts as TCP.
  auto none = withMasks(R"({"protocol":"vless"})", {.Noise = true});
  ASSERT_TRUE(none);
  // Noise needs a UDP-based network, so no mask comes out and "finalmask" is not written; the
  // empty "streamSettings" is left from looking for one.
  EXPECT_EQ(Tree::parse(*none), Tree::parse(R"({"protocol":"vless","streamSettings":{}})"));
  // mKCP is UDP-based and gets noise only, with no QUIC keep-alive.
  auto kcp = withMasks(R"({"streamSettings":{"network":"kcp","finalmask":{"udp":{"x":1}}}})", both);
  ASSERT_TRUE(kcp);
  // The "udp" object was not a list, so it is dropped and a new list holds just the noise. Frag is
  // on too but adds no "tcp".
  EXPECT_EQ(Tree::parse(*kcp)["streamSettings"]["finalmask"], Tree::parse(R"({
    "udp": [{"type": "noise", "settings": {"noise": [{"rand": "10-20", "delay": "10-16"}]}}]})"));
  // Hysteria keeps its own keep-alive values and gets the missing one.
  auto hy = withMasks(
      R"({"streamSettings":{"network":"hysteria","finalmask":{"quicParams":{"keepAlivePeriod":3}}}})",
      {.Frag = true});
  ASSERT_TRUE(hy);
  // Frag puts no fragment on hysteria, yet "quicParams" is completed: 3 is kept and 60 added.
  EXPECT_EQ(Tree::parse(*hy)["streamSettings"]["finalmask"],
            Tree::parse(R"({"quicParams":{"keepAlivePeriod":3,"maxIdleTimeout":60}})"));
}

// Also covers withTag, which replaces a tag already there and keeps the other members.
TEST(WithSockopt, EmptyLeavesTextAndStreamIsCreated) {
  const char* text = "{ \"tag\" : \"proxy\" }";
  // The odd blanks in the text show that it comes back without being encoded again.
  EXPECT_EQ(*withSockopt(text, Tree::object()), text);
  // A "streamSettings" of the wrong type is replaced by an object, so the string "odd" is gone.
  auto got = withSockopt(R"({"streamSettings":"odd"})", {{"mark", 7}});
  ASSERT_TRUE(got);
  EXPECT_EQ(Tree::parse(*got), Tree::parse(R"({"streamSettings":{"sockopt":{"mark":7}}})"));
  EXPECT_EQ(Tree::parse(*withTag(R"({"tag":"proxy","a":1})", "entry")),
            Tree::parse(R"({"tag":"entry","a":1})"));
}

}  // namespace
}  // namespace jux::core
