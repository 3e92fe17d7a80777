#include "internal/core/links.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"

namespace jux::core {
namespace {

using nlohmann::json;

struct Golden {
  std::string link;
  std::string name, protocol, transport, address;
  int64_t port;
  std::string outbound;
  bool pq = false;
};

void checkGolden(const Golden& g) {
  auto p = profileFromLink(g.link);
  ASSERT_TRUE(p.has_value()) << g.link << ": " << p.error().Message();
  EXPECT_EQ(p->Name, g.name) << g.link;
  EXPECT_EQ(p->Protocol, g.protocol) << g.link;
  EXPECT_EQ(p->Transport, g.transport) << g.link;
  EXPECT_EQ(p->Address, g.address) << g.link;
  EXPECT_EQ(p->Port, g.port) << g.link;
  EXPECT_EQ(p->PQ, g.pq) << g.link;
  EXPECT_EQ(json::parse(p->Outbound.text), json::parse(g.outbound)) << g.link << "\n"
                                                                    << p->Outbound.text;
  EXPECT_EQ(p->AWG, nullptr);
  EXPECT_FALSE(p->Own);
}

TEST(Links, Vless) {
  const Golden cases[] = {
      {"vless://"
       "a3482e88-686a-4a58-8126-99c9df64b7bf@example.com:443?security=reality&sni=www.microsoft."
       "com&pbk=PUBKEY&sid=ab12&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%A9%F0%9F%87%AA%20%D0%93%"
       "D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F",
       "🇩🇪 Германия", "vless", "tcp", "example.com", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":443,"users":[
             {"id":"a3482e88-686a-4a58-8126-99c9df64b7bf","encryption":"none","flow":"xtls-rprx-vision"}]}]},
           "streamSettings":{"network":"tcp","security":"reality","realitySettings":{
             "serverName":"www.microsoft.com","publicKey":"PUBKEY","shortId":"ab12","fingerprint":"chrome"}}})"},
      {"vless://id@example.com:443?security=reality&fp=firefox&spx=%2Fx", "vless example.com:443",
       "vless", "tcp", "example.com", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"tcp","security":"reality","realitySettings":{
             "serverName":"","publicKey":"","shortId":"","fingerprint":"firefox","spiderX":"/x"}}})"},
      {"vless://id@example.com:8443?security=tls&type=ws&host=cdn.example.com&alpn=h2,http/"
       "1.1&pcs=ABCD&vcn=name.example#ws",
       "ws", "vless", "ws", "example.com", 8443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":8443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"ws","security":"tls",
             "tlsSettings":{"serverName":"example.com","alpn":["h2","http/1.1"],
                            "pinnedPeerCertSha256":"ABCD","verifyPeerCertByName":"name.example"},
             "wsSettings":{"path":"/","host":"cdn.example.com"}}})"},
      {"vless://"
       "id@1.2.3.4:443?security=tls&type=grpc&serviceName=svc&mode=multi&fp=chrome&pinSHA256=PIN&"
       "pinnedPeerCertSha256=%20",
       "vless 1.2.3.4:443", "vless", "grpc", "1.2.3.4", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"grpc","security":"tls",
             "tlsSettings":{"serverName":"","fingerprint":"chrome","pinnedPeerCertSha256":"PIN"},
             "grpcSettings":{"serviceName":"svc","multiMode":true}}})"},
      {"vless://id@example.com:443?type=grpc&mode=gun&security=none", "vless example.com:443",
       "vless", "grpc", "example.com", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"","multiMode":false}}})"},
      {"vless://"
       "id@[2001:db8::1]:443?security=tls&sni=2001:db8::2&type=xhttp&path=%2Fup&mode=packet-up&"
       "extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D&encryption=mlkem768x25519plus.native.0rtt."
       "KEY#pq",
       "pq", "vless", "xhttp", "2001:db8::1", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"2001:db8::1","port":443,"users":[
             {"id":"id","encryption":"mlkem768x25519plus.native.0rtt.KEY"}]}]},
           "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":""},
             "xhttpSettings":{"path":"/up","host":"","mode":"packet-up","extra":{"xPaddingBytes":"100-1000"}}}})",
       true},
      {"vless://"
       "id@example.com:443?type=splithttp&extra=%7B%7D&fm=%7B%22tcp%22%3A%5B%7B%22type%22%3A%"
       "22fragment%22%7D%5D%7D",
       "vless example.com:443", "vless", "splithttp", "example.com", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":443,"users":[{"id":"id","encryption":"none"}]}]},
           "streamSettings":{"network":"splithttp","xhttpSettings":{"path":"/","host":""},
             "finalmask":{"tcp":[{"type":"fragment"}]}}})"},
      // Parameters are case-sensitive, the first value of a repeated one counts,
      // a blank "type" means tcp and a "fm" that is not an object is dropped.
      {"vless://id@example.com:443?Security=tls&type=%20&flow=a&flow=b&fm=%5B1%5D",
       "vless example.com:443", "vless", "tcp", "example.com", 443,
       R"({"tag":"proxy","protocol":"vless",
           "settings":{"vnext":[{"address":"example.com","port":443,"users":[{"id":"id","encryption":"none","flow":"a"}]}]},
           "streamSettings":{"network":"tcp"}})"},
  };
  for (const auto& g : cases) checkGolden(g);
  EXPECT_FALSE(profileFromLink("vless://id@example.com:443?encryption=none")->PQ);
  EXPECT_FALSE(profileFromLink("vless://id@example.com:443")->Masked());
}

