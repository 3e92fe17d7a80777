// Security products: the Dr.Web name and services, the Security Center query,
// the advice texts and the interception probe walk.
#include <gtest/gtest.h>

#include "internal/netrepair/emulated_host_test.h"
#include "internal/netrepair/netrepair.h"
#include "internal/trust/trust.h"
#include "lib/base/text.h"
#include "lib/netio/testing/https_server.h"

namespace jux::netrepair {
namespace {

constexpr char kExe[] = "C:\\Program Files\\JUX\\juxd.exe";

// Covers trimming, the first of two matches winning, Cyrillic capitals, the spelling with a space,
// and no match at all.
TEST(DrWebProduct, FindsTheFirstDrWebNameTrimmed) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"Windows Defender", "  Dr.Web Security Space \t"}, "Dr.Web Security Space"},
      {{"DRWEB Katana", "Dr.Web"}, "DRWEB Katana"},
      {{"Антивирус ДОКТОР ВЕБ для Windows"}, "Антивирус ДОКТОР ВЕБ для Windows"},
      {{"Dr Web Enterprise"}, "Dr Web Enterprise"},
      {{"Kaspersky Internet Security", "ESET"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DrWebProduct(c.names), c.want);

  // The generic name is added when the service runs and no Dr.Web name is listed, and left out
  // when either condition fails.
  EXPECT_EQ(WithDrWebService({"ESET"}, true),
            (std::vector<std::string>{"ESET", kDrWebServiceName}));
  EXPECT_EQ(WithDrWebService({"ESET"}, false), std::vector<std::string>{"ESET"});
  EXPECT_EQ(WithDrWebService({"Dr.Web Security Space"}, true),
            std::vector<std::string>{"Dr.Web Security Space"});
}

TEST(InterceptAdvice, DrWebStepsOnlyForDrWebItself) {
  // Spelled out in full instead of being built from the function, so that a change in the wording
  // shows up here.
  std::string drweb =
      "В Dr.Web → «Центр безопасности → Исключения → Приложения» выберите " + std::string(kExe) +
      ", включите исключение для SpIDer Guard, SpIDer Gate и SpIDer Mail, а также пункты "
      "«Независимо от наличия цифровой подписи», «Любой трафик» и «По всем IP-адресам и портам». "
      "Если установлен брандмауэр Dr.Web, в «Файлы и сеть → Брандмауэр → Правила для "
      "приложений» задайте тому же juxd.exe «Разрешать все» и «Запуск сетевых приложений → "
      "Разрешать», затем перезагрузите компьютер";
  EXPECT_EQ(DrWebExclusionAdvice(kExe), drweb);
  // The Dr.Web advice is the common first sentence, a space, and exactly the exclusion steps.
  EXPECT_EQ(InterceptAdvice("Dr.Web", kExe),
            "Dr.Web расшифровывает соединение с сервером JUX и подставляет свой сертификат — "
            "защищённый протокол такое соединение рвёт. " +
                drweb);
  // The lower-case "dr.web" is here on purpose: the steps hang on the exact spelling, so it gets
  // the same general text as another product.
  for (std::string product : {"Kaspersky", "dr.web"}) {
    EXPECT_EQ(InterceptAdvice(product, kExe),
              product +
                  " расшифровывает соединение с сервером JUX и подставляет свой сертификат — "
                  "защищённый протокол такое соединение рвёт. Добавьте " +
                  kExe + " в исключения проверки защищённых (HTTPS) соединений в " + product +
                  " или выключите там проверку зашифрованного трафика");
  }
}

// Builds a profile that yields a TLS target of address, port and server name. The name is pasted
// into the JSON unescaped, so it must not contain quotes or backslashes.
core::Profile tlsProfile(std::string name, std::string address, int port, std::string sni) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = std::move(address);
  p.Port = port;
  p.Outbound.text =
      R"({"protocol":"vless","streamSettings":{"security":"tls","tlsSettings":{"serverName":")" +
      sni + R"("}}})";
  return p;
}

