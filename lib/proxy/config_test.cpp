/*
 * Runs LoadConfig over JSON texts and checks the Config it returns or the error it gives. Most
 * cases start from one full document that loads as it stands: the accepting tests read its fields
 * back, and a table of refusals breaks it in one way per entry and looks for the expected words in
 * the message. Each case works on its own copy of the document, so the cases share no state and
 * their order does not matter. The remaining tests cover text that is no usable document, SOCKS
 * accounts, REALITY keys and the mapping of fingerprint names.
 */
#include <gtest/gtest.h>

#include "lib/proxy/config.h"

namespace proxy {
namespace {

using json = nlohmann::json;

// A document shaped the way the system builds one: the proxy outbound first,
// then direct and block, a SOCKS inbound, policy, log, and a profile's own
// routing and DNS sections.
json systemDocument() {
  // Other tests address this document by position: outbounds 0 to 3 are "proxy", "direct", "block"
  // and "entry", and rules 0 to 3 match on domain, address, port and inbound tag. Moving an entry
  // changes what those cases edit and the indexes in their expected messages. The string is raw,
  // so the doubled backslash in the regexp reaches the JSON parser, which turns it into a single
  // one.
  return json::parse(R"({
    "log": {"loglevel": "warning"},
    "policy": {"levels": {"0": {"uplinkOnly": 30, "downlinkOnly": 30, "bufferSize": 16}}},
    "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                  "settings": {"udp": true, "auth": "noauth"},
                  "sniffing": {"enabled": true, "routeOnly": false,
                               "destOverride": ["http", "tls", "quic"]}}],
    "outbounds": [
      {"tag": "proxy", "protocol": "freedom",
       "streamSettings": {"network": "tcp", "security": "none",
                          "sockopt": {"interface": "eth0", "mark": 3166,
                                      "tcpKeepAliveIdle": 300, "tcpKeepAliveInterval": 75}},
       "mux": {"enabled": true, "concurrency": 8, "xudpConcurrency": 16,
               "xudpProxyUDP443": "reject"}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv6v4"},
       "streamSettings": {"sockopt": {"interface": "eth0", "mark": 3166}}},
      {"tag": "block", "protocol": "blackhole"},
      {"tag": "entry", "protocol": "freedom"}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "domain": ["domain:example.ru", "full:a.test", "keyword:ads",
                                   "regexp:^cdn[0-9]+\\.", "plain"], "outboundTag": "direct"},
      {"type": "field", "ip": ["geoip:private", "203.0.113.0/24", "2001:db8::/32"],
       "outboundTag": "direct"},
      {"type": "field", "port": "25,465-587", "network": "tcp", "outboundTag": "block"},
      {"type": "field", "inboundTag": ["socks"], "protocol": ["bittorrent"], "outboundTag": "block"}
    ]},
    "dns": {"servers": ["localhost", "udp://9.9.9.9", {"address": "1.1.1.1", "port": 53,
            "domains": ["domain:example.ru"], "expectIPs": ["geoip:private"]}],
            "hosts": {"router.test": "192.168.1.1", "alias.test": "router.test"},
            "queryStrategy": "UseIPv4"}
  })");
}