TEST(Links, Hysteria2) {
  const Golden cases[] = {
      {"hysteria2://"
       "secret@example.com:443?sni=real.example&obfs=Salamander&obfs-password=%20&obfs_password=ob#"
       "hy",
       "hy", "hysteria", "hysteria", "example.com", 443,
       R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"example.com","port":443,"version":2},
           "streamSettings":{"network":"hysteria","security":"tls",
             "hysteriaSettings":{"version":2,"auth":"secret"},
             "tlsSettings":{"serverName":"real.example"},
             "finalmask":{"udp":[{"type":"salamander","settings":{"password":"ob"}}],
                          "quicParams":{"keepAlivePeriod":10,"maxIdleTimeout":60}}}})"},
      {"hy2://user:pass@example.com:443?obfs=salamander", "hysteria example.com:443", "hysteria",
       "hysteria", "example.com", 443,
       R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"example.com","port":443,"version":2},
           "streamSettings":{"network":"hysteria","security":"tls",
             "hysteriaSettings":{"version":2,"auth":"user:pass"},
             "tlsSettings":{"serverName":"example.com"},
             "finalmask":{"quicParams":{"keepAlivePeriod":10,"maxIdleTimeout":60}}}})"},
      {"hysteria2://pw@example.com:443,20000-30000?sni=x#ports", "ports", "hysteria", "hysteria",
       "example.com", 443,
       R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"example.com","port":443,"version":2},
           "streamSettings":{"network":"hysteria","security":"tls",
             "hysteriaSettings":{"version":2,"auth":"pw"},
             "tlsSettings":{"serverName":"x"},
             "finalmask":{"quicParams":{"udpHop":{"ports":"443,20000-30000","interval":"25-45"},
                                        "keepAlivePeriod":10,"maxIdleTimeout":60}}}})"},
      {"hy2://"
       "pw@[2001:db8::1]:443-445?obfs=salamander&obfsPassword=o&fm=%7B%22udp%22%3A%5B%5D%2C%"
       "22noise%22%3A1%2C%22quicParams%22%3A%7B%22keepAlivePeriod%22%3A5%7D%7D",
       "hysteria 2001:db8::1:443", "hysteria", "hysteria", "2001:db8::1", 443,
       R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"2001:db8::1","port":443,"version":2},
           "streamSettings":{"network":"hysteria","security":"tls",
             "hysteriaSettings":{"version":2,"auth":"pw"},
             "tlsSettings":{"serverName":""},
             "finalmask":{"udp":[{"type":"salamander","settings":{"password":"o"}}],
                          "quicParams":{"udpHop":{"ports":"443-445","interval":"25-45"},
                                        "keepAlivePeriod":10,"maxIdleTimeout":60},
                          "noise":1}}})"},
      // Without other masks, the link's "fm" is the whole mask and its
      // keep-alive value wins.
      {"hy2://pw@example.com:443?fm=%7B%22quicParams%22%3A%7B%22keepAlivePeriod%22%3A5%7D%7D",
       "hysteria example.com:443", "hysteria", "hysteria", "example.com", 443,
       R"({"tag":"proxy","protocol":"hysteria","settings":{"address":"example.com","port":443,"version":2},
           "streamSettings":{"network":"hysteria","security":"tls",
             "hysteriaSettings":{"version":2,"auth":"pw"},
             "tlsSettings":{"serverName":"example.com"},
             "finalmask":{"quicParams":{"keepAlivePeriod":5,"maxIdleTimeout":60}}}})"},
  };
  for (const auto& g : cases) checkGolden(g);
  EXPECT_TRUE(
      profileFromLink("hy2://pw@example.com:443?obfs=salamander&obfs-password=x")->Masked());
  EXPECT_FALSE(profileFromLink("hy2://pw@example.com:443")->Masked());
}