TEST(FirstInterceptor, ProbesEachTargetOnceWithinTheLimit) {
  std::vector<std::string> probed;
  // Makes a probe that records its target and gives a fixed answer, with "error" turned into a
  // failed result. The answer is captured by copy because the parameter is gone once this lambda
  // returns; the record is captured by reference so that the test can read it.
  auto probe = [&](std::string answer) -> InterceptProbe {
    return [&probed, answer](const base::Context&, std::string_view hostPort,
                             std::string_view sni) -> base::Result<std::string> {
      probed.push_back(std::string(hostPort) + " " + std::string(sni));
      if (answer == "error") return base::Fail(base::Errorf("dial failed"));
      return answer;
    };
  };
  // A profile of another protocol, which has no TLS target to probe.
  core::Profile awg;
  awg.Name = "awg";
  awg.Protocol = "awg";
  awg.Transport = "awg";
  awg.Address = "192.0.2.9";
  awg.Port = 51820;

  std::vector<core::Profile> same;
  // Five profiles with different names but one endpoint and server name, so four are duplicates
  // and a single probe is expected.
  for (int i = 0; i < 5; i++)
    same.push_back(tlsProfile("n" + std::to_string(i), "192.0.2.1", 443, "a.example"));
  EXPECT_EQ(FirstInterceptor(base::Context(), same, 3, probe("")), "");
  EXPECT_EQ(probed, std::vector<std::string>{"192.0.2.1:443 a.example"});

  // Profiles without a TLS target use none of the limit; errors move on.
  std::vector<core::Profile> four = {awg,
                                     tlsProfile("a", "192.0.2.1", 443, "a.example"),
                                     awg,
                                     tlsProfile("b", "192.0.2.1", 443, "b.example"),
                                     tlsProfile("c", "192.0.2.2", 443, "a.example"),
                                     tlsProfile("d", "2001:db8::1", 8443, "d.example")};
  // The record is shared by all the probes made here, so it is emptied before each walk whose
  // targets are checked.
  probed.clear();
  EXPECT_EQ(FirstInterceptor(base::Context(), four, 3, probe("error")), "");
  // A new server name on the same address counts as a target of its own. The two awg entries take
  // nothing from the limit of 3, so it is used up on a, b and c, and d is not reached.
  EXPECT_EQ(probed, (std::vector<std::string>{"192.0.2.1:443 a.example", "192.0.2.1:443 b.example",
                                              "192.0.2.2:443 a.example"}));

  probed.clear();
  // A product found by the first probe ends the walk, with two of the three allowed probes unused.
  EXPECT_EQ(FirstInterceptor(base::Context(), four, 3, probe("Kaspersky")), "Kaspersky");
  EXPECT_EQ(probed.size(), 1u);

  probed.clear();
  // A limit of zero stops the walk before the first probe, although the probe would have named a
  // product.
  EXPECT_EQ(FirstInterceptor(base::Context(), four, 0, probe("Kaspersky")), "");
  // An already cancelled context must stop the walk just as early. The record is not emptied in
  // between, so the check at the end covers both cases.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(FirstInterceptor(ended, four, 3, probe("Kaspersky")), "");
  EXPECT_TRUE(probed.empty());
}

TEST(FirstInterceptor, NamesTheProductBehindARealTLSServer) {
  // A node whose certificate chain ends in an antivirus root, as an
  // intercepting product presents it.
  auto ca = netio::nettest::TestCA::New(
      {"Kaspersky Anti-Virus Personal Root Certificate", "AO Kaspersky Lab"});
  ASSERT_TRUE(ca) << ca.error().Message();
  auto server = netio::nettest::HTTPSServer::Start(
      [](netio::ResponseWriter& w, const netio::ServerRequest&) { w.WriteHeader(204); },
      "127.0.0.1:0", std::move(*ca));
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->SetChain("", {.hosts = {"127.0.0.1"}});
  // The server was started on port 0, so the port to put into the profile is known only now.
  int port = std::stoi(base::Split((*server)->Address(), ":").back());

  core::Profile awg;
  awg.Name = "awg";
  awg.Protocol = "awg";
  // The profile without a TLS target comes first, so the walk has to pass over it to reach the
  // server.
  std::vector<core::Profile> profiles = {awg,
                                         tlsProfile("node", "127.0.0.1", port, "node.example")};
  // The real observer is used instead of a fake probe. It must shorten the long root name to the
  // product name, and it must do so although the profile asks for node.example and the chain was
  // set up for the loopback host.
  EXPECT_EQ(FirstInterceptor(base::Context(), profiles, 3, trust::ObserveInterceptor), "Kaspersky");

  // Bounds the shutdown to ten seconds, so that a connection left open cannot hang the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(10));
  (void)(*server)->server().Shutdown(ctx);
  cancel();
}