// Shows that the shared document is valid by itself. The refusal table depends on this: if the
// unchanged document failed to load, a case there could fail for a reason other than its own
// change.
TEST(LoadConfig, SystemDocumentLoads) {
  auto cfg = LoadConfig(systemDocument().dump(2));
  // The assertion ends the test on failure, before the lines below reach into a Config that does
  // not exist. The error text is evaluated only when the assertion fails.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->log.level, LogLevel::kWarning);
  PolicyLevel p = cfg->policy.ForLevel(0);
  EXPECT_EQ(p.uplinkOnly, base::seconds(30));
  EXPECT_EQ(p.downlinkOnly, base::seconds(30));
  // The document counts bufferSize in KiB and the struct in bytes, so the written 16 becomes 16 *
  // 1024 = 16384.
  EXPECT_EQ(p.bufferSize, 16u * 1024);
  EXPECT_EQ(p.connIdle, base::seconds(300));  // unset keys keep their defaults

  // Sizes are asserted before elements are indexed, because operator[] on a vector does not check
  // its bounds.
  ASSERT_EQ(cfg->inbounds.size(), 1u);
  const InboundConfig& in = cfg->inbounds[0];
  EXPECT_EQ(in.listen, "127.0.0.1");
  EXPECT_EQ(in.port, 10808);
  EXPECT_TRUE(in.udp);
  EXPECT_TRUE(in.accounts.empty());
  // Each of the three destOverride names must set its own flag; the one combined check fails if
  // any is lost.
  EXPECT_TRUE(in.sniffing.enabled && in.sniffing.http && in.sniffing.tls && in.sniffing.quic);

  ASSERT_EQ(cfg->outbounds.size(), 4u);
  const OutboundConfig& proxy = cfg->outbounds[0];
  EXPECT_EQ(proxy.tag, "proxy");
  EXPECT_EQ(proxy.stream.sockopt.iface, "eth0");
  EXPECT_EQ(proxy.stream.sockopt.mark, 3166u);
  EXPECT_EQ(proxy.stream.sockopt.tcpKeepAliveIdle, 300);
  EXPECT_TRUE(proxy.mux.enabled);
  EXPECT_EQ(proxy.mux.concurrency, 8);
  EXPECT_EQ(proxy.mux.xudpProxyUDP443, "reject");
  // The protocol's settings stay in the outbound as the JSON that was written, so the strategy is
  // read back by key and not from a typed field.
  EXPECT_EQ(cfg->outbounds[1].settings["domainStrategy"], "UseIPv6v4");
  // "block" has neither settings nor streamSettings, yet its parser must still supply a builder at
  // load.
  EXPECT_TRUE(cfg->outbounds[2].build != nullptr);

  EXPECT_EQ(cfg->routing.domainStrategy, "IPIfNonMatch");
  // The fourth rule matches the sniffed protocol "bittorrent", which is not among the names listed
  // beside RuleConfig::protocols. A rule with such a name is still accepted and kept.
  ASSERT_EQ(cfg->routing.rules.size(), 4u);
  // The port list is kept as text. It is checked at load, since "80-20" is refused further down,
  // but it is not split into ranges here.
  EXPECT_EQ(cfg->routing.rules[2].port, "25,465-587");
  ASSERT_EQ(cfg->dns.servers.size(), 3u);
  EXPECT_EQ(cfg->dns.servers[1].address, "9.9.9.9");
  EXPECT_EQ(cfg->dns.servers[2].domains.size(), 1u);
  EXPECT_EQ(cfg->dns.queryStrategy, "UseIPv4");
}

// Covers two documents that differ from the full one: an outbound dialing through another, and one
// with most sections left out or empty.
TEST(LoadConfig, ChainAndMinimalDocuments) {
  // A two-hop chain: the exit's connections run through the entry outbound.
  json chain = systemDocument();
  // The assignment replaces the whole sockopt object, so the interface, mark and keep-alive values
  // go and dialerProxy stands alone. The tag must belong to an outbound of the document, here the
  // fourth.
  chain["outbounds"][0]["streamSettings"]["sockopt"] = {{"dialerProxy", "entry"}};
  auto cfg = LoadConfig(chain.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->outbounds[0].stream.sockopt.dialerProxy, "entry");

  // No inbounds, no routing, no DNS: what the service writes for a transport.
  auto minimal = LoadConfig(R"({"log":{"loglevel":"warning"},"inbounds":[],
      "outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}]})");
  // An empty inbounds list is accepted, while an empty outbounds list is refused in the table
  // below. A missing routing section leaves the struct's default, "AsIs".
  ASSERT_TRUE(minimal) << minimal.error().Message();
  EXPECT_TRUE(minimal->inbounds.empty());
  EXPECT_EQ(minimal->routing.domainStrategy, "AsIs");
}