TEST(Links, Hy2PortListRewriting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"hysteria2://pw@h.example:443,20000-30000?sni=x#name",
       "hysteria2://pw@h.example:443?sni=x&mport=443%2C20000-30000#name"},
      {"hy2://pw@h.example:443-445", "hy2://pw@h.example:443/?mport=443-445"},
      {"hy2://pw@h.example:443-445/path#n", "hy2://pw@h.example:443/path?mport=443-445#n"},
      {"HY2://pw@[2001:db8::1]:443,444?a=b", "HY2://pw@[2001:db8::1]:443?a=b&mport=443%2C444"},
      {"hy2://pw@2001:db8::1:443,444", "hy2://pw@2001:db8::1:443,444"},  // unbracketed IPv6
      {"hy2://pw@h.example:443", "hy2://pw@h.example:443"},
      {"hy2://h.example:443,444", "hy2://h.example:443,444"},  // no "@"
      {"hy2://pw@h.example", "hy2://pw@h.example"},
      {"vless://id@h.example:443,444", "vless://id@h.example:443,444"},
  };
  for (const auto& c : cases) EXPECT_EQ(hy2PortList(c.in), c.out) << c.in;
}

TEST(Links, Trojan) {
  const Golden cases[] = {
      {"trojan://"
       "p%40ss:ignored@example.com:443?sni=t.example&type=ws&fm=%7B%22a%22%3A1%7D&alpn=h2#tr",
       "tr", "trojan", "ws", "example.com", 443,
       R"({"tag":"proxy","protocol":"trojan",
           "settings":{"servers":[{"address":"example.com","port":443,"password":"p@ss"}]},
           "streamSettings":{"network":"ws","security":"tls",
             "tlsSettings":{"serverName":"t.example","alpn":["h2"]}}})"},
      {"trojan://pw@198.51.100.4:8443", "trojan 198.51.100.4:8443", "trojan", "tcp", "198.51.100.4",
       8443,
       R"({"tag":"proxy","protocol":"trojan",
           "settings":{"servers":[{"address":"198.51.100.4","port":8443,"password":"pw"}]},
           "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":""}}})"},
  };
  for (const auto& g : cases) checkGolden(g);
}

