// VLESS over REALITY through the engine, against the REALITY test server of
// lib/tls13 (ours, written from our protocol notes) with openssl s_server as
// the real site behind it.
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "lib/proxy/proxy.h"
#include "lib/tls13/test_peers.h"

namespace proxy {
namespace {

using json = nlohmann::json;
using namespace tls13::testpeers;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(RealityOutbound, CarriesVLESSAndRefusesTheRealSite) {
  TempDir dir;
  auto ca = netio::nettest::TestCA::New();
  ASSERT_TRUE(ca);
  auto kp = (*ca)->Issue({.hosts = {"real.test"}});
  ASSERT_TRUE(kp);
  auto site = StartSServer(dir.Write("cert.pem", kp->cert_pem), dir.Write("key.pem", kp->key_pem),
                           {"-www"});
  ASSERT_TRUE(site) << site.error().Message();
  auto server = StartRealityServer("real.test", site->Address(), kUUID);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string publicKey = server->publicKey;

  auto start = [&](const std::string& shortId) {
    json out = {{"tag", "proxy"},
                {"protocol", "vless"},
                {"settings",
                 {{"vnext",
                   {{{"address", "127.0.0.1"},
                     {"port", server->peer.port},
                     {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}},
                {"streamSettings",
                 {{"network", "tcp"},
                  {"security", "reality"},
                  {"realitySettings",
                   {{"serverName", "real.test"},
                    {"publicKey", publicKey},
                    {"shortId", shortId},
                    {"fingerprint", "chrome"},
                    {"spiderX", "/"}}}}}};
    json doc = {{"log", {{"loglevel", "none"}}}, {"outbounds", {out}}};
    auto cfg = LoadConfig(doc.dump());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    auto inst = Instance::New(*cfg);
    EXPECT_TRUE(inst && (*inst)->Start());
    return std::move(*inst);
  };

  auto inst = start("0123abcd");
  auto conn = inst->Dial(base::Context(), "tcp", "127.0.0.1:7");  // the server echoes
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(base::RealClock().Now() + base::seconds(20));
  std::string blob(300000, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(blob.data()), static_cast<int>(blob.size()));
  std::thread writer([&] { ASSERT_TRUE((*conn)->Write(blob)); });
  std::string got(blob.size(), '\0');
  auto r = netio::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  writer.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(got == blob);
  (*conn)->Close();
  inst->Close();

  // A short id the server does not know: the real site answers, and the
  // proxied connection fails rather than talk to it.
  auto wrong = start("0123abce");
  auto c = wrong->Dial(base::Context(), "tcp", "127.0.0.1:7");
  ASSERT_FALSE(c);
  // The real site's certificate is not one the system trusts here, which
  // the error says too.
  EXPECT_NE(c.error().Message().find("reality: the server is neither a REALITY server nor the "
                                     "real site"),
            std::string::npos)
      << c.error().Message();
  wrong->Close();
}

}  // namespace
}  // namespace proxy