// Each case changes one key of the system document; the error must name the
// key and say why.
TEST(LoadConfig, RefusesWhatItCannotSpeak) {
  // The change edits a fresh copy of the document in place. The wanted text may be any stretch of
  // the message, so an entry can leave out the leading path or stop before the end.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* want;  // a part of the error text
  };
  // The explicit json& return type matters: with a deduced type the lambda would return a copy,
  // and the edits made through it would be lost without a compile error.
  auto stream = [](json& d) -> json& { return d["outbounds"][0]["streamSettings"]; };
  // Entries that use the stream helper capture it by reference, which holds because the table and
  // the helper live in the same function. Where a change could trip more than one check, the
  // wanted text also fixes which one is reported.
  const Case cases[] = {
      {"reality without keys", [&](json& d) { stream(d)["security"] = "reality"; },
       "outbounds[0].streamSettings.realitySettings: must be an object with the server's "
       "publicKey"},
      {"reality padded key",
       [&](json& d) {
         stream(d)["security"] = "reality";
         // 43 base64 characters carry 43 * 6 = 258 bits, enough for 32 bytes with 2 bits over. The
         // added "=" makes this the ordinary padded form, and that form is refused.
         stream(d)["realitySettings"] = {{"publicKey", std::string(43, 'A') + "="}};
       },
       "realitySettings.publicKey: must be the server's 32-byte X25519 key in URL-safe base64"},
      {"reality odd short id",
       [&](json& d) {
         stream(d)["security"] = "reality";
         // The public key is well formed so that the short ID is what fails. "abc" has three
         // digits, which do not make whole bytes; the limit of 16 digits matches the 8 bytes of
         // RealityConfig::shortId.
         stream(d)["realitySettings"] = {{"publicKey", std::string(43, 'A')}, {"shortId", "abc"}};
       },
       "realitySettings.shortId: must be up to 16 hex digits, an even count"},
      {"reality unsafe",
       [&](json& d) {
         stream(d)["security"] = "reality";
         // The same name is accepted under plain TLS, where it selects an empty shape, as the last
         // test shows. REALITY refuses it.
         stream(d)["realitySettings"] = {{"publicKey", std::string(43, 'A')},
                                         {"fingerprint", "unsafe"}};
       },
       "realitySettings.fingerprint: \"unsafe\" cannot carry REALITY"},
      {"reality over websocket",
       [&](json& d) {
         stream(d)["network"] = "ws";
         stream(d)["security"] = "reality";
         // The key is valid, so the pairing of REALITY with WebSocket is the only thing wrong. The
         // error is reported at the security key, not at the network.
         stream(d)["realitySettings"] = {{"publicKey", std::string(43, 'A')}};
       },
       "streamSettings.security: REALITY runs over raw TCP, XHTTP or gRPC, not \"ws\""},
      {"reality ML-DSA",
       [&](json& d) {
         stream(d)["security"] = "reality";
         stream(d)["realitySettings"] = {{"publicKey", std::string(43, 'A')},
                                         {"mldsa65Verify", "AAAA"}};
       },
       "realitySettings.mldsa65Verify: the ML-DSA-65 check is not supported"},
      {"httpupgrade", [&](json& d) { stream(d)["network"] = "httpupgrade"; },
       "outbounds[0].streamSettings.network: \"httpupgrade\" is not supported (HTTPUpgrade "
       "transport)"},
      {"quic", [&](json& d) { stream(d)["network"] = "quic"; }, "(QUIC transport)"},
      {"ech",
       [&](json& d) {
         // The shared document has security "none", so the TLS cases switch it to "tls" before
         // adding tlsSettings.
         stream(d)["security"] = "tls";
         stream(d)["tlsSettings"] = {{"echConfigList", "AEX+DQBB"}};
       },
       "outbounds[0].streamSettings.tlsSettings.echConfigList: ECH is not supported"},
      {"hysteria transport under vless", [&](json& d) { stream(d)["network"] = "hysteria"; },
       "outbounds[0].streamSettings.network: \"hysteria\" carries only the protocol "
       "\"hysteria\""},
      {"hysteria2 protocol over tcp", [](json& d) { d["outbounds"][0]["protocol"] = "hysteria"; },
       "Hysteria2 needs the network \"hysteria\""},
      {"unknown protocol", [](json& d) { d["outbounds"][1]["protocol"] = "teleport"; },
       "outbounds[1].protocol: \"teleport\" is not supported (unknown protocol)"},
      {"fingerprint",
       [&](json& d) {
         stream(d)["security"] = "tls";
         stream(d)["tlsSettings"] = {{"serverName", "a.test"}, {"fingerprint", "netscape"}};
       },
       "outbounds[0].streamSettings.tlsSettings.fingerprint: \"netscape\" is not a known "
       "fingerprint (one of chrome, firefox"},
      {"http inbound", [](json& d) { d["inbounds"][0]["protocol"] = "http"; },
       "inbounds[0].protocol: \"http\" is not supported"},
      {"inbound listen", [](json& d) { d["inbounds"][0]["listen"] = "localhost:1"; },
       "inbounds[0].listen: \"localhost:1\" is not an IP address"},
      {"port out of range", [](json& d) { d["inbounds"][0]["port"] = 70000; },
       "inbounds[0].port: 70000 is out of range"},
      {"socks auth without accounts",
       [](json& d) { d["inbounds"][0]["settings"]["auth"] = "password"; },
       "inbounds[0].settings.accounts: password authentication needs accounts"},
      {"unknown auth", [](json& d) { d["inbounds"][0]["settings"]["auth"] = "kerberos"; },
       "inbounds[0].settings.auth: unknown method"},
      {"log level", [](json& d) { d["log"]["loglevel"] = "loud"; },
       "log.loglevel: unknown log level \"loud\""},
      {"log file", [](json& d) { d["log"]["access"] = "/tmp/access.log"; },
       "log.access: log files"},
      {"policy value", [](json& d) { d["policy"]["levels"]["0"]["connIdle"] = "soon"; },
       "policy.levels.0.connIdle: \"soon\" is not a number"},
      {"policy level name", [](json& d) { d["policy"]["levels"]["x"] = json::object(); },
       "policy.levels.x: a level is a decimal number"},
      {"rule to missing outbound",
       [](json& d) { d["routing"]["rules"][0]["outboundTag"] = "nowhere"; },
       "routing.rules[0].outboundTag: no outbound \"nowhere\""},
      {"geosite", [](json& d) { d["routing"]["rules"][0]["domain"] = {"geosite:category-ads"}; },
       "routing.rules[0].domain[0]: \"geosite:category-ads\": geosite lists are not available"},
      {"geoip country", [](json& d) { d["routing"]["rules"][1]["ip"] = {"geoip:ru"}; },
       "routing.rules[1].ip[0]: \"geoip:ru\": geoip lists are not available"},
      {"bad regexp", [](json& d) { d["routing"]["rules"][0]["domain"] = {"regexp:("}; },
       "routing.rules[0].domain[0]: \"regexp:(\""},
      {"bad range", [](json& d) { d["routing"]["rules"][1]["ip"] = {"10.0.0.0/33"}; },
       "routing.rules[1].ip[0]: \"10.0.0.0/33\": not an address or range"},
      {"bad port list", [](json& d) { d["routing"]["rules"][2]["port"] = "80-20"; },
       "routing.rules[2].port: \"80-20\" is not a port list"},
      {"bad network", [](json& d) { d["routing"]["rules"][2]["network"] = "sctp"; },
       "routing.rules[2].network: unknown network \"sctp\""},
      {"rule without target", [](json& d) { d["routing"]["rules"][2].erase("outboundTag"); },
       "routing.rules[2]: a rule names exactly one of outboundTag and balancerTag"},
      {"domain strategy", [](json& d) { d["routing"]["domainStrategy"] = "Guess"; },
       "routing.domainStrategy: unknown strategy \"Guess\""},
      {"balancer strategy",
       [](json& d) {
         // The outer braces build an array with one balancer object. Its strategy is an object
         // with a "type", which is why the expected path ends in strategy.type, although
         // BalancerConfig keeps a plain string. The selector "pro" is a prefix of the tag "proxy".
         d["routing"]["balancers"] = {
             {{"tag", "b"}, {"selector", {"pro"}}, {"strategy", {{"type", "leastPing"}}}}};
       },
       "routing.balancers[0].strategy.type: \"leastPing\" is not supported"},
      {"missing dialer proxy", [&](json& d) { stream(d)["sockopt"]["dialerProxy"] = "ghost"; },
       "outbounds[0].streamSettings.sockopt.dialerProxy: no outbound \"ghost\""},
      {"dialer proxy loop",
       [&](json& d) {
         stream(d)["sockopt"]["dialerProxy"] = "entry";
         // Closes the circle: outbound 0 dials through "entry", and "entry", which had no
         // streamSettings until now, dials through "proxy". Both tags exist, so the check for
         // missing outbounds passes and the loop itself has to be found by following the tags.
         d["outbounds"][3]["streamSettings"] = {{"sockopt", {{"dialerProxy", "proxy"}}}};
       },
       "leads back to itself"},
      {"duplicate tag", [](json& d) { d["outbounds"][3]["tag"] = "direct"; },
       "outbounds[3].tag: \"direct\" is used twice"},
      {"doh server", [](json& d) { d["dns"]["servers"][1] = "https://1.1.1.1/dns-query"; },
       "dns.servers[1]: \"https://1.1.1.1/dns-query\" is not supported (DNS over HTTPS)"},
      {"dns strategy", [](json& d) { d["dns"]["queryStrategy"] = "UseIPv5"; }, "dns.queryStrategy"},
      {"freedom strategy",
       [](json& d) { d["outbounds"][1]["settings"]["domainStrategy"] = "Sometimes"; },
       "outbounds[1].settings.domainStrategy: unknown strategy \"Sometimes\""},
      {"unknown tcp mask",
       [&](json& d) { stream(d)["finalmask"] = {{"tcp", {{{"type", "sudoku"}}}}}; },
       "outbounds[0].streamSettings.finalmask.tcp[0].type: \"sudoku\" is not supported"},
      {"unknown udp mask",
       [&](json& d) { stream(d)["finalmask"] = {{"udp", {{{"type", "xdns"}}}}}; },
       "outbounds[0].streamSettings.finalmask.udp[0].type: \"xdns\" is not supported"},
      {"tcp header obfuscation",
       [&](json& d) {
         stream(d)["tcpSettings"] = {{"header", {{"type", "http"}}}};
       },
       "outbounds[0].streamSettings.tcpSettings.header.type: \"http\" is not supported"},
      {"bad pin",
       [&](json& d) {
         stream(d)["security"] = "tls";
         // The digest is given as a single string where TLSConfig holds a list. A hex SHA-256
         // digest has 64 digits, and "abc" has 3.
         stream(d)["tlsSettings"] = {{"pinnedPeerCertSha256", "abc"}};
       },
       "tlsSettings.pinnedPeerCertSha256: \"abc\" is not a hex SHA-256 digest"},
      {"sniffing fakedns",
       [](json& d) { d["inbounds"][0]["sniffing"]["destOverride"] = {"fakedns"}; },
       "inbounds[0].sniffing.destOverride[0]: \"fakedns\" is not supported"},
      {"vless vision flow without TLS",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         // The stream stays as the document has it, raw TCP without security. The document's mux
         // is also enabled with concurrency 8, which this flow does not allow either, so the
         // wanted text requires the stream problem to be reported first.
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision"}]}]})");
       },
       "outbounds[0].settings.vnext[0].users[0].flow: \"xtls-rprx-vision\" runs only over raw TCP "
       "with TLS or REALITY (this stream is \"tcp\" with security \"none\")"},
      {"vless vision flow over websocket",
       [&](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision-udp443"}]}]})");
         stream(d)["network"] = "ws";
         // TLS is turned on so that the network is the only part of the stream that does not fit
         // the flow.
         stream(d)["security"] = "tls";
       },
       "flow: \"xtls-rprx-vision-udp443\" runs only over raw TCP with TLS or REALITY (this stream "
       "is \"ws\""},
      {"vless legacy flow",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-direct"}]}]})");
       },
       "users[0].flow: \"xtls-rprx-direct\" is not supported (only \"xtls-rprx-vision\" and "
       "\"xtls-rprx-vision-udp443\")"},
      {"vless vision with TCP in mux",
       [&](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision"}]}]})");
         stream(d)["security"] = "tls";
         // Replaces the whole mux object, so concurrency falls back to its default of 8 and TCP
         // would be multiplexed. The stream is raw TCP with TLS, which the flow accepts, leaving
         // mux as the conflict.
         d["outbounds"][0]["mux"] = {{"enabled", true}};
       },
       "flow: TCP cannot go through mux with \"xtls-rprx-vision\" (the server ends such a "
       "connection); set mux.concurrency to -1"},
      {"vless vision testseed",
       [&](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         // The list has the required four entries, so the count is right and the -1, below the
         // range of 0 to 65535, is what must be refused.
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","testseed":[900,-1,900,256]}]}]})");
         // A concurrency below 1 keeps TCP out of mux while mux stays enabled. Together with
         // REALITY and a valid key below, this satisfies the other conditions of the flow, so the
         // check gets as far as testseed.
         d["outbounds"][0]["mux"]["concurrency"] = -1;
         stream(d)["security"] = "reality";
         stream(d)["realitySettings"] = {{"publicKey", "2RVmfbbMPHVE5Ut_ZwfyXP8BWhNNXsEUTxG3zW8jQx0"}};
       },
       "users[0].testseed: must be a list of four whole numbers up to 65535"},
      {"vless encryption",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         d["outbounds"][0]["settings"] = json::parse(R"({"vnext":[{"address":"a.test","port":443,
             "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"mlkem768x25519plus.native.0rtt.x"}]}]})");
       },
       "users[0].encryption: \"mlkem768x25519plus.native.0rtt.x\" is not supported (VLESS "
       "encryption"},
      {"vless id",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "vless";
         d["outbounds"][0]["settings"] = json::parse(
             R"({"vnext":[{"address":"a.test","port":443,"users":[{"id":"not-a-uuid"}]}]})");
       },
       "users[0].id: \"not-a-uuid\" is not a UUID"},
      {"shadowsocks 2022 key",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "shadowsocks";
         // The method wants a key of 16 bytes, which is 24 characters in padded base64. The single
         // character "x" carries 6 bits, less than one byte.
         d["outbounds"][0]["settings"] = json::parse(
             R"({"servers":[{"address":"a.test","port":8388,"method":"2022-blake3-aes-128-gcm","password":"x"}]})");
       },
       "servers[0].password: 2022-blake3-aes-128-gcm takes keys of 16 bytes in base64"},
      {"certificate file",
       [&](json& d) {
         stream(d)["security"] = "tls";
         // The nested braces make a list holding one certificate object, hence the index [0] in
         // the expected path. The refusal concerns the key certificateFile itself, not a failure
         // to read the file it names.
         stream(d)["tlsSettings"] = {
             {"certificates", {{{"usage", "verify"}, {"certificateFile", "/etc/ssl/ca.pem"}}}}};
       },
       "tlsSettings.certificates[0].certificateFile: a certificate file is not supported; give "
       "the certificate's PEM lines in \"certificate\""},
      {"trojan without password",
       [](json& d) {
         d["outbounds"][0]["protocol"] = "trojan";
         d["outbounds"][0]["settings"] =
             json::parse(R"({"servers":[{"address":"a.test","port":443}]})");
       },
       "outbounds[0].settings.servers[0].password: is missing"},
      {"no outbounds", [](json& d) { d["outbounds"] = json::array(); },
       "outbounds: at least one outbound"},
      {"wrong type", [](json& d) { d["inbounds"][0]["settings"]["udp"] = "yes"; },
       "inbounds[0].settings.udp: must be true or false"},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so that one case's change cannot carry over into the next.
    json doc = systemDocument();
    c.change(doc);
    auto cfg = LoadConfig(doc.dump());
    // Ends the whole test if a document is accepted, because there would be no error to read
    // below; the cases after it are then not run. The two checks that follow only record a failure
    // and let the loop go on.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << cfg.error().Message();
    EXPECT_TRUE(cfg.error().Message().starts_with("proxy: ")) << c.name;
  }
}