TEST(Links, ShadowsocksFormsGiveTheSameOutbound) {
  const char want[] =
      R"({"tag":"proxy","protocol":"shadowsocks",
          "settings":{"servers":[{"address":"ss.example.com","port":8388,
                                  "method":"chacha20-ietf-poly1305","password":"pa:ss"}]},
          "streamSettings":{"network":"tcp"}})";
  std::string userinfo = "chacha20-ietf-poly1305:pa:ss";
  std::string legacy = base::StdEncoding.Encode(userinfo + "@ss.example.com:8388");
  const std::string links[] = {
      "ss://" + base::RawURLEncoding.Encode(userinfo) + "@ss.example.com:8388#Node",
      "ss://" + base::StdEncoding.Encode(userinfo) + "@ss.example.com:8388/?plugin=x#Node",
      "ss://chacha20-ietf-poly1305:pa%3Ass@ss.example.com:8388#Node",
      "ss://" + legacy + "#Node",
      "SS://" + legacy.substr(0, legacy.find('=')) + "#Node",
  };
  for (const auto& l : links) {
    checkGolden({l, "Node", "shadowsocks", "tcp", "ss.example.com", 8388, want});
  }
  EXPECT_EQ(ssLegacy("ss://" + legacy + "#Node"),
            "ss://" + base::RawURLEncoding.Encode(userinfo) + "@ss.example.com:8388#Node");
  EXPECT_EQ(ssLegacy("ss://bm90IGJhc2U2NA#x"), "ss://bm90IGJhc2U2NA#x");  // no "@" inside
  EXPECT_EQ(ssLegacy("ss://!!!"), "ss://!!!");
}

TEST(Links, DecodeB64Any) {
  EXPECT_EQ(decodeB64Any("Zm9vYg==").value(), "foob");
  EXPECT_EQ(decodeB64Any("Zm9vYg").value(), "foob");
  EXPECT_EQ(decodeB64Any("-_-_").value(), "\xfb\xff\xbf");
  EXPECT_EQ(decodeB64Any("+/+/").value(), "\xfb\xff\xbf");
  EXPECT_FALSE(decodeB64Any("Z").has_value());
  EXPECT_FALSE(decodeB64Any("a!b").has_value());
}

std::string awgConf() {
  return "[Interface]\nPrivateKey = a=\nAddress = 10.0.0.2/32\nJc = 3\n"
         "[Peer]\nPublicKey = b=\nEndpoint = awg.example.com:51820\n";
}