using SecurityProductsTest = EmulatedHost;

TEST_F(SecurityProductsTest, ListsProductsAndStandsInForAFailedQuery) {
  // A part of the query script, used to pick the run that has to fail.
  constexpr char kQuery[] = "SecurityCenter2";
  // The spaces around the second name check that the lines are trimmed.
  programs.SetAntivirusProducts({"Windows Defender", " ESET Security "});
  auto list = SecurityProducts(base::Context());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{"Windows Defender", "ESET Security"}));

  // The service runs but the Security Center does not list the product, so the generic name is
  // added at the end.
  services.SetState("DrWebAVService", win::kServiceRunning);
  list = SecurityProducts(base::Context());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back(), kDrWebServiceName);
  // Now the product is listed under its own name, and the running service must not add a second
  // entry.
  programs.SetAntivirusProducts({"Dr.Web Security Space"});
  EXPECT_EQ(*SecurityProducts(base::Context()), std::vector<std::string>{"Dr.Web Security Space"});

  // With the query failing and the service running, the call still succeeds and returns the
  // generic name alone.
  programs.Fail(kQuery, "Get-CimInstance : Invalid namespace \"root/SecurityCenter2\"\r\n");
  list = SecurityProducts(base::Context());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<std::string>{kDrWebServiceName});

  // With neither source left, the query's own error comes through, trimmed of its line break.
  services.SetState("DrWebAVService", win::kServiceStopped);
  list = SecurityProducts(base::Context());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "Get-CimInstance : Invalid namespace \"root/SecurityCenter2\"");
  EXPECT_EQ(services.OpenHandles(), 0);
}

TEST_F(SecurityProductsTest, DrWebServicesAndTheFirewall) {
  EXPECT_FALSE(DrWebRunning());
  EXPECT_FALSE(DrWebFirewallRunning());
  // Paused and starting services both exist and can be queried, but neither counts as running.
  services.SetState("DrWebNetFilter", win::kServicePaused);
  services.SetState("DrWebFwSvc", win::kServiceStartPending);
  EXPECT_FALSE(DrWebRunning());
  // Service names ignore case, so this changes the state of the DrWebFwSvc set above.
  services.SetState("drwebfwsvc", win::kServiceRunning);
  EXPECT_TRUE(DrWebRunning());
  EXPECT_TRUE(DrWebFirewallRunning());
  // A service that cannot be opened is passed over.
  services.Deny("DrWebFwSvc");
  EXPECT_FALSE(DrWebRunning());
  EXPECT_FALSE(serviceRunning("DrWebFwSvc"));
  // This service comes after the denied one in the lookup list, so finding it proves that the walk
  // goes on past a failed open.
  services.SetState("DrWebAVService", win::kServiceRunning);
  EXPECT_TRUE(DrWebRunning());
  // Without a connection to the manager the answer is false, even for a service that runs.
  services.FailConnect(win::kErrorAccessDenied);
  EXPECT_FALSE(DrWebRunning());
  EXPECT_FALSE(serviceRunning("DrWebAVService"));
  // The connection works again, so the next check fails on the unknown name and not on the
  // connection.
  services.FailConnect(win::kNoError);
  EXPECT_FALSE(serviceRunning("NoSuchService"));
  EXPECT_EQ(services.OpenHandles(), 0);
}

}  // namespace
}  // namespace jux::netrepair