TEST(LoadConfig, RefusesBrokenText) {
  // The first two texts are not complete JSON. "[]" and "42" are valid JSON but not objects, and
  // the last is an object whose outbounds is not a list. All five must come back as an error
  // result; an exception escaping from the parser would fail the test.
  for (const char* text : {"", "{", "[]", "42", R"({"outbounds": {}})"}) {
    auto cfg = LoadConfig(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Message().starts_with("proxy: ")) << cfg.error().Message();
  }
}

// The accepted counterpart of the table's case in which password authentication has no accounts.
TEST(LoadConfig, SocksAccounts) {
  json doc = systemDocument();
  // Replaces all of the inbound's settings, including "udp": true, which is why udp is expected to
  // be false at the end. The extra pair of braces around the account makes accounts a list with
  // one object; without it the value would be the object itself.
  doc["inbounds"][0]["settings"] = {{"auth", "password"},
                                    {"accounts", {{{"user", "u1"}, {"pass", "p1"}}}}};
  auto cfg = LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->inbounds[0].accounts.size(), 1u);
  EXPECT_EQ(cfg->inbounds[0].accounts[0].user, "u1");
  EXPECT_FALSE(cfg->inbounds[0].udp);
}

}  // namespace
}  // namespace proxy

namespace proxy {
namespace {

// REALITY keys as share links write them, and fingerprints by any name.
TEST(LoadConfig, RealityAndFingerprints) {
  // The outbound has no tag and the document has no other sections, and it must still load. The
  // fingerprint is present but empty, which has to count the same as not given.
  json d = json::parse(R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{
      "address":"203.0.113.5","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
      "encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality",
      "realitySettings":{"serverName":"www.example.com",
      "publicKey":"ROMfwvtUHcAbJKMOc1gJ5lKBqfAVjxyIcLXe3NY3uw8","shortId":"ab12",
      "spiderX":"/","fingerprint":""}}}]})");
  auto cfg = LoadConfig(d.dump());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto& r = cfg->outbounds[0].stream.reality;
  EXPECT_EQ(cfg->outbounds[0].stream.security, "reality");
  EXPECT_EQ(r.serverName, "www.example.com");
  EXPECT_EQ(r.fingerprint, "chrome");  // a link without "fp"
  // Looking at both the first and the last byte shows that the 43 characters fill the whole array
  // of 32 bytes.
  EXPECT_EQ(r.publicKey[0], 0x44);
  EXPECT_EQ(r.publicKey[31], 0x0f);
  // Two bytes are written, and they go to the front with zeros after them. Filling from the other
  // end would produce a different 8-byte ID.
  EXPECT_EQ(r.shortId, (std::array<uint8_t, 8>{0xab, 0x12, 0, 0, 0, 0, 0, 0}));

  struct Case {
    std::string written, shape;
  };
  // Under plain TLS an empty name stays empty, which selects OpenSSL's own hello, whereas REALITY
  // above turned it into "chrome"; "unsafe" gives the empty shape too. The other names show that
  // case is ignored and that a versioned name is reduced to its browser, "hellofirefox_120" to
  // "firefox", while "360" and "randomizednoalpn" are shapes in their own right.
  for (const Case& c : {Case{"", ""}, Case{"unsafe", ""}, Case{"Chrome", "chrome"},
                        Case{"hellofirefox_120", "firefox"}, Case{"360", "360"},
                        Case{"randomizednoalpn", "randomizednoalpn"}}) {
    // Copied for each name so that the REALITY document stays unchanged. The copy keeps its
    // realitySettings after security is switched to "tls", and their presence must not stop it
    // from loading.
    json t = d;
    auto& ss = t["outbounds"][0]["streamSettings"];
    ss["security"] = "tls";
    ss["tlsSettings"] = {{"serverName", "a.test"}, {"fingerprint", c.written}};
    auto tc = LoadConfig(t.dump());
    ASSERT_TRUE(tc) << tc.error().Message();
    EXPECT_EQ(tc->outbounds[0].stream.tls.fingerprint, c.shape) << c.written;
  }
}

}  // namespace
}  // namespace proxy