TEST(Links, JuxAwg) {
  const std::string payloads[] = {
      base::RawURLEncoding.Encode(awgConf()),
      base::URLEncoding.Encode(awgConf()),
      base::RawStdEncoding.Encode(awgConf()),
      base::StdEncoding.Encode(awgConf()),
  };
  for (const auto& pl : payloads) {
    auto p = profileFromLink("jux-awg://" + pl + "#%D0%94%D0%BE%D0%BC%20");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Name, "Дом");
    EXPECT_EQ(p->Protocol, "awg");
    EXPECT_EQ(p->Transport, "awg");
    EXPECT_EQ(p->Address, "awg.example.com");
    EXPECT_EQ(p->Port, 51820);
    ASSERT_NE(p->AWG, nullptr);
    EXPECT_EQ(p->AWG->Jc, 3);
  }
  auto upper = profileFromLink("JUX-AWG://" + payloads[0]);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->Name, "AmneziaWG awg.example.com");
  // A malformed escape in the name gives no name; the config's own default applies.
  EXPECT_EQ(profileFromLink("jux-awg://" + payloads[0] + "#%zz")->Name,
            "AmneziaWG awg.example.com");
  // Errors of the configuration come back as they are.
  auto bad = profileFromLink("jux-awg://" + base::RawURLEncoding.Encode("[Interface]\nMTU=1\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "core: в конфиге AmneziaWG MTU = 1 — вне 576…9000");
}

TEST(Links, Errors) {
  struct Case {
    std::string link, err;
  };
  const Case cases[] = {
      {"vless://id@example.com", "core: в ссылке нет адреса или порта"},
      {"vless://id@example.com:0", "core: в ссылке нет адреса или порта"},
      {"trojan://pw@:443", "core: в ссылке нет адреса или порта"},
      {"http://example.com", "core: в ссылке нет адреса или порта"},
      {"vmess://id@example.com:443", "core: схема \"vmess\" не поддерживается"},
      {"VMess://id@example.com:443", "core: схема \"VMess\" не поддерживается"},
      {"vless://example.com:443", "core: в ссылке vless нет идентификатора"},
      {"hy2://example.com:443", "core: в ссылке hysteria2 нет пароля"},
      {"hysteria2://:@example.com:443", "core: в ссылке hysteria2 нет пароля"},
      {"trojan://example.com:443", "core: в ссылке trojan нет пароля"},
      {"trojan://:pw@example.com:443", "core: в ссылке trojan нет пароля"},
      {"ss://!!!@example.com:8388", "core: ss: не разобрать метод и пароль"},
      {"ss://example.com:8388", "core: ss: нет метода или пароля"},
      {"ss://" + base::RawURLEncoding.Encode("aes-256-gcm") + "@example.com:8388",
       "core: ss: нет метода или пароля"},
      {"ss://:pw@example.com:8388", "core: ss: нет метода или пароля"},
      {"jux-awg://" + base::RawURLEncoding.Encode("just text"),
       "core: jux-awg: внутри не конфиг AmneziaWG"},
      {"jux-awg://%%%", "core: jux-awg: внутри не конфиг AmneziaWG"},
      {"jux-awg://", "core: jux-awg: внутри не конфиг AmneziaWG"},
      {"vless://id@[::1:443", "parse \"vless://id@[::1:443\": missing ']' in host"},
      {"vless://id@example.com:44x3",
       "parse \"vless://id@example.com:44x3\": invalid port "
       "\":44x3\" after host"},
      {"", "core: в ссылке нет адреса или порта"},
  };
  for (const auto& c : cases) {
    auto p = profileFromLink(c.link);
    ASSERT_FALSE(p.has_value()) << c.link;
    EXPECT_EQ(p.error().Message(), c.err) << c.link;
  }
  // Ports above 65535 are not refused here; the engine refuses them at load.
  EXPECT_EQ(profileFromLink("vless://id@example.com:70000")->Port, 70000);
  EXPECT_FALSE(profileFromLink("vless://id@example.com:99999999999999999999999").has_value());
}

// Cut, flipped and spliced variants of good links and configurations must
// give a profile or an error, never a crash (run under the sanitizers).
TEST(Links, MangledInputNeverCrashes) {
  const std::vector<std::string> seeds = {
      "vless://id@[2001:db8::1]:443?security=reality&sni=a&type=xhttp&extra=%7B%22a%22%3A1%7D"
      "&fm=%7B%22udp%22%3A%5B1%5D%7D#n",
      "hy2://u:p@h.example:443,20000-30000/?obfs=salamander&obfs-password=x&fm=%7B%7D#n",
      "trojan://pw@h.example:443?type=ws&alpn=h2,h3",
      "ss://" + base::StdEncoding.Encode("aes-256-gcm:pw@h.example:8388") + "#n",
      "jux-awg://" + base::RawURLEncoding.Encode(awgConf()) + "#%D0%94",
      awgConf(),
  };
  std::mt19937 rng(20261214);
  using namespace std::string_literals;
  const std::string alphabet = "%@:/?#&=[],-+ \n\r\x00\xff{}\"abc019"s;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s.erase(pos, 1 + rng() % 8);
          break;
        case 1:
          s[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 2:
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          s.resize(pos);
      }
    }
    if (auto p = profileFromLink(s)) {
      (void)p->Masked();
      (void)TLSTarget(*p);
      (void)RandomHopStart(*p, [](int64_t n) { return n - 1; });
      (void)p->WithRelay("2001:db8::1").WithResolved("192.0.2.1");
    }
    (void)ParseAWGConf(s, "");
  }
}

}  // namespace
}  // namespace jux::core
